// The program's table of hidden characters, for the page test that holds the page's copy equal
// to it (hidden_characters.test.mjs).
//   solvaren-hidden-table ranges          every hidden range, "<first> <last>" in hexadecimal
//   solvaren-hidden-table escape TEXT...  each text as util::escapeHidden writes it, in JSON
#include <cstdio>
#include <string>
#include <string_view>

#include "util/hidden_chars.h"
#include "util/json.h"

int main(int argc, char** argv) {
  using namespace solvaren;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "ranges") {
    long first = -1;
    for (long c = 0; c <= 0x110000; ++c) {
      const bool hidden = c < 0x110000 && util::hiddenChar(static_cast<char32_t>(c));
      if (hidden && first < 0) first = c;
      if (!hidden && first >= 0) {
        std::printf("%lx %lx\n", first, c - 1);
        first = -1;
      }
    }
    return 0;
  }
  if (mode == "escape") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", util::dumpJson(util::Json(util::escapeHidden(argv[i]))).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: solvaren-hidden-table ranges | escape TEXT...\n");
  return 2;
}
