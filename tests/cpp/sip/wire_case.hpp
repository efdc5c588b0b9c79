// Shared by the builder tests: a built argument object against the exact text on the wire.
#pragma once

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "proto/json.hpp"

namespace quarlo::sip::testing {

inline Json parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

struct WireCase {
  Json built;
  std::string_view wire;
};

inline void expect_wire(const std::vector<WireCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].built.dump(), cases[i].wire) << "case " << i;
  }
}

}  // namespace quarlo::sip::testing
