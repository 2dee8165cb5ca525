#include "kavex/bytes.hpp"

#include <cstring>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <wctype.h>

#include <openssl/evp.h>

namespace kavex {
namespace {

template <class T>
std::optional<T> read_le(ByteView bytes, std::uint64_t off) {
  if (off > bytes.size() || bytes.size() - off < sizeof(T)) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<std::uint64_t>(bytes[off + i]) << (8 * i);
  }
  return static_cast<T>(v);
}

template <class T>
void put_le(Bytes& out, T value) {
  auto v = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes one UTF-8 sequence at text[i]; returns its length and code point, or length 0
// for an invalid sequence (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const std::size_t left = text.size() - i;
  const unsigned char c0 = b(i);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void encode_utf8(char32_t cp, std::string& out) {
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

// The C library's Unicode tables, through a locale of our own so the process locale
// plays no part. Null when the C.UTF-8 locale is missing; then only ASCII is folded.
locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool is_cased_letter(char32_t cp) {
  locale_t loc = unicode_locale();
  if (!loc) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  const auto wc = static_cast<wint_t>(cp);
  return iswupper_l(wc, loc) || iswlower_l(wc, loc);
}

char32_t lower_one(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = unicode_locale();
  if (!loc) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

std::optional<std::uint8_t> read_u8(ByteView bytes, std::uint64_t off) {
  return read_le<std::uint8_t>(bytes, off);
}
std::optional<std::uint16_t> read_u16(ByteView bytes, std::uint64_t off) {
  return read_le<std::uint16_t>(bytes, off);
}
std::optional<std::uint32_t> read_u32(ByteView bytes, std::uint64_t off) {
  return read_le<std::uint32_t>(bytes, off);
}
std::optional<std::uint64_t> read_u64(ByteView bytes, std::uint64_t off) {
  return read_le<std::uint64_t>(bytes, off);
}
std::optional<std::int32_t> read_i32(ByteView bytes, std::uint64_t off) {
  return read_le<std::int32_t>(bytes, off);
}
std::optional<std::int64_t> read_i64(ByteView bytes, std::uint64_t off) {
  return read_le<std::int64_t>(bytes, off);
}
std::optional<std::uint32_t> read_u32_be(ByteView bytes, std::uint64_t off) {
  auto v = read_u32(bytes, off);
  if (!v) return std::nullopt;
  return __builtin_bswap32(*v);
}

std::optional<ByteView> subspan(ByteView bytes, std::uint64_t off, std::uint64_t len) {
  if (off > bytes.size() || bytes.size() - off < len) return std::nullopt;
  return bytes.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
}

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

Sha256Digest sha256(ByteView bytes) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

Md5Digest md5(ByteView bytes) {
  Md5Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_md5(), nullptr);
  return d;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(ByteView bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return d;
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}
Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Md5::update(ByteView bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
Md5Digest Md5::finish() {
  Md5Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return d;
}

std::string to_hex(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string> utf8_to_lower(std::string_view text) {
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) return std::nullopt;
    cps.push_back(cp);
    i += n;
  }
  constexpr char32_t kCapitalIWithDot = 0x130;
  constexpr char32_t kCombiningDotAbove = 0x307;
  constexpr char32_t kCapitalSigma = 0x3A3;
  constexpr char32_t kFinalSigma = 0x3C2;
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const char32_t c = cps[k];
    if (c == kCapitalIWithDot) {
      // The one code point whose lower case is two code points.
      encode_utf8('i', out);
      encode_utf8(kCombiningDotAbove, out);
    } else if (c == kCapitalSigma) {
      // Sigma at the end of a word (after a letter, not before one) takes its final form.
      const bool after_letter = k > 0 && is_cased_letter(cps[k - 1]);
      const bool before_letter = k + 1 < cps.size() && is_cased_letter(cps[k + 1]);
      encode_utf8(after_letter && !before_letter ? kFinalSigma : lower_one(c), out);
    } else {
      encode_utf8(lower_one(c), out);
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
