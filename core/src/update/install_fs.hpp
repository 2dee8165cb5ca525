// The file operations of an atomic install, behind one interface so that a test can make
// any of them fail, or stop every operation from some point on as a killed process would,
// and check what the database path holds afterwards. The program uses FileSystemOps, which
// forwards to the platform layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"
#include "kavex/update.hpp"

namespace kavex::update::detail {

// What is at a path: enough to refuse a directory and keep a replaced file's permissions.
struct Entry {
  bool directory = false;
  bool regular = false;
  std::uint32_t permissions = 0;  // the permission bits (07777)
};

class InstallFs {
 public:
  virtual ~InstallFs() = default;
  // Creates a folder and its missing ancestors.
  virtual Result<void> create_directories(const std::string& dir) = 0;
  // Creates or truncates `path`, writes `bytes` and flushes them to the device; the file
  // gets exactly `permissions` when given, the default for new files otherwise.
  virtual Result<void> write_synced(const std::string& path, ByteView bytes,
                                    std::optional<std::uint32_t> permissions) = 0;
  // What is at `path` (a link itself, not its target); none when its metadata cannot be
  // read.
  virtual std::optional<Entry> look(const std::string& path) = 0;
  virtual Result<void> remove(const std::string& path) = 0;
  // A second name `to` for the file at `from`.
  virtual Result<void> link(const std::string& from, const std::string& to) = 0;
  // Renames, replacing an existing `to` in one step.
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  // Flushes a folder's entries.
  virtual Result<void> sync_dir(const std::string& dir) = 0;
};

// The real file system.
class FileSystemOps final : public InstallFs {
 public:
  Result<void> create_directories(const std::string& dir) override;
  Result<void> write_synced(const std::string& path, ByteView bytes,
                            std::optional<std::uint32_t> permissions) override;
  std::optional<Entry> look(const std::string& path) override;
  Result<void> remove(const std::string& path) override;
  Result<void> link(const std::string& from, const std::string& to) override;
  Result<void> rename(const std::string& from, const std::string& to) override;
  Result<void> sync_dir(const std::string& dir) override;
};

// The header serial of an image that passes its content hash and parses; none otherwise.
std::optional<std::uint32_t> image_serial(ByteView image);
// The header serial of an image that parses, its content hash not checked; 0 otherwise.
std::uint32_t header_serial(ByteView image);

// What is at `path`, after refusing a directory there or at path + BAK_SUFFIX.
Result<std::optional<Entry>> check_targets(const std::string& path, InstallFs& fs);

// install_atomically over the given operations.
Result<InstallReport> install_atomically(const std::string& path, ByteView bytes, InstallFs& fs);

}  // namespace kavex::update::detail
