#include "platform/signature_check.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/file.hpp"

namespace kavex::platform {
namespace {

// Bytes read per call while hashing a file.
constexpr std::size_t HASH_READ_CHUNK = 1 << 16;
// The context handle this backend issues; it stands for no resource.
constexpr Handle POSIX_CONTEXT = 1;
// The size of the hashes this backend computes.
constexpr std::uint32_t SHA256_SIZE = std::tuple_size_v<Sha256Digest>;

class PosixSignatureBackend final : public SignatureBackend {
 public:
  std::uint32_t verify_embedded(const std::string&) override { return VERIFY_NO_SIGNATURE; }
  bool can_verify() const override { return false; }

  // Opened once without blocking, so that a pipe cannot hang; only regular files are
  // accepted, as a directory or device is not a file a signature could cover.
  std::optional<Handle> open_file(const std::string& path) override {
    Result<files::RegularFile> file = files::RegularFile::open(path);
    if (!file) return std::nullopt;
    const std::lock_guard<std::mutex> lock(mutex_);
    const Handle handle = ++last_handle_;
    files_.emplace(handle, std::move(*file));
    return handle;
  }

  bool has_catalogs() const override { return false; }

  std::optional<Handle> acquire_context() override { return POSIX_CONTEXT; }

  std::uint32_t hash_size(Handle, Handle) override { return SHA256_SIZE; }

  // Hashes at most the file's size at the open plus the growth probe.
  bool hash_file(Handle, Handle file, std::span<std::uint8_t> out) override {
    if (out.size() != SHA256_SIZE) return false;
    Result<Sha256> created = Sha256::create();
    if (!created) return false;
    Sha256& hasher = *created;
    std::optional<files::RegularFile> open;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto it = files_.find(file);
      if (it == files_.end()) return false;
      open.emplace(std::move(it->second));
      files_.erase(it);
    }
    std::vector<std::uint8_t> piece(HASH_READ_CHUNK);
    const bool read = files::read_in_pieces(*open, piece, [&](ByteView bytes) {
                        hasher.update(bytes);
                      }).has_value();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      files_.emplace(file, std::move(*open));
    }
    if (!read) return false;
    const Sha256Digest digest = hasher.finish();
    std::copy(digest.begin(), digest.end(), out.begin());
    return true;
  }

  // There are no system catalogs on this platform.
  std::optional<Handle> find_catalog(Handle, ByteView) override { return std::nullopt; }
  std::optional<std::string> catalog_file(Handle) override { return std::nullopt; }
  std::uint32_t verify_catalog_member(const CatalogMember&) override { return VERIFY_FAILED; }

  void release_catalog(Handle, Handle) override {}
  void release_context(Handle) override {}
  void close_file(Handle file) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    files_.erase(file);
  }

 private:
  std::mutex mutex_;
  Handle last_handle_ = 0;
  std::map<Handle, files::RegularFile> files_;
};

}  // namespace

SignatureBackend& system_signature_backend() {
  static PosixSignatureBackend backend;
  return backend;
}

}  // namespace kavex::platform
