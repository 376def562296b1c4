// Typed binding of C++ member functions as page methods. bindMethod() wraps a member function
// so that the page's JSON argument array is checked (count and kind of each argument) and
// decoded into the declared parameter types, and the return value is encoded as JSON:
// nothing → null, std::optional without a value → null, util::Result / util::Status failures
// → the error's text (the page's rejection). A malformed call never reaches the method.
// Records take part through two functions found by argument-dependent lookup:
//   util::Status decodeArg(const util::Json&, Record&)   and   <json> toJson(const Record&).
// Header-only: packages that describe their bindings need no link dependency on a host.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/window/window_host.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::platform {

// The JSON kind of a value, as decoding errors name it.
inline const char* jsonKind(const util::Json& j) {
  switch (j.type()) {
    case util::Json::value_t::null: return "null";
    case util::Json::value_t::boolean: return "boolean";
    case util::Json::value_t::string: return "string";
    case util::Json::value_t::array: return "array";
    case util::Json::value_t::object: return "object";
    case util::Json::value_t::binary: return "binary";
    case util::Json::value_t::discarded: return "discarded";
    default: return "number";
  }
}

inline util::Status kindMismatch(const char* want, const util::Json& j) {
  return util::failf("want {}, got {}", want, jsonKind(j));
}

// ---- argument decoding ----
inline util::Status decodeArg(const util::Json& j, std::string& out) {
  if (!j.is_string()) return kindMismatch("string", j);
  out = j.get<std::string>();
  return util::ok();
}
inline util::Status decodeArg(const util::Json& j, bool& out) {
  if (!j.is_boolean()) return kindMismatch("boolean", j);
  out = j.get<bool>();
  return util::ok();
}
inline util::Status decodeArg(const util::Json& j, int64_t& out) {
  // A whole number within range; 1e300 or 2^64 is refused, never converted.
  if (auto v = util::jsonToInt64(j)) {
    out = *v;
    return util::ok();
  }
  if (j.is_number()) return util::failf("want integer, got {}", util::dumpJson(j));
  return kindMismatch("integer", j);
}
inline util::Status decodeArg(const util::Json& j, int& out) {
  int64_t v = 0;
  if (auto st = decodeArg(j, v); !st) return st;
  if (v < INT32_MIN || v > INT32_MAX) return util::failf("integer {} out of range", v);
  out = static_cast<int>(v);
  return util::ok();
}
inline util::Status decodeArg(const util::Json& j, double& out) {
  if (!j.is_number()) return kindMismatch("number", j);
  out = j.get<double>();
  return util::ok();
}
inline util::Status decodeArg(const util::Json& j, util::Json& out) {
  out = j;
  return util::ok();
}

template <class T>
util::Status decodeArg(const util::Json& j, std::optional<T>& out);
template <class T>
util::Status decodeArg(const util::Json& j, std::vector<T>& out);
template <class T>
util::Status decodeArg(const util::Json& j, std::map<std::string, T>& out);

template <class T>
util::Status decodeArg(const util::Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return util::ok();
  }
  T v{};
  if (auto st = decodeArg(j, v); !st) return st;
  out = std::move(v);
  return util::ok();
}

// null decodes as an empty list, as the page may pass one for "no items".
template <class T>
util::Status decodeArg(const util::Json& j, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return util::ok();
  if (!j.is_array()) return kindMismatch("array", j);
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    T v{};
    if (auto st = decodeArg(j[i], v); !st) return util::fail(util::wrap(fmt::format("item {}", i), st.error()));
    out.push_back(std::move(v));
  }
  return util::ok();
}

template <class T>
util::Status decodeArg(const util::Json& j, std::map<std::string, T>& out) {
  out.clear();
  if (j.is_null()) return util::ok();
  if (!j.is_object()) return kindMismatch("object", j);
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    if (auto st = decodeArg(it.value(), v); !st) return util::fail(util::wrap(fmt::format("key {}", it.key()), st.error()));
    out.emplace(it.key(), std::move(v));
  }
  return util::ok();
}

// ---- result encoding ----
namespace bind_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<util::Result<T>> : std::true_type {};

template <class T>
concept HasToJson = requires(const T& v) { toJson(v); };

template <class T>
util::OrderedJson toJsonValue(const T& v) {
  if constexpr (HasToJson<T>) {
    return util::OrderedJson(toJson(v));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return nullptr;
    return toJsonValue(*v);
  } else if constexpr (IsVector<T>::value) {
    util::OrderedJson a = util::OrderedJson::array();
    for (const auto& e : v) a.push_back(toJsonValue(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    util::OrderedJson o = util::OrderedJson::object();
    for (const auto& [k, e] : v) o[k] = toJsonValue(e);
    return o;
  } else {
    return util::OrderedJson(v);
  }
}

template <class R>
CallResult encode(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, util::Status>) {
    if (!r) return util::fail(r.error());
    return std::string("null");
  } else if constexpr (IsResult<T>::value) {
    if (!r) return util::fail(r.error());
    return encode(std::move(*r));
  } else {
    return util::dumpJson(toJsonValue(r));
  }
}

}  // namespace bind_detail

namespace bind_detail {

template <class R, class... A, class F, size_t... I>
CallResult invokeDecoded(const std::string& name, const util::Json& args, F& f, std::index_sequence<I...>) {
  std::tuple<std::decay_t<A>...> decoded;
  util::Status bad = util::ok();
  auto one = [&](auto& out, size_t idx) {
    if (!bad) return;
    if (auto st = decodeArg(args[idx], out); !st)
      bad = util::fail(util::wrap(fmt::format("{}: argument {}", name, idx + 1), st.error()));
  };
  (one(std::get<I>(decoded), I), ...);
  (void)one;  // methods without arguments
  if (!bad) return util::fail(bad.error());
  if constexpr (std::is_void_v<R>) {
    f(std::move(std::get<I>(decoded))...);
    return std::string("null");
  } else {
    return encode(f(std::move(std::get<I>(decoded))...));
  }
}

}  // namespace bind_detail

// A bound method over any callable taking A... and returning R.
template <class R, class... A, class F>
BoundMethod bindFunction(std::string name, F f) {
  auto call = [name, f = std::move(f)](const util::Json& args) mutable -> CallResult {
    constexpr size_t want = sizeof...(A);
    size_t got = args.is_array() ? args.size() : 0;
    if (!args.is_array() || got != want)
      return util::failf("{}: want {} argument{}, got {}", name, want, want == 1 ? "" : "s", got);
    return bind_detail::invokeDecoded<R, A...>(name, args, f, std::index_sequence_for<A...>{});
  };
  return BoundMethod{std::move(name), std::move(call)};
}

// Wraps obj->fn as a bound method named `name`.
template <class Obj, class R, class... A, class Self>
BoundMethod bindMethod(std::string name, Self* obj, R (Obj::*fn)(A...)) {
  static_assert(std::is_base_of_v<Obj, Self>);
  return bindFunction<R, A...>(std::move(name), [obj, fn](A... a) -> R { return (obj->*fn)(std::forward<A>(a)...); });
}

template <class Obj, class R, class... A, class Self>
BoundMethod bindMethod(std::string name, Self* obj, R (Obj::*fn)(A...) const) {
  static_assert(std::is_base_of_v<Obj, Self>);
  return bindFunction<R, A...>(std::move(name), [obj, fn](A... a) -> R { return (obj->*fn)(std::forward<A>(a)...); });
}

}  // namespace solvaren::platform
