// Error values and results shared by every package.
// An operation returns Result<T> (a value or an Error); callers add context with wrap(),
// giving "creating LLM client: <cause>". Errors never travel as exceptions.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace solvaren::util {

// Sentinel codes so callers can test what kind of failure happened after wrapping.
enum class ErrorCode {
  None,
  Canceled,          // "context canceled"
  DeadlineExceeded,  // "context deadline exceeded"
  NotFound,          // a missing file or record
  Exists,            // already exists
  Eof,               // "EOF"
  UnexpectedEof,     // "unexpected EOF"
  Timeout,           // an I/O time limit
  InvalidArgument,
  Transient,       // a failure that may pass: the same request can be tried again
  ContextTooLong,  // the request is larger than the model's context window
  Outside,           // a path beneath a folder that leads out of it
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::None;

  Error() = default;
  explicit Error(std::string msg, ErrorCode c = ErrorCode::None) : message(std::move(msg)), code(c) {}

  const std::string& what() const { return message; }
  bool is(ErrorCode c) const { return code == c; }
};

// std::expected that may not be dropped: a caller acts on the failure, or drops it through
// ignoreResult with the reason it changes nothing there. Every result type of the program is
// one of these (Result, Status, and the errno results of the place API).
template <class T, class E>
class [[nodiscard("act on the failure, or drop it with util::ignoreResult and say why")]] Expected
    : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  Expected() = default;
  Expected(const Base& b) : Base(b) {}
  Expected(Base&& b) : Base(std::move(b)) {}
};

template <class T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

// Drops a result on purpose. `why` says, in a few words, why its failure changes nothing here
// (a clean-up whose leftovers the next run removes, a best effort already said elsewhere, ...).
template <class T, class E, std::size_t N>
constexpr void ignoreResult(const Expected<T, E>&, const char (&why)[N]) noexcept {
  static_assert(N > 8, "say why the failure may be ignored");
  (void)why;
}
// The same for a system call's result (a byte to a wake-up pipe whose reader may be gone).
template <std::integral T, std::size_t N>
constexpr void ignoreResult(T, const char (&why)[N]) noexcept {
  static_assert(N > 8, "say why the failure may be ignored");
  (void)why;
}

inline std::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::None) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(args)...)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "prefix: cause", keeping the cause's code.
inline Error wrap(std::string_view prefix, const Error& cause) {
  return Error(fmt::format("{}: {}", prefix, cause.message), cause.code);
}

inline Status ok() { return {}; }

}  // namespace solvaren::util
