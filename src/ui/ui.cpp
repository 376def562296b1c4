#include "ui/ui.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fmt/format.h>
#include <ostream>

#include "util/gofmt.h"
#include "util/utf8.h"

namespace solvaren::ui {

std::atomic<int> VerboseLevel{1};

std::string Color(int code, std::string_view text) {
  return fmt::format("\033[{}m{}\033[0m", code, text);
}

std::string Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = util::decodeRune(text, i, len);
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (r == util::kReplacementChar && len == 1 && b >= 0x80) {
      out += fmt::format("\\x{:02x}", b);
    } else if (r == '\r') {
      out += "\\r";
    } else if ((r < 0x20 && r != '\n' && r != '\t') || r == 0x7f || (r >= 0x80 && r < 0xa0)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

void State::SetPhase(const std::string& phase) {
  std::unique_lock lk(mu);
  CurrentPhase = phase;
}

void State::SetProcessing(bool on) {
  std::unique_lock lk(mu);
  IsProcessing = on;
  if (!on) CurrentPhase = "idle";
}

const std::vector<std::string>& SpinnerFrames() {
  static const std::vector<std::string> frames{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  return frames;
}

int GetTerminalWidth() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* c = std::getenv("COLUMNS"); c && *c) {
    char* end = nullptr;
    long v = std::strtol(c, &end, 10);
    if (end && *end == '\0' && v > 0 && v < 1000000) return static_cast<int>(v);
  }
  return 100;
}

UI::UI(std::ostream& out) : out_(out) {}

UI::~UI() { StopSpinner(); }

// ---- Status texts ----

std::string UI::phaseLocked() {
  if (!state.IsProcessing) return "";
  const auto& frames = spinners.empty() ? SpinnerFrames() : spinners;
  std::string frame = frames[spinner.fetch_add(1) % frames.size()];
  const std::string& p = state.CurrentPhase;
  std::string label = "...";
  int code = 90;
  if (p == "llm") label = "llm", code = 34;
  else if (p == "tool") label = "tool", code = 33;
  else if (p == "image") label = "img", code = 35;
  else if (p == "memory") label = "mem", code = 32;
  else if (p == "thinking") label = "think", code = 35;
  else if (p == "executing") label = "exec", code = 36;
  return fmt::format("\033[{}m{}{}\033[0m", code, frame, label);
}

std::string UI::statusBarLocked() {
  const std::string sep = Color(90, " │ ");
  std::string model = state.Model;
  if (model.size() > 15) model = std::string(util::cutBytes(model, 12)) + "...";
  std::string s = Color(94, Visible(model));
  const std::string& lv = state.Level;
  if (lv == "module") s += sep + Color(34, "◆");
  else if (lv == "routine") s += sep + Color(36, "▼");
  else if (lv == "platform") s += sep + Color(35, "▲");
  else s += sep + Color(33, "◆");
  const std::string& au = state.Autonomy;
  if (au == "low") s += sep + Color(31, "◯");
  else if (au == "high") s += sep + Color(32, "●");
  else s += sep + Color(33, "◐");
  if (state.TokensLimit > 0 && state.TokensUsed > 0) {
    double p = static_cast<double>(state.TokensUsed) / static_cast<double>(state.TokensLimit) * 100.0;
    int code = p > 80 ? 31 : p > 50 ? 33 : 32;
    s += sep + Color(code, fmt::format("{:.0f}%", p));
  }
  if (state.IsProcessing) s += sep + phaseLocked();
  return s;
}

std::string UI::StatusBar() {
  std::shared_lock lk(state.mu);
  return statusBarLocked();
}

std::string UI::PhaseIndicator() {
  std::shared_lock lk(state.mu);
  return phaseLocked();
}

static std::string rule65() {
  std::string r;
  for (int i = 0; i < 65; ++i) r += "─";
  return r;
}

std::string UI::StatusBarFull() {
  std::shared_lock lk(state.mu);
  return "\033[90m" + rule65() + "\n" + std::string(kReset) + " " + statusBarLocked() + "\n\033[90m" + rule65() +
         std::string(kReset);
}

static std::string inputMark(bool processing) {
  return processing ? Color(90, "...") + " " : Color(32, "❯") + " ";
}

std::string UI::Prompt() {
  std::shared_lock lk(state.mu);
  return Color(90, "[") + statusBarLocked() + Color(90, "]") + "\n" + inputMark(state.IsProcessing);
}

std::string UI::PromptSimple() {
  std::shared_lock lk(state.mu);
  return inputMark(state.IsProcessing);
}

void UI::Welcome() {
  out_ << "\n"
       << "\033[1m\033[94mSOLVAREN\033[0m \033[90m- assistente de desenvolvimento no terminal\033[0m\n"
       << "\033[90m Ctrl+B:modelo  Ctrl+G:nível  Ctrl+Y:help\033[0m\n"
       << "\n";
  out_.flush();
}

// ---- One-line messages ----

void UI::PrintError(std::string_view m) { out_ << Color(31, "[Error]") << " " << m << "\n" << std::flush; }
void UI::PrintWarning(std::string_view m) { out_ << Color(33, "[Warning]") << " " << m << "\n" << std::flush; }
void UI::PrintInfo(std::string_view m) { out_ << Color(34, "[Info]") << " " << m << "\n" << std::flush; }
void UI::PrintSuccess(std::string_view m) { out_ << Color(32, "[OK]") << " " << m << "\n" << std::flush; }
void UI::PrintStep(std::string_view m) {
  if (VerboseLevel >= 1) out_ << "  " << Color(90, "→") << " " << m << "\n" << std::flush;
}
void UI::PrintThinking(std::string_view label, std::string_view text) {
  if (VerboseLevel >= 2) out_ << Color(35, fmt::format("[{}]", label)) << " " << text << "\n" << std::flush;
}

// ---- Tool lines ----

std::string roundedMs(util::Duration d) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return util::formatDuration(ms);
}

void UI::PrintTool(std::string_view name, std::string_view status, util::Duration duration) {
  int code = 32;
  std::string icon = "✓";
  if (status == "error") code = 31, icon = "✗";
  else if (status == "blocked") code = 33, icon = "⊘";
  else if (status == "pending") {
    if (VerboseLevel == 0) return;
    code = 90, icon = "○";
  }
  std::string suffix;
  if (duration > util::Duration::zero() && VerboseLevel >= 1) suffix = " " + Color(90, roundedMs(duration));
  out_ << fmt::format("\033[{}m{}{} {}{}{}{}\n", code, icon, kReset, name, kReset, suffix, kReset) << std::flush;
}

void UI::PrintToolOutput(std::string_view output, int limit) {
  int maxShown = VerboseLevel == 0 ? 2 : limit;
  int all = 0, shown = 0;
  for (size_t p = 0;; ++all) {
    size_t e = output.find('\n', p);
    if (e == std::string_view::npos) { ++all; break; }
    p = e + 1;
  }
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t e = output.find('\n', pos);
    std::string_view line = output.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    pos = e == std::string_view::npos ? output.size() + 1 : e + 1;
    if (line.empty()) continue;
    if (shown >= maxShown) {
      out_ << "  " << Color(90, fmt::format("...+{} lines", all - shown)) << "\n";
      break;
    }
    std::string l = Visible(line);
    if (line.size() > 80) l = Visible(util::cutBytes(line, 77)) + "...";
    out_ << "  " << Color(90, "│") << " " << l << "\n";
    ++shown;
  }
  out_.flush();
}

// ---- Boxes ----

static std::string pad(std::string_view s, size_t width) {
  std::string r(s);
  size_t n = util::runeCount(s);
  if (n < width) r.append(width - n, ' ');
  return r;
}

void UI::ConfirmBox(std::string_view tool, std::string_view action, std::string_view target, std::string_view risk,
                    std::string_view reason) {
  int c = risk == "low" ? 32 : risk == "high" ? 31 : risk == "critical" ? 91 : 33;
  std::string bc = fmt::format("\033[{}m", c);
  std::string t = Visible(target);
  bool cut = t.size() > 50;
  std::string shownTarget = cut ? std::string(util::cutBytes(t, 47)) + "..." : t;
  auto row = [&](std::string_view label, std::string_view v) {
    out_ << bc << "│" << kReset << "  " << label << pad(v, 50) << " " << bc << "│" << kReset << "\n";
  };
  out_ << "\n" << bc << "┌─ Confirmação ─────────────────────────────────────────────┐" << kReset << "\n";
  row("Tool:   ", Visible(tool));
  row("Ação:   ", Visible(action));
  row("Alvo:   ", shownTarget);
  out_ << bc << "│" << kReset << "  Risco:  " << bc << pad(Visible(risk), 50) << kReset << " " << bc << "│" << kReset
       << "\n";
  row("Motivo: ", Visible(reason));
  out_ << bc << "└───────────────────────────────────────────────────────────┘" << kReset << "\n";
  if (cut) out_ << "  Alvo: " << t << "\n";
  out_.flush();
}

static const char* kBottom = "└───────────────────────────────────────────────────────────┘";

static std::string marker(bool on) { return on ? Color(32, "▶") + " " : "  "; }

void UI::ModelSelector(const std::vector<ModelOption>& options, std::string_view current) {
  out_ << "\n" << Color(34, "┌─ Selecionar Modelo ───────────────────────────────────────┐") << "\n";
  int i = 1;
  for (const auto& o : options) {
    out_ << Color(34, "│") << " " << marker(o.ID == current) << "[" << i++ << "] " << pad(o.Name, 52) << " "
         << Color(34, "│") << "\n";
  }
  out_ << Color(34, kBottom) << "\n" << std::flush;
}

void UI::AutonomySelector(std::string_view current) {
  static const std::array<std::array<const char*, 3>, 3> rows{{{"low", "low", "Confirma todas as operações"},
                                                               {"medium", "medium", "Confirma operações sensíveis"},
                                                               {"high", "high", "Executa tudo automaticamente"}}};
  out_ << "\n" << Color(33, "┌─ Nível de Autonomia ──────────────────────────────────────┐") << "\n";
  int i = 1;
  for (const auto& r : rows)
    out_ << Color(33, "│") << " " << marker(current == r[0]) << "[" << i++ << "] " << pad(r[1], 8) << " \033[90m- "
         << r[2] << kReset << " " << Color(33, "│") << "\n";
  out_ << Color(33, kBottom) << "\n" << std::flush;
}

void UI::LevelSelector(std::string_view current) {
  static const std::array<std::array<const char*, 3>, 3> rows{
      {{"platform", "Platform", "Infra, deploy, cloud, scaling"},
       {"module", "Module", "Packages, APIs, interfaces"},
       {"routine", "Routine", "Fluxos, algoritmos, validações"}}};
  out_ << "\n" << Color(35, "┌─ Nível de Raciocínio ─────────────────────────────────────┐") << "\n";
  int i = 1;
  for (const auto& r : rows)
    out_ << Color(35, "│") << " " << marker(current == r[0]) << "[" << i++ << "] " << pad(r[1], 10) << " \033[90m- "
         << r[2] << kReset << " " << Color(35, "│") << "\n";
  out_ << Color(35, kBottom) << "\n" << std::flush;
}

void UI::ClearLine() { out_ << "\033[2K\r" << std::flush; }
void UI::MoveCursorUp(int n) { out_ << fmt::format("\033[{}A", n) << std::flush; }
void UI::MoveCursorDown(int n) { out_ << fmt::format("\033[{}B", n) << std::flush; }
void UI::SaveCursor() { out_ << "\033[s" << std::flush; }
void UI::RestoreCursor() { out_ << "\033[u" << std::flush; }

// ---- Spinner ----

void UI::StartSpinner(std::string message) {
  StopSpinner();
  std::lock_guard lk(spinnerMu);
  auto frames = spinners.empty() ? SpinnerFrames() : spinners;
  spinnerTask = std::jthread([this, frames, message = std::move(message)](std::stop_token st) {
    for (uint64_t i = 0; !st.stop_requested(); ++i) {
      out_ << "\r" << Color(33, frames[i % frames.size()]) << " " << message << std::flush;
      // Wakes at once when a stop is asked for.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait_for(lk, st, std::chrono::milliseconds(80), [] { return false; });
    }
    out_ << "\r" << std::string(message.size() + 5, ' ') << "\r" << std::flush;
  });
}

void UI::StopSpinner() {
  std::lock_guard lk(spinnerMu);
  if (!spinnerTask.joinable()) return;
  spinnerTask.request_stop();
  spinnerTask.join();
  spinnerTask = std::jthread();
}

void UI::SpinnerSuccess(std::string_view m) {
  StopSpinner();
  out_ << Color(32, "✓") << " " << m << "\n" << std::flush;
}
void UI::SpinnerError(std::string_view m) {
  StopSpinner();
  out_ << Color(31, "✗") << " " << m << "\n" << std::flush;
}
void UI::SpinnerInfo(std::string_view m) {
  StopSpinner();
  out_ << Color(36, "→") << " " << m << "\n" << std::flush;
}

}  // namespace solvaren::ui
