// Quoting a value inside a message or a log line: the one rule every layer writes a value by.
#pragma once

#include <string>
#include <string_view>

namespace quarlo {

enum class QuoteStyle {
  // Between double quotes, as a string literal is written: a double quote, a backslash, tab,
  // carriage return, line feed and NUL as \" \\ \t \r \n \0, any other control character or
  // non-printable code point (the interpreter's own table, see dev/gen-printable) as
  // \u{<lower-case hex>}, everything else as itself. A malformed UTF-8 sequence reads as U+FFFD.
  Literal,
  // A log line's field value (logfmt): as itself unless it is empty or holds a blank, a control
  // character, '"', '=' or '\'; then between double quotes with \" \\ \n \r \t, any other ASCII
  // control character as \x<two lower-case hex digits>, and every other byte as itself.
  LogValue,
};

// `text` (UTF-8) quoted in `style`.
std::string quoted(std::string_view text, QuoteStyle style = QuoteStyle::Literal);

// Whether code point `cp` is written as itself by a Literal quote (printable, and not one of the
// escaped ASCII characters' rule: ASCII controls and DEL are not printable).
bool is_printable(char32_t cp) noexcept;

}  // namespace quarlo
