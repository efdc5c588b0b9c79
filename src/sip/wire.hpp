// Small helpers shared by the argument builders and reply readers of every verb family:
// closed sets of wire words, writing optional keys, and reading members of a reply's result.
//
// Builders never fail and never write `null` for an absent option: the key is left out. Readers
// never fail either: a member of the wrong JSON type reads as absent.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json.hpp"

namespace quarlo::sip {

// True when `a` and `b` are equal after lowering ASCII letters (other bytes compare as they are).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// A closed set of words that travel on the wire in lower case and are read from the application
// ignoring ASCII letter case. `Words` supplies `enum Value : std::uint8_t { ... }` numbered from 0
// and `kNames`, the wire spelling of each value in the same order.
//
//   struct FruitWords {
//     enum Value : std::uint8_t { Apple, Pear };
//     static constexpr std::array<std::string_view, 2> kNames{"apple", "pear"};
//   };
//   using Fruit = WireWord<FruitWords>;  // Fruit::Apple, Fruit::from_name("PEAR"), f.wire_name()
template <typename Words>
class WireWord : public Words {
 public:
  using Value = typename Words::Value;

  constexpr WireWord(Value value) noexcept : value_(value) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const noexcept { return value_; }

  constexpr std::string_view wire_name() const noexcept { return Words::kNames[value_]; }

  // The value whose spelling matches `text` ignoring ASCII letter case; none for anything else,
  // the empty text included.
  static std::optional<WireWord> from_name(std::string_view text) noexcept {
    for (std::size_t i = 0; i < Words::kNames.size(); ++i) {
      if (equals_ignoring_ascii_case(text, Words::kNames[i])) {
        return WireWord(static_cast<Value>(i));
      }
    }
    return std::nullopt;
  }

 private:
  Value value_;
};

// An overload set of lambdas, for std::visit.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Writes `args[key] = *value` when the value is present; an absent value adds nothing.
template <typename T>
void put_optional(Json& args, std::string_view key, const std::optional<T>& value) {
  if (value) args[std::string(key)] = *value;
}

// The string member `key` of `value`; none when `value` is not an object, or the member is
// missing or not a string.
std::optional<std::string> string(const Json& value, std::string_view key);

// The integer member `key` of `value` when it is a non-negative integer that fits in `T`; none for
// a missing member, a negative or fractional number (30.0 included), or any other JSON type.
template <std::unsigned_integral T>
std::optional<T> unsigned_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  std::uint64_t n = 0;
  if (it->is_number_unsigned()) {
    n = it->get<std::uint64_t>();
  } else if (it->is_number_integer()) {
    const auto signed_n = it->get<std::int64_t>();
    if (signed_n < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(signed_n);
  } else {
    return std::nullopt;
  }
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

}  // namespace quarlo::sip
