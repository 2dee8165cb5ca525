// Trust: whether a file on disk is vouched for by a valid code signature, embedded in the
// file or given by a system catalog that lists the file's hash. The checks run through a
// signature backend (the platform's own unless one is passed); a TrustCache borrows its
// backend, which must outlive it, and owns copies of the paths it has answered for.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavex::platform {
class SignatureBackend;
}

namespace kavex::trust {

// The answer of a signature check; the display text is the name, written bare.
enum class TrustStatus : std::uint8_t {
  Trusted = 0,      // the verification succeeded
  NotTrusted = 1,   // a signature was examined and the verification failed
  Unsigned = 2,     // no signature applies
  Unavailable = 3,  // the question could not be asked (a member path, an unreadable file)
};

std::string_view to_string(TrustStatus status);

// Whether this system can verify a code signature at all, and whether it keeps signature
// catalogs. Where it cannot, embedded_signature answers Unsigned for a signed file too.
bool can_verify_signatures();
bool has_signature_catalogs();

// The embedded signature of the file; never Unavailable.
TrustStatus embedded_signature(const std::string& path);
TrustStatus embedded_signature(const std::string& path, platform::SignatureBackend& backend);
// A system catalog's signature over the file's hash; Unavailable when the file cannot be
// opened or a step of the look-up fails.
TrustStatus catalog_signature(const std::string& path);
TrustStatus catalog_signature(const std::string& path, platform::SignatureBackend& backend);

// One combined answer per path text, remembered for the cache's lifetime. Paths are keys as
// exact bytes: two texts naming one file are two entries. Safe to share between threads;
// the lock is held only to look up and to store, never while a check runs.
class TrustCache {
 public:
  TrustCache();
  explicit TrustCache(platform::SignatureBackend& backend);
  TrustCache(const TrustCache&) = delete;
  TrustCache& operator=(const TrustCache&) = delete;

  // The cached answer, or the checks' answer, stored before it is returned: Unavailable
  // for a member path or a path whose metadata cannot be read; else Trusted when either
  // check says so; else the catalog's answer when the file is Unsigned, NotTrusted
  // otherwise.
  TrustStatus check(const std::string& path);

 private:
  TrustStatus compute(const std::string& path);

  platform::SignatureBackend& backend_;
  std::mutex mutex_;
  std::unordered_map<std::string, TrustStatus> answers_;
};

}  // namespace kavex::trust
