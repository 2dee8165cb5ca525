#include "kavex/trust.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavex/bytes.hpp"

#include "platform/file_meta.hpp"
#include "platform/signature_check.hpp"

namespace kavex::trust {
namespace {

using platform::Handle;
using platform::SignatureBackend;

bool means_unsigned(std::uint32_t status) {
  const auto& codes = platform::VERIFY_UNSIGNED_CODES;
  return std::find(codes.begin(), codes.end(), status) != codes.end();
}

// Hands a handle back to the backend when it goes out of scope. Guards are declared in
// the order their handles are acquired, so they release in the reverse order: catalog,
// then context, then file.
template <class Release>
class Guard {
 public:
  explicit Guard(Release release) : release_(std::move(release)) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { release_(); }

 private:
  Release release_;
};

// The member tag of a catalog entry: the hash as upper-case hexadecimal.
std::string member_tag(ByteView hash) {
  std::string tag = to_hex(hash);
  for (char& c : tag) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return tag;
}

}  // namespace

std::string_view to_string(TrustStatus status) {
  switch (status) {
    case TrustStatus::Trusted:
      return "Trusted";
    case TrustStatus::NotTrusted:
      return "NotTrusted";
    case TrustStatus::Unsigned:
      return "Unsigned";
    case TrustStatus::Unavailable:
      return "Unavailable";
  }
  return "Unavailable";
}

TrustStatus embedded_signature(const std::string& path, SignatureBackend& backend) {
  const std::uint32_t status = backend.verify_embedded(path);
  if (status == platform::VERIFY_SUCCESS) return TrustStatus::Trusted;
  if (means_unsigned(status)) return TrustStatus::Unsigned;
  return TrustStatus::NotTrusted;
}

bool can_verify_signatures() { return platform::system_signature_backend().can_verify(); }

bool has_signature_catalogs() { return platform::system_signature_backend().has_catalogs(); }

TrustStatus embedded_signature(const std::string& path) {
  return embedded_signature(path, platform::system_signature_backend());
}

TrustStatus catalog_signature(const std::string& path, SignatureBackend& backend) {
  const std::optional<Handle> file = backend.open_file(path);
  if (!file) return TrustStatus::Unavailable;
  Guard close_file([&] { backend.close_file(*file); });
  // Without system catalogs none can list the file: it is not read to find that out.
  if (!backend.has_catalogs()) return TrustStatus::Unsigned;

  const std::optional<Handle> admin = backend.acquire_context();
  if (!admin) return TrustStatus::Unavailable;
  Guard release_context([&] { backend.release_context(*admin); });

  // The sizing call's answer is trusted only within the bounds of a real hash.
  const std::uint32_t size = backend.hash_size(*admin, *file);
  if (size == 0 || size > platform::MAX_CATALOG_HASH_SIZE) return TrustStatus::Unavailable;
  std::vector<std::uint8_t> hash(size);
  if (!backend.hash_file(*admin, *file, hash)) return TrustStatus::Unavailable;

  const std::optional<Handle> catalog = backend.find_catalog(*admin, hash);
  if (!catalog) return TrustStatus::Unsigned;
  Guard release_catalog([&] { backend.release_catalog(*admin, *catalog); });

  std::optional<std::string> catalog_path = backend.catalog_file(*catalog);
  if (!catalog_path) return TrustStatus::Unavailable;

  platform::CatalogMember member;
  member.catalog_path = std::move(*catalog_path);
  member.member_tag = member_tag(hash);
  member.member_path = path;
  member.file = *file;
  member.hash = hash;
  member.admin = *admin;
  return backend.verify_catalog_member(member) == platform::VERIFY_SUCCESS
             ? TrustStatus::Trusted
             : TrustStatus::NotTrusted;
}

TrustStatus catalog_signature(const std::string& path) {
  return catalog_signature(path, platform::system_signature_backend());
}

TrustCache::TrustCache() : backend_(platform::system_signature_backend()) {}

TrustCache::TrustCache(SignatureBackend& backend) : backend_(backend) {}

TrustStatus TrustCache::check(const std::string& path) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto hit = answers_.find(path);
    if (hit != answers_.end()) return hit->second;
  }
  // The checks can take long (they read the file); two callers asking about one path at
  // once may both run them, and the later store wins.
  const TrustStatus status = compute(path);
  const std::lock_guard<std::mutex> lock(mutex_);
  answers_.insert_or_assign(path, status);
  return status;
}

TrustStatus TrustCache::compute(const std::string& path) {
  if (path.find(MEMBER_SEPARATOR) != std::string::npos) return TrustStatus::Unavailable;
  if (!platform::file_meta(path, files::Links::Follow)) return TrustStatus::Unavailable;
  const TrustStatus embedded = embedded_signature(path, backend_);
  if (embedded == TrustStatus::Trusted) return embedded;
  const TrustStatus catalog = catalog_signature(path, backend_);
  if (catalog == TrustStatus::Trusted) return catalog;
  return embedded == TrustStatus::Unsigned ? catalog : embedded;
}

}  // namespace kavex::trust
