// The texts of the compiled-in skills, carried in the program at build time from the .md files
// of core/<skill>/ (see embed_texts.cmake): file name → text.
#pragma once

#include <map>
#include <string_view>

namespace solvaren::skills::core {

const std::map<std::string_view, std::string_view>& strategy_framework_texts();

}  // namespace solvaren::skills::core
