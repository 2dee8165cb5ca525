// The HTTP and HTTPS update source against real servers on 127.0.0.1: the scripted fixture
// server (limits, redirects, statuses, encodings, stalls and trickles, TLS) and its request
// log. The source's read time-out is shortened to one second, which also shortens the
// grace before the minimum average rate applies, so a trickle is refused within seconds.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/db.hpp"
#include "kavex/manifest.hpp"
#include "kavex/publish.hpp"
#include "kavex/update.hpp"

#include "support/server_process.hpp"
#include "support/test_support.hpp"
#include "update/http_detail.hpp"

namespace kavex::update {
namespace {

using kavex::testing::fixture_server_args;
using kavex::testing::read_file;
using kavex::testing::run_program;
using kavex::testing::ServerProcess;
using kavex::testing::TempDir;
using kavex::testing::write_file;

std::unique_ptr<HttpSource> open_source(const std::string& base, HttpSettings settings = {}) {
  Result<std::unique_ptr<HttpSource>> source = HttpSource::open(base, std::move(settings));
  EXPECT_TRUE(source.has_value());
  return std::move(source).value();
}

std::string log_of(const ServerProcess& server) {
  auto source = open_source(server.url());
  Result<Bytes> log = http_get_limited(*source, "log", MANIFEST_LIMIT);
  EXPECT_TRUE(log.has_value());
  return log ? std::string(as_text(*log)) : std::string();
}

// Whether `said` is `want`, or, where `want` holds "...", begins with what comes before it
// and ends with what comes after.
void expect_message(const std::string& said, const std::string& want) {
  const std::size_t dots = want.find("...");
  if (dots == std::string::npos) {
    EXPECT_EQ(said, want);
    return;
  }
  EXPECT_EQ(said.substr(0, dots), want.substr(0, dots)) << said;
  EXPECT_TRUE(said.ends_with(want.substr(dots + 3))) << said;
}

std::uint64_t wall_clock() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(HttpSource, MirrorBehaviours) {
  TempDir dir;
  ServerProcess server("python3", fixture_server_args(dir.path().string()));
  const std::string base = server.url();
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::uint64_t size;  // the body returned, when `error` is empty
    std::string error;   // the whole display text of the failure; ending in "...", its start
  };
  const std::string max_u64 = "18446744073709551615";
  const std::vector<Case> cases = {
      {"ok/100", 100, 100, ""},
      {"ok/101", 100, 0,
       "limit reached: " + base + "/ok/101 declares 101 bytes, over the 100 byte limit"},
      {"nolen/100", 100, 100, ""},
      {"nolen/101", 100, 0, "limit reached: " + base + "/nolen/101 exceeded the 100 byte limit"},
      {"ok/0", 0, 0, ""},
      {"nolen/1", 0, 0, "limit reached: " + base + "/nolen/1 exceeded the 0 byte limit"},
      {"declare/+100/100", 100, 100, ""},
      {"declare/+101/101", 100, 0,
       "limit reached: " + base + "/declare/+101/101 declares 101 bytes, over the 100 byte limit"},
      // Lengths up to 2^64 - 1 count, also those past libcurl's signed length type.
      {"declare/9223372036854775808/10", 100, 0,
       "limit reached: " + base +
           "/declare/9223372036854775808/10 declares 9223372036854775808 bytes, over the 100 "
           "byte limit"},
      {"declare/" + max_u64 + "/10", 100, 0,
       "limit reached: " + base + "/declare/" + max_u64 + "/10 declares " + max_u64 +
           " bytes, over the 100 byte limit"},
      // A length beyond 64 bits is ignored and the body cap still applies.
      {"declare/18446744073709551616/10", 100, 10, ""},
      {"declare/99999999999999999999999/10", 100, 10, ""},
      {"declare/99999999999999999999999/101", 100, 0,
       "limit reached: " + base +
           "/declare/99999999999999999999999/101 exceeded the 100 byte limit"},
      // libcurl refuses a length that is not a number at all.
      {"declare/abc/10", 100, 0,
       "fetching " + base + "/declare/abc/10: Invalid Content-Length: value"},
      {"endless", 1000000, 0,
       "limit reached: " + base + "/endless exceeded the 1000000 byte limit"},
      {"gzip/70000", 70000, 70000, ""},
      // A decompression bomb is cut off at the limit like an endless body.
      {"gzipbomb/64", 1000000, 0,
       "limit reached: " + base + "/gzipbomb/64 exceeded the 1000000 byte limit"},
      // Ten bytes a second pass libcurl's low-speed check, not the minimum average rate.
      {"trickle/100/1000", 100000, 0,
       "reading " + base +
           "/trickle/100/1000: stalled: ...bytes per second a transfer must average after its "
           "first 1 seconds"},
      // Silence after the headers: whichever check comes first ends it.
      {"stall", 100, 0, "reading " + base + "/stall: ..."},
      // A trickle that keeps the rate is not a stall.
      {"ok/100000", 100000, 100000, ""},
      // A failure status is reported as such, whatever length its body declares.
      {"status/404", 5, 0,
       "fetching " + base + "/status/404: The requested URL returned error: 404"},
      {"status/500", 100, 0,
       "fetching " + base + "/status/500: The requested URL returned error: 500"},
      {"redirect/5/ok/10", 100, 10, ""},
      {"redirect/6/ok/10", 100, 0,
       "fetching " + base + "/redirect/6/ok/10: Maximum (5) redirects followed"},
      // A redirect's own headers do not count against the limit; the final response's do.
      {"redirect/1/ok/101", 100, 0,
       "limit reached: " + base + "/redirect/1/ok/101 declares 101 bytes, over the 100 byte limit"},
  };
  HttpSettings settings;
  settings.read_timeout_secs = 1;
  auto source = open_source(base, settings);  // one handle for every request, as in one update
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Bytes> body = http_get_limited(*source, c.path, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(body.has_value()) << body.error().to_string();
      EXPECT_EQ(body->size(), c.size);
    } else {
      ASSERT_FALSE(body.has_value());
      expect_message(body.error().to_string(), c.error);
    }
  }
  Result<Bytes> gz = http_get_limited(*source, "gzip/300", 1000);
  ASSERT_TRUE(gz.has_value());
  for (std::size_t i = 0; i < gz->size(); ++i) ASSERT_EQ((*gz)[i], i % 251);
  Result<Bytes> agent = http_get_limited(*source, "agent", 1000);
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(as_text(*agent), "kavex/0.1.0");
}

// Whole updates from a mirror that serves a genuine signed channel but misbehaves with its
// chunk: late past the manifest's expiry, trickling, endless, a decompression bomb. Each
// ends in seconds with a message naming what happened, and the installed database stays.
TEST(HttpSource, WholeUpdatesAgainstMisbehavingChunks) {
  TempDir dir;
  Result<manifest::KeyPair> pair = manifest::generate_keypair();
  ASSERT_TRUE(pair.has_value());
  Result<manifest::PinnedKeys> keys =
      manifest::parse_pinned_keys(pair->public_key, pair->public_key);
  ASSERT_TRUE(keys.has_value());
  const auto image = [](std::uint32_t serial) {
    db::DbWriter w(1700000000, serial);
    w.put(db::SectionKind::Names, Bytes(3000, static_cast<std::uint8_t>(serial)));
    return *std::move(w).finish();
  };
  const Bytes installed = image(4);
  const std::string db_path = (dir / "db/kavex.kdb").string();
  write_file(db_path, installed);
  const std::uint64_t created = wall_clock();
  // "short" is valid for two seconds, "long" for a day; each database is one chunk.
  Result<manifest::Manifest> short_lived = publish::write_layout(
      (dir / "short").string(), image(5), pair->secret, 5, 1, created, 2, 1048576);
  Result<manifest::Manifest> long_lived = publish::write_layout(
      (dir / "long").string(), image(5), pair->secret, 5, 1, created, 86400, 1048576);
  ASSERT_TRUE(short_lived.has_value() && long_lived.has_value());
  ASSERT_EQ(long_lived->chunks.size(), 1u);
  ServerProcess server("python3", fixture_server_args(dir.path().string()));
  const std::string chunk = "chunks/" + long_lived->chunks[0] + ".bin";
  const std::string base = server.url();
  struct Case {
    std::string channel;         // the base under the server
    std::string error;           // "" for an install; with "...", the start and the end
    long read_timeout_secs = 1;  // and the grace before the minimum average rate
  };
  const std::vector<Case> cases = {
      // Three seconds of silence: with the usual read time-out, which it keeps.
      {"channel/late/3/short",
       "trust verification failed: manifest expired at " + std::to_string(created + 2) +
           " (now ...). A mirror may be freezing you on a stale database; refusing to trust it.",
       READ_TIMEOUT_SECS},
      {"channel/trickle/100/long",
       "reading " + base + "/channel/trickle/100/long/" + chunk +
           ": stalled: ...bytes per second a transfer must average after its first 1 seconds"},
      {"channel/endless/0/long", "limit reached: " + base + "/channel/endless/0/long/" + chunk +
                                     " exceeded the 134217728 byte limit"},
      {"channel/bomb/200/long", "limit reached: " + base + "/channel/bomb/200/long/" + chunk +
                                    " exceeded the 134217728 byte limit"},
      {"channel/late/0/long", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    HttpSettings settings;
    settings.read_timeout_secs = c.read_timeout_secs;
    auto source = open_source(base + "/" + c.channel, settings);
    Result<UpdateOutcome> r = run(db_path, *keys, *source, wall_clock, false);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->serial, 5u);
      EXPECT_EQ(installed_serial(db_path), std::optional<std::uint32_t>(5));
    } else {
      ASSERT_FALSE(r.has_value());
      expect_message(r.error().to_string(), c.error);
      EXPECT_EQ(read_file(db_path), std::string(installed.begin(), installed.end()));
      EXPECT_FALSE(std::filesystem::exists(db_path + ".tmp"));
    }
  }
}

// The room of a body that arrives 16 KiB at a time, as libcurl hands it over, up to the
// limit: the most memory held at once while the room moves (the old room and the new),
// and the room at the end.
struct Growth {
  std::uint64_t peak = 0;
  std::uint64_t room = 0;
};
Growth grow(std::uint64_t body, std::uint64_t declared, std::uint64_t limit) {
  constexpr std::uint64_t PIECE = 16384;
  Growth g;
  for (std::uint64_t size = 0; size < body;) {  // each pass adds a piece
    const std::uint64_t needed = std::min(size + PIECE, body);
    if (needed > limit) break;
    if (g.room < needed) {
      const std::uint64_t room = detail::body_room(g.room, needed, declared, limit);
      EXPECT_GE(room, needed);
      EXPECT_LE(room, limit);
      g.peak = std::max(g.peak, g.room + room);
      g.room = room;
    }
    size = needed;
  }
  return g;
}

// An endless body or a decompression bomb (whose declared length is the compressed one)
// holds at most the limit and 32 MiB at once, while a small body's room stays near its size.
TEST(HttpSource, BodyRoomStopsAtTheLimitWithoutASecondLargeBuffer) {
  constexpr std::uint64_t MIB = 1048576;
  constexpr std::uint64_t ENDLESS = ~std::uint64_t{0};
  struct Case {
    const char* name;
    std::uint64_t body, declared, limit;
    std::uint64_t most_peak;  // the most held at once
  };
  const Case cases[] = {
      {"endless", ENDLESS, 0, CHUNK_LIMIT, CHUNK_LIMIT + 32 * MIB},
      {"bomb declaring 100 KiB", ENDLESS, 100 * 1024, CHUNK_LIMIT, CHUNK_LIMIT + 32 * MIB},
      {"bomb declaring 20 MiB", ENDLESS, 20 * MIB, CHUNK_LIMIT, CHUNK_LIMIT + 32 * MIB},
      {"bomb declaring 100 MiB", ENDLESS, 100 * MIB, CHUNK_LIMIT, CHUNK_LIMIT + 32 * MIB},
      {"endless manifest", ENDLESS, 0, MANIFEST_LIMIT, 2 * MANIFEST_LIMIT},
      {"a 1 MiB chunk", MIB, 0, CHUNK_LIMIT, 3 * MIB},
      {"a declared 1 MiB chunk", MIB, MIB, CHUNK_LIMIT, MIB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Growth g = grow(c.body, c.declared, c.limit);
    EXPECT_LE(g.peak, c.most_peak);
    if (c.body == ENDLESS) {
      EXPECT_EQ(g.room, c.limit);
    }
  }
}

// The URL a message shows hides a password and keeps everything else as written.
TEST(HttpSource, MessagesHideAUrlPassword) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"http://u:pw@host/a", "http://u:***@host/a"},
      {"https://u:p:w@host:8080/a@b", "https://u:***@host:8080/a@b"},
      {"http://u:pw@x@host?q=a:b@c", "http://u:***@host?q=a:b@c"},
      {"http://user@host/a", "http://user@host/a"},
      {"http://host:80/a:b@c", "http://host:80/a:b@c"},
      {"u:pw@host/x", "u:***@host/x"},
      {"http://:pw@host", "http://:***@host"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(update::detail::redact_url(c.url), c.shown);
  }
}

TEST(HttpSource, ClosedPortFailsAsFetching) {
  int port = 0;
  {
    TempDir dir;
    ServerProcess server("python3", fixture_server_args(dir.path().string()));
    port = server.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto source = open_source(base);
  Result<Bytes> body = http_get_limited(*source, "x", 100);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().to_string().rfind("fetching " + base + "/x: ", 0), 0u)
      << body.error().to_string();
}

TEST(HttpSource, ManifestAndSignatureFromAChannel) {
  TempDir dir;
  write_file(dir / "good/manifest.json", std::string("{\"a\": 1}\n"));
  write_file(dir / "good/manifest.json.sig", std::string(" ABCdef \r\n"));
  write_file(dir / "bigsig/manifest.json", std::string("{}"));
  write_file(dir / "bigsig/manifest.json.sig", std::string(4097, 'a'));
  write_file(dir / "sig4096/manifest.json", std::string("{}"));
  write_file(dir / "sig4096/manifest.json.sig", std::string(4096, 'a'));
  write_file(dir / "badutf8/manifest.json", std::string("{}"));
  write_file(dir / "badutf8/manifest.json.sig", std::string("ab\xff"));
  write_file(dir / "nomanifest/manifest.json.sig", std::string("ab"));
  ServerProcess server("python3", fixture_server_args(dir.path().string()));
  const std::string files = server.url() + "/files";

  Result<SignedManifest> good = open_source(files + "/good")->manifest();
  ASSERT_TRUE(good.has_value()) << good.error().to_string();
  EXPECT_EQ(as_text(good->bytes), "{\"a\": 1}\n");  // exactly as served
  EXPECT_EQ(good->signature, "ABCdef");

  Result<SignedManifest> full = open_source(files + "/sig4096")->manifest();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->signature.size(), 4096u);

  Result<SignedManifest> big = open_source(files + "/bigsig")->manifest();
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().to_string(), "limit reached: " + files +
                                         "/bigsig/manifest.json.sig declares 4097 bytes, over "
                                         "the 4096 byte limit");

  Result<SignedManifest> bad = open_source(files + "/badutf8")->manifest();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "trust verification failed: signature file is not valid UTF-8");

  const std::string before = log_of(server);
  Result<SignedManifest> missing = open_source(files + "/nomanifest")->manifest();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "fetching " + files +
                                             "/nomanifest/manifest.json: The requested URL "
                                             "returned error: 404");
  // The signature is not asked for once the manifest failed.
  EXPECT_EQ(log_of(server).substr(before.size()), "/files/nomanifest/manifest.json\n");
}

TEST(HttpSource, ChunkNamesAreCheckedBeforeAnyRequest) {
  TempDir dir;
  const std::string upper(64, 'A');
  write_file(dir / ("ch/chunks/" + upper + ".bin"), std::string("chunk bytes"));
  ServerProcess server("python3", fixture_server_args(dir.path().string()));
  auto source = open_source(server.url() + "/files/ch");
  const std::string before = log_of(server);
  for (const std::string& name :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
        std::string(62, 'a') + "/a", std::string(62, 'a') + "..", std::string("../../etc/passwd"),
        std::string(62, 'a') + "%2", std::string()}) {
    SCOPED_TRACE(name);
    Result<Bytes> chunk = source->chunk(name);
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error().to_string(),
              "trust verification failed: refusing implausible chunk name " + name);
  }
  EXPECT_EQ(log_of(server), before);  // nothing was requested
  Result<Bytes> chunk = source->chunk(upper);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().to_string();
  EXPECT_EQ(as_text(*chunk), "chunk bytes");
}

// A throwaway CA and two server certificates made with openssl: one for 127.0.0.1 and
// one for another host name.
struct TestPki {
  TempDir dir;
  std::string ca() const { return (dir / "ca.pem").string(); }
  std::string cert(const std::string& name) const { return (dir / (name + ".pem")).string(); }
  std::string key(const std::string& name) const { return (dir / (name + ".key")).string(); }

  void run(const std::vector<std::string>& args) {
    auto r = run_program("/usr/bin/openssl", args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void issue(const std::string& name, const std::string& san) {
    write_file(dir / (name + ".ext"), "subjectAltName=" + san + "\n");
    run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key(name), "-out", (dir / (name + ".csr")).string(), "-subj", "/CN=" + name});
    run({"x509", "-req", "-in", (dir / (name + ".csr")).string(), "-CA", ca(), "-CAkey",
         (dir / "ca.key").string(), "-CAcreateserial", "-days", "2", "-out", cert(name), "-extfile",
         (dir / (name + ".ext")).string()});
  }
  TestPki() {
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", (dir / "ca.key").string(), "-out", ca(), "-days", "2", "-subj",
         "/CN=kavex test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    issue("local", "IP:127.0.0.1,DNS:localhost");
    issue("other", "DNS:other.example");
  }
};

TEST(HttpSource, HttpsVerifiesTheChainAndTheHostName) {
  TestPki pki;
  TempDir dir;
  {
    ServerProcess server(
        "python3", fixture_server_args(dir.path().string(), pki.cert("local"), pki.key("local")));
    HttpSettings trusting;
    trusting.ca_file = pki.ca();
    Result<Bytes> body = http_get_limited(*open_source(server.url("https"), trusting), "ok/5", 10);
    ASSERT_TRUE(body.has_value()) << body.error().to_string();
    EXPECT_EQ(body->size(), 5u);

    // The system store does not know the throwaway CA.
    Result<Bytes> untrusted = http_get_limited(*open_source(server.url("https")), "ok/5", 10);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().to_string().rfind("fetching " + server.url("https") + "/ok/5: ", 0),
              0u);
  }
  ServerProcess other(
      "python3", fixture_server_args(dir.path().string(), pki.cert("other"), pki.key("other")));
  HttpSettings trusting;
  trusting.ca_file = pki.ca();
  Result<Bytes> body = http_get_limited(*open_source(other.url("https"), trusting), "ok/5", 10);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().to_string().rfind("fetching " + other.url("https") + "/ok/5: ", 0), 0u);
  EXPECT_NE(body.error().to_string().find("127.0.0.1"), std::string::npos)
      << body.error().to_string();
}

}  // namespace
}  // namespace kavex::update
