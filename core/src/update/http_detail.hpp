// The pieces of the HTTP source that read what a mirror sends in its headers, how a body's
// room grows, and the form of a URL that messages show, apart so that a fuzzer can feed
// them anything and a test can follow the growth of a body without end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavex::update::detail {

// The value of a Content-Length header as a number: optional spaces or tabs around an
// optional "+" and decimal digits only, within 64 bits; none for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view value);
// The value of a header line "{name}: {value}" when its name is `name` in any case; none
// for another header or a line that is not one.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name);

// The most room a body's buffer grows to by doubling. A body that needs more may run to the
// limit, so its room goes straight there: a move copies at most this much while the
// limit's room is held, and a body without end costs the limit plus this, not the limit
// plus the half of it that the last doubling would copy.
inline constexpr std::uint64_t BODY_DOUBLING_MAX = 16777216;

// The room to set aside for a body of `needed` bytes (at most `limit`) held in `capacity`
// bytes so far, given the length the response declared (`declared`, within the limit; 0
// for none): the declared length when it holds them, else at least double the room so far;
// past BODY_DOUBLING_MAX the limit; never past the limit.
std::uint64_t body_room(std::uint64_t capacity, std::uint64_t needed, std::uint64_t declared,
                        std::uint64_t limit);

// What replaces a password in a URL that a message shows.
inline constexpr std::string_view HIDDEN_PASSWORD = "***";
// `url` as a message may show it: a password in its user information ("user:password@"
// before the host) is replaced by HIDDEN_PASSWORD; the rest is kept as written.
std::string redact_url(std::string_view url);

}  // namespace kavex::update::detail
