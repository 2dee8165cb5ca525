#include "kavex/bytes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include <openssl/evp.h>

namespace kavex {
namespace {

template <class T>
void put_le(Bytes& out, T value) {
  auto v = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";
// The value of each byte as a hexadecimal digit of either case, -1 for any other byte.
constexpr std::array<std::int8_t, 256> HEX_VALUE = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                                     : -1);
  }
  return t;
}();
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

struct CasePair {
  char32_t upper;
  char32_t lower;
};
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "unicode_case_table.inc"

// Every code point with the White_Space property, sorted.
constexpr std::array<char32_t, 25> WHITE_SPACE = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
// The longest UTF-8 encoding of a white-space code point (U+3000 takes three bytes).
constexpr std::size_t MAX_SPACE_BYTES = 3;

bool is_cased_letter(char32_t cp) {
  const auto it = std::upper_bound(CASED.begin(), CASED.end(), cp,
                                   [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != CASED.begin() && cp <= std::prev(it)->last;
}

char32_t lower_one(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const auto it = std::lower_bound(LOWER_CASE.begin(), LOWER_CASE.end(), cp,
                                   [](const CasePair& p, char32_t c) { return p.upper < c; });
  return it != LOWER_CASE.end() && it->upper == cp ? it->lower : cp;
}

// True when none of the 8 bytes at `p` has its top bit set.
bool ascii8(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

// The length of the white-space character that starts at `pos`, or 0.
std::size_t space_at(std::string_view text, std::size_t pos) {
  const Utf8Char c = decode_utf8(text, pos);
  return c.valid && is_unicode_white_space(c.cp) ? c.len : 0;
}

// The length of the white-space character that ends just before `end`, or 0. A character
// of more than one byte ends in a continuation byte (80..BF), so an ASCII last byte is a
// character of its own.
std::size_t space_before(std::string_view text, std::size_t end) {
  const auto last = static_cast<std::uint8_t>(text[end - 1]);
  if (last < 0x80) return is_ascii_white_space(last) ? 1 : 0;
  for (std::size_t len = 1; len <= MAX_SPACE_BYTES && len <= end; ++len) {
    if (space_at(text.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::optional<std::uint8_t> Cursor::u8() {
  auto v = read_u8(bytes_, pos_);
  if (v) pos_ += 1;
  return v;
}
std::optional<std::uint16_t> Cursor::u16() {
  auto v = read_u16(bytes_, pos_);
  if (v) pos_ += 2;
  return v;
}
std::optional<std::uint32_t> Cursor::u32() {
  auto v = read_u32(bytes_, pos_);
  if (v) pos_ += 4;
  return v;
}
std::optional<std::uint64_t> Cursor::u64() {
  auto v = read_u64(bytes_, pos_);
  if (v) pos_ += 8;
  return v;
}
std::optional<ByteView> Cursor::take(std::uint64_t len) {
  auto v = subspan(bytes_, pos_, len);
  if (v) pos_ += len;
  return v;
}
bool Cursor::skip(std::uint64_t len) { return take(len).has_value(); }

void put_u16(Bytes& out, std::uint16_t v) { put_le(out, v); }
void put_u32(Bytes& out, std::uint32_t v) { put_le(out, v); }
void put_u64(Bytes& out, std::uint64_t v) { put_le(out, v); }
void put_i32(Bytes& out, std::int32_t v) { put_le(out, static_cast<std::uint32_t>(v)); }
void put_i64(Bytes& out, std::int64_t v) { put_le(out, static_cast<std::uint64_t>(v)); }
void put_bytes(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

// The digests come from OpenSSL's built-in implementations, which fail only when they
// cannot allocate their context; a digest is never returned unfinished, so such a failure
// is reported as the allocation failure it is. Once a context exists, updating and
// finishing it do not allocate and cannot fail.
namespace {
Error no_digest_memory() { return Error::no_memory(NO_MEMORY_DIGEST_TEXT); }

EVP_MD_CTX* as_ctx(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

// A context set up for `md`, or null when it cannot be allocated.
EVP_MD_CTX* new_context(const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

template <class Digest>
Result<Digest> one_shot(ByteView bytes, const EVP_MD* md) {
  Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, md, nullptr) != 1) {
    return no_digest_memory();
  }
  return d;
}
}  // namespace

Result<Sha256Digest> sha256(ByteView bytes) { return one_shot<Sha256Digest>(bytes, EVP_sha256()); }

Result<Md5Digest> md5(ByteView bytes) { return one_shot<Md5Digest>(bytes, EVP_md5()); }

Result<Sha256> Sha256::create() {
  EVP_MD_CTX* ctx = new_context(EVP_sha256());
  if (ctx == nullptr) return no_digest_memory();
  return Sha256(ctx);
}
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}
Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }
void Sha256::update(ByteView bytes) { EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size()); }
Result<void> Sha256::resume_from(const Sha256& other) {
  if (EVP_MD_CTX_copy_ex(as_ctx(ctx_), static_cast<const EVP_MD_CTX*>(other.ctx_)) != 1) {
    return no_digest_memory();
  }
  return {};
}
Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(as_ctx(ctx_), d.data(), &len);
  return d;
}

Result<Md5> Md5::create() {
  EVP_MD_CTX* ctx = new_context(EVP_md5());
  if (ctx == nullptr) return no_digest_memory();
  return Md5(ctx);
}
Md5::Md5(Md5&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Md5& Md5::operator=(Md5&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}
Md5::~Md5() { EVP_MD_CTX_free(as_ctx(ctx_)); }
void Md5::update(ByteView bytes) { EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size()); }
Md5Digest Md5::finish() {
  Md5Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(as_ctx(ctx_), d.data(), &len);
  return d;
}

std::string to_hex(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(HEX_DIGITS[b >> 4]);
    out.push_back(HEX_DIGITS[b & 0x0F]);
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

int hex_digit_value(char c) { return HEX_VALUE[static_cast<std::uint8_t>(c)]; }

bool hex_to_bytes(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if ((hi | lo) < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  if (!hex_to_bytes(text, out)) return std::nullopt;
  return out;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[pos + k]); };
  const std::uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  // The well-formed sequences: a lead byte fixes the length and the range of the first
  // continuation byte (which excludes overlong forms, surrogates and values past
  // U+10FFFF); later continuation bytes are 80..BF.
  std::size_t len = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  char32_t cp = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, cp = c0 & 0x1Fu;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0Fu;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07u;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {c0, 1, false};
  }
  const std::size_t left = text.size() - pos;
  for (std::size_t k = 1; k < len; ++k) {
    const bool in_range = k < left && b(k) >= lo && b(k) <= hi;
    // The maximal subpart ends before the first byte that cannot continue the sequence.
    if (!in_range) return {c0, k, false};
    cp = (cp << 6) | (b(k) & 0x3Fu);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view text) {
  // Each pass takes at least one byte, so the text's length bounds the loop. Runs of
  // ASCII, always valid, are passed over eight bytes at a time.
  for (std::size_t i = 0; i < text.size();) {
    if (text.size() - i >= 8 && ascii8(text.data() + i)) {
      i += 8;
      continue;
    }
    const Utf8Char c = decode_utf8(text, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (c.valid) {
      out.append(text.substr(i, c.len));
    } else {
      out += REPLACEMENT;
    }
    i += c.len;
  }
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  if (cp < 0x80) return is_ascii_white_space(static_cast<std::uint8_t>(cp));
  return std::binary_search(WHITE_SPACE.begin(), WHITE_SPACE.end(), cp);
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  // Each step consumes at least one byte, so the text's length bounds both loops.
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = space_before(text.substr(begin), end - begin);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> utf8_to_lower(std::string_view text) {
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (!c.valid) return std::nullopt;
    cps.push_back(c.cp);
    i += c.len;
  }
  constexpr char32_t CAPITAL_I_WITH_DOT = 0x130;
  constexpr char32_t COMBINING_DOT_ABOVE = 0x307;
  constexpr char32_t CAPITAL_SIGMA = 0x3A3;
  constexpr char32_t FINAL_SIGMA = 0x3C2;
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const char32_t c = cps[k];
    if (c == CAPITAL_I_WITH_DOT) {
      // The one code point whose lower case is two code points.
      append_utf8('i', out);
      append_utf8(COMBINING_DOT_ABOVE, out);
    } else if (c == CAPITAL_SIGMA) {
      // Sigma at the end of a word (after a letter, not before one) takes its final form.
      const bool after_letter = k > 0 && is_cased_letter(cps[k - 1]);
      const bool before_letter = k + 1 < cps.size() && is_cased_letter(cps[k + 1]);
      append_utf8(after_letter && !before_letter ? FINAL_SIGMA : lower_one(c), out);
    } else {
      append_utf8(lower_one(c), out);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace kavex
