// Content-defined chunking and the Merkle root.
//
// The chunker finds cut points with a gear hash: a 64-bit value that, for every byte it
// passes, shifts right by one and adds a table entry chosen by the byte. After 64 bytes a
// byte's contribution has been shifted out, so the value depends only on the last 64 bytes
// seen, and a cut falls where the top `bits` bits of the value are all zero: on average
// once every 2^bits bytes, and at the same content wherever that content sits. An edit
// therefore moves at most the cuts near it; the chunks before and after it keep their
// bytes and so their hashes, which is what lets a client reuse them. Each chunk starts its
// rolling value afresh at min_size bytes past its start, so the first min_size bytes never
// decide a cut (no chunk but the last is that short, and skipping them costs nothing), and
// a chunk that finds no cut ends at max_size bytes.
//
// Finding the cuts is one sequential pass; hashing the chunks is independent per chunk and
// runs on a few threads for large inputs, so the whole stays close to the speed of one
// SHA-256 pass.
#include <algorithm>
#include <bit>

#include "kavex/manifest.hpp"

#include "manifest/parallel.hpp"

namespace kavex::manifest {
namespace {

constexpr std::array<std::uint64_t, 256> make_gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t x = GEAR_SEED;
  for (std::uint64_t& entry : table) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    x *= GEAR_MULTIPLIER;
    entry = x;
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> GEAR = make_gear_table();

// The end of the chunk that starts at `start`; the input holds more than min_size bytes
// from `start` on.
std::size_t cut_end(ByteView input, std::size_t start, const ChunkParams& p) {
  const std::size_t remaining = input.size() - start;
  const std::size_t limit =
      start + static_cast<std::size_t>(std::min<std::uint64_t>(p.max_size, remaining));
  std::uint64_t h = 0;
  // Bounded by limit, which is at most max_size bytes past start.
  for (std::size_t j = start + static_cast<std::size_t>(p.min_size); j < limit; ++j) {
    h = (h >> 1) + GEAR[input[j]];
    if ((h & p.mask) == 0) return j + 1;
  }
  return limit;
}

}  // namespace

ChunkParams chunk_params(std::uint64_t requested) {
  ChunkParams p;
  p.target = std::clamp(requested, MIN_CHUNK_TARGET, MAX_CHUNK_SIZE);
  p.min_size = p.target / 4;
  p.max_size = 2 * p.target;
  p.bits = std::max(static_cast<std::uint32_t>(std::countr_zero(p.target)), MIN_CUT_MASK_BITS);
  p.mask = ~std::uint64_t{0} << (64 - p.bits);
  return p;
}

const std::array<std::uint64_t, 256>& gear_table() { return GEAR; }

std::vector<Chunk> split_chunks(ByteView input, std::uint64_t requested) {
  std::vector<Chunk> chunks;
  if (input.empty()) return chunks;
  const ChunkParams p = chunk_params(requested);
  // Every chunk but the last takes more than min_size bytes, so the loop ends after at
  // most input.size() / (min_size + 1) + 1 rounds.
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t remaining = input.size() - start;
    const std::size_t end = remaining <= p.min_size ? input.size() : cut_end(input, start, p);
    chunks.push_back(Chunk{std::string(), input.subspan(start, end - start)});
    start = end;
  }
  detail::for_each_index(chunks.size(), input.size(), [&chunks](std::size_t i) {
    chunks[i].hash = to_hex(sha256(chunks[i].data));
  });
  return chunks;
}

Sha256Digest leaf_digest(ByteView chunk) {
  Sha256 hasher;
  const std::uint8_t tag = MERKLE_LEAF_TAG;
  hasher.update(ByteView(&tag, 1));
  hasher.update(chunk);
  return hasher.finish();
}

std::vector<Sha256Digest> leaf_digests(std::span<const Chunk> chunks) {
  std::vector<Sha256Digest> leaves(chunks.size());
  std::uint64_t total = 0;
  for (const Chunk& c : chunks) total += c.data.size();
  detail::for_each_index(chunks.size(), total,
                         [&](std::size_t i) { leaves[i] = leaf_digest(chunks[i].data); });
  return leaves;
}

Sha256Digest merkle_root(std::span<const Sha256Digest> leaves) {
  if (leaves.empty()) return sha256(as_bytes(EMPTY_MERKLE_LABEL));
  std::vector<Sha256Digest> level(leaves.begin(), leaves.end());
  // Each round halves the level (rounding up), so there are about log2(leaves) rounds.
  while (level.size() > 1) {
    std::vector<Sha256Digest> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      Sha256 hasher;
      const std::uint8_t tag = MERKLE_NODE_TAG;
      hasher.update(ByteView(&tag, 1));
      hasher.update(level[i]);
      hasher.update(level[i + 1]);
      next.push_back(hasher.finish());
    }
    if (level.size() % 2 == 1) next.push_back(level.back());
    level = std::move(next);
  }
  return level.front();
}

}  // namespace kavex::manifest
