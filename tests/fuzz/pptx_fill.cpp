// The presentation fill's work on a template's XML and on the content the gateway writes: shape
// and run matching with replacement, the slide list, relationships and content types rebuilt,
// and the content file's decoding. Input: a slide XML, a NUL, a target text, a NUL, the content
// JSON (missing pieces are empty).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pptx/fill.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto next = [&in]() {
    size_t nul = in.find('\0');
    std::string_view piece = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    return piece;
  };
  std::string_view xml = next(), target = next(), content = next();
  for (int64_t occurrence : {int64_t{0}, int64_t{1}, int64_t{-1}}) {
    auto [out, replaced] = pptx::replaceTextInShape(xml, target, "new <&> text", occurrence);
    if (!replaced && out != xml) __builtin_trap();
  }
  (void)pptx::replaceTextInShape(xml, target, " ", 0);
  (void)pptx::rebuildPresentationXML(xml, 3);
  (void)pptx::rebuildPresentationRels(xml, 2);
  (void)pptx::rebuildContentTypes(xml, 2);
  (void)pptx::parseFillContent(content);
  return 0;
}
