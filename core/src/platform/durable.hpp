// File operations for stores that must survive a crash or power cut: exclusive creation
// of a fully flushed file, files written under a temporary name and renamed into place,
// removal that reports a missing file, and directory creation whose new names are flushed
// too; copies that keep a file's owner, group and permission bits, and the file a name
// leads to through symbolic links. Paths are byte strings used as given; errors are
// Error::Io with the errno text (the caller adds the path it concerns). An AtomicFile owns
// its descriptor and its temporary name until it is committed or dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"
#include "kavex/files.hpp"

namespace kavex::platform {

// Bytes of the final name kept in a temporary file's name, so that a leftover of a killed
// process shows what it was for without the name outgrowing the file system's limit.
inline constexpr std::size_t TEMP_NAME_HINT_MAX = 64;
// Random bytes in a temporary file's name.
inline constexpr std::size_t TEMP_NAME_RANDOM_BYTES = 8;
// The ending of every temporary file name.
inline constexpr std::string_view TEMP_NAME_SUFFIX = ".tmp";
// Bytes read and written at a time by a copy: its memory, whatever the file's size.
inline constexpr std::size_t COPY_PIECE_BYTES = 1048576;
// Symbolic links followed from one name to the file it leads to (the kernel's own bound).
inline constexpr int MAX_LINK_HOPS = 40;

// Whether commit flushes the folder after the rename; a caller that commits many files into
// one folder may flush it once at the end instead.
enum class SyncDir : std::uint8_t { No, Yes };

// Who may read a temporary file from the moment it is created.
enum class Access : std::uint8_t {
  Default,    // the default for new files (0644 less the umask)
  OwnerOnly,  // its owner alone (mode 0600), whatever the umask: never more, at any moment
};

// Whether a committed file may take the place of a file already at its name.
enum class Replace : std::uint8_t {
  Never,    // an existing name is EEXIST, and the file stays temporary
  Allowed,  // an existing file is replaced in one step, keeping its permission bits
};

// A file written under a hidden temporary name in a folder and then renamed to its final
// name in that folder, so the final name shows either what was there before or the whole
// new content, whatever happens meanwhile (a full disk, a kill, a power cut). A file that
// is dropped before it was committed is removed; a process killed before the commit leaves
// only the temporary name, "." + a hint + "." + random hexadecimal + ".tmp".
class AtomicFile {
 public:
  // Creates a new temporary file in `dir`, exclusively, named after `hint`, readable as
  // `access` says from its first moment: an OwnerOnly file is created 0600 (and a umask that
  // took the owner's own bits away is undone), so no other user can open it in between.
  // Announced to the fault seam (fault::Step::TempCreated) once it exists.
  static Result<AtomicFile> create(const std::string& dir, std::string_view hint,
                                   Access access = Access::Default);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends all of `data`.
  Result<void> write(ByteView data);
  // Flushes the content to the device and closes the file; later calls do nothing. A
  // failed close can carry a delayed write error and fails the flush too.
  Result<void> flush();
  // Gives up the temporary name, which the caller removes or renames from then on, and
  // returns it; the content must have been flushed.
  std::string release();
  // Flushes the content to the device (once), renames the file to `path` (in the folder
  // given at creation) and flushes that folder. With Replace::Never an existing name fails
  // with EEXIST and the file stays temporary, so another name may be tried. A failure of
  // the last flush is reported although the file already has its final name.
  Result<void> commit(const std::string& path, Replace replace, SyncDir sync = SyncDir::Yes);
  // The temporary name, while the file has it.
  const std::string& temp_path() const { return temp_; }

 private:
  AtomicFile(files::UniqueFd fd, std::string dir, std::string temp, bool owner_only)
      : fd_(std::move(fd)), dir_(std::move(dir)), temp_(std::move(temp)), owner_only_(owner_only) {}
  files::UniqueFd fd_;
  std::string dir_;
  std::string temp_;
  bool owner_only_ = false;  // an OwnerOnly file keeps 0600 when it replaces another
  bool committed_ = false;
};

struct ReplaceOptions {
  bool owner_only = false;  // the file is created 0600 (Access::OwnerOnly) whatever the umask
  bool sync_parent = true;  // flush the directory after the rename
};

// files::write_file_atomically with options: the file's mode and whether the folder is
// flushed. Its steps are announced through the fault seam (fault::Step::Replace*); a step
// that fails stops the replacement there, leaving the temporary file behind as a killed
// process would.
Result<void> replace_file_durably(const std::string& path, ByteView data,
                                  const ReplaceOptions& options = {});

// Creates `path`, which must not exist yet (an existing file is EEXIST and left alone),
// writes `data`, flushes it to the device and closes it. On any failure after the file was
// created it is removed again, so no half-written file stays behind.
Result<void> write_new_file_synced(const std::string& path, ByteView data);
// The same, with the file's permission bits set to exactly `permissions` (07777 at most)
// before anything is written, whatever the umask.
Result<void> write_new_file_synced(const std::string& path, ByteView data,
                                   std::uint32_t permissions);

// What a file that takes another's place keeps of it: who owns it and who may use it.
struct FileAttributes {
  std::uint32_t permissions = 0;  // the permission bits (07777)
  std::uint32_t uid = 0;          // the owner
  std::uint32_t gid = 0;          // the group
};

// The attributes of the file at `path` (a symbolic link itself, not followed).
Result<FileAttributes> attributes_of(const std::string& path);

// write_new_file_synced, with the new file given `attributes` before anything is written:
// the owner and group first, as far as the process may give them (root may give any; a
// user without privileges may give only a group of its own, and the file otherwise stays
// the process's, with no error), then exactly the permission bits.
Result<void> write_new_file_synced(const std::string& path, ByteView data,
                                   const FileAttributes& attributes);

// Copies the regular file at `from` (a symbolic link there is refused, ELOOP) to `to`,
// which must not exist yet (EEXIST), with `attributes` as write_new_file_synced gives them,
// and flushes the copy. It reads COPY_PIECE_BYTES at a time, never more than the size
// `from` had when it was opened: a file that grows meanwhile fails with Io "file grew
// while it was read". On any failure after `to` was created it is removed again.
Result<void> copy_new_file_synced(const std::string& from, const std::string& to,
                                  const FileAttributes& attributes);

// The name of the file that `path` leads to, spelt without a symbolic link: every link on
// the way, a folder's or the last name's (and each one it leads to, at most MAX_LINK_HOPS
// in all, else ELOOP), is replaced by its target, read relative to the link's folder, and
// ".." after it is taken from that target. Names that are no link are kept as written, and
// the walk stops at the first missing one, keeping the rest as written. A link owned by
// neither this process's user nor root could have been planted by someone else to make a
// privileged writer replace a file of their choosing, so it is refused wherever it stands:
// Other "{link} is a symbolic link owned by another user (uid {n}); refusing to follow it.
// Name the file it leads to instead." ("folder" for a link among the folders).
Result<std::string> resolve_links(const std::string& path);

// The whole regular file at `path`, read only when its size is at most `limit`: a larger
// one is Error::Limit "{path} is {size} bytes, over the {limit} byte limit" before any
// memory is set aside for it (this one error names the path, as a file error cannot say
// which limit). Other failures as files::read_file.
Result<Bytes> read_file_limited(const std::string& path, std::uint64_t limit);

// Renames `from` to `to` unless `to` exists (EEXIST), in one step where the file system
// can; elsewhere through a hard link, which refuses an existing name just the same.
Result<void> rename_no_replace(const std::string& from, const std::string& to);

// Removes the file at `path` (a link itself, never its target). A missing file is ENOENT.
Result<void> remove_file(const std::string& path);
// Writes all of `data` to the open descriptor, retrying short and interrupted writes;
// Error::Io with the errno text (EIO when a write takes nothing).
Result<void> write_all(int fd, ByteView data);

// Creates `path` and every missing parent, and flushes the directory that received each
// new name. An existing directory is fine; an existing non-directory is ENOTDIR. Bounded
// by the number of components of `path`.
Result<void> create_directories_synced(const std::string& path);

// The directory that holds the name `path`: its parent, or "." for a bare name.
std::string parent_dir(const std::string& path);

// Renames `from` to `to` in one step, replacing an existing file at `to`: at every moment
// `to` names either its old file or the new one.
Result<void> rename_replacing(const std::string& from, const std::string& to);

// Gives the file at `from` a second name `to` (a hard link; a symbolic link at `from` is
// linked itself, not followed). `to` must not exist (EEXIST). File systems without hard
// links answer EPERM or ENOTSUP.
Result<void> link_file(const std::string& from, const std::string& to);

}  // namespace kavex::platform
