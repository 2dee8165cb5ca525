// The HTTP and HTTPS update source: the channel on a mirror, fetched with libcurl through
// one handle that the requests of one update share (its connections are reused). Every
// body is read into memory under a byte limit, so a mirror can cost no more memory than
// the limit plus one byte per request. Certificates are checked against the system's CA
// store. The source owns its handle; what it returns is owned by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"
#include "kavex/update.hpp"

namespace kavex::update {

inline constexpr std::uint64_t MANIFEST_LIMIT = 16777216;      // bytes of "manifest.json"
inline constexpr std::uint64_t SIGNATURE_LIMIT = 4096;         // bytes of "manifest.json.sig"
inline constexpr std::uint64_t CHUNK_LIMIT = 134217728;        // bytes of one chunk file
inline constexpr std::string_view USER_AGENT = "kavex/0.1.0";  // the program name and version
inline constexpr long CONNECT_TIMEOUT_SECS = 15;               // to establish a connection
inline constexpr long READ_TIMEOUT_SECS = 120;                 // without a byte received
// After its first read time-out's worth of seconds a transfer must have received at least
// this many bytes per second beyond them: one of n bytes ends within about
// READ_TIMEOUT_SECS + n / MIN_AVERAGE_BYTES_PER_SEC seconds, however the mirror paces it.
inline constexpr std::uint64_t MIN_AVERAGE_BYTES_PER_SEC = 16384;
inline constexpr long MAX_REDIRECTS = 5;  // redirects followed per request

// How the handle is set up. The update command uses the defaults; tests shorten the read
// time-out (and with it the grace before the minimum average rate applies) and point HTTPS
// at their own CA.
struct HttpSettings {
  long connect_timeout_secs = CONNECT_TIMEOUT_SECS;
  long read_timeout_secs = READ_TIMEOUT_SECS;  // also the grace of the minimum average rate
  std::string ca_file;  // a PEM file of CA certificates instead of the system store; tests only
};

class HttpSource final : public UpdateSource {
 public:
  // `base_url` is used as given; "{base_url}/{relative path}" is requested. Other
  // "http client: cannot load libcurl.so.4: {why}" when the library cannot be loaded (why
  // is the system loader's text), other "http client: ..." when it cannot make a handle.
  static Result<std::unique_ptr<HttpSource>> open(std::string base_url, HttpSettings settings = {});
  ~HttpSource() override;
  HttpSource(const HttpSource&) = delete;
  HttpSource& operator=(const HttpSource&) = delete;

  const std::string& base_url() const { return base_url_; }
  // "manifest.json" under MANIFEST_LIMIT, then "manifest.json.sig" under SIGNATURE_LIMIT;
  // a signature that is not UTF-8 is Trust "signature file is not valid UTF-8".
  Result<SignedManifest> manifest() override;
  // check_chunk_name, then "chunks/{name}.bin" under CHUNK_LIMIT.
  Result<Bytes> chunk(std::string_view name) override;

 private:
  friend Result<Bytes> http_get_limited(HttpSource& source, std::string_view path,
                                        std::uint64_t limit);
  HttpSource(std::string base_url, void* handle, long grace_secs)
      : base_url_(std::move(base_url)), handle_(handle), grace_secs_(grace_secs) {}
  std::string base_url_;
  void* handle_;  // the CURL easy handle
  long grace_secs_ = READ_TIMEOUT_SECS;
};

// GETs "{base_url}/{path}" and returns the body, at most `limit` bytes. Failures: Other
// "fetching {url}: {why}" when the request fails (no connection, TLS, time-out, a status
// of 400 or more, a Content-Length libcurl refuses), Limit "{url} declares {n} bytes, over
// the {limit} byte limit" before the body is read, Other "reading {url}: {why}" when the
// body breaks off, Limit "{url} exceeded the {limit} byte limit" for a longer body, and
// Other "{fetching|reading} {url}: stalled: ..." for a transfer that fell below the
// minimum average rate.
Result<Bytes> http_get_limited(HttpSource& source, std::string_view path, std::uint64_t limit);

namespace detail {
// The value of a Content-Length header as a number: optional spaces or tabs around an
// optional "+" and decimal digits only, within 64 bits; none for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view value);
// The value of a header line "{name}: {value}" when its name is `name` in any case; none
// for another header or a line that is not one.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name);
}  // namespace detail

}  // namespace kavex::update
