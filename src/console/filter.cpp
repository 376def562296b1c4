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
  if (mode_ == Mode::Turn) {
    pending_.append(chunk);
    if (inBlock_) {
      block_.append(chunk);
      pending_.clear();
      size_t end = block_.find(kClose);
      if (end == std::string::npos) return;
      if (closed) closed(std::string_view(block_).substr(0, end + kClose.size()));
      std::string rest = block_.substr(end + kClose.size());
      size_t b = rest.find_first_not_of(kBlanks);
      pending_ = b == std::string::npos ? "" : rest.substr(b);
      block_.clear();
      inBlock_ = false;
      return;
    }
    if (size_t at = pending_.find(kOpen); at != std::string::npos) {
      std::string before = pending_.substr(0, at);
      size_t e = before.find_last_not_of(kBlanks);
      before = e == std::string::npos ? "" : before.substr(0, e + 1);
      if (!before.empty()) write_(before);
      block_ = pending_.substr(at);
      pending_.clear();
      inBlock_ = true;
      return;
    }
    if (endsWithOpenPrefix(pending_)) return;
    if (!pending_.empty()) write_(pending_);
    pending_.clear();
    return;
  }
  // The round's form: nothing trimmed; a block is looked for at once.
  if (!inBlock_) {
    pending_.append(chunk);
    if (size_t at = pending_.find(kOpen); at != std::string::npos) {
      if (at > 0) write_(std::string_view(pending_).substr(0, at));
      block_ = pending_.substr(at);
      pending_.clear();
      inBlock_ = true;
    } else if (endsWithOpenPrefix(pending_)) {
      return;
    } else {
      if (!pending_.empty()) write_(pending_);
      pending_.clear();
      return;
    }
  } else {
    block_.append(chunk);
  }
  size_t end = block_.find(kClose);
  if (end == std::string::npos) return;
  if (closed) closed(std::string_view(block_).substr(0, end + kClose.size()));
  pending_.append(block_.substr(end + kClose.size()));
  block_.clear();
  inBlock_ = false;
}

bool CallFilter::End() {
  // A block that arrived whole in the last chunk is closed now, so the text after it shows.
  if (inBlock_ && block_.find(kClose) != std::string::npos) Chunk("");
  if (inBlock_) return true;
  if (!pending_.empty()) write_(pending_);
  pending_.clear();
  return false;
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
  for (const auto& [lv, words] : lists)
    for (const auto& w : words)
      if (t.find(w) != std::string::npos) return lv;
  return "";
}

}  // namespace solvaren::console
