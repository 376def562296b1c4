// The program's own secret texts (the gateway key, whichever way it came, and the memory key),
// known by their bytes so that no text a tool produced carries them: every tool result is passed
// through redactSecrets before anything else sees it (the registry's one door, tools/registry.h),
// and so is every text of a conversation the model client sends (llm/request_body.h).
//
// Each secret is known in the forms a program most often prints bytes in: as it is, in hexadecimal
// (also a byte at a time as %XX, \xXX, 0xXX or \u00XX), in Base64 (at each of the three places a
// secret can stand in what was encoded), as decimal bytes, and the text, hexadecimal and Base64
// reversed. Besides the exact forms, a printing is matched on its letters and digits alone, in
// any case: blanks, line breaks, a dump's offsets and columns or punctuation between the
// characters of a form do not hide it, and any 16 of them in a row (the whole form when shorter)
// are marked, so a secret printed in parts is marked part by part. A text shorter than
// kMinSecretLength is not kept: searching for it would mark ordinary words, and the marks would
// spell it out.
// Lock: one list per process behind a shared lock (redacting shares it, registering takes it whole).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace solvaren::util {

// What stands where a secret stood.
inline constexpr std::string_view kSecretMark = "[redacted: Solvaren key]";
inline constexpr size_t kMinSecretLength = 8;

// Keeps secret (and its printed forms) from now on; the same secret again changes nothing.
void registerSecretText(std::string_view secret);

// Replaces every secret in text by kSecretMark; whether anything was replaced.
bool redactSecrets(std::string& text);

}  // namespace solvaren::util
