// Bytes: the bounds-checked little-endian reader through which every untrusted format is
// decoded, little-endian writers for the formats the program produces, digests (SHA-256,
// MD5), hexadecimal text, UTF-8 helpers and the separator of member paths. Readers borrow
// the span they are given and never read outside it; a read that would leave it answers none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/error.hpp"

namespace kavex {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

// Little-endian reads at an absolute offset; none when any byte lies outside `bytes`
// (an offset whose end overflows included).
// They sit in every parser's inner loops, so they are defined here, where calls inline.
namespace detail {
template <class T>
std::optional<T> read_le(ByteView bytes, std::uint64_t off) {
  if (off > bytes.size() || bytes.size() - off < sizeof(T)) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<std::uint64_t>(bytes[static_cast<std::size_t>(off) + i]) << (8 * i);
  }
  return static_cast<T>(v);
}
}  // namespace detail

inline std::optional<std::uint8_t> read_u8(ByteView bytes, std::uint64_t off) {
  return detail::read_le<std::uint8_t>(bytes, off);
}
inline std::optional<std::uint16_t> read_u16(ByteView bytes, std::uint64_t off) {
  return detail::read_le<std::uint16_t>(bytes, off);
}
inline std::optional<std::uint32_t> read_u32(ByteView bytes, std::uint64_t off) {
  return detail::read_le<std::uint32_t>(bytes, off);
}
inline std::optional<std::uint64_t> read_u64(ByteView bytes, std::uint64_t off) {
  return detail::read_le<std::uint64_t>(bytes, off);
}
inline std::optional<std::uint32_t> read_u32_be(ByteView bytes, std::uint64_t off) {
  const std::optional<std::uint32_t> v = read_u32(bytes, off);
  if (!v) return std::nullopt;
  return __builtin_bswap32(*v);
}
// The sub-span [off, off + len), or none when it does not lie inside `bytes`.
inline std::optional<ByteView> subspan(ByteView bytes, std::uint64_t off, std::uint64_t len) {
  if (off > bytes.size() || bytes.size() - off < len) return std::nullopt;
  return bytes.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
}

// A forward reader over borrowed bytes. Each read advances past what it read; a read that
// would leave the span answers none and leaves the cursor where it was.
class Cursor {
 public:
  explicit Cursor(ByteView bytes, std::uint64_t pos = 0) : bytes_(bytes), pos_(pos) {}

  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<ByteView> take(std::uint64_t len);
  bool skip(std::uint64_t len);

  std::uint64_t pos() const { return pos_; }
  std::uint64_t remaining() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }
  bool at_end() const { return remaining() == 0; }

 private:
  ByteView bytes_;
  std::uint64_t pos_;
};

// Little-endian appends for the formats the program writes.
void put_u16(Bytes& out, std::uint16_t v);
void put_u32(Bytes& out, std::uint32_t v);
void put_u64(Bytes& out, std::uint64_t v);
void put_i32(Bytes& out, std::int32_t v);
void put_i64(Bytes& out, std::int64_t v);
void put_bytes(Bytes& out, ByteView v);

// The text of a digest whose context could not be allocated.
inline constexpr std::string_view NO_MEMORY_DIGEST_TEXT = "not enough memory for a digest";

// Digests over borrowed bytes. The digest library fails only when it cannot allocate its
// context: that is Error::no_memory(NO_MEMORY_DIGEST_TEXT); a wrong digest is never returned.
Result<Sha256Digest> sha256(ByteView bytes);
Result<Md5Digest> md5(ByteView bytes);

// An incremental SHA-256 for data that arrives in pieces. Only creating the context (and
// copying into it) can fail; once it exists, update and finish cannot.
class Sha256 {
 public:
  static Result<Sha256> create();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView bytes);
  Sha256Digest finish();
  // Continues from where `other` stands, in this hash's own context: a prefix absorbed
  // once is resumed for many messages without hashing it again.
  Result<void> resume_from(const Sha256& other);

 private:
  explicit Sha256(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

// An incremental MD5, like Sha256.
class Md5 {
 public:
  static Result<Md5> create();
  Md5(Md5&& other) noexcept;
  Md5& operator=(Md5&& other) noexcept;
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(ByteView bytes);
  Md5Digest finish();

 private:
  explicit Md5(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

// Separates a container's path from the path of a member inside it ("outer.zip::inner.exe"),
// at every level of nesting; such a path names no file on disk.
inline constexpr std::string_view MEMBER_SEPARATOR = "::";

// Lower-case hexadecimal text of bytes.
std::string to_hex(ByteView bytes);
// Hexadecimal text (either case, no separators) to bytes; none on an odd length or a
// character that is not a hexadecimal digit.
std::optional<Bytes> from_hex(std::string_view text);
// The value of one hexadecimal digit of either case, -1 for any other character.
int hex_digit_value(char c);
// Exactly 2 * out.size() hexadecimal digits into `out`; false (with `out` partly written)
// on another length or a character that is not a hexadecimal digit.
bool hex_to_bytes(std::string_view text, std::span<std::uint8_t> out);

// The number that all of `text` spells in `base` (8, 10 or 16; hexadecimal digits of either
// case), after an optional leading "+"; none for an empty text, any other character or a
// value past 64 bits. The one parser of unsigned numbers in text.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base = 10);

// Text views of bytes without a copy of the data's meaning.
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One UTF-8 character read at a position of a text.
struct Utf8Char {
  char32_t cp = 0;      // the code point; for an ill-formed sequence its first byte's value
  std::size_t len = 1;  // bytes taken: the character, or the maximal ill-formed subpart
  bool valid = false;   // a well-formed character (no overlong form, surrogate or > U+10FFFF)
};

// UTF-8 checks and conversions. Each helper reads text with decode_utf8, so they agree on
// what is well formed; none depends on the host's locale.
// The character at `pos` (pos < text.size()). An ill-formed sequence takes the bytes of its
// maximal subpart: the longest start of a well-formed sequence, at least one byte.
Utf8Char decode_utf8(std::string_view text, std::size_t pos);
bool is_valid_utf8(std::string_view text);
// Appends the UTF-8 form of `cp` (at most U+10FFFF) to `out`; the one encoder of the program.
// The caller decides what a surrogate or an unpaired half becomes.
void append_utf8(char32_t cp, std::string& out);
// The text with one U+FFFD for each maximal ill-formed subpart (for printing a path or a
// name that the operating system delivered as bytes): "\xE2\x82A" becomes U+FFFD "A".
std::string utf8_lossy(std::string_view text);
// Full Unicode lower-casing of UTF-8 text (multi-character mappings and the final sigma
// included), from tables built into the program; none when the text is not valid UTF-8.
std::optional<std::string> utf8_to_lower(std::string_view text);
// A code point with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);
// The ASCII White_Space characters: tab, line feed, vertical tab, form feed, carriage
// return and space (an ASCII byte is white space exactly when it is one of these).
constexpr bool is_ascii_white_space(std::uint8_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D);
}
// The text without White_Space characters at both ends. Bytes that are not valid UTF-8 are
// never white space, so they stop the trimming. The result borrows `text`.
std::string_view trim_unicode_space(std::string_view text);
// ASCII-only lower-casing: A to Z become a to z, every other byte stays.
std::string ascii_lower(std::string_view text);

// The pieces one after another with `separator` between each two, in one allocation. It
// appends rather than adding strings: gcc 12 misreports `literal + string` at -O3 (a false
// -Wrestrict inside the standard library).
template <class Pieces>
std::string join(const Pieces& pieces, std::string_view separator = {}) {
  std::size_t size = 0;
  for (const auto& piece : pieces) size += std::string_view(piece).size() + separator.size();
  std::string out;
  out.reserve(size);
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first) out.append(separator);
    out.append(std::string_view(piece));
    first = false;
  }
  return out;
}
inline std::string join(std::initializer_list<std::string_view> pieces,
                        std::string_view separator = {}) {
  return join<std::initializer_list<std::string_view>>(pieces, separator);
}

}  // namespace kavex
