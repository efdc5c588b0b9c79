#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/quote.hpp"

namespace quarlo {
namespace {

using namespace std::string_view_literals;

struct QuoteCase {
  std::string_view text;
  std::string_view literal;
  std::string_view log_value;
};

// One rule for every layer: a message's quoted value (Literal) and a log line's field (LogValue).
TEST(Quoted, BothStylesTable) {
  const QuoteCase cases[] = {
      {"plain", R"("plain")", "plain"},
      {"", R"("")", R"("")"},
      {"a b", R"("a b")", R"("a b")"},
      {"k=v", R"("k=v")", R"("k=v")"},
      {"q\"b\\s", R"("q\"b\\s")", R"("q\"b\\s")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")", R"("t\tr\rn\n")"},
      {"nul\0x"sv, R"("nul\0x")", R"("nul\x00x")"},
      {"esc\x1b", R"("esc\u{1b}")", R"("esc\x1b")"},
      {"del\x7f", R"("del\u{7f}")", R"("del\x7f")"},
      // Beyond ASCII: printable code points as themselves; the rest escaped in a literal only.
      {"é", R"("é")", "é"},
      {"nel\u0085", R"("nel\u{85}")", "nel\u0085"},
      {"zw\u200b", R"("zw\u{200b}")", "zw\u200b"},
      {"bom\ufeff", R"("bom\u{feff}")", "bom\ufeff"},
      {"emoji\U0001F600", "\"emoji\U0001F600\"", "emoji\U0001F600"},
      {"private\U000F0000", R"("private\u{f0000}")", "private\U000F0000"},
      // Malformed UTF-8 reads as U+FFFD in a literal; a log value keeps its bytes.
      {"bad\xff", "\"bad\ufffd\"", "bad\xff"},
      {"cut\xe2\x82", "\"cut\ufffd\ufffd\"", "cut\xe2\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarlo::quoted(c.text), c.literal) << c.literal;
    EXPECT_EQ(quarlo::quoted(c.text, QuoteStyle::LogValue), c.log_value) << c.literal;
  }
}

TEST(Quoted, PrintableFollowsTheInterpretersTable) {
  const struct {
    char32_t cp;
    bool printable;
  } cases[] = {
      {U' ', true},      {U'~', true},       {0x1f, false},     {0x7f, false},
      {0x80, false},     {0xa0, false},      {0xa1, true},      {0xad, false},
      {0x378, false},    {0x2028, false},    {0x3000, false},   {0xd800, false},
      {0xe000, false},   {0xfffd, true},     {0x1f600, true},   {0xe0001, false},
      {0x10ffff, false}, {0x110000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_printable(c.cp), c.printable) << std::hex << static_cast<std::uint32_t>(c.cp);
}

}  // namespace
}  // namespace quarlo
