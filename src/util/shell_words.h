// Shell words: quoting a word so that a POSIX shell (bash) reads it back unchanged, and reading a
// command line's words as the shell would, for rewriting a shown command without changing what
// it runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvaren::util {

// A word as a POSIX shell reads it back: bare when it holds only characters that need no
// quoting, '' when empty, $'...' (with \n, \t, \e and \xHH escapes, a hidden character by its
// UTF-8 bytes so that every locale reads it back the same) when it holds hidden characters or
// bytes that are not UTF-8, otherwise single-quoted.
std::string shellQuote(std::string_view word);

// The text unchanged when every character is visible; otherwise the whole text in the $'...'
// form above, a hidden character shown as \uHHHH or \UHHHHHHHH.
std::string visibleText(std::string_view text);

// One word of a command line: its text as written and, when the shell gives it a fixed value,
// that value (quotes and backslashes taken away). A word with an expansion ($, `, a glob or a
// leading ~ or # outside quotes) or an operator character (;&|<>()) outside quotes has no fixed value.
struct ShellWord {
  std::string text;
  std::optional<std::string> value;
};

// The words of a line split at unquoted blanks (spaces and tabs); nullopt when a quote is left
// open, the line ends in a lone backslash, or it holds (outside single quotes) a backtick, $(,
// ${, $' or $", inside which bash reads quotes and blanks afresh.
std::optional<std::vector<ShellWord>> shellWords(std::string_view line);

}  // namespace solvaren::util
