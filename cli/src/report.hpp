// Scan report: everything the scan command prints, in a text form for people and a JSON
// form (one compact object per line, keys sorted byte-wise) for programs. The *_text
// functions only format and borrow their arguments for the call; the print_* functions
// write the formatted lines to the stream each belongs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/db.hpp"
#include "kavex/scan.hpp"

namespace kavex::cli::report {

// Verdict labels of the text form: ten characters each.
inline constexpr std::string_view LABEL_CLEAN = "note      ";
inline constexpr std::string_view LABEL_SUSPICIOUS = "SUSPICIOUS";
inline constexpr std::string_view LABEL_INFECTED = "INFECTED  ";
// Bytes per MiB in the summary's figures.
inline constexpr double BYTES_PER_MIB = 1048576.0;

// The counters of one scan, all starting at 0.
struct ScanSummary {
  std::uint64_t files = 0;        // file events of the walk, read or not
  std::uint64_t bytes = 0;        // the sizes the walk reported for those files
  std::uint64_t clean = 0;        // scanned files whose worst verdict is CLEAN
  std::uint64_t suspicious = 0;   // ... SUSPICIOUS
  std::uint64_t infected = 0;     // ... INFECTED
  std::uint64_t unreadable = 0;   // paths not examined plus files that could not be read
  std::uint64_t skipped = 0;      // paths the walk left out
  std::uint64_t quarantined = 0;  // files moved into the quarantine store
  std::uint64_t suppressed_false_positives = 0;  // top-level suspected false positives
  std::uint64_t awaiting_consent = 0;            // SUSPICIOUS files left in place without --consent
  std::uint64_t partly_examined = 0;             // scanned files whose examination was cut short
};

// What the summary needs, fixed when the scan's clock starts.
struct Reporter {
  std::chrono::steady_clock::time_point started;
  bool json = false;
  bool all = false;
};

// The notes a file's report shows: the file's own notes, then those of its archive members
// in pre-order, each after the member's path and ": ". At most MAX_NODE_NOTES are given;
// the rest are counted in one closing note.
std::vector<std::string> file_notes(const scan::FileReport& report);
// Whether any node of the tree carries a note: every note tells of work cut short (a limit,
// an archive or member that could not be read), so a clean result is not conclusive.
bool partly_examined(const scan::FileReport& report);

// The header (text form only): the version and database label, the metadata's counts
// when the database has metadata, and an empty line.
std::string header_text(std::string_view label, const db::Database& database);
// A skipped or unreadable path: always an event in JSON; a text line only with --all,
// otherwise the empty text.
std::string skipped_text(bool json, bool all, std::string_view path, std::string_view reason);
std::string unreadable_text(bool json, bool all, std::string_view path, std::string_view reason);
// A file moved into the quarantine store, with the new item's id.
std::string quarantined_text(bool json, std::string_view path, std::string_view id);
// A quarantine that failed.
std::string error_text(bool json, std::string_view path, std::string_view message);
// One scanned file: its findings with the file's notes, or (only with --all) its clean
// line or event with the file's notes; the empty text when there is nothing to print.
std::string file_text(bool json, bool all, const scan::FileReport& report,
                      const std::vector<scan::Finding>& findings);
// The closing summary for a scan that took `seconds`. The coverage line names the paths
// that were not examined and the files that were only partly examined.
std::string summary_text(bool json, const ScanSummary& summary, double seconds, bool quiet);

// Writers. The header goes to standard error; a failed quarantine goes to standard error
// in the text form; everything else goes to standard output.
void print_header(std::string_view label, const db::Database& database);
void print_skipped(bool json, bool all, std::string_view path, std::string_view reason);
void print_unreadable(bool json, bool all, std::string_view path, std::string_view reason);
void print_quarantined(bool json, std::string_view path, std::string_view id);
void print_error(bool json, std::string_view path, std::string_view message);
// Writes each line of the file's report as soon as it is made.
void print_file(bool json, bool all, const scan::FileReport& report,
                const std::vector<scan::Finding>& findings);
// Measures the seconds since the reporter's start and prints the summary.
void print_summary(const Reporter& reporter, const ScanSummary& summary, bool quiet);

}  // namespace kavex::cli::report
