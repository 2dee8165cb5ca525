// Ed25519 keys and signatures through the crypto library's raw-key interface. Key and
// signature texts are trimmed of Unicode white space and read as hexadecimal of either
// case; everything this module writes is lower case.
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "kavex/manifest.hpp"

#include "platform/random.hpp"

namespace kavex::manifest {
namespace {

constexpr std::string_view BAD_SIGNING_KEY = "signing key is not 64 hex characters";
constexpr std::string_view NOT_VERIFIED =
    "manifest signature does not verify against either pinned key. The database was not "
    "published by the holder of the signing key, or it has been altered in transit.";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The 32 bytes of a trimmed 64-digit key text, or none.
std::optional<KeyBytes> decode_key_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.size() != KEY_TEXT_LEN) return std::nullopt;
  const std::optional<Bytes> bytes = from_hex(trimmed);
  if (!bytes || bytes->size() != KEY_BYTES) return std::nullopt;
  KeyBytes key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Pkey private_key(const KeyBytes& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

std::optional<KeyBytes> public_of_seed(const KeyBytes& seed) {
  const Pkey key = private_key(seed);
  if (!key) return std::nullopt;
  KeyBytes pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return std::nullopt;
  }
  return pub;
}

// Whether `signature` verifies over `message` under `key`. The library refuses a key that
// does not decode to a curve point and a scalar not below the group order, and checks the
// cofactorless equation of RFC 8032.
bool verifies(const KeyBytes& key, ByteView message, ByteView signature) {
  const Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  const MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace

Result<KeyPair> generate_keypair() {
  KeyBytes seed{};
  KAVEX_TRY(platform::fill_random(seed));
  const std::optional<KeyBytes> pub = public_of_seed(seed);
  if (!pub) return Error::other("ed25519: cannot derive a public key");
  KeyPair pair{to_hex(seed), to_hex(*pub)};
  seed.fill(0);
  return pair;
}

Result<KeyBytes> parse_public_key(std::string_view text) {
  const std::optional<KeyBytes> key = decode_key_text(text);
  if (!key) return Error::trust("public key is not 64 hex characters: " + std::string(text));
  return *key;
}

Result<PinnedKeys> parse_pinned_keys(std::string_view primary, std::string_view secondary) {
  PinnedKeys keys;
  KAVEX_TRY_ASSIGN(keys.primary, parse_public_key(primary));
  KAVEX_TRY_ASSIGN(keys.secondary, parse_public_key(secondary));
  return keys;
}

Result<std::string> sign(std::string_view secret_key, ByteView message) {
  const std::optional<KeyBytes> seed = decode_key_text(secret_key);
  if (!seed) return Error::trust(std::string(BAD_SIGNING_KEY));
  const Pkey key = private_key(*seed);
  const MdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, SIGNATURE_BYTES> signature{};
  std::size_t len = signature.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
      len != signature.size()) {
    return Error::other("ed25519: signing failed");
  }
  return to_hex(signature);
}

Result<void> verify_signature(const PinnedKeys& keys, ByteView message,
                              std::string_view signature) {
  const std::optional<Bytes> bytes = from_hex(trim_unicode_space(signature));
  if (!bytes) return Error::trust("signature is not valid hex");
  if (bytes->size() != SIGNATURE_BYTES) return Error::trust("signature is not 64 bytes");
  // A key that is not a curve point fails inside `verifies`, which skips it.
  for (const KeyBytes* key : {&keys.primary, &keys.secondary}) {
    if (verifies(*key, message, *bytes)) return {};
  }
  return Error::trust(std::string(NOT_VERIFIED));
}

Result<std::string> public_key_of(std::string_view secret_key) {
  const std::optional<KeyBytes> seed = decode_key_text(secret_key);
  if (!seed) return Error::trust(std::string(BAD_SIGNING_KEY));
  const std::optional<KeyBytes> pub = public_of_seed(*seed);
  if (!pub) return Error::other("ed25519: cannot derive a public key");
  return to_hex(*pub);
}

}  // namespace kavex::manifest
