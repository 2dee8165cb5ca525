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

// A chunk of the installed database: its bytes and its leaf digest.
struct Reusable {
  ByteView bytes;
  Sha256Digest leaf;
};

// Appends `bytes` to the assembly buffer, growing it when a manifest's chunks add up to
// more than its db_size (verify_assembled then refuses the length).
Result<void> append(files::ReadBuffer& buffer, ByteView bytes) {
  const std::size_t at = buffer.size();
  if (bytes.size() > buffer.capacity() - at) {
    KAVEX_TRY(buffer.reserve(at + bytes.size()));
  }
  buffer.resize(at + bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.data() + at, bytes.data(), bytes.size());
  return {};
}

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

}  // namespace

Result<UpdateOutcome> run(const std::string& db_path, const manifest::PinnedKeys& keys,
                          UpdateSource& source, std::uint64_t now, bool force) {
  return run(
      db_path, keys, source, [now] { return now; }, force);
}

Result<UpdateOutcome> run(const std::string& db_path, const manifest::PinnedKeys& keys,
                          UpdateSource& source, const Clock& clock, bool force) {
  KAVEX_TRY_ASSIGN(const platform::FileLock lock, lock_database(db_path));
  KAVEX_TRY(detail::check_targets(db_path));

  // The installed database is read once: for its serial now, for its chunks later. A file
  // that cannot be read, or does not parse, counts as none (serial 0); the chunks of a
  // damaged one are still offered for reuse, each checked like a fetched one.
  files::ReadBuffer current;
  const bool have_current = files::read_file_into(db_path, current).has_value();
  const std::uint32_t named = have_current ? detail::header_serial(current.view()) : 0;

  KAVEX_TRY_ASSIGN(SignedManifest signed_manifest, source.manifest());
  KAVEX_TRY(manifest::verify_signature(keys, signed_manifest.bytes, signed_manifest.signature));
  KAVEX_TRY_ASSIGN(manifest::Manifest m, manifest::Manifest::parse(signed_manifest.bytes));

  // The header's serial counts only when the file passes its content hash. That hash is
  // taken only where the serial decides something: a manifest of the same or an older
  // serial (nothing to do, or a rollback to refuse). A newer manifest passes the rollback
  // check whatever the installed serial, so on the usual path the file is hashed once, in
  // chunks, for reuse.
  std::uint32_t installed = named;
  if (named != 0 && m.serial <= named && !db::verify_content_hash(current.view())) installed = 0;
  UpdateOutcome outcome;
  outcome.previous_serial = installed;
  KAVEX_TRY(m.validate(force ? 0 : installed, clock()));
  outcome.chunks = m.chunks.size();
  outcome.serial = m.serial;

  if (!force && installed != 0 && m.serial == installed) {
    outcome.message = "already at serial " + std::to_string(installed) + "; nothing to do";
    return outcome;
  }

  // Chunks of the database on disk by hash text, with their leaf digests; the first of
  // equal chunks is kept. The views borrow `current`, which lives until the end of the
  // update.
  std::unordered_map<std::string, Reusable> reusable;
  if (have_current) {
    std::vector<Sha256Digest> current_leaves;
    std::vector<manifest::Chunk> pieces =
        manifest::split_chunks(current.view(), m.chunk_size, current_leaves);
    reusable.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      reusable.emplace(std::move(pieces[i].hash), Reusable{pieces[i].data, current_leaves[i]});
    }
  }

  files::ReadBuffer assembled;
  if (Result<void> reserved = assembled.reserve(static_cast<std::size_t>(m.db_size)); !reserved) {
    return Error::limit(
        "cannot set aside " + std::to_string(m.db_size) +
        " bytes of memory to assemble the new database: " + reserved.error().message());
  }
  std::vector<Sha256Digest> leaves;
  leaves.reserve(m.chunks.size());

  // One chunk at a time, in manifest order; a fetched chunk is released once appended.
  for (std::size_t index = 0; index < m.chunks.size(); ++index) {
    const std::string& name = m.chunks[index];
    if (auto hit = reusable.find(name); hit != reusable.end()) {
      // The key is the SHA-256 text computed from these very bytes and equals the entry
      // byte for byte, so the chunk check holds without hashing them again.
      ++outcome.reused;
      leaves.push_back(hit->second.leaf);
      KAVEX_TRY(append(assembled, hit->second.bytes));
      continue;
    }
    KAVEX_TRY_ASSIGN(Bytes fetched, source.chunk(name));
    ++outcome.fetched;
    outcome.bytes_fetched += fetched.size();
    KAVEX_TRY(m.verify_chunk(index, fetched));
    leaves.push_back(manifest::leaf_digest(fetched));
    KAVEX_TRY(append(assembled, fetched));
  }

  KAVEX_TRY(m.verify_assembled(assembled.view(), leaves));
  KAVEX_TRY(db::verify_content_hash(assembled.view()));
  KAVEX_TRY_ASSIGN(db::Database parsed, db::Database::parse(assembled.view()));
  if (parsed.serial() != m.serial) {
    return Error::trust("database serial " + std::to_string(parsed.serial()) +
                        " disagrees with manifest serial " + std::to_string(m.serial));
  }
  // Fetching may have taken long enough for the manifest to expire: a mirror that slows
  // down must not get a stale database installed past the expiry.
  KAVEX_TRY(m.validate(force ? 0 : installed, clock()));
  KAVEX_TRY_ASSIGN(const InstallReport report, install_atomically(db_path, assembled.view()));

  outcome.installed = true;
  outcome.warning = report.warning;
  outcome.message = "installed serial " + std::to_string(m.serial) + " (" +
                    std::to_string(outcome.chunks) + " chunks: " + std::to_string(outcome.reused) +
                    " reused, " + std::to_string(outcome.fetched) + " fetched, " +
                    std::to_string(outcome.bytes_fetched) + " bytes over the network)";
  return outcome;
}

}  // namespace kavex::update
