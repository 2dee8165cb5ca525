// Content-defined chunking and the Merkle root: the gear table and the parameters a
// request gives, the properties every cut must have, cut points that survive an edit
// elsewhere, and roots worked out by hand for small trees.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/bytes.hpp"
#include "kavex/manifest.hpp"

namespace kavex::manifest {
namespace {

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(rng() >> 56);
  return b;
}

std::vector<std::size_t> cut_lengths(const std::vector<Chunk>& chunks) {
  std::vector<std::size_t> lengths;
  for (const Chunk& c : chunks) lengths.push_back(c.data.size());
  return lengths;
}

// The cut points written out from the rule with nothing shared with the chunker but the
// gear table: restart the rolling value min_size bytes into each chunk and end the chunk
// after the first byte that clears the masked bits, or at max_size.
std::vector<std::size_t> reference_lengths(ByteView input, std::uint64_t target_bits,
                                           std::uint64_t target) {
  const std::uint64_t min_size = target / 4;
  const std::uint64_t max_size = target * 2;
  const std::uint64_t mask = ~std::uint64_t{0} << (64 - target_bits);
  std::vector<std::size_t> lengths;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.size();
    if (input.size() - start > min_size) {
      end = start + std::min<std::size_t>(max_size, input.size() - start);
      std::uint64_t h = 0;
      for (std::size_t j = start + min_size; j < end; ++j) {
        h = (h >> 1) + gear_table()[input[j]];
        if ((h & mask) == 0) {
          end = j + 1;
          break;
        }
      }
    }
    lengths.push_back(end - start);
    start = end;
  }
  return lengths;
}

TEST(GearTable, EntriesFromTheGenerator) {
  EXPECT_EQ(gear_table()[0], 0x0D83B3E29A21487Au);
  EXPECT_EQ(gear_table()[1], 0x6BF22468CC7011DDu);
  EXPECT_EQ(gear_table()[255], 0xA288B0A5091EE8A4u);
}

TEST(ChunkParams, RequestsAreClampedAndMaskedFromTheTarget) {
  struct Case {
    std::uint64_t request, target, min_size, max_size;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {1048576, 1048576, 262144, 2097152, 20},
      {0, 1024, 256, 2048, 10},
      {1, 1024, 256, 2048, 10},
      {1000, 1024, 256, 2048, 10},
      {1024, 1024, 256, 2048, 10},
      {3000, 3000, 750, 6000, 8},  // three trailing zero bits: the floor of 8 applies
      {67108864, 67108864, 16777216, 134217728, 26},
      {67108865, 67108864, 16777216, 134217728, 26},
      {UINT64_MAX, 67108864, 16777216, 134217728, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const ChunkParams p = chunk_params(c.request);
    EXPECT_EQ(p.target, c.target);
    EXPECT_EQ(p.min_size, c.min_size);
    EXPECT_EQ(p.max_size, c.max_size);
    EXPECT_EQ(p.bits, c.bits);
    EXPECT_EQ(p.mask, ~std::uint64_t{0} << (64 - c.bits));
  }
  EXPECT_EQ(chunk_params(3000).mask, 0xFF00000000000000u);
}

TEST(SplitChunks, PiecesCoverTheInputWithinTheirBounds) {
  const std::size_t sizes[] = {0, 1, 255, 256, 257, 2048, 5000, 300000};
  const std::uint64_t requests[] = {0, 1000, 3000, 4096, 65536};
  for (std::uint64_t r : requests) {
    const ChunkParams p = chunk_params(r);
    for (std::size_t n : sizes) {
      SCOPED_TRACE("request " + std::to_string(r) + ", " + std::to_string(n) + " bytes");
      const Bytes input = random_bytes(n, static_cast<std::uint32_t>(n + r));
      const std::vector<Chunk> chunks = *split_chunks(input, r);
      Bytes joined;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        ASSERT_FALSE(c.data.empty());
        ASSERT_LE(c.data.size(), p.max_size);
        if (i + 1 < chunks.size()) {
          ASSERT_GT(c.data.size(), p.min_size);
        }
        EXPECT_EQ(c.hash, to_hex(*sha256(c.data)));
        // A view into the input, not a copy.
        EXPECT_EQ(c.data.data(), input.data() + joined.size());
        joined.insert(joined.end(), c.data.begin(), c.data.end());
      }
      EXPECT_EQ(joined, input);
      if (n == 0) {
        EXPECT_TRUE(chunks.empty());
      } else if (n <= p.min_size) {
        EXPECT_EQ(chunks.size(), 1u);
      }
      EXPECT_EQ(cut_lengths(chunks), reference_lengths(input, p.bits, p.target));
    }
  }
}

TEST(SplitChunks, MegabyteRequestKeepsChunksBetweenQuarterAndTwiceTheTarget) {
  const Bytes input = random_bytes(24u << 20, 7);
  const std::vector<Chunk> chunks = *split_chunks(input, 1048576);
  ASSERT_GT(chunks.size(), 4u);
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(chunks[i].data.size(), 262145u);
    EXPECT_LE(chunks[i].data.size(), 2097152u);
  }
}

TEST(SplitChunks, ClampedRequestsCutAlike) {
  const Bytes small = random_bytes(200000, 11);
  const auto at_floor = cut_lengths(*split_chunks(small, 1024));
  EXPECT_GT(at_floor.size(), 10u);
  EXPECT_EQ(cut_lengths(*split_chunks(small, 0)), at_floor);
  EXPECT_EQ(cut_lengths(*split_chunks(small, 1)), at_floor);

  // Past the ceiling: the input must reach beyond the 16 MiB that are never cut.
  const Bytes big = random_bytes(40u << 20, 12);
  const auto at_ceiling = cut_lengths(*split_chunks(big, 67108864));
  EXPECT_EQ(cut_lengths(*split_chunks(big, 67108865)), at_ceiling);
  EXPECT_EQ(cut_lengths(*split_chunks(big, UINT64_MAX)), at_ceiling);
}

TEST(SplitChunks, SameBytesGiveSameChunks) {
  const Bytes input = random_bytes(9u << 20, 3);  // large enough to hash on several threads
  const std::vector<Chunk> a = *split_chunks(input, 65536);
  const std::vector<Chunk> b = *split_chunks(input, 65536);
  ASSERT_EQ(a.size(), b.size());
  const ChunkParams p = chunk_params(65536);
  EXPECT_EQ(cut_lengths(a), reference_lengths(input, p.bits, p.target));
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].hash, b[i].hash);
    EXPECT_EQ(a[i].hash, to_hex(*sha256(a[i].data)));
    EXPECT_EQ(a[i].data.size(), b[i].data.size());
  }
}

TEST(SplitChunks, AnEditMovesOnlyTheCutsNearIt) {
  Bytes input = random_bytes(1u << 20, 5);
  const std::vector<Chunk> before = *split_chunks(input, 4096);
  input[input.size() / 2] ^= 0xFF;
  const std::vector<Chunk> after = *split_chunks(input, 4096);
  std::vector<std::string> a, b;
  for (const Chunk& c : before) a.push_back(c.hash);
  for (const Chunk& c : after) b.push_back(c.hash);
  std::size_t shared = 0;
  for (const std::string& h : b) shared += std::count(a.begin(), a.end(), h) > 0 ? 1 : 0;
  EXPECT_GE(shared + 3, b.size());
  EXPECT_LT(shared, b.size());
}

TEST(LeafDigest, TagThenBytes) {
  const Bytes tagged = {0x00, 'a', 'b', 'c'};
  EXPECT_EQ(*leaf_digest(as_bytes("abc")), *sha256(tagged));
  const Bytes input = random_bytes(6u << 20, 9);
  const std::vector<Chunk> chunks = *split_chunks(input, 65536);
  const std::vector<Sha256Digest> leaves = *leaf_digests(chunks);
  ASSERT_EQ(leaves.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(leaves[i], *leaf_digest(chunks[i].data));
  }
  // Cutting with leaves gives the same chunks and leaves, on one thread or several.
  for (std::size_t size : {std::size_t{300000}, input.size()}) {
    SCOPED_TRACE(size);
    const ByteView part = ByteView(input).first(size);
    std::vector<Sha256Digest> together = {Sha256Digest{}};  // replaced, not appended to
    const std::vector<Chunk> cut = *split_chunks(part, 65536, together);
    const std::vector<Chunk> plain = *split_chunks(part, 65536);
    ASSERT_EQ(cut.size(), plain.size());
    ASSERT_EQ(together.size(), cut.size());
    for (std::size_t i = 0; i < cut.size(); ++i) {
      EXPECT_EQ(cut[i].hash, plain[i].hash);
      EXPECT_EQ(cut[i].data.data(), plain[i].data.data());
      EXPECT_EQ(together[i], *leaf_digest(cut[i].data));
    }
  }
}

Sha256Digest node(const Sha256Digest& l, const Sha256Digest& r) {
  Bytes b{0x01};
  b.insert(b.end(), l.begin(), l.end());
  b.insert(b.end(), r.begin(), r.end());
  return *sha256(b);
}

TEST(MerkleRoot, SmallTreesWorkedOutByHand) {
  std::vector<Sha256Digest> l;
  for (int i = 0; i < 5; ++i) l.push_back(*sha256(as_bytes("leaf " + std::to_string(i))));
  const auto root = [&](std::size_t n) {
    return *merkle_root(std::span<const Sha256Digest>(l.data(), n));
  };
  EXPECT_EQ(to_hex(root(0)), to_hex(*sha256(as_bytes("kavex-empty-merkle"))));
  EXPECT_EQ(root(1), l[0]);
  EXPECT_EQ(root(2), node(l[0], l[1]));
  EXPECT_EQ(root(3), node(node(l[0], l[1]), l[2]));
  // The fifth leaf is carried up unpaired twice before it meets the rest.
  EXPECT_EQ(root(5), node(node(node(l[0], l[1]), node(l[2], l[3])), l[4]));
  // An odd node is never paired with itself.
  EXPECT_NE(root(3), node(node(l[0], l[1]), node(l[2], l[2])));
}

}  // namespace
}  // namespace kavex::manifest
