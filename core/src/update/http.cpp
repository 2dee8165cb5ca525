// libcurl does the HTTP work; this file sets the handle up once per source and enforces
// the byte limits and the pace. libcurl is loaded when the first source is opened, so only
// runs that update over HTTP map it and the many libraries it pulls in; its header gives
// the types and constants only, and every call goes through the table below.
//
// The declared length is read from the final response's own Content-Length header (a
// followed redirect's headers do not count) when its headers are complete, so an oversized
// body is refused before any of it is read, whatever libcurl makes of a value too large
// for its signed length type. The body's room grows with what the response says and what
// arrives, never past the limit: the length the response declares (bounded by the limit) is
// set aside when the first byte arrives, so a declared body is read without moving; a body
// without a length, or one longer than declared (a decoded content encoding), grows by
// doubling up to BODY_DOUBLING_MAX, and a body that needs more room than that gets the
// limit's at once. A small chunk costs its size, not the limit, so an update runs in little
// address space; an endless body or a decompression bomb costs at most the limit plus the
// BODY_DOUBLING_MAX bytes moved into it, never two large buffers at once. The write
// callback stops the transfer as soon as the body would pass the limit.
//
// The pace: libcurl's low-speed check ends a transfer that receives nothing for the read
// time-out, and the progress callback ends one that, after that many seconds, has
// received fewer than MIN_AVERAGE_BYTES_PER_SEC bytes per second beyond them. A mirror
// that sends a byte now and then passes the first check forever, never the second.
#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <new>

#include <curl/curl.h>

#include "kavex/update.hpp"

#include "platform/dynlib.hpp"
#include "update/http_detail.hpp"

namespace kavex::update {
namespace {

// The library's name for the loader: the ABI version whose functions the table holds.
constexpr const char* LIBCURL_SONAME = "libcurl.so.4";

// Protocols allowed for the request and for every redirect.
constexpr const char* ALLOWED_PROTOCOLS = "http,https";
// Bytes per second below which, for the read time-out, a transfer counts as stalled.
constexpr long STALLED_BYTES_PER_SEC = 1;
// HTTP status classes.
constexpr long FIRST_SUCCESS_STATUS = 200;
constexpr long FIRST_REDIRECT_STATUS = 300;
// How a response's status line begins; each one starts a new set of headers.
constexpr std::string_view STATUS_LINE_START = "HTTP/";
constexpr std::string_view CONTENT_LENGTH_HEADER = "Content-Length";

// The libcurl functions this file calls, each named after its curl_* function.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
};

using SteadyClock = std::chrono::steady_clock;

// Loads libcurl, fills the table and sets the library up for the process (once, before any
// handle exists, as libcurl asks).
Result<CurlApi> load_curl() {
  KAVEX_TRY_ASSIGN(const dynlib::Library library, dynlib::Library::open(LIBCURL_SONAME));
  CurlApi api;
  dynlib::Binder b(library);
  b.bind(api.global_init, "curl_global_init");
  b.bind(api.easy_init, "curl_easy_init");
  b.bind(api.easy_setopt, "curl_easy_setopt");
  b.bind(api.easy_perform, "curl_easy_perform");
  b.bind(api.easy_getinfo, "curl_easy_getinfo");
  b.bind(api.easy_cleanup, "curl_easy_cleanup");
  b.bind(api.easy_strerror, "curl_easy_strerror");
  KAVEX_TRY(std::move(b).status());
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

// The table, loaded on the first call (by one thread; the others wait), then the same
// answer for the life of the process.
const Result<CurlApi>& libcurl() {
  static const Result<CurlApi> api = load_curl();
  return api;
}

// Only called once libcurl() has succeeded: a source exists only then.
const CurlApi& curl_api() { return *libcurl(); }

CURL* curl(void* handle) { return static_cast<CURL*>(handle); }

// What the callbacks of one request share with it.
struct Transfer {
  CURL* handle = nullptr;
  std::uint64_t limit = 0;
  Bytes body;
  bool body_started = false;
  // The largest readable Content-Length of the response whose headers are being read.
  std::optional<std::uint64_t> declared_length;
  std::uint64_t room_hint = 0;  // the final response's declared length, within the limit
  bool declared_over = false;   // the final response declared more than the limit
  std::uint64_t declared = 0;
  bool over_limit = false;     // the body went past the limit
  bool out_of_memory = false;  // the body could not be held
  // The pace: when the request began, the grace before the average rate counts, and what
  // the progress callback saw when it stopped a transfer that fell behind.
  SteadyClock::time_point start;
  std::uint64_t grace_secs = 0;
  bool stalled = false;
  std::uint64_t stalled_bytes = 0;
  std::uint64_t stalled_secs = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with(STATUS_LINE_START)) {
    t->declared_length.reset();  // a new response: a redirect's length does not carry over
    return n;
  }
  if (const auto value = detail::header_value(line, CONTENT_LENGTH_HEADER)) {
    if (const auto length = detail::parse_content_length(*value)) {
      t->declared_length = std::max(t->declared_length.value_or(0), *length);
    }
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;
  // The end of one response's headers: check the final response's declared length.
  long status = 0;
  curl_api().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < FIRST_SUCCESS_STATUS || status >= FIRST_REDIRECT_STATUS) {
    // An interim response, a redirect about to be followed, or a failure status that
    // libcurl reports itself.
    return n;
  }
  if (t->declared_length && *t->declared_length > t->limit) {
    t->declared_over = true;
    t->declared = *t->declared_length;
    return 0;  // aborts the transfer
  }
  t->room_hint = t->declared_length.value_or(0);
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->body_started = true;
  if (n > t->limit - t->body.size()) {
    t->over_limit = true;
    return 0;  // aborts the transfer
  }
  // No exception may pass through libcurl: memory that cannot be had stops the transfer.
  try {
    const std::uint64_t needed = t->body.size() + n;
    if (t->body.capacity() < needed)
      t->body.reserve(static_cast<std::size_t>(
          detail::body_room(t->body.capacity(), needed, t->room_hint, t->limit)));
  } catch (const std::exception&) {  // bad_alloc, or length_error for a limit past size_t
    t->out_of_memory = true;
    return 0;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  t->body.insert(t->body.end(), bytes, bytes + n);  // within the capacity: cannot throw
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t->start).count();
  const std::uint64_t elapsed_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  const std::uint64_t grace_ms = t->grace_secs * 1000;
  if (elapsed_ms <= grace_ms) return 0;
  const std::uint64_t got = received > 0 ? static_cast<std::uint64_t>(received) : 0;
  // Bytes owed for the time past the grace, in 64 bits: a transfer that ran for centuries
  // at the highest rate would still not wrap.
  if (got >= (elapsed_ms - grace_ms) * MIN_AVERAGE_BYTES_PER_SEC / 1000) return 0;
  t->stalled = true;
  t->stalled_bytes = got;
  t->stalled_secs = elapsed_ms / 1000;
  return 1;  // aborts the transfer
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && is_space_or_tab(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space_or_tab(s.back())) s.remove_suffix(1);
  return s;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// What one transfer came to, its URL shown as `url` (a password hidden): the body, or the
// first thing that went wrong with it.
Result<Bytes> transfer_result(Transfer& t, CURLcode rc, const std::string& url,
                              const char* error_text) {
  const CurlApi& api = curl_api();
  if (t.declared_over) {
    return Error::limit(url + " declares " + std::to_string(t.declared) + " bytes, over the " +
                        std::to_string(t.limit) + " byte limit");
  }
  if (t.over_limit) {
    return Error::limit(url + " exceeded the " + std::to_string(t.limit) + " byte limit");
  }
  if (t.out_of_memory) return Error::other("reading " + url + ": out of memory");
  if (t.stalled) {
    return Error::other((t.body_started ? "reading " : "fetching ") + url +
                        ": stalled: " + std::to_string(t.stalled_bytes) + " bytes in " +
                        std::to_string(t.stalled_secs) + " seconds, below the " +
                        std::to_string(MIN_AVERAGE_BYTES_PER_SEC) +
                        " bytes per second a transfer must average after its first " +
                        std::to_string(t.grace_secs) + " seconds");
  }
  if (rc != CURLE_OK) {
    const std::string why = error_text[0] != '\0' ? error_text : api.easy_strerror(rc);
    return Error::other((t.body_started ? "reading " : "fetching ") + url + ": " + why);
  }
  return std::move(t.body);
}

}  // namespace

namespace detail {

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  value = trim_spaces(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  for (const char c : value) {  // bounded by the header line's length
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::uint64_t body_room(std::uint64_t capacity, std::uint64_t needed, std::uint64_t declared,
                        std::uint64_t limit) {
  std::uint64_t room = std::max(needed, declared);
  if (needed > declared) room = std::max(room, 2 * capacity);
  // Only a room of at most BODY_DOUBLING_MAX is ever moved: every larger one is the limit.
  if (room > BODY_DOUBLING_MAX) room = limit;
  return std::min(room, limit);
}

std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower_ascii(line[i]) != lower_ascii(name[i])) return std::nullopt;
  }
  return line.substr(name.size() + 1);
}

std::string redact_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t host_end = std::min(url.find_first_of("/?#", host_start), url.size());
  const std::string_view authority = url.substr(host_start, host_end - host_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start + colon + 1)) + std::string(HIDDEN_PASSWORD) +
         std::string(url.substr(host_start + at));
}

}  // namespace detail

Result<std::unique_ptr<HttpSource>> HttpSource::open(std::string base_url, HttpSettings settings) {
  const Result<CurlApi>& loaded = libcurl();
  if (!loaded) return Error::other("http client: " + loaded.error().to_string());
  const CurlApi& api = *loaded;
  CURL* h = api.easy_init();
  if (h == nullptr) return Error::other("http client: cannot create a handle");
  std::unique_ptr<HttpSource> source(
      new HttpSource(std::move(base_url), h, settings.read_timeout_secs));
  CURLcode rc = CURLE_OK;
  const auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = api.easy_setopt(h, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
  set(CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  set(CURLOPT_USERAGENT, USER_AGENT.data());
  set(CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_secs);
  set(CURLOPT_LOW_SPEED_LIMIT, STALLED_BYTES_PER_SEC);
  set(CURLOPT_LOW_SPEED_TIME, settings.read_timeout_secs);
  set(CURLOPT_TIMEOUT, 0L);
  set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl decodes, gzip among them
  set(CURLOPT_FAILONERROR, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) set(CURLOPT_CAINFO, settings.ca_file.c_str());
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_NOPROGRESS, 0L);
  if (rc != CURLE_OK) {
    return Error::other(std::string("http client: ") + api.easy_strerror(rc));
  }
  return source;
}

HttpSource::~HttpSource() { curl_api().easy_cleanup(curl(handle_)); }

Result<Bytes> http_get_limited(HttpSource& source, std::string_view path, std::uint64_t limit) {
  const CurlApi& api = curl_api();
  const std::string url = source.base_url_ + "/" + std::string(path);
  CURL* h = curl(source.handle_);
  Transfer t;
  t.handle = h;
  t.limit = limit;
  t.grace_secs = source.grace_secs_ > 0 ? static_cast<std::uint64_t>(source.grace_secs_) : 0;
  char error_text[CURL_ERROR_SIZE] = {};
  api.easy_setopt(h, CURLOPT_URL, url.c_str());
  api.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  t.start = SteadyClock::now();
  const CURLcode rc = api.easy_perform(h);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  api.easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  api.easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  api.easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  return transfer_result(t, rc, detail::redact_url(url), error_text);
}

Result<SignedManifest> HttpSource::manifest() {
  KAVEX_TRY_ASSIGN(Bytes bytes, http_get_limited(*this, manifest::MANIFEST_FILE, MANIFEST_LIMIT));
  KAVEX_TRY_ASSIGN(Bytes signature,
                   http_get_limited(*this, manifest::SIGNATURE_FILE, SIGNATURE_LIMIT));
  const std::string_view text = as_text(signature);
  if (!is_valid_utf8(text)) return Error::trust("signature file is not valid UTF-8");
  return SignedManifest{std::move(bytes), std::string(trim_unicode_space(text))};
}

Result<Bytes> HttpSource::chunk(std::string_view name) {
  KAVEX_TRY(check_chunk_name(name));
  const std::string path = std::string(manifest::CHUNKS_DIR) + "/" + std::string(name) +
                           std::string(manifest::CHUNK_FILE_SUFFIX);
  return http_get_limited(*this, path, CHUNK_LIMIT);
}

}  // namespace kavex::update
