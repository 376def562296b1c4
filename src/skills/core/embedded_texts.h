// The files of the compiled-in skills, carried in the program at build time from core/<skill>/
// (see embed_texts.cmake): file name → bytes.
#pragma once

#include <map>
#include <string_view>

namespace solvaren::skills::core {

const std::map<std::string_view, std::string_view>& strategy_framework_texts();
const std::map<std::string_view, std::string_view>& ppt_template_digest_texts();
const std::map<std::string_view, std::string_view>& ppt_from_template_texts();
// The scripts both presentation skills carry beside their own.
const std::map<std::string_view, std::string_view>& presentation_common_texts();

}  // namespace solvaren::skills::core
