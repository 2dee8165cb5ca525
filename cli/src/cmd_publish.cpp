// The publisher's commands: `publish` turns a database file into a signed, chunked update
// channel in a folder, and `keygen` makes the Ed25519 key pair that signs it (or shows the
// public key of a stored secret key). Each prints its report on standard output only when
// all of its work succeeded; an error ends the command and is printed by the main.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "kavex/bytes.hpp"
#include "kavex/db.hpp"
#include "kavex/manifest.hpp"
#include "kavex/publish.hpp"

#include "cli.hpp"
#include "console.hpp"
#include "db_commands.hpp"

namespace kavex::cli {
namespace {

inline constexpr std::uint64_t SECONDS_PER_DAY = 86400;
inline constexpr std::uint64_t DEFAULT_MIN_SERIAL = 1;        // serial floor of a manifest
inline constexpr std::uint64_t DEFAULT_VALID_DAYS = 14;       // validity of a manifest
inline constexpr std::uint64_t DEFAULT_CHUNK_SIZE = 1048576;  // requested chunk size
// The command that makes an optimised build of this program, for the keygen report.
inline constexpr std::string_view RELEASE_BUILD_COMMAND = "scripts/build release";

std::string num(std::uint64_t n) { return std::to_string(n); }

CommandResult failure(const Error& error) { return CommandResult::failure(error.to_string()); }

}  // namespace

CommandResult cmd_publish(const ParsedArgs& args) {
  const std::optional<std::string_view> db_path = args.value("db");
  if (!db_path) return CommandResult::failure("publish needs --db <file>");
  const std::optional<std::string_view> key_path = args.value("key");
  if (!key_path) return CommandResult::failure("publish needs --key <file>");
  const std::optional<std::string_view> out_dir = args.value("out");
  if (!out_dir) return CommandResult::failure("publish needs --out <dir>");

  Result<Bytes> image = publish::read_input_file(std::string(*db_path));
  if (!image) {
    // A file over the size limit is named by the limit's own message.
    if (image.error().kind() == Error::Kind::Limit) return failure(image.error());
    return CommandResult::failure(path_error_message(*db_path, image.error()));
  }
  if (Result<void> hashed = db::verify_content_hash(*image); !hashed) {
    return CommandResult::failure(std::string(*db_path) + ": " + hashed.error().to_string());
  }
  Result<db::Database> database = db::Database::parse(*image);
  if (!database) return failure(database.error());
  Result<std::string> key_text = read_text_file(std::string(*key_path));
  if (!key_text) return CommandResult::failure(path_error_message(*key_path, key_text.error()));

  Result<std::optional<std::uint32_t>> serial_arg = args.serial("serial");
  if (!serial_arg) return failure(serial_arg.error());
  const std::uint32_t serial = serial_arg->value_or(database->serial());
  // Clients install a database only when its header carries the manifest's serial, so a
  // channel that says otherwise would be refused by every one of them.
  if (serial != database->serial()) {
    return CommandResult::failure("--serial " + num(serial) + " disagrees with the serial " +
                                  num(database->serial()) + " in the header of " +
                                  std::string(*db_path) +
                                  "; every client would refuse the channel. Build the "
                                  "database with the serial to publish, or leave --serial out.");
  }
  Result<std::optional<std::uint32_t>> floor_arg = args.serial("min-serial");
  if (!floor_arg) return failure(floor_arg.error());
  const auto min_serial = floor_arg->value_or(static_cast<std::uint32_t>(DEFAULT_MIN_SERIAL));
  // Clients refuse a manifest whose serial is below its own floor.
  if (min_serial > serial) {
    return CommandResult::failure("--min-serial " + num(min_serial) + " is above the serial " +
                                  num(serial) +
                                  " being published; every client would refuse the channel as "
                                  "below its own floor. Give a floor of at most " +
                                  num(serial) + ".");
  }
  Result<std::optional<std::uint64_t>> days_arg = args.number("valid-days");
  if (!days_arg) return failure(days_arg.error());
  const std::uint64_t days = days_arg->value_or(DEFAULT_VALID_DAYS);
  // A manifest valid for no time has expired when it is made, and clients refuse it.
  if (days == 0) {
    return CommandResult::failure("--valid-days " + std::string(*args.value("valid-days")) +
                                  " makes a channel that has expired the moment it is "
                                  "published; every client would refuse it. Give at least 1.");
  }
  Result<std::optional<std::uint64_t>> chunk_arg = args.number("chunk-size");
  if (!chunk_arg) return failure(chunk_arg.error());
  const std::uint64_t chunk_size = chunk_arg->value_or(DEFAULT_CHUNK_SIZE);

  const std::uint64_t now = unix_now();
  // An expiry past the largest time would wrap around to the past.
  constexpr std::uint64_t MAX_TIME = std::numeric_limits<std::uint64_t>::max();
  if (days > (MAX_TIME - now) / SECONDS_PER_DAY) {
    return CommandResult::failure("--valid-days must be at most " +
                                  num((MAX_TIME - now) / SECONDS_PER_DAY) + ", got " +
                                  std::string(*args.value("valid-days")));
  }
  // Every client refuses these sizes, so the channel would be useless.
  if (chunk_size == 0 || chunk_size > manifest::MAX_CHUNK_SIZE) {
    return CommandResult::failure("--chunk-size must be from 1 to " +
                                  num(manifest::MAX_CHUNK_SIZE) + ", got " +
                                  std::string(*args.value("chunk-size")));
  }
  const std::uint64_t validity = days * SECONDS_PER_DAY;
  // A key file that holds no key is named, so the publisher knows which file to fix.
  const std::string_view secret_key = trim_unicode_space(*key_text);
  if (Result<std::string> checked = manifest::public_key_of(secret_key); !checked) {
    return CommandResult::failure(path_error_message(*key_path, checked.error()));
  }

  Result<manifest::Manifest> published = publish::write_layout(
      std::string(*out_dir), *image, secret_key, serial, min_serial, now, validity, chunk_size);
  if (!published) return failure(published.error());
  const manifest::Manifest& m = *published;
  const Result<Sha256Digest> manifest_hash = sha256(m.to_json());
  if (!manifest_hash) return failure(manifest_hash.error());
  out("published serial " + num(m.serial) + " to " + printable(*out_dir) + "\n");
  out("  db_sha256:   " + m.db_sha256 + "\n");
  out("  merkle_root: " + m.merkle_root + "\n");
  out("  chunks:      " + num(m.chunks.size()) + "\n");
  out("  expires:     " + num(m.expires) + " (in " + num(validity / SECONDS_PER_DAY) + " days)\n");
  out("\nPublish the manifest hash in your release notes so third parties can verify it:\n");
  out("  " + to_hex(*manifest_hash) + "\n");
  return CommandResult::status(EXIT_CLEAN);
}

CommandResult cmd_keygen(const Args& rest) {
  Result<ParsedArgs> args = parse_command_args(rest, KEYGEN_OPTIONS);
  if (!args) return failure(args.error());

  if (const std::optional<std::string_view> of = args->value("public-of")) {
    Result<std::string> text = read_text_file(std::string(*of));
    if (!text) return CommandResult::failure(path_error_message(*of, text.error()));
    Result<std::string> public_key = manifest::public_key_of(trim_unicode_space(*text));
    if (!public_key) return CommandResult::failure(path_error_message(*of, public_key.error()));
    out(*public_key + "\n");
    return CommandResult::status(EXIT_CLEAN);
  }

  Result<manifest::KeyPair> pair = manifest::generate_keypair();
  if (!pair) return failure(pair.error());
  if (const std::optional<std::string_view> path = args->value("out")) {
    if (Result<void> written = publish::write_secret_key_file(std::string(*path), pair->secret);
        !written) {
      // A refusal names the file itself; a system error gets the path put before it.
      if (written.error().kind() == Error::Kind::Other) return failure(written.error());
      return CommandResult::failure(path_error_message(*path, written.error()));
    }
    out("secret key written to " + printable(*path) + "\n");
  } else {
    out("secret key: " + pair->secret + "\n");
  }
  out("public key: " + pair->public_key + "\n");
  out("\n");
  out("Build clients with this key pinned:\n");
  out("  KAVEX_PUBKEY_PRIMARY=" + pair->public_key + " " + std::string(RELEASE_BUILD_COMMAND) +
      "\n");
  out("\n");
  out("Keep the secret key offline. It is the only thing standing between a mirror\n");
  out("operator and the ability to ship signatures to every installed client.\n");
  return CommandResult::status(EXIT_CLEAN);
}

}  // namespace kavex::cli
