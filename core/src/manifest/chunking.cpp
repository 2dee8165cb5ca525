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
// Finding the cuts is one sequential pass; hashing a chunk needs only that chunk, so for
// large inputs helper threads hash each chunk as soon as it is cut while the search goes
// on, and the whole runs close to the speed of one SHA-256 pass.
#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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
  const std::uint64_t mask = p.mask;
  const std::uint8_t* bytes = input.data();
  std::uint64_t h = 0;
  std::size_t j = start + static_cast<std::size_t>(p.min_size);
  // Two bytes per round with one test for both, which halves the loop's branches; the
  // rolling value is the same as one byte at a time. Bounded by limit, at most max_size
  // bytes past start.
  for (; j + 2 <= limit; j += 2) {
    const std::uint64_t h1 = (h >> 1) + GEAR[bytes[j]];
    const std::uint64_t h2 = (h1 >> 1) + GEAR[bytes[j + 1]];
    if (((h1 & mask) == 0) | ((h2 & mask) == 0)) return (h1 & mask) == 0 ? j + 1 : j + 2;
    h = h2;
  }
  if (j < limit && (((h >> 1) + GEAR[bytes[j]]) & mask) == 0) return j + 1;
  return limit;
}

// False when a digest could not be had (only for want of memory).
bool hash_chunk(Chunk& chunk, Sha256Digest* leaf) {
  const Result<Sha256Digest> digest = sha256(chunk.data);
  if (!digest) return false;
  chunk.hash = to_hex(*digest);
  if (leaf == nullptr) return true;
  Result<Sha256Digest> leaf_hash = leaf_digest(chunk.data);
  if (!leaf_hash) return false;
  *leaf = *leaf_hash;
  return true;
}

Error no_chunk_memory() { return Error::no_memory(NO_MEMORY_DIGEST_TEXT); }

// Cuts and hashes on one thread, for inputs too small to share out.
Result<std::vector<Chunk>> cut_and_hash_serial(ByteView input, const ChunkParams& p,
                                               std::vector<Sha256Digest>* leaves) {
  std::vector<Chunk> chunks;
  // Every chunk but the last takes more than min_size bytes, so the loop ends after at
  // most input.size() / (min_size + 1) + 1 rounds.
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t end =
        input.size() - start <= p.min_size ? input.size() : cut_end(input, start, p);
    chunks.push_back(Chunk{std::string(), input.subspan(start, end - start)});
    start = end;
  }
  if (leaves != nullptr) leaves->assign(chunks.size(), Sha256Digest{});
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!hash_chunk(chunks[i], leaves != nullptr ? &(*leaves)[i] : nullptr)) {
      return no_chunk_memory();
    }
  }
  return chunks;
}

// A number of elements allocated once, that can neither grow nor shrink: no operation
// moves an element, so one thread may work on element i while another fills element i + 1.
template <class T>
class FixedSlots {
 public:
  explicit FixedSlots(std::size_t size) : slots_(std::make_unique<T[]>(size)), size_(size) {}
  T& operator[](std::size_t i) { return slots_[i]; }
  std::size_t size() const { return size_; }
  // The first `count` elements (at most size()), moved out into a list.
  std::vector<T> take_first(std::size_t count) {
    return std::vector<T>(std::make_move_iterator(slots_.get()),
                          std::make_move_iterator(slots_.get() + std::min(count, size_)));
  }

 private:
  std::unique_ptr<T[]> slots_;
  std::size_t size_;
};

// The calling thread finds the cuts and publishes each chunk as soon as it is cut; helper
// threads hash the published chunks meanwhile, so hashing overlaps the search for the next
// cut. Chunks and leaves live in fixed slots for the most chunks the input can give; a
// helper only touches slot i after the cutter published it under the lock.
Result<std::vector<Chunk>> cut_and_hash_parallel(ByteView input, const ChunkParams& p,
                                                 std::vector<Sha256Digest>* leaves) {
  const std::size_t most = input.size() / static_cast<std::size_t>(p.min_size + 1) + 1;
  FixedSlots<Chunk> chunks(most);
  FixedSlots<Sha256Digest> leaf_slots(leaves != nullptr ? most : 0);

  std::mutex mutex;
  std::condition_variable ready;
  std::size_t published = 0;  // chunks that may be hashed
  std::size_t claimed = 0;    // chunks taken by a hasher
  bool cut_done = false;
  bool failed = false;  // a chunk could not be hashed
  // Takes chunks until every chunk is cut and claimed; each round claims one chunk, so
  // the rounds of all hashers together are bounded by the number of chunks.
  const auto hasher = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return claimed < published || cut_done; });
        if (claimed >= published) return;  // cut_done and nothing left
        i = claimed++;
      }
      if (!hash_chunk(chunks[i], leaves != nullptr ? &leaf_slots[i] : nullptr)) {
        const std::lock_guard lock(mutex);
        failed = true;
      }
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned helpers = std::min(cores, detail::MAX_WORK_THREADS) - 1;
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (unsigned t = 0; t < helpers; ++t) {
    try {
      pool.emplace_back(hasher);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread hashes what is left after cutting
    }
  }

  // At most `most` rounds, as in the serial cutter, so `cut` stays within the slots.
  std::size_t start = 0;
  std::size_t cut = 0;
  while (start < input.size()) {
    const std::size_t end =
        input.size() - start <= p.min_size ? input.size() : cut_end(input, start, p);
    chunks[cut++] = Chunk{std::string(), input.subspan(start, end - start)};
    {
      const std::lock_guard lock(mutex);
      ++published;
    }
    ready.notify_one();
    start = end;
  }
  {
    const std::lock_guard lock(mutex);
    cut_done = true;
  }
  ready.notify_all();
  hasher();
  for (std::thread& th : pool) th.join();
  if (failed) return no_chunk_memory();
  if (leaves != nullptr) *leaves = leaf_slots.take_first(cut);
  return chunks.take_first(cut);
}

Result<std::vector<Chunk>> cut_and_hash(ByteView input, const ChunkParams& p,
                                        std::vector<Sha256Digest>* leaves) {
  if (input.size() < detail::PARALLEL_MIN_BYTES) return cut_and_hash_serial(input, p, leaves);
  return cut_and_hash_parallel(input, p, leaves);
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

Result<std::vector<Chunk>> split_chunks(ByteView input, std::uint64_t requested) {
  return cut_and_hash(input, chunk_params(requested), nullptr);
}

Result<std::vector<Chunk>> split_chunks(ByteView input, std::uint64_t requested,
                                        std::vector<Sha256Digest>& leaves) {
  return cut_and_hash(input, chunk_params(requested), &leaves);
}

Result<Sha256Digest> leaf_digest(ByteView chunk) {
  KAVEX_TRY_ASSIGN(Sha256 hasher, Sha256::create());
  const std::uint8_t tag = MERKLE_LEAF_TAG;
  hasher.update(ByteView(&tag, 1));
  hasher.update(chunk);
  return hasher.finish();
}

Result<std::vector<Sha256Digest>> leaf_digests(std::span<const Chunk> chunks) {
  std::vector<Sha256Digest> leaves(chunks.size());
  std::uint64_t total = 0;
  for (const Chunk& c : chunks) total += c.data.size();
  std::atomic<bool> failed = false;
  detail::for_each_index(chunks.size(), total, [&](std::size_t i) {
    if (Result<Sha256Digest> leaf = leaf_digest(chunks[i].data)) {
      leaves[i] = *leaf;
    } else {
      failed = true;
    }
  });
  if (failed) return no_chunk_memory();
  return leaves;
}

Result<Sha256Digest> merkle_root(std::span<const Sha256Digest> leaves) {
  if (leaves.empty()) return sha256(as_bytes(EMPTY_MERKLE_LABEL));
  std::vector<Sha256Digest> level(leaves.begin(), leaves.end());
  // Each round halves the level (rounding up), so there are about log2(leaves) rounds.
  while (level.size() > 1) {
    std::vector<Sha256Digest> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      KAVEX_TRY_ASSIGN(Sha256 hasher, Sha256::create());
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
