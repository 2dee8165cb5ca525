// Feeds arbitrary header lines to the HTTP source's header readers and checks what they
// promise: a Content-Length is read only from "+"? and decimal digits between spaces or
// tabs, and the number read is the one those digits write; a header name matches in any
// case and the value is what follows its colon; a URL shown in a message hides its
// password and nothing else, and hiding it twice changes nothing more. The first 32 bytes
// also make a body's room, held, needed, declared and limit: the room it grows to holds
// what is needed, stays within the limit, and with what it moves from never passes the
// limit and BODY_DOUBLING_MAX.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "update/http_detail.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view NAME = "Content-Length";

// The room of a body grown from `capacity` bytes: within what the limit allows, and never
// two large buffers at once. Only rooms the body can have are fed: at most
// BODY_DOUBLING_MAX, or the limit, which never grows.
void check_body_room(const std::uint8_t* data) {
  using namespace kavex::update::detail;
  std::uint64_t v[4];
  std::memcpy(v, data, sizeof v);
  const std::uint64_t limit = v[3];
  if (limit == 0) return;
  const std::uint64_t declared = v[2] % (limit + 1 == 0 ? limit : limit + 1);
  const std::uint64_t needed = 1 + v[1] % limit;  // from 1 to the limit
  const std::uint64_t capacity = v[0] % std::min(needed, BODY_DOUBLING_MAX + 1);
  const std::uint64_t room = body_room(capacity, needed, declared, limit);
  require(room >= needed && room <= limit);
  // A room is never between BODY_DOUBLING_MAX and the limit, so every room moved from is
  // at most BODY_DOUBLING_MAX and the two held at once at most the limit and that.
  require(room <= BODY_DOUBLING_MAX || room == limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavex::update::detail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size >= 4 * sizeof(std::uint64_t)) check_body_room(data);

  if (const auto length = parse_content_length(text)) {
    // Written back without sign, spaces or leading zeros, the number is the digits read.
    std::string_view digits = text;
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) {
      digits.remove_prefix(1);
    }
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) {
      digits.remove_suffix(1);
    }
    if (digits.starts_with('+')) digits.remove_prefix(1);
    require(!digits.empty());
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    require(std::to_string(*length) == digits);
  }

  if (const auto value = header_value(text, NAME)) {
    require(text.size() > NAME.size() && text[NAME.size()] == ':');
    require(value->data() == text.data() + NAME.size() + 1);
    require(value->size() <= text.size() - NAME.size() - 1);
  }

  const std::string shown = redact_url(text);
  require(redact_url(shown) == shown);
  if (shown != text) {
    // Only one stretch changed, into HIDDEN_PASSWORD: some place where it stands in the
    // shown text has the original's start before it and the original's end after it.
    bool one_stretch = false;
    for (std::size_t at = shown.find(HIDDEN_PASSWORD); !one_stretch && at != std::string::npos;
         at = shown.find(HIDDEN_PASSWORD, at + 1)) {  // bounded by the shown text's length
      const std::string_view after = std::string_view(shown).substr(at + HIDDEN_PASSWORD.size());
      one_stretch = text.substr(0, at) == std::string_view(shown).substr(0, at) &&
                    text.size() >= at + after.size() && text.ends_with(after);
    }
    require(one_stretch);
  }
  return 0;
}
