// Feeds arbitrary bytes to the manifest parser, the policy checks and the signature check,
// and checks what they promise: a parsed manifest survives its own byte form unchanged,
// no text with a NUL byte is accepted, every refusal has a message, and no signature text
// verifies against a fixed key over bytes it was not made for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kavex/manifest.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// RFC 8032's first test key; nothing the fuzzer writes was signed with it.
constexpr std::string_view PUBLIC_KEY =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavex;
  const ByteView bytes(data, size);

  Result<manifest::Manifest> parsed = manifest::Manifest::parse(bytes);
  if (parsed) {
    const manifest::Manifest& m = *parsed;
    require(m.format == manifest::MANIFEST_FORMAT);
    // The parser never reads a text only up to a NUL byte: no accepted text holds one.
    require(std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) == bytes.end());
    // The byte form of what was read reads back as the same record, as long as every
    // string was valid UTF-8 (invalid bytes are replaced when written).
    bool utf8 = is_valid_utf8(m.db_sha256) && is_valid_utf8(m.merkle_root);
    for (const std::string& c : m.chunks) utf8 = utf8 && is_valid_utf8(c);
    if (utf8) {
      Result<manifest::Manifest> again = manifest::Manifest::parse(m.to_json());
      require(again.has_value() && *again == m);
    }
    for (std::uint64_t now : {std::uint64_t{0}, m.created, m.expires, ~std::uint64_t{0}}) {
      Result<void> valid = m.validate(m.serial, now);
      require(valid.has_value() || !valid.error().message().empty());
    }
    Result<void> first = m.verify_chunk(0, bytes);
    require(first.has_value() || first.error().kind() == Error::Kind::Trust);
  } else {
    require(!parsed.error().message().empty());
  }

  // The input split into a message and a signature text.
  const std::size_t half = size / 2;
  const Result<manifest::PinnedKeys> keys = manifest::parse_pinned_keys(PUBLIC_KEY, PUBLIC_KEY);
  require(keys.has_value());
  const Result<void> verified =
      manifest::verify_signature(*keys, bytes.first(half), as_text(bytes.subspan(half)));
  require(!verified.has_value() && verified.error().kind() == Error::Kind::Trust);
  return 0;
}
