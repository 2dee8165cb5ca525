// Update: installs a newer signature database from an update channel. The sources deliver
// the channel's files (the signed manifest, its signature, the chunks) and check nothing
// but chunk names; the installer verifies everything they deliver and replaces the
// database file atomically, keeping the previous one aside and rolling back a written file
// that does not read back intact. One update of a database holds a lock beside it from
// start to end, so a second update of the same database at the same time is refused at
// once instead of installing over the first one's result. A source is owned by its caller and must
// outlive every call that borrows it; everything a source returns is owned by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"
#include "kavex/manifest.hpp"
#include "kavex/version.hpp"

namespace kavex::update {

inline constexpr std::size_t CHUNK_NAME_LEN = 64;         // hexadecimal digits of a chunk name
inline constexpr std::string_view TMP_SUFFIX = ".tmp";    // the new database while it is written
inline constexpr std::string_view BAK_SUFFIX = ".bak";    // the previous database after a swap
inline constexpr std::string_view LOCK_SUFFIX = ".lock";  // held by the update that runs
// The I/O text for a signature file in a channel folder that is not UTF-8.
inline constexpr std::string_view NOT_UTF8_TEXT = "stream did not contain valid UTF-8";

// "manifest.json" exactly as the source delivered it (the bytes the signature covers) and
// the text of "manifest.json.sig" with white space trimmed at both ends.
struct SignedManifest {
  Bytes bytes;
  std::string signature;
};

// Where an update's files come from. The installer asks for the manifest once and then
// for chunks one at a time; a source returns its first failure and retries nothing.
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  virtual Result<SignedManifest> manifest() = 0;
  // The bytes of chunks/<name>.bin. The name is checked with check_chunk_name before any
  // path, URL or request is made from it.
  virtual Result<Bytes> chunk(std::string_view name) = 0;
};

// A chunk name is exactly CHUNK_NAME_LEN ASCII hexadecimal digits of either case; anything
// else is Trust "refusing implausible chunk name {name}".
Result<void> check_chunk_name(std::string_view name);

// A channel in a local folder, held to the byte limits of the HTTP source (each file is
// read whole into memory): a larger file is Limit "{file} is {size} bytes, over the
// {limit} byte limit" before it is read. Other file failures are Io "{file}: {why}"; a
// signature file that is not UTF-8 is Io NOT_UTF8_TEXT.
class OfflineDirSource final : public UpdateSource {
 public:
  explicit OfflineDirSource(std::string dir) : dir_(std::move(dir)) {}
  Result<SignedManifest> manifest() override;
  Result<Bytes> chunk(std::string_view name) override;

 private:
  std::string dir_;
};

inline constexpr std::uint64_t MANIFEST_LIMIT = 16777216;           // bytes of "manifest.json"
inline constexpr std::uint64_t SIGNATURE_LIMIT = 4096;              // bytes of "manifest.json.sig"
inline constexpr std::uint64_t CHUNK_LIMIT = 134217728;             // bytes of one chunk file
inline constexpr std::string_view USER_AGENT = NAME_SLASH_VERSION;  // "kavex/{version}"
inline constexpr long CONNECT_TIMEOUT_SECS = 15;                    // to establish a connection
inline constexpr long READ_TIMEOUT_SECS = 120;                      // without a byte received
// After its first read time-out's worth of seconds a transfer must have received at least
// this many bytes per second beyond them: one of n bytes ends within about
// READ_TIMEOUT_SECS + n / MIN_AVERAGE_BYTES_PER_SEC seconds, however the mirror paces it.
inline constexpr std::uint64_t MIN_AVERAGE_BYTES_PER_SEC = 16384;
inline constexpr long MAX_REDIRECTS = 5;  // redirects followed per request

// How the HTTP source's handle is set up. The update command uses the defaults; tests
// shorten the read time-out (and with it the grace before the minimum average rate
// applies) and point HTTPS at their own CA.
struct HttpSettings {
  long connect_timeout_secs = CONNECT_TIMEOUT_SECS;
  long read_timeout_secs = READ_TIMEOUT_SECS;  // also the grace of the minimum average rate
  std::string ca_file;  // a PEM file of CA certificates instead of the system store; tests only
};

// The channel on an HTTP or HTTPS mirror, fetched with libcurl through one handle that the
// requests of one update share (its connections are reused). libcurl is loaded when the
// first source is opened, so only runs that update over HTTP map it. Every body is read
// into memory under a byte limit, into room that grows with the length the response
// declares and the bytes that arrive, so a small file costs about its size and a mirror
// can cost no more memory than the limit and the 16 MiB moved into it at most; and every
// transfer must keep up a minimum average rate, so a mirror that trickles bytes cannot
// hold an update for longer than a time that grows with what it sends. Certificates are
// checked against the system's CA store. The source owns its handle.
class HttpSource final : public UpdateSource {
 public:
  // `base_url` is used as given; "{base_url}/{relative path}" is requested. Other
  // "http client: cannot load libcurl.so.4: {why}" when the library cannot be loaded (why
  // is the system loader's text), other "http client: ..." when it cannot make a handle.
  static Result<std::unique_ptr<HttpSource>> open(std::string base_url, HttpSettings settings = {});
  ~HttpSource() override;
  HttpSource(const HttpSource&) = delete;
  HttpSource& operator=(const HttpSource&) = delete;

  const std::string& base_url() const { return base_url_; }
  // "manifest.json" under MANIFEST_LIMIT, then "manifest.json.sig" under SIGNATURE_LIMIT;
  // a signature that is not UTF-8 is Trust "signature file is not valid UTF-8".
  Result<SignedManifest> manifest() override;
  // check_chunk_name, then "chunks/{name}.bin" under CHUNK_LIMIT.
  Result<Bytes> chunk(std::string_view name) override;

 private:
  friend Result<Bytes> http_get_limited(HttpSource& source, std::string_view path,
                                        std::uint64_t limit);
  HttpSource(std::string base_url, void* handle, long grace_secs)
      : base_url_(std::move(base_url)), handle_(handle), grace_secs_(grace_secs) {}
  std::string base_url_;
  void* handle_;  // the CURL easy handle
  long grace_secs_ = READ_TIMEOUT_SECS;
};

// GETs "{base_url}/{path}" and returns the body, at most `limit` bytes. Failures: Other
// "fetching {url}: {why}" when the request fails (no connection, TLS, time-out, a status
// of 400 or more, a Content-Length libcurl refuses), Limit "{url} declares {n} bytes, over
// the {limit} byte limit" before the body is read, Other "reading {url}: {why}" when the
// body breaks off, Limit "{url} exceeded the {limit} byte limit" for a longer body, and
// Other "{fetching|reading} {url}: stalled: ..." for a transfer that fell below the
// minimum average rate.
Result<Bytes> http_get_limited(HttpSource& source, std::string_view path, std::uint64_t limit);

// The result of a finished update.
struct UpdateOutcome {
  std::string message;                // the one line the update command prints
  std::uint64_t chunks = 0;           // chunks in the manifest
  std::uint64_t reused = 0;           // chunks taken from the installed database
  std::uint64_t fetched = 0;          // chunks read from the source
  std::uint64_t bytes_fetched = 0;    // their total length
  std::uint32_t previous_serial = 0;  // the installed serial before the update, 0 for none
  std::uint32_t serial = 0;           // the manifest's serial
  bool installed = false;             // a new database file was installed
  // Empty, or what went wrong after the new database was in place and verified (the
  // folder could not be flushed): the update succeeded, but the user should know.
  std::string warning;
};

// What a successful install has to tell: the same warning as UpdateOutcome's.
struct InstallReport {
  std::string warning;
};

// The current time in whole seconds since 1970, asked when the update starts and again
// just before it installs.
using Clock = std::function<std::uint64_t()>;

// The serial of the database at `path` when the file reads, passes its content hash and
// parses; none otherwise.
std::optional<std::uint32_t> installed_serial(const std::string& path);

// Reads the database at `path` whole and checks its content hash and header; the first
// failure (Io, MalformedDb).
Result<void> verify_installed(const std::string& path);

// One update of the database at `db_path` from `source`, verified against `keys` at the
// time `clock` tells. First the lock path + LOCK_SUFFIX is taken (its folder created when
// missing); while another update holds it the result is Other "another update of {path}
// is running (it holds {path}.lock); try again once it has finished", and a directory at
// the path or at path + BAK_SUFFIX is refused before anything is fetched. Then the signed
// manifest, its policy checks (the installed serial as the rollback
// floor unless `force`), the chunks (those the installed file already holds are reused,
// the rest fetched one at a time and checked; a chunk that would take the image past the
// manifest's db_size is Trust "chunk {i} takes the assembled database to {n} bytes, past
// the {db_size} bytes the manifest declares"), the assembled database and its serial;
// the manifest's checks again at the time of the install, so one that expired while its
// chunks were fetched is refused; then install_atomically. Without `force` a manifest of the
// installed serial finishes with "already at serial {n}; nothing to do" and writes nothing. The
// first failure is returned unchanged, and every failure before the install leaves the files
// untouched. A manifest whose db_size cannot be held in memory is Limit "cannot set aside {n} bytes
// of memory to assemble the new database: {why}", before any chunk is asked for. A
// `db_path` that is a symbolic link (or a chain of them) stands for the file it leads to:
// that file is locked and replaced, and the link stays a link (a link owned by another
// user than this process's or root is refused, wherever it stands on the path, a folder or the last
// name: see platform resolve_links). A signature that does not match the manifest also says that
// the channel may be in the middle of a publication.
Result<UpdateOutcome> run(const std::string& db_path, const manifest::PinnedKeys& keys,
                          UpdateSource& source, const Clock& clock, bool force);
// The same at a time that stands still at `now`.
Result<UpdateOutcome> run(const std::string& db_path, const manifest::PinnedKeys& keys,
                          UpdateSource& source, std::uint64_t now, bool force);

// Replaces the database at `path` with `bytes`. A directory at the path or at path +
// BAK_SUFFIX is refused before anything is written; a backup of an earlier update is
// removed first, so the disk needs room for two copies of the database, not three. The
// new file is written and flushed to path + TMP_SUFFIX with the permission bits, owner and
// group of the file it replaces (owner and group as far as the process may give them), the
// previous file kept as path + BAK_SUFFIX (a hard link, or a flushed copy where a link is
// refused), the new one renamed over the path in one step and the folder flushed, then
// read back with verify_installed: the path never lacks a whole database. The path is used
// as given (a symbolic link there is replaced; run resolves links first). A
// folder that cannot be flushed is the report's warning, not a failure. A file that fails
// verification is rolled back (the previous database restored, or no file left when there
// was none) and reported as Other "installed database failed verification and was rolled
// back: {why}", or, when the roll-back itself failed, Other "installed database failed
// verification: {why}; " and what the roll-back could not do. A failure before the rename
// leaves the path untouched; file errors are Io "{path}: {why}" naming the file.
Result<InstallReport> install_atomically(const std::string& path, ByteView bytes);

}  // namespace kavex::update
