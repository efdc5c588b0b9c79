// The small grammars of the control layer: a port number, a listener's socket address and an
// HTTP header value. Each is written once here; failures are values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace quarlo {

// One to five decimal digits naming 0 to 65535; nothing else (no sign, no blanks).
std::optional<std::uint16_t> parse_port(std::string_view text);

// A listener's address: an IPv4 address in strict dotted-quad form (no leading zeros) and a port,
// or an IPv6 address in brackets (no zone index) and a port; no host names. Anything else is
// refused with "invalid bind address <quoted text>: invalid socket address syntax".
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_bind_address(std::string_view text);

// A header value as a request may carry it: any byte but the control characters (tab allowed)
// and DEL, so bytes 0x80 and above pass.
bool valid_header_value(std::string_view value) noexcept;

// A header value read as text: a valid header value of visible ASCII and tabs only.
bool visible_header_value(std::string_view value) noexcept;

}  // namespace quarlo
