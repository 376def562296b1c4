#include "util/secret_text.h"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "util/crypto.h"

namespace solvaren::util {

namespace {

struct Book {
  std::shared_mutex mu;  // guards forms
  // Every form of every secret, the longest first, so a form that holds another is replaced whole.
  std::vector<std::string> forms;
};

Book& book() {
  static Book b;
  return b;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Replaces every occurrence of form in text; whether there was one.
bool replaceAll(std::string& text, std::string_view form) {
  const void* at = ::memmem(text.data(), text.size(), form.data(), form.size());
  if (at == nullptr) return false;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (at != nullptr) {
    const size_t pos = static_cast<const char*>(at) - text.data();
    out.append(text, from, pos - from);
    out.append(kSecretMark);
    from = pos + form.size();
    at = ::memmem(text.data() + from, text.size() - from, form.data(), form.size());
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
  return true;
}

}  // namespace

void registerSecretText(std::string_view secret) {
  if (secret.size() < kMinSecretLength) return;
  const std::string hex = hexEncode(secret);
  std::vector<std::string> forms{std::string(secret), hex, upper(hex), base64Encode(secret)};
  auto& b = book();
  std::unique_lock lk(b.mu);
  for (auto& f : forms)
    if (std::find(b.forms.begin(), b.forms.end(), f) == b.forms.end()) b.forms.push_back(std::move(f));
  std::stable_sort(b.forms.begin(), b.forms.end(), [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
}

bool redactSecrets(std::string& text) {
  auto& b = book();
  std::shared_lock lk(b.mu);
  bool any = false;
  for (const auto& f : b.forms) any = replaceAll(text, f) || any;
  return any;
}

}  // namespace solvaren::util
