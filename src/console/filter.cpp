// The tool-call filter of a streamed answer, and the small policies of a turn.
#include <algorithm>
#include <cctype>

#include "console/console.h"
#include "llm/client.h"

namespace solvaren::console {

namespace {

constexpr std::string_view kOpen = "<tool_call>";
constexpr std::string_view kClose = "</tool_call>";

// Whether s ends with the first i characters of "<tool_call>" for some i from 1 to 11.
bool endsWithOpenPrefix(std::string_view s) {
  for (size_t i = std::min(kOpen.size(), s.size()); i >= 1; --i)
    if (s.substr(s.size() - i) == kOpen.substr(0, i)) return true;
  return false;
}

constexpr std::string_view kBlanks = " \t\r\n";

}  // namespace

void CallFilter::Chunk(std::string_view chunk, const std::function<void(std::string_view)>& closed) {
  answer_.append(chunk);
  (inBlock_ ? block_ : pending_).append(chunk);
  drain(false, closed);
}

// Everything the text received so far settles: each complete block is hidden (however many one
// chunk holds), the visible text around them is written, and only an unclosed block or, until
// the answer ends, a possible start of the tag is kept back.
void CallFilter::drain(bool atEnd, const std::function<void(std::string_view)>& closed) {
  const bool turn = mode_ == Mode::Turn;
  for (;;) {
    if (inBlock_) {
      size_t end = block_.find(kClose);
      if (end == std::string::npos) return;
      if (closed) closed(std::string_view(block_).substr(0, end + kClose.size()));
      pending_ = block_.substr(end + kClose.size());
      block_.clear();
      inBlock_ = false;
      afterBlock_ = turn;
      continue;
    }
    if (afterBlock_) {
      // The turn's form starts the text after a block at its first non-blank character.
      size_t b = pending_.find_first_not_of(kBlanks);
      if (b == std::string::npos) {
        pending_.clear();
        return;
      }
      pending_.erase(0, b);
      afterBlock_ = false;
    }
    if (size_t at = pending_.find(kOpen); at != std::string::npos) {
      std::string_view before = std::string_view(pending_).substr(0, at);
      if (turn) {
        size_t e = before.find_last_not_of(kBlanks);
        before = e == std::string_view::npos ? std::string_view() : before.substr(0, e + 1);
      }
      if (!before.empty()) write_(before);
      block_ = pending_.substr(at);
      pending_.clear();
      inBlock_ = true;
      continue;
    }
    if (!atEnd && endsWithOpenPrefix(pending_)) return;
    if (!pending_.empty()) write_(pending_);
    pending_.clear();
    return;
  }
}

bool CallFilter::End() {
  drain(true, {});
  return inBlock_;
}

double estimateCost(std::string_view model, int tokensIn, int tokensOut) {
  auto c = llm::EstimateCost(model, tokensIn, tokensOut);
  if (c.Priced) return c.Cost;
  return tokensIn / 1'000'000.0 * 15 + tokensOut / 1'000'000.0 * 75;
}

std::string levelForText(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::vector<std::pair<std::string, std::vector<std::string>>> lists{
      {"platform",
       {"deploy", "kubernetes", "k8s", "docker", "aws", "gcp", "azure", "infra", "scaling", "load balancer"}},
      {"architecture", {"package", "module", "interface", "dependency", "import", "struct", "class", "api"}},
      {"routine", {"function", "algorithm", "flow", "validation", "logic", "loop", "condition", "if"}}};
  // A keyword counts only as a whole word: letters, digits and the bytes of other characters
  // ("ç", "ã") join a word, so "if" is not found in "verificar".
  auto wordByte = [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u >= 0x80 || c == '_';
  };
  auto holds = [&](const std::string& w) {
    for (size_t at = t.find(w); at != std::string::npos; at = t.find(w, at + 1)) {
      const bool startsWord = at == 0 || !wordByte(t[at - 1]);
      const bool endsWord = at + w.size() == t.size() || !wordByte(t[at + w.size()]);
      if (startsWord && endsWord) return true;
    }
    return false;
  };
  for (const auto& [lv, words] : lists)
    for (const auto& w : words)
      if (holds(w)) return lv;
  return "";
}

}  // namespace solvaren::console
