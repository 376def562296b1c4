// The columns a terminal gives a character: the one table the console measures its lines, boxes
// and the line editor with.
#pragma once

#include <cstddef>
#include <string_view>

namespace solvaren::util {

// The columns a terminal draws one character in: control characters none, combining marks,
// joiners and variation selectors none (U+FE0F one: the emoji before it is drawn two wide), East
// Asian wide and fullwidth characters and emoji two, every other character one. The one table
// the console measures its lines, boxes and the line editor with.
int runeColumns(char32_t r);

// The columns a terminal draws plain text in (no escape sequences): the sum of its characters'.
std::size_t textColumns(std::string_view text);

}  // namespace solvaren::util
