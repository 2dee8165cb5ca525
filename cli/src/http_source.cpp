// libcurl does the HTTP work; this file sets the handle up once per source and enforces
// the byte limits. libcurl is loaded when the first source is opened, so only runs that
// update over HTTP map it and the many libraries it pulls in; its header gives the types
// and constants only, and every call goes through the table below. The declared length is
// checked when the headers of the final response are complete (a followed redirect's own
// headers do not count), so an oversized body is refused before any of it is read; the
// write callback stops the transfer as soon as the body would pass the limit.
#include "http_source.hpp"

#include <new>

#include <curl/curl.h>

#include "kavex/dynlib.hpp"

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
  bool declared_over = false;  // the final response declared more than the limit
  std::uint64_t declared = 0;
  bool over_limit = false;     // the body went past the limit
  bool out_of_memory = false;  // the body could not be held
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  // The end of one response's headers: check the final response's declared length.
  const CurlApi& api = curl_api();
  long status = 0;
  api.easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < FIRST_SUCCESS_STATUS || status >= FIRST_REDIRECT_STATUS) {
    // An interim response, a redirect about to be followed, or a failure status that
    // libcurl reports itself.
    return n;
  }
  curl_off_t declared = -1;
  api.easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared >= 0 && static_cast<std::uint64_t>(declared) > t->limit) {
    t->declared_over = true;
    t->declared = static_cast<std::uint64_t>(declared);
    return 0;  // aborts the transfer
  }
  // Room for the declared body at once (a compressed body may grow past it, within the limit).
  // No exception may pass through libcurl: memory that cannot be had stops the transfer.
  try {
    if (declared > 0) t->body.reserve(static_cast<std::size_t>(declared));
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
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
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  try {
    t->body.insert(t->body.end(), bytes, bytes + n);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
  return n;
}

}  // namespace

Result<std::unique_ptr<HttpSource>> HttpSource::open(std::string base_url, HttpSettings settings) {
  const Result<CurlApi>& loaded = libcurl();
  if (!loaded) return Error::other("http client: " + loaded.error().to_string());
  const CurlApi& api = *loaded;
  CURL* h = api.easy_init();
  if (h == nullptr) return Error::other("http client: cannot create a handle");
  std::unique_ptr<HttpSource> source(new HttpSource(std::move(base_url), h));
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
  char error_text[CURL_ERROR_SIZE] = {};
  api.easy_setopt(h, CURLOPT_URL, url.c_str());
  api.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode rc = api.easy_perform(h);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  api.easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  api.easy_setopt(h, CURLOPT_WRITEDATA, nullptr);

  if (t.declared_over) {
    return Error::limit(url + " declares " + std::to_string(t.declared) + " bytes, over the " +
                        std::to_string(limit) + " byte limit");
  }
  if (t.over_limit) {
    return Error::limit(url + " exceeded the " + std::to_string(limit) + " byte limit");
  }
  if (t.out_of_memory) return Error::other("reading " + url + ": out of memory");
  if (rc != CURLE_OK) {
    const std::string why = error_text[0] != '\0' ? error_text : api.easy_strerror(rc);
    return Error::other((t.body_started ? "reading " : "fetching ") + url + ": " + why);
  }
  return std::move(t.body);
}

Result<SignedManifest> HttpSource::manifest() {
  KAVEX_TRY_ASSIGN(Bytes bytes, http_get_limited(*this, MANIFEST_NAME, MANIFEST_LIMIT));
  KAVEX_TRY_ASSIGN(Bytes signature, http_get_limited(*this, SIGNATURE_NAME, SIGNATURE_LIMIT));
  const std::string_view text = as_text(signature);
  if (!is_valid_utf8(text)) return Error::trust("signature file is not valid UTF-8");
  return SignedManifest{std::move(bytes), std::string(trim_unicode_space(text))};
}

Result<Bytes> HttpSource::chunk(std::string_view name) {
  KAVEX_TRY(check_chunk_name(name));
  const std::string path =
      std::string(CHUNKS_FOLDER) + "/" + std::string(name) + std::string(CHUNK_SUFFIX);
  return http_get_limited(*this, path, CHUNK_LIMIT);
}

}  // namespace kavex::update
