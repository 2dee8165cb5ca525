// Ed25519 keys and signatures: the RFC 8032 vectors, key and signature texts as they are
// read and written, the pinned-key fallbacks, and signatures that must not verify.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/bytes.hpp"
#include "kavex/manifest.hpp"

namespace kavex::manifest {
namespace {

// All four members are hex text. The message is decoded with hex() before it is signed or
// verified, while the secret, public key and signature are handed over as text, since the
// functions under test do that decoding themselves. An empty message means zero bytes.
struct Vector {
  std::string secret, public_key, message, signature;
};
// RFC 8032 section 7.1, tests 1 to 3.
const Vector RFC_VECTORS[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
     "cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d"
     "0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7609"
     "84dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// y = 2 has no x on the curve, so these bytes are not a point.
const std::string NOT_A_POINT = "02" + std::string(62, '0');

// The single text expected whenever a well-formed signature fails to verify, whether the message,
// the key or the scalar is at fault. It holds no prefix, because expect_trust puts that in front.
const std::string NOT_VERIFIED =
    "manifest signature does not verify against either pinned key. The database was not "
    "published by the holder of the signing key, or it has been altered in transit.";

// The result is dereferenced without a check, so pass only text known to be valid hex.
Bytes hex(const std::string& text) { return *from_hex(text); }

// EXPECT_TRUE records a failure but does not stop, and the dereference follows, so both texts must
// be well-formed keys. A test about one key passes it twice, so that the other slot cannot decide
// the outcome.
PinnedKeys pin(const std::string& primary, const std::string& secondary) {
  Result<PinnedKeys> keys = parse_pinned_keys(primary, secondary);
  EXPECT_TRUE(keys.has_value());
  return *keys;
}

// The ASSERT comes first because there is an error to read only when the result holds no value. It
// returns from this helper alone, so the calling test carries on with its next check.
void expect_trust(const Result<void>& r, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Trust);
  EXPECT_EQ(r.error().to_string(), "trust verification failed: " + message);
}

// Each step is compared with a published text and not just with the step before it. A signer and a
// verifier that were wrong in the same way would pass a plain round trip but fail here.
TEST(Ed25519, RfcVectorsSignAndVerify) {
  for (const Vector& v : RFC_VECTORS) {
    SCOPED_TRACE(v.public_key);
    EXPECT_EQ(*public_key_of(v.secret), v.public_key);
    EXPECT_EQ(*sign(v.secret, hex(v.message)), v.signature);
    const PinnedKeys keys = pin(v.public_key, v.public_key);
    EXPECT_TRUE(verify_signature(keys, hex(v.message), v.signature).has_value());
  }
}

// The scalar half of a signature plus the group order L: the same value modulo L, so a
// verifier that does not insist on s < L would accept it.
std::string push_scalar_past_order(const std::string& signature) {
  // Lowest byte first, the same order as the scalar in bytes 32 to 63 of the signature, so index i
  // has the same weight in both.
  static const std::uint8_t ORDER[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                         0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  Bytes sig = hex(signature);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {  // little-endian addition
    // For the first RFC vector the lowest bytes give 0x5f + 0xed = 0x14c, so 0x4c is stored and 1
    // carried; the next give 0xb8 + 0xd3 + 1 = 0x18c. The sum needs the wider type, or the carry
    // would be lost.
    const unsigned sum = sig[32 + i] + ORDER[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // The scalar and L are both below 2^253, so their sum fits in 32 bytes. A carry left over would
  // mean the stored value is no longer equal to s modulo L, and its refusal would then say nothing
  // about the range check.
  EXPECT_EQ(carry, 0u);
  return to_hex(sig);
}

TEST(Ed25519, ScalarPastTheGroupOrderIsRefused) {
  for (const Vector& v : RFC_VECTORS) {
    SCOPED_TRACE(v.public_key);
    const PinnedKeys keys = pin(v.public_key, v.public_key);
    // Message, key and the first half of the signature stay as they were, so the range of the
    // scalar is the only ground for refusal.
    expect_trust(verify_signature(keys, hex(v.message), push_scalar_past_order(v.signature)),
                 NOT_VERIFIED);
  }
}

TEST(Ed25519, GeneratedPairsAreLowerCaseAndConsistent) {
  Result<KeyPair> a = generate_keypair();
  Result<KeyPair> b = generate_keypair();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // The digit set has no capitals, so this fixes the lower-case form as well as the length: 32
  // bytes written as 64 digits.
  for (const std::string& text : {a->secret, a->public_key}) {
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Two calls must not return the same secret; a generator with a fixed seed would fail here.
  EXPECT_NE(a->secret, b->secret);
  EXPECT_EQ(*public_key_of(a->secret), a->public_key);
  const std::string sig = *sign(a->secret, as_bytes("message"));
  EXPECT_EQ(*sign(a->secret, as_bytes("message")), sig);  // deterministic
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_TRUE(
      verify_signature(pin(a->public_key, a->public_key), as_bytes("message"), sig).has_value());
}

TEST(KeyTexts, TrimmedEitherCaseAcceptedOtherwiseRefused) {
  const std::string key = RFC_VECTORS[0].public_key;
  std::string upper = key;
  // The inner cast matters because toupper is undefined for negative values other than EOF, which
  // a plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last entry has a no-break space in front and an ideographic space behind, both in UTF-8,
  // so trimming has to know more than the ASCII white space.
  const std::string accepted[] = {key,          "  " + key + "  ",
                                  key + "\n",   key + "\r\n",
                                  "\t" + upper, "\xC2\xA0" + key + "\xE3\x80\x80"};
  for (const std::string& text : accepted) {
    SCOPED_TRACE(text);
    Result<KeyBytes> parsed = parse_public_key(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(to_hex(*parsed), key);
    EXPECT_EQ(*public_key_of(" " + RFC_VECTORS[0].secret + "\n"), key);
  }
  // In order: 63 digits, 65 digits, a letter outside hex, nothing, 62 digits padded past 64
  // characters, and 64 characters with a blank inside. The last two show that the length counts
  // after trimming and that only outer white space is dropped.
  const std::string refused[] = {key.substr(0, 63),
                                 key + "0",
                                 key.substr(0, 63) + "g",
                                 "",
                                 " " + key.substr(0, 62) + " \n",
                                 key.substr(0, 32) + " " + key.substr(33)};
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    Result<KeyBytes> parsed = parse_public_key(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), Error::Kind::Trust);
    // The message quotes the text as given, white space included.
    EXPECT_EQ(parsed.error().to_string(),
              "trust verification failed: public key is not 64 hex characters: " + text);
    // Signing and deriving the public key share one refusal. Unlike the public key message it
    // leaves the text out, so a mistyped secret is not repeated in the error.
    for (Result<std::string> r : {sign(text, as_bytes("m")), public_key_of(text)}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(),
                "trust verification failed: signing key is not 64 hex characters");
    }
  }
}

TEST(KeyTexts, PinnedKeysReportThePrimaryFirst) {
  const std::string good = RFC_VECTORS[0].public_key;
  Result<PinnedKeys> r = parse_pinned_keys("bad1", "bad2");
  ASSERT_FALSE(r.has_value());
  // message() is the bare text, without the "trust verification failed: " that to_string() adds.
  EXPECT_EQ(r.error().message(), "public key is not 64 hex characters: bad1");
  r = parse_pinned_keys(good, "bad2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "public key is not 64 hex characters: bad2");
  // Not checked to be a curve point while parsing.
  EXPECT_TRUE(parse_pinned_keys(NOT_A_POINT, good).has_value());
}

TEST(VerifySignature, SignatureTextRefusals) {
  const Vector& v = RFC_VECTORS[1];
  const PinnedKeys keys = pin(v.public_key, v.public_key);
  // The same single byte that RFC_VECTORS[1] writes as the hex text 72.
  const ByteView message = as_bytes("\x72");
  std::string upper = v.signature;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {v.signature + "\n", upper, " \t" + v.signature + "\r\n"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(verify_signature(keys, message, text).has_value());
  }
  struct Case {
    std::string text, message;
  };
  // Decoding comes before the length check. An odd digit count (127) or a letter such as z is bad
  // hex, while 130 and 126 digits decode well but give 65 and 63 bytes. Empty or all-blank text
  // decodes to zero bytes and so gets the length message too.
  const Case cases[] = {
      {v.signature.substr(0, 127), "signature is not valid hex"},
      {v.signature.substr(0, 126) + "zz", "signature is not valid hex"},
      {v.signature + "00", "signature is not 64 bytes"},
      {v.signature.substr(0, 126), "signature is not 64 bytes"},
      {"", "signature is not 64 bytes"},
      {"  \n", "signature is not 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_trust(verify_signature(keys, message, c.text), c.message);
  }
}

TEST(VerifySignature, EitherPinnedKeyMayVerify) {
  const Vector& v = RFC_VECTORS[2];
  const Bytes message = hex(v.message);
  const std::string other = RFC_VECTORS[0].public_key;
  // The matching key is tried in the first slot and then in the second, so a verifier that looked
  // at just one of them would fail.
  EXPECT_TRUE(verify_signature(pin(v.public_key, other), message, v.signature).has_value());
  EXPECT_TRUE(verify_signature(pin(other, v.public_key), message, v.signature).has_value());
  // A primary that is not a curve point is skipped, not fatal.
  EXPECT_TRUE(verify_signature(pin(NOT_A_POINT, v.public_key), message, v.signature).has_value());
  expect_trust(verify_signature(pin(other, other), message, v.signature), NOT_VERIFIED);
  expect_trust(verify_signature(pin(NOT_A_POINT, NOT_A_POINT), message, v.signature), NOT_VERIFIED);
  // These keys never went through parse_pinned_keys. They must end in the ordinary refusal and not
  // in a pass.
  expect_trust(verify_signature(PinnedKeys{}, message, v.signature), NOT_VERIFIED);
}

TEST(VerifySignature, AnyChangedByteOfTheManifestBreaksIt) {
  const Vector& v = RFC_VECTORS[0];
  const PinnedKeys keys = pin(v.public_key, v.public_key);
  // Verification covers the raw bytes and does not parse them, so the text need not be a complete
  // manifest, and the blank after a comma is signed like any other byte.
  const std::string text =
      "{\"chunk_size\":1048576,\"chunks\":[],\"created\":1, \"db_sha256\":\"00\"}";
  const std::string sig = *sign(v.secret, as_bytes(text));
  // Without this check a signature that was bad from the start would let every refusal below pass.
  ASSERT_TRUE(verify_signature(keys, as_bytes(text), sig).has_value());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The lowest and the highest bit of each byte are flipped in turn; the second turns these
    // ASCII characters into bytes that are not ASCII.
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      std::string changed = text;
      changed[i] = static_cast<char>(changed[i] ^ flip);
      SCOPED_TRACE(i);
      expect_trust(verify_signature(keys, as_bytes(changed), sig), NOT_VERIFIED);
    }
  }
  // A byte added or taken away, white space too.
  expect_trust(verify_signature(keys, as_bytes(text + " "), sig), NOT_VERIFIED);
  expect_trust(verify_signature(keys, as_bytes(text.substr(1)), sig), NOT_VERIFIED);
}

}  // namespace
}  // namespace kavex::manifest
