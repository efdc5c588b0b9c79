#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "control/server.hpp"
#include "control/syntax.hpp"

namespace quarlo {
namespace {

using namespace std::string_view_literals;

TEST(Syntax, BindAddressTable) {
  struct Case {
    std::string_view text;
    std::string_view endpoint;  // as endpoint_text writes it; empty when refused
  };
  const Case cases[] = {
      {"0.0.0.0:8790", "0.0.0.0:8790"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:8790", "[::1]:8790"},
      {"[::]:1", "[::]:1"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      // Refused: host names, leading zeros, short or long quads, out-of-range parts and ports.
      {"localhost:8790", ""},
      {"127.0.0.01:80", ""},
      {"127.0.0:80", ""},
      {"1.2.3.4.5:80", ""},
      {"256.0.0.1:80", ""},
      {"1.2.3.:80", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:+80", ""},
      {"1.2.3.4:080000", ""},
      {"1.2.3.4", ""},
      {"::1:80", ""},
      {"[::1]", ""},
      {"[::1]80", ""},
      {"[fe80::1%eth0]:80", ""},
      {"[1.2.3.4]:80", ""},
      {" 1.2.3.4:80", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bind_address(c.text);
    if (c.endpoint.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "invalid bind address " + quarlo::quoted(c.text) + ": invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(endpoint_text(*parsed), c.endpoint);
    }
  }
  EXPECT_EQ(parse_bind_address("a\"b").error(), R"(invalid bind address "a\"b": invalid socket address syntax)");
}

TEST(Syntax, PortTable) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"0", 0},          {"80", 80},          {"00080", 80},       {"65535", 65535},
      {"65536", std::nullopt}, {"99999", std::nullopt}, {"", std::nullopt}, {"123456", std::nullopt},
      {"-1", std::nullopt},    {"8a", std::nullopt},    {" 8", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text;
}

TEST(Syntax, HeaderValueTable) {
  struct Case {
    std::string_view value;
    bool valid;    // may be sent
    bool visible;  // reads as text
  };
  const Case cases[] = {
      {"Bearer secret", true, true}, {"", true, true},        {"a\tb", true, true},
      {"caf\xc3\xa9", true, false},  {"\x80", true, false},   {"a\nb", false, false},
      {"a\rb", false, false},        {"a\x7f", false, false}, {"a\0b"sv, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_header_value(c.value), c.valid) << quarlo::quoted(c.value);
    EXPECT_EQ(visible_header_value(c.value), c.visible) << quarlo::quoted(c.value);
  }
}

}  // namespace
}  // namespace quarlo
