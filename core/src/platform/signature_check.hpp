// Code-signature checks as the operating system offers them: a verification of the
// signature embedded in a file, and the steps of a look-up in the system's signature
// catalogs. The trust module drives these steps and maps their answers; a backend only
// performs them. Handles are opaque numbers owned by the backend that issued them, and
// each one acquired is handed back exactly once through its release call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kavex/bytes.hpp"

namespace kavex::platform {

// Status codes of a verification call: zero is success, the codes of VERIFY_UNSIGNED_CODES
// say that no signature applies to the file, every other code is a failed verification.
inline constexpr std::uint32_t VERIFY_SUCCESS = 0;
inline constexpr std::uint32_t VERIFY_NO_SIGNATURE = 0x800B0100;  // the file carries none
inline constexpr std::array<std::uint32_t, 3> VERIFY_UNSIGNED_CODES = {VERIFY_NO_SIGNATURE,
                                                                       0x800B0112, 0x800B0113};
// The status a backend without a verifier gives a verification it cannot perform.
inline constexpr std::uint32_t VERIFY_FAILED = 0x800B0004;

// The largest file hash a catalog look-up accepts, in bytes.
inline constexpr std::uint32_t MAX_CATALOG_HASH_SIZE = 128;

using Handle = std::uint64_t;

// One member of a catalog to verify: the catalog file that lists the hash, the hash as
// upper-case hexadecimal (the member tag), the file itself and its open handle.
struct CatalogMember {
  std::string catalog_path;
  std::string member_tag;
  std::string member_path;
  Handle file = 0;
  ByteView hash;
  Handle admin = 0;
};

// The operations behind the two checks. Implementations must be callable from several
// threads at once: the trust cache runs checks without holding its lock.
class SignatureBackend {
 public:
  virtual ~SignatureBackend() = default;

  // Verifies the signature embedded in the file at `path` and releases the verification
  // state; returns the status code of the verifying call.
  virtual std::uint32_t verify_embedded(const std::string& path) = 0;
  // Whether verify_embedded really examines a file; a backend without a verifier answers
  // VERIFY_NO_SIGNATURE for a file that carries a signature too.
  virtual bool can_verify() const { return true; }

  // Opens the file for reading; none when it cannot be opened (missing, unreadable, not a
  // file).
  virtual std::optional<Handle> open_file(const std::string& path) = 0;
  // Whether the system keeps signature catalogs at all; without them no catalog can list a
  // file, and the file is not hashed to find that out.
  virtual bool has_catalogs() const = 0;
  // Acquires a catalog administrator context for SHA-256 hashes; none on failure.
  virtual std::optional<Handle> acquire_context() = 0;
  // The size in bytes of the file hash the context computes, as the sizing call reports it
  // whether or not it succeeds.
  virtual std::uint32_t hash_size(Handle admin, Handle file) = 0;
  // Computes the file's hash into `out` (of the reported size); false on failure.
  virtual bool hash_file(Handle admin, Handle file, std::span<std::uint8_t> out) = 0;
  // The first catalog listing `hash`; none when no catalog lists it.
  virtual std::optional<Handle> find_catalog(Handle admin, ByteView hash) = 0;
  // The file name of a found catalog; none on failure.
  virtual std::optional<std::string> catalog_file(Handle catalog) = 0;
  // Verifies the member against its catalog and releases the verification state; returns
  // the status code of the verifying call.
  virtual std::uint32_t verify_catalog_member(const CatalogMember& member) = 0;

  virtual void release_catalog(Handle admin, Handle catalog) = 0;
  virtual void release_context(Handle admin) = 0;
  virtual void close_file(Handle file) = 0;
};

// The backend of this platform. POSIX systems have no system-wide code-signature verifier
// and no signature catalogs: every embedded check answers VERIFY_NO_SIGNATURE and there is
// no catalog to look in. A file is still opened (never read), so a path that is not a
// readable regular file is told apart. It lives for the whole process; its open files are
// guarded by a lock of its own.
SignatureBackend& system_signature_backend();

}  // namespace kavex::platform
