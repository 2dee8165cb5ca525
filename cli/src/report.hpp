// Scan report: everything the scan command prints, in a text form for people and a JSON
// form (one compact object per line, keys sorted byte-wise) for programs. Each form is a
// Reporter, chosen once per scan; it keeps the options that shape its lines and the scan's
// clock. The *_text functions only format and borrow their arguments for the call; the
// print_* functions write the formatted lines to the stream each belongs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
  std::uint64_t bytes_read = 0;                  // bytes actually read from those files
  bool interrupted = false;  // a signal stopped the scan: the counts are of what came before
};

// The options that shape the report's lines.
struct ReportOptions {
  bool all = false;    // clean files, and in text skipped and unreadable paths, get lines too
  bool quiet = false;  // text: no header, no empty line before the summary
};

// The most bytes of notes one file's report shows, each note counted as wide as its widest
// escaped form (a control character as six bytes). The JSON form repeats a file's notes on
// every finding, so this keeps an archive of thousands of findings and long notes from
// multiplying the report.
inline constexpr std::size_t MAX_FILE_NOTE_BYTES = 8192;

// The notes a file's report shows: the file's own notes and remarks, then those of its
// archive members in pre-order, each after the member's path and ": ". The first notes are given,
// at most MAX_NODE_NOTES of them and MAX_FILE_NOTE_BYTES in all; the rest are counted in one
// closing note.
std::vector<std::string> file_notes(const scan::FileReport& report);
// Whether any node of the tree carries a note: every note tells of work cut short (a limit,
// an archive or member that could not be read), so a clean result is not conclusive.
// Remarks do not count: they cut nothing short.
bool partly_examined(const scan::FileReport& report);

// The header of the text form: the version and database label, the metadata's counts when
// the database has metadata, and an empty line.
std::string header_text(std::string_view label, const db::Database& database);

// One form of the report.
class Reporter {
 public:
  // Receives the lines of one file's report, one or a few at a time.
  using Emit = std::function<void(std::string_view)>;

  explicit Reporter(ReportOptions options) : options_(options) {}
  virtual ~Reporter() = default;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // A path the walk left out, and one that was not examined: the empty text where the form
  // shows none.
  virtual std::string skipped_text(std::string_view path, std::string_view reason) const = 0;
  virtual std::string unreadable_text(std::string_view path, std::string_view reason) const = 0;
  // A file moved into the quarantine store, with the new item's id and the number of its
  // other hard links, which still reach its content.
  virtual std::string quarantined_text(std::string_view path, std::string_view id,
                                       std::uint64_t other_links) const = 0;
  std::string quarantined_text(std::string_view path, std::string_view id) const {
    return quarantined_text(path, id, 0);
  }
  // A quarantine or report that failed.
  virtual std::string error_text(std::string_view path, std::string_view message) const = 0;
  // The standard-output line of a path named on the command line that could not be scanned,
  // besides its line on standard error: the empty text where the form has none.
  virtual std::string root_error_event(std::string_view path, std::string_view reason) const = 0;
  // One scanned file: its findings with the file's notes, or (only with `all`) its clean
  // line or event with the file's notes; the empty text when there is nothing to print.
  std::string file_text(const scan::FileReport& report,
                        const std::vector<scan::Finding>& findings) const;
  // The closing summary for a scan that took `seconds`. The coverage line names the paths
  // that were not examined and the files that were only partly examined.
  virtual std::string summary_text(const ScanSummary& summary, double seconds) const = 0;
  // The database the scan used, as begin() named it.
  const std::string& database_label() const { return database_label_; }

  // Writers. The header goes to standard error, and so does a failed quarantine in the
  // text form; everything else goes to standard output.
  // Prints the header where the form has one and starts the scan's clock.
  void begin(std::string_view label, const db::Database& database);
  void print_skipped(std::string_view path, std::string_view reason) const;
  void print_unreadable(std::string_view path, std::string_view reason) const;
  void print_quarantined(std::string_view path, std::string_view id,
                         std::uint64_t other_links = 0) const;
  virtual void print_error(std::string_view path, std::string_view message) const = 0;
  // Writes each line of the file's report as soon as it is made.
  void print_file(const scan::FileReport& report, const std::vector<scan::Finding>& findings) const;
  // A path named on the command line that could not be scanned: always one line on standard
  // error, "kavex: cannot scan {path}: {reason}", and in the JSON form an `error` event too.
  void print_root_error(std::string_view path, std::string_view reason) const;
  // A scan that `signal` stopped before its end: a line on standard error.
  void print_interrupted(std::string_view signal) const;
  // Prints the summary with the seconds since begin().
  void print_summary(const ScanSummary& summary) const;

 protected:
  // The file's report, line by line through `emit`, so a file with many findings is never
  // held as one text.
  virtual void write_file(const scan::FileReport& report,
                          const std::vector<scan::Finding>& findings, const Emit& emit) const = 0;
  // The header's text, or the empty text.
  virtual std::string begin_text(std::string_view label, const db::Database& database) const = 0;

  ReportOptions options_;

 private:
  std::chrono::steady_clock::time_point started_;
  std::string database_label_;
};

// The JSON form when `json`, else the text form. The text form shows names and messages
// through printable(); the JSON form has no header and makes every skipped and unreadable
// path an event, with or without `all`.
std::unique_ptr<Reporter> make_reporter(bool json, ReportOptions options);

}  // namespace kavex::cli::report
