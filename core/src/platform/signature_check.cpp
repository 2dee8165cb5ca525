#include "platform/signature_check.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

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

  std::optional<Handle> open_file(const std::string& path) override {
    // Non-blocking, so that opening a pipe cannot hang; only regular files are accepted,
    // as a directory or device is not a file a signature could cover.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    return static_cast<Handle>(fd);
  }

  std::optional<Handle> acquire_context() override { return POSIX_CONTEXT; }

  std::uint32_t hash_size(Handle, Handle) override { return SHA256_SIZE; }

  bool hash_file(Handle, Handle file, std::span<std::uint8_t> out) override {
    if (out.size() != SHA256_SIZE) return false;
    const int fd = static_cast<int>(file);
    Sha256 hasher;
    std::vector<std::uint8_t> buf(HASH_READ_CHUNK);
    // Ends at the end of the file or at the first read error.
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      hasher.update(ByteView(buf.data(), static_cast<std::size_t>(n)));
    }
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
  void close_file(Handle file) override { ::close(static_cast<int>(file)); }
};

}  // namespace

SignatureBackend& system_signature_backend() {
  static PosixSignatureBackend backend;
  return backend;
}

}  // namespace kavex::platform
