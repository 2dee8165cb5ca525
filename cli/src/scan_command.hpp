// Pieces of the scan command that the tests reach directly: the extension-list reader and
// the trust hook the command hands to the engine. The hook
// shares its TrustCache with the command by reference count; the cache lives until the last
// holder lets go.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"
#include "kavex/files.hpp"
#include "kavex/scan.hpp"
#include "kavex/trust.hpp"
#include "kavex/verdict.hpp"

#include "cli.hpp"

namespace kavex::cli {

// The user besides the one running the scan whose local database is trusted.
inline constexpr std::uint32_t ROOT_USER = 0;
// The reason a scan gives for passing over the database file it uses.
inline constexpr std::string_view REASON_DATABASE_IN_USE = "the signature database this scan uses";

// None when the option is absent; otherwise the value split at ",", each piece trimmed of
// Unicode white space, stripped of leading "." characters and lower-cased (full Unicode);
// empty pieces dropped. Pieces that are not valid UTF-8 are dropped too: they could never
// equal an extension the walker compares, which is always valid UTF-8.
std::optional<std::set<std::string>> parse_ext_list(std::optional<std::string_view> value);

// Vouches for a node when the shared cache finds a trusted signature on it.
class SignatureTrustHook final : public scan::TrustHook {
 public:
  explicit SignatureTrustHook(std::shared_ptr<trust::TrustCache> cache)
      : cache_(std::move(cache)) {}
  verdict::Attestation call(std::string_view path) const override;

 private:
  std::shared_ptr<trust::TrustCache> cache_;
};

}  // namespace kavex::cli
