// Writes the fill tests' template source into DIR and converts it with LibreOffice into
// DIR/template.pptx, once per test run. Exit status 1 when the conversion fails.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pptx/template_deck.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pptx_fixture DIR\n");
    return 2;
  }
  fs::path dir = argv[1];
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "scratch");
  std::ofstream(dir / "template.fodp", std::ios::binary) << solvaren::testing::pptx::templateSource();
  if (!solvaren::testing::pptx::convertWithOffice((dir / "template.fodp").string(), "pptx", dir.string(),
                                                  (dir / "scratch").string())) {
    return 1;
  }
  fs::remove_all(dir / "scratch", ec);
  return fs::exists(dir / "template.pptx") ? 0 : 1;
}
