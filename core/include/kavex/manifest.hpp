// Manifest: the signed description of one published database and the pieces it is built
// from. Content-defined chunking and the Merkle root over the chunks, the manifest record
// with its byte form, parser and policy checks, and the Ed25519 keys and signatures that
// bind a manifest to its publisher. Chunks borrow the input they were cut from; that input
// must outlive them. Everything else here owns its data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"

namespace kavex::manifest {

inline constexpr std::uint32_t MANIFEST_FORMAT = 1;             // the only manifest format
inline constexpr std::uint64_t FUTURE_TOLERANCE_SECS = 86400;   // clock skew allowed for `created`
inline constexpr std::uint64_t MAX_CHUNK_SIZE = 67108864;       // largest chunk target (64 MiB)
inline constexpr std::uint64_t MIN_CHUNK_TARGET = 1024;         // smallest chunk target
inline constexpr std::uint32_t MIN_CUT_MASK_BITS = 8;           // fewest bits in the cut mask
inline constexpr std::uint64_t MIN_PLAUSIBLE_CHUNK = 64;        // floor of the chunk-count check
inline constexpr std::uint64_t GEAR_SEED = 0x9E3779B97F4A7C15;  // gear table generator
inline constexpr std::uint64_t GEAR_MULTIPLIER = 0x2545F4914F6CDD1D;  // gear table multiplier
inline constexpr std::uint8_t MERKLE_LEAF_TAG = 0x00;  // first byte hashed into a leaf
inline constexpr std::uint8_t MERKLE_NODE_TAG = 0x01;  // first byte hashed into an inner node
inline constexpr std::string_view EMPTY_MERKLE_LABEL = "kavex-empty-merkle";  // root of no leaf
inline constexpr std::size_t KEY_BYTES = 32;                // Ed25519 seed or public key
inline constexpr std::size_t SIGNATURE_BYTES = 64;          // Ed25519 signature
inline constexpr std::size_t KEY_TEXT_LEN = 2 * KEY_BYTES;  // hexadecimal digits of a key text

// Names inside a published channel directory: written by the publisher, read by both
// update sources.
inline constexpr std::string_view MANIFEST_FILE = "manifest.json";       // the signed bytes
inline constexpr std::string_view SIGNATURE_FILE = "manifest.json.sig";  // their signature text
inline constexpr std::string_view CHUNKS_DIR = "chunks";                 // chunk files
inline constexpr std::string_view CHUNK_FILE_SUFFIX = ".bin";            // after the hash text

// ---- Chunking and Merkle root -------------------------------------------------------

// One piece of the input: its SHA-256 as 64 lower-case hexadecimal digits (the name it is
// stored under) and a view of its bytes inside the caller's buffer.
struct Chunk {
  std::string hash;
  ByteView data;
};

// Values derived from one requested chunk size.
struct ChunkParams {
  std::uint64_t target = 0;    // the request clamped to [MIN_CHUNK_TARGET, MAX_CHUNK_SIZE]
  std::uint64_t min_size = 0;  // target / 4: bytes of a chunk that never decide a cut
  std::uint64_t max_size = 0;  // 2 * target
  std::uint32_t bits = 0;      // trailing zero bits of target, at least MIN_CUT_MASK_BITS
  std::uint64_t mask = 0;      // the top `bits` bits set
};
ChunkParams chunk_params(std::uint64_t requested);

// The 256 gear values the rolling cut hash adds, one per byte value.
const std::array<std::uint64_t, 256>& gear_table();

// Cuts `input` into content-defined chunks: pieces that follow each other without gap or
// overlap and together are exactly the input; none for an empty input. Every chunk but the
// last is min_size + 1 to max_size bytes long, the last 1 to max_size. The digests here
// and below fail only for want of memory (Error::no_memory).
Result<std::vector<Chunk>> split_chunks(ByteView input, std::uint64_t requested);
std::vector<Chunk> split_chunks(Bytes&& input, std::uint64_t requested) = delete;
// The same, and the leaf digest of every chunk into `leaves` (replacing its content), in
// one pass: each chunk is hashed while the next cut is being searched for.
Result<std::vector<Chunk>> split_chunks(ByteView input, std::uint64_t requested,
                                        std::vector<Sha256Digest>& leaves);
std::vector<Chunk> split_chunks(Bytes&& input, std::uint64_t requested,
                                std::vector<Sha256Digest>& leaves) = delete;

// SHA-256 over MERKLE_LEAF_TAG and the chunk's bytes.
Result<Sha256Digest> leaf_digest(ByteView chunk);
// The leaf digest of every chunk, in order.
Result<std::vector<Sha256Digest>> leaf_digests(std::span<const Chunk> chunks);

// The root over the leaves: SHA-256 of EMPTY_MERKLE_LABEL for none, the leaf itself for
// one; otherwise pairs from the front become SHA-256(MERKLE_NODE_TAG, left, right) and an
// odd node at the end of a level is carried up unchanged.
Result<Sha256Digest> merkle_root(std::span<const Sha256Digest> leaves);

// ---- The manifest -------------------------------------------------------------------

struct Manifest {
  std::uint32_t format = MANIFEST_FORMAT;
  std::uint32_t serial = 0;      // serial of the described database
  std::uint32_t min_serial = 0;  // a manifest whose serial is below this is refused
  std::uint64_t created = 0;     // seconds since 1970-01-01 UTC
  std::uint64_t expires = 0;     // valid while the current time is below this
  std::uint64_t db_size = 0;
  std::string db_sha256;            // 64 lower-case hexadecimal digits
  std::uint64_t chunk_size = 0;     // the chunking size as requested (before clamping)
  std::string merkle_root;          // 64 lower-case hexadecimal digits
  std::vector<std::string> chunks;  // hash text of every chunk, in database order

  // Describes `database` cut with `chunk_size`; `expires` is created + validity modulo
  // 2^64. Fails only for want of memory for a digest.
  static Result<Manifest> build(ByteView database, std::uint32_t serial, std::uint32_t min_serial,
                                std::uint64_t created, std::uint64_t validity,
                                std::uint64_t chunk_size);
  // The same from chunks the caller already cut: `chunks` must be
  // split_chunks(database, chunk_size) and `leaves` their leaf digests.
  static Result<Manifest> build(ByteView database, std::span<const Chunk> chunks,
                                std::span<const Sha256Digest> leaves, std::uint32_t serial,
                                std::uint32_t min_serial, std::uint64_t created,
                                std::uint64_t validity, std::uint64_t chunk_size);

  // The byte form: one compact JSON object with the ten members in byte order of their
  // keys, no white space and no final line end.
  Bytes to_json() const;

  // Reads a manifest from its bytes. Bytes that are not one JSON value fail with Other
  // "json: ..."; every other refusal is Trust. Unknown members are ignored, a key given
  // twice counts with its last value, and chunk entries are kept as written.
  static Result<Manifest> parse(ByteView bytes);

  // The policy checks a client applies before it fetches anything. `installed_serial` 0
  // disables the rollback check.
  Result<void> validate(std::uint32_t installed_serial, std::uint64_t now) const;
  // Checks one chunk's bytes against the entry at `index`.
  Result<void> verify_chunk(std::uint64_t index, ByteView bytes) const;
  // Checks the assembled database and the leaf digests of its chunks, in chunk order.
  Result<void> verify_assembled(ByteView database, std::span<const Sha256Digest> leaves) const;

  bool operator==(const Manifest&) const = default;
};

// ---- Keys and signatures ------------------------------------------------------------

using KeyBytes = std::array<std::uint8_t, KEY_BYTES>;

// A freshly generated key pair as key texts (64 lower-case hexadecimal digits each).
struct KeyPair {
  std::string secret;      // the 32-byte seed
  std::string public_key;  // the encoded public key
};

// The public keys a manifest is verified against; either may verify it. An all-zero
// primary means the build carries no pinned key.
struct PinnedKeys {
  KeyBytes primary{};
  KeyBytes secondary{};
};

// A new key pair from the operating system's random source. Io "random source: ..." when
// that source fails; no key is ever made from anything weaker.
Result<KeyPair> generate_keypair();
// The 32 bytes of a public key text (trimmed, 64 hexadecimal digits of either case); Trust
// "public key is not 64 hex characters: {text as given}". Not checked to be a curve point.
Result<KeyBytes> parse_public_key(std::string_view text);
// Both keys, primary first; the first failure of parse_public_key.
Result<PinnedKeys> parse_pinned_keys(std::string_view primary, std::string_view secondary);
// The Ed25519 signature of `message` as 128 lower-case hexadecimal digits; Trust "signing
// key is not 64 hex characters" for a bad secret key text.
Result<std::string> sign(std::string_view secret_key, ByteView message);
// Succeeds when the signature text verifies over `message` under the primary or the
// secondary key (RFC 8032, scalar below the group order); otherwise Trust.
Result<void> verify_signature(const PinnedKeys& keys, ByteView message, std::string_view signature);
// The public key text of a secret key text; Trust as for sign.
Result<std::string> public_key_of(std::string_view secret_key);

}  // namespace kavex::manifest
