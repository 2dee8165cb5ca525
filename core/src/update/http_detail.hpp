// The pieces of the HTTP source that read what a mirror sends in its headers, and the
// form of a URL that messages show, apart so that a fuzzer can feed them anything.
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

// What replaces a password in a URL that a message shows.
inline constexpr std::string_view HIDDEN_PASSWORD = "***";
// `url` as a message may show it: a password in its user information ("user:password@"
// before the host) is replaced by HIDDEN_PASSWORD; the rest is kept as written.
std::string redact_url(std::string_view url);

}  // namespace kavex::update::detail
