/*
 * Parses and checks the text forms the control layer accepts: port numbers, bind addresses and
 * header values. A bind address is split into host and port by socket_address. The port goes
 * through parse_port. The host must be a strict dotted quad or a bracketed IPv6 address, then goes
 * to Boost.Asio's parsers. parse_bind_address turns any failure into a message quoting the input.
 */
#include "control/syntax.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "proto/quote.hpp"

namespace quarlo {

namespace asio = boost::asio;

namespace {

// True for empty text, so callers reject empty input themselves first.
bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Four decimal parts of 0 to 255, none with a leading zero.
bool strict_dotted_quad(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    unsigned value = 0;
    if (part.empty() || part.size() > 3 || !all_digits(part) || (part.size() > 1 && part[0] == '0')) return false;
    // At most three checked digits, so the conversion cannot fail.
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

std::optional<asio::ip::tcp::endpoint> socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  const bool bracketed = text.starts_with('[');
  if (bracketed) {
    const auto close = text.find(']');
    // Requires a colon right after ']': "[::1]" with no port fails.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    // A second colon rejects an unbracketed IPv6 address such as "::1:80".
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address address;
  if (bracketed) {
    // A zone index ("%eth0") is not part of the accepted syntax.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    address = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    if (!strict_dotted_quad(host)) return std::nullopt;
    address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(address, *port);
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the value within unsigned, so "65536" converts and is refused below.
  if (text.empty() || text.size() > 5 || !all_digits(text)) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::expected<asio::ip::tcp::endpoint, std::string> parse_bind_address(std::string_view text) {
  if (auto endpoint = socket_address(text)) return *endpoint;
  return std::unexpected("invalid bind address " + quarlo::quoted(text) + ": invalid socket address syntax");
}

bool valid_header_value(std::string_view value) noexcept {
  // Refuses control bytes other than tab, and DEL; bytes of 0x80 and above pass.
  return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool visible_header_value(std::string_view value) noexcept {
  return valid_header_value(value) && std::ranges::none_of(value, [](unsigned char c) { return c >= 0x80; });
}

}  // namespace quarlo
