// One update, from the signed manifest to the installed file. The update holds the
// database's lock from start to end, so the serial it reads first is still the installed
// one when it installs, whatever else runs. Everything before the install only reads (the
// lock file aside, which goes again at the end): the manifest is verified against the
// pinned keys over the bytes as delivered, parsed and checked before any chunk is asked
// for; the installed database is cut with the manifest's own chunk size so that every
// chunk it already holds is reused; the rest is fetched one at a time, each checked
// against its entry before it is appended. The assembled image must match the manifest's
// size, hash and Merkle root and be a sound database of the manifest's serial, and the
// manifest still valid at that moment, before install_atomically writes it.
#include <cstring>
#include <unordered_map>
#include <vector>

#include "kavex/db.hpp"
#include "kavex/update.hpp"

#include "platform/durable.hpp"
#include "platform/file.hpp"
#include "platform/lock.hpp"
#include "update/install_detail.hpp"

namespace kavex::update {
namespace {

// How a signature refusal of a well-formed signature begins: the manifest's bytes and the
// signature do not belong together.
constexpr std::string_view SIGNATURE_MISMATCH = "manifest signature does not verify";
// What such a refusal adds: a publisher rewrites the manifest and then its signature, so a
// client that fetched between the two sees a mismatch too.
constexpr std::string_view MID_PUBLICATION =
    " The channel may also be in the middle of a publication (its manifest already "
    "rewritten, its signature not yet): if so, try again once it has finished.";

// A chunk of the installed database: its bytes and its leaf digest.
struct Reusable {
  ByteView bytes;
  Sha256Digest leaf;
};

// The database at the path when the update began, read once: for its serial, then for its
// chunks. A file that cannot be read counts as none; one that does not parse has serial 0,
// its chunks are still offered for reuse, each checked like a fetched one.
struct Current {
  files::ReadBuffer image;
  bool readable = false;
  std::uint32_t named = 0;  // the header's serial, its content hash not yet checked
};

// Takes the lock beside the database, creating its folder when missing (the lock file
// needs one). Another update holding it ends this one at once: waiting would only repeat
// the other's work afterwards, with a manifest fetched before it.
Result<platform::FileLock> lock_database(const std::string& db_path) {
  const std::string lock_path = db_path + std::string(LOCK_SUFFIX);
  const std::string folder = platform::parent_dir(db_path);
  if (Result<void> made = platform::create_directories_synced(folder); !made) {
    return detail::about(folder, std::move(made).error());
  }
  Result<std::optional<platform::FileLock>> lock = platform::FileLock::try_acquire(lock_path);
  if (!lock) return detail::about(lock_path, std::move(lock).error());
  if (!lock->has_value()) {
    return Error::other("another update of " + db_path + " is running (it holds " + lock_path +
                        "); try again once it has finished");
  }
  return std::move(**lock);
}

Current read_current(const std::string& path) {
  Current current;
  current.readable = files::read_file_into(path, current.image).has_value();
  if (current.readable) current.named = detail::header_serial(current.image.view());
  return current;
}

// The signed manifest from the source, its signature checked over the bytes as delivered,
// then parsed.
Result<manifest::Manifest> fetch_manifest(const manifest::PinnedKeys& keys, UpdateSource& source) {
  KAVEX_TRY_ASSIGN(const SignedManifest signed_manifest, source.manifest());
  if (Result<void> verified =
          manifest::verify_signature(keys, signed_manifest.bytes, signed_manifest.signature);
      !verified) {
    if (verified.error().kind() == Error::Kind::Trust &&
        verified.error().message().starts_with(SIGNATURE_MISMATCH)) {
      return Error::trust(verified.error().message() + std::string(MID_PUBLICATION));
    }
    return std::move(verified).error();
  }
  return manifest::Manifest::parse(signed_manifest.bytes);
}

// The serial installed, as far as it decides something. The header's serial counts only
// when the file passes its content hash, and that hash is taken only for a manifest of the
// same or an older serial (nothing to do, or a rollback to refuse). A newer manifest passes
// the rollback check whatever the installed serial, so on the usual path the file is
// hashed once, in chunks, for reuse.
std::uint32_t installed_serial_for(const Current& current, const manifest::Manifest& m) {
  if (current.named != 0 && m.serial <= current.named &&
      !db::verify_content_hash(current.image.view())) {
    return 0;
  }
  return current.named;
}

// Chunks of the database on disk by hash text, with their leaf digests; the first of equal
// chunks is kept. The views borrow `current`, which must outlive the map.
std::unordered_map<std::string, Reusable> reusable_chunks(const Current& current,
                                                          const manifest::Manifest& m) {
  std::unordered_map<std::string, Reusable> reusable;
  if (!current.readable) return reusable;
  std::vector<Sha256Digest> current_leaves;
  Result<std::vector<manifest::Chunk>> cut =
      manifest::split_chunks(current.image.view(), m.chunk_size, current_leaves);
  // Without memory to hash the current database's chunks, none is reused: all are fetched.
  if (!cut) return reusable;
  std::vector<manifest::Chunk>& pieces = *cut;
  reusable.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    reusable.emplace(std::move(pieces[i].hash), Reusable{pieces[i].data, current_leaves[i]});
  }
  return reusable;
}

// The image being assembled, in room set aside for the manifest's db_size, with a running
// total: a chunk that would take it past db_size is refused before it is appended, so a
// manifest that lists more bytes than it declares costs no more than that size.
class Assembly {
 public:
  static Result<Assembly> for_manifest(const manifest::Manifest& m) {
    Assembly assembly(m.db_size);
    if (Result<void> reserved = assembly.image_.reserve(static_cast<std::size_t>(m.db_size));
        !reserved) {
      return Error::limit(
          "cannot set aside " + std::to_string(m.db_size) +
          " bytes of memory to assemble the new database: " + reserved.error().message());
    }
    assembly.leaves_.reserve(m.chunks.size());
    return assembly;
  }

  // Refuses the chunk at `index` when its `size` bytes would pass db_size.
  Result<void> check_room(std::size_t index, std::uint64_t size) const {
    if (size <= declared_ - image_.size()) return {};
    return Error::trust("chunk " + std::to_string(index) + " takes the assembled database to " +
                        std::to_string(image_.size() + size) + " bytes, past the " +
                        std::to_string(declared_) + " bytes the manifest declares");
  }

  // Appends a chunk that check_room let through, with its leaf digest.
  void append(ByteView bytes, const Sha256Digest& leaf) {
    const std::size_t at = image_.size();
    image_.resize(at + bytes.size());
    if (!bytes.empty()) std::memcpy(image_.data() + at, bytes.data(), bytes.size());
    leaves_.push_back(leaf);
  }

  ByteView image() const { return image_.view(); }
  const std::vector<Sha256Digest>& leaves() const { return leaves_; }

 private:
  explicit Assembly(std::uint64_t declared) : declared_(declared) {}
  std::uint64_t declared_;
  files::ReadBuffer image_;
  std::vector<Sha256Digest> leaves_;
};

// Every chunk in manifest order, one at a time: taken from the installed database where it
// holds it, fetched and checked otherwise; a fetched chunk is released once appended.
Result<Assembly> assemble(const manifest::Manifest& m, const Current& current, UpdateSource& source,
                          UpdateOutcome& outcome) {
  const std::unordered_map<std::string, Reusable> reusable = reusable_chunks(current, m);
  KAVEX_TRY_ASSIGN(Assembly assembly, Assembly::for_manifest(m));
  for (std::size_t index = 0; index < m.chunks.size(); ++index) {
    const std::string& name = m.chunks[index];
    if (auto hit = reusable.find(name); hit != reusable.end()) {
      // The key is the SHA-256 text computed from these very bytes and equals the entry
      // byte for byte, so the chunk check holds without hashing them again.
      KAVEX_TRY(assembly.check_room(index, hit->second.bytes.size()));
      ++outcome.reused;
      assembly.append(hit->second.bytes, hit->second.leaf);
      continue;
    }
    KAVEX_TRY_ASSIGN(const Bytes fetched, source.chunk(name));
    ++outcome.fetched;
    outcome.bytes_fetched += fetched.size();
    KAVEX_TRY(assembly.check_room(index, fetched.size()));
    KAVEX_TRY(m.verify_chunk(index, fetched));
    KAVEX_TRY_ASSIGN(const Sha256Digest leaf, manifest::leaf_digest(fetched));
    assembly.append(fetched, leaf);
  }
  return assembly;
}

// The assembled image must match the manifest's size, hash and Merkle root and be a sound
// database of the manifest's serial.
Result<void> check_assembled(const manifest::Manifest& m, const Assembly& assembly) {
  KAVEX_TRY(m.verify_assembled(assembly.image(), assembly.leaves()));
  KAVEX_TRY(db::verify_content_hash(assembly.image()));
  KAVEX_TRY_ASSIGN(const db::Database parsed, db::Database::parse(assembly.image()));
  if (parsed.serial() != m.serial) {
    return Error::trust("database serial " + std::to_string(parsed.serial()) +
                        " disagrees with manifest serial " + std::to_string(m.serial));
  }
  return {};
}

std::string installed_message(const UpdateOutcome& outcome) {
  return "installed serial " + std::to_string(outcome.serial) + " (" +
         std::to_string(outcome.chunks) + " chunks: " + std::to_string(outcome.reused) +
         " reused, " + std::to_string(outcome.fetched) + " fetched, " +
         std::to_string(outcome.bytes_fetched) + " bytes over the network)";
}

}  // namespace

Result<UpdateOutcome> run(const std::string& db_path, const manifest::PinnedKeys& keys,
                          UpdateSource& source, std::uint64_t now, bool force) {
  return run(
      db_path, keys, source, [now] { return now; }, force);
}

Result<UpdateOutcome> run(const std::string& db_path, const manifest::PinnedKeys& keys,
                          UpdateSource& source, const Clock& clock, bool force) {
  // A path that is a symbolic link names the file it leads to: that file is locked and
  // replaced, and the link stays, so every name of one database takes one lock.
  Result<std::string> resolved = platform::resolve_links(db_path);
  if (!resolved) return detail::about(db_path, std::move(resolved).error());
  const std::string& path = *resolved;
  KAVEX_TRY_ASSIGN(const platform::FileLock lock, lock_database(path));
  KAVEX_TRY(detail::check_targets(path));
  const Current current = read_current(path);

  KAVEX_TRY_ASSIGN(const manifest::Manifest m, fetch_manifest(keys, source));
  const std::uint32_t installed = installed_serial_for(current, m);
  UpdateOutcome outcome;
  outcome.previous_serial = installed;
  KAVEX_TRY(m.validate(force ? 0 : installed, clock()));
  outcome.chunks = m.chunks.size();
  outcome.serial = m.serial;
  if (!force && installed != 0 && m.serial == installed) {
    outcome.message = "already at serial " + std::to_string(installed) + "; nothing to do";
    return outcome;
  }

  KAVEX_TRY_ASSIGN(const Assembly assembly, assemble(m, current, source, outcome));
  KAVEX_TRY(check_assembled(m, assembly));
  // Fetching may have taken long enough for the manifest to expire: a mirror that slows
  // down must not get a stale database installed past the expiry.
  KAVEX_TRY(m.validate(force ? 0 : installed, clock()));
  KAVEX_TRY_ASSIGN(const InstallReport report, install_atomically(path, assembly.image()));
  outcome.installed = true;
  outcome.warning = report.warning;
  outcome.message = installed_message(outcome);
  return outcome;
}

}  // namespace kavex::update
