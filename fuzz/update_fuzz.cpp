// Drives one whole update with a manifest and chunks the fuzzer writes. The harness signs
// the manifest text with a fixed key that it also pins, so the parser, the policy checks,
// the chunk loop, the assembly and the database checks all see hostile input past the
// signature. Input: the manifest text, then "\n--\n", then chunk bodies separated by
// "\n--\n", served in request order. What it checks: a refused update leaves no file at the
// database path, and an installed one reads back as a sound database.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "kavex/manifest.hpp"
#include "kavex/update.hpp"

namespace {

using namespace kavex;

void require(bool ok) {
  if (!ok) std::abort();
}

// RFC 8032's first test key pair.
constexpr std::string_view SECRET =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view PUBLIC =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view SEPARATOR = "\n--\n";
// The clock the manifests are checked against; small, so the fuzzer finds valid dates.
constexpr std::uint64_t NOW = 1000;

class FuzzSource final : public update::UpdateSource {
 public:
  FuzzSource(std::string_view manifest, std::string_view chunks)
      : manifest_(manifest), rest_(chunks) {}
  Result<update::SignedManifest> manifest() override {
    Result<std::string> sig = manifest::sign(SECRET, as_bytes(manifest_));
    require(sig.has_value());
    const ByteView b = as_bytes(manifest_);
    return update::SignedManifest{Bytes(b.begin(), b.end()), *sig};
  }
  Result<Bytes> chunk(std::string_view name) override {
    KAVEX_TRY(update::check_chunk_name(name));
    if (rest_.empty()) return Error::io("no more chunks");
    const std::size_t cut = rest_.find(SEPARATOR);
    const std::string_view body = rest_.substr(0, cut);
    rest_ =
        cut == std::string_view::npos ? std::string_view() : rest_.substr(cut + SEPARATOR.size());
    const ByteView b = as_bytes(body);
    return Bytes(b.begin(), b.end());
  }

 private:
  std::string_view manifest_;
  std::string_view rest_;
};

const std::string& db_path() {
  static const std::string path = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kavex-update-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / "kavex.kdb").string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find(SEPARATOR);
  const std::string_view manifest_text = input.substr(0, cut);
  const std::string_view chunks =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + SEPARATOR.size());
  const std::string& path = db_path();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(path + ".bak", ec);

  const Result<manifest::PinnedKeys> keys = manifest::parse_pinned_keys(PUBLIC, PUBLIC);
  require(keys.has_value());
  FuzzSource source(manifest_text, chunks);
  Result<update::UpdateOutcome> r = update::run(path, *keys, source, NOW, false);
  if (r) {
    require(r->installed);
    require(update::verify_installed(path).has_value());
  } else {
    require(!r.error().to_string().empty());
    require(!std::filesystem::exists(path));
  }
  return 0;
}
