// The db command's pieces: `db info` describes a database file, `db build` (also spelled
// `db compile`) compiles rule files and hash lists into one. The helpers are exposed for
// the tests; every text they return or fill is owned by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/compile.hpp"
#include "kavex/error.hpp"

#include "cli.hpp"

namespace kavex::cli {

// The extension that marks a rule source file.
inline constexpr std::string_view RULE_FILE_EXTENSION = "kavex";
// Names given to hash-list lines that carry none.
inline constexpr std::string_view DEFAULT_FEED_NAME = "Malware.Feed.Generic";
inline constexpr std::string_view KNOWN_GOOD_NAME = "KnownGood";
inline constexpr std::string_view CLAMAV_UNKNOWN_NAME = "ClamAV.Unknown";
// The serial of a database built without --serial.
inline constexpr std::uint64_t DEFAULT_DB_SERIAL = 1;

CommandResult cmd_db_info(std::span<const std::string> words);
CommandResult cmd_db_build(std::span<const std::string> words);

// Appends the rule files found at `path`: the path itself when it is not a directory and
// its extension is exactly RULE_FILE_EXTENSION; for a directory, its entries in sorted
// order, depth first. A directory already being searched further up (a link back to an
// ancestor) is passed over. A directory that cannot be listed, or whose listing fails part
// way, is Error::Other "{folder}: cannot list the folder: {os error}"; the files found
// before it stay appended.
Result<void> collect_rule_files(const std::filesystem::path& path,
                                std::vector<std::filesystem::path>& files);

// What one ClamAV-style list held.
struct ClamavCounts {
  std::uint64_t md5 = 0;
  std::uint64_t sha256 = 0;
  std::uint64_t skipped = 0;  // lines that hold no digest
};

// Reads ClamAV-style lines ("hash:size:name") and appends their entries. Never fails.
ClamavCounts parse_clamav_hash_lines(std::string_view text, std::vector<compile::BadMd5>& md5s,
                                     std::vector<compile::BadHash>& sha256s);

// Reads one --clamav-hashes file, appends its entries and prints its summary line. The
// error is the file's read error (Io) for the caller to put beside the path.
Result<ClamavCounts> read_clamav_hash_list(const std::string& path,
                                           std::vector<compile::BadMd5>& md5s,
                                           std::vector<compile::BadHash>& sha256s);

// The whole file as UTF-8 text; Io with the operating-system text, or with
// NOT_UTF8_MESSAGE for bytes that are not valid UTF-8.
inline constexpr std::string_view NOT_UTF8_MESSAGE = "file is not valid UTF-8 text";
Result<std::string> read_text_file(const std::string& path);

}  // namespace kavex::cli
