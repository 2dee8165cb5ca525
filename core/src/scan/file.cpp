// Reading one open file for the scan.
//
// How far a file is read depends on its size at the open and on its type. A file that fits
// the scan window is read whole into the caller's buffer. A larger one is read only as far
// as the window at first: its type, sniffed once from those bytes, decides whether it is
// read on to its end into the same memory (a PE image, an archive to open: their facts and
// members lie anywhere) or has the rest hashed through one fixed piece as it streams past,
// so no byte is read twice and the memory held is the window's. A file over the size limit
// is only hashed through that piece, and one past the hash bound as well only has its type
// read. A file that ends before its size at the open is scanned as far as it went, and its
// report says it shrank, so it is never shown as fully examined. The buffer and the piece are
// reused from file to file; a buffer that grew past the window for one large file gives the rest
// back before the next file is read, so one large file does not keep a long scan's memory high.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "kavex/bytes.hpp"
#include "kavex/files.hpp"
#include "kavex/filetype.hpp"
#include "kavex/scan.hpp"
#include "kavex/verdict.hpp"

#include "platform/os_error.hpp"
#include "scan/stages.hpp"
#include "scan/steps.hpp"

namespace kavex::scan {
namespace {

// The digests of bytes as they stream past: the SHA-256 always, the MD5 only when asked
// for, since the database may hold no MD5 entry that could match the file.
class DigestStream {
 public:
  static Result<DigestStream> create(bool with_md5) {
    KAVEX_TRY_ASSIGN(Sha256 sha, Sha256::create());
    DigestStream stream(std::move(sha));
    if (with_md5) {
      KAVEX_TRY_ASSIGN(Md5 md, Md5::create());
      stream.md5_.emplace(std::move(md));
    }
    return stream;
  }
  void update(ByteView bytes) {
    sha256_.update(bytes);
    if (md5_) md5_->update(bytes);
    size_ += bytes.size();
  }
  ObjectDigests finish() {
    ObjectDigests digests;
    digests.sha256 = sha256_.finish();
    if (md5_) digests.md5 = md5_->finish();
    digests.size = size_;
    return digests;
  }

 private:
  explicit DigestStream(Sha256 sha) : sha256_(std::move(sha)) {}

  Sha256 sha256_;
  std::optional<Md5> md5_;
  std::uint64_t size_ = 0;
};

// Reads the rest of the open file through `piece`, handing each piece to `take`.
Result<files::ReadExtent> stream_rest(files::RegularFile& file, Bytes& piece,
                                      const std::function<void(ByteView)>& take) {
  if (piece.size() != detail::HASH_PIECE_BYTES) piece.resize(detail::HASH_PIECE_BYTES);
  return files::read_in_pieces(file, piece, take);
}

// What hashing a file that is too large to scan gives: its digests and its leading bytes,
// which give its type.
struct Hashed {
  ObjectDigests digests;
  Bytes head;
  bool whole = true;
};

Result<Hashed> hash_file(files::RegularFile& file, bool with_md5, Bytes& piece) {
  Hashed hashed;
  KAVEX_TRY_ASSIGN(DigestStream stream, DigestStream::create(with_md5));
  KAVEX_TRY_ASSIGN(const files::ReadExtent extent, stream_rest(file, piece, [&](ByteView bytes) {
                     stream.update(bytes);
                     const std::size_t room = filetype::SNIFF_LEN - hashed.head.size();
                     hashed.head.insert(
                         hashed.head.end(), bytes.begin(),
                         bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
                   }));
  hashed.digests = stream.finish();
  hashed.whole = extent.whole;
  return hashed;
}

// The report of a file too large even to be hashed: its size and type, and a note.
FileReport unhashed_report(std::uint64_t size, ByteView head, std::uint64_t max_hash_size,
                           std::string_view path) {
  FileReport report;
  report.path = std::string(path);
  report.size = size;
  report.file_type = filetype::sniff(head);
  report.add_note("file is " + std::to_string(size) + " bytes, over the " +
                  std::to_string(max_hash_size) + " byte hash limit; not examined");
  report.detection = verdict::decide(verdict::Signals{});
  return report;
}

}  // namespace

bool names_no_file(const Error& open_error) { return platform::is_not_a_file(open_error); }

Result<FileReport> Scanner::scan_file(files::RegularFile& file, files::ReadBuffer& content,
                                      std::string_view path) {
  // Running out of memory ends this file's scan, not the caller's run: a digest that could
  // not be had, or any other allocation of the scan (the scan of held bytes and members
  // reports a digest that fails there as the allocation failure it is).
  try {
    Result<FileReport> report = detail::Pipeline(*this).read_and_scan(file, content, path);
    if (!report && report.error().is_no_memory()) return Error::no_memory(NO_MEMORY_SCAN_TEXT);
    return report;
  } catch (const std::bad_alloc&) {
    return Error::no_memory(NO_MEMORY_SCAN_TEXT);
  }
}

Result<FileReport> detail::Pipeline::read_and_scan(files::RegularFile& file,
                                                   files::ReadBuffer& content,
                                                   std::string_view path) {
  constexpr verdict::Attestation unattested = verdict::Attestation::Unattested;
  const std::uint64_t keep = scanner_.scan_window + files::READ_PROBE_BYTES;
  if (content.size() > keep) content.release_beyond(static_cast<std::size_t>(keep));
  Bytes& piece = prepared_scratch().hash_piece;

  FileReport tree;
  bool whole = true;
  if (file.size() > scanner_.max_size && file.size() > scanner_.max_hash_size) {
    Bytes head(filetype::SNIFF_LEN);
    KAVEX_TRY_ASSIGN(const std::size_t got, file.read_full(head));
    head.resize(got);
    FileReport unhashed = unhashed_report(file.size(), head, scanner_.max_hash_size, path);
    unhashed.bytes_read = got;
    return unhashed;
  }
  if (file.size() > scanner_.max_size) {
    KAVEX_TRY_ASSIGN(const Hashed hashed, hash_file(file, wants_md5(file.size()), piece));
    tree = scan_digests(hashed.digests, hashed.head, path, unattested);
    whole = hashed.whole;
  } else if (file.size() <= scanner_.scan_window) {
    KAVEX_TRY_ASSIGN(const files::ReadExtent extent,
                     files::read_reusing(file, scanner_.max_size, content));
    tree = scanner_.scan_bytes(content, path, unattested);
    whole = extent.whole;
  } else {
    KAVEX_TRY_ASSIGN(files::ReadExtent extent,
                     files::read_reusing(file, scanner_.max_size, content, scanner_.scan_window));
    if (content.size() < scanner_.scan_window) {
      // The file shrank and ended within the window: all of it is held.
      tree = scanner_.scan_bytes(content, path, unattested);
    } else if (const std::uint32_t type = filetype::sniff(content); needs_whole_object(type)) {
      KAVEX_TRY_ASSIGN(extent, files::read_on(file, content));
      KAVEX_TRY_ASSIGN(const Sha256Digest digest, sha256(content));
      tree = scan_root(content, ObjectDigests{digest, std::nullopt, content.size()}, type, path,
                       unattested);
    } else {
      KAVEX_TRY_ASSIGN(DigestStream stream, DigestStream::create(wants_md5(file.size())));
      stream.update(content);
      KAVEX_TRY_ASSIGN(extent,
                       stream_rest(file, piece, [&](ByteView bytes) { stream.update(bytes); }));
      tree = scan_root(content, stream.finish(), type, path, unattested);
    }
    whole = extent.whole;
  }
  // Every branch above read or hashed the object to the size its report holds.
  tree.bytes_read = tree.size;
  if (!whole) tree.add_note(std::string(NOTE_GREW_WHILE_READ));
  // A hashed file says so itself, in the note of its size (NOTE_SHRANK_WHILE_HASHED).
  if (file.size() <= scanner_.max_size && tree.size < file.size()) {
    tree.add_note(std::string(NOTE_SHRANK_WHILE_READ));
  }
  return tree;
}

}  // namespace kavex::scan
