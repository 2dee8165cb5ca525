#include "report.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavex/bytes.hpp"
#include "kavex/verdict.hpp"

#include "cli.hpp"
#include "console.hpp"
#include "printable.hpp"

namespace kavex::cli::report {
namespace {

using nlohmann::json;

// Indentation of the text form's continuation lines.
inline constexpr std::string_view NAME_INDENT = "              ";      // 14 spaces
inline constexpr std::string_view REASON_INDENT = "                ";  // 16 spaces
inline constexpr std::string_view CONTESTED_LINE =
    "                ** contested: review before acting **\n";
// Digits after the point of the summary's figures.
inline constexpr int SUMMARY_DECIMALS = 1;

// One compact line. Keys come out sorted because nlohmann's objects are ordered maps;
// text that is not valid UTF-8 is written with U+FFFD rather than failing the line.
std::string json_line(const json& object) {
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string_view label(verdict::Verdict v) {
  switch (v) {
    case verdict::Verdict::Infected:
      return LABEL_INFECTED;
    case verdict::Verdict::Suspicious:
      return LABEL_SUSPICIOUS;
    case verdict::Verdict::Clean:
      break;
  }
  return LABEL_CLEAN;
}

// A metadata member as an unsigned integer; 0 when it is missing or is not a
// non-negative integer.
std::uint64_t meta_count(const json& meta, const char* key) {
  if (!meta.is_object()) return 0;
  const auto it = meta.find(key);
  if (it == meta.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

// The value with one digit after the point, rounded to the nearest and an exact tie to
// the even digit (the C library formats the exact binary value in the default rounding
// mode, which is round-half-even).
std::string one_decimal(double value) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", SUMMARY_DECIMALS, value);
  if (n < 0) return {};
  return std::string(
      buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

json strings(const std::vector<std::string>& items) {
  json array = json::array();
  for (const std::string& s : items) array.push_back(s);
  return array;
}

// The note on a quarantined file whose content other hard links still reach.
std::string other_links_note(std::uint64_t other_links) {
  if (other_links == 0) return {};
  if (other_links == 1) return "; 1 other link to this file remains";
  return "; " + std::to_string(other_links) + " other links to this file remain";
}

std::string path_event(std::string_view event, std::string_view path, std::string_view key,
                       std::string_view value) {
  json j = json::object();
  j["event"] = event;
  j["path"] = path;
  j[std::string(key)] = value;
  return json_line(j);
}

// The bytes of `text` at its widest in either form: a C0 control character or DEL is at most
// six bytes ("\u00XX"), and so is a C1 control character, whose lead byte 0xC2 is counted
// for it; a backslash is two, and a bidirectional control (three bytes led by 0xE2) six,
// the lead counted for the rest.
std::size_t shown_width(std::string_view text) {
  std::size_t width = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    width += c < 0x20 || c == 0x7F ? 6 : c == 0xC2 ? 5 : c == 0xE2 ? 4 : c == '\\' ? 2 : 1;
  }
  return width;
}

// The notes of a tree in pre-order: the first ones kept, up to MAX_NODE_NOTES of them and
// MAX_FILE_NOTE_BYTES in all; the rest counted.
struct NoteGather {
  std::vector<std::string> shown;
  std::size_t bytes = 0;
  bool full = false;  // a note did not fit; every later one is counted too
  std::uint64_t hidden = 0;
};

// Shows `note` when it still fits, else counts it; true when it was shown.
bool offer_note(std::string note, NoteGather& gather) {
  if (!gather.full && gather.shown.size() < scan::MAX_NODE_NOTES) {
    const std::size_t width = shown_width(note);
    if (width <= MAX_FILE_NOTE_BYTES - gather.bytes) {
      gather.bytes += width;
      gather.shown.push_back(std::move(note));
      return true;
    }
    gather.full = true;
  }
  return false;
}

// A node's notes, then its remarks, then its children's. The tree is at most as deep as
// the archive nesting limit, which bounds the recursion.
void gather_notes(const scan::FileReport& node, bool top, NoteGather& gather) {
  const auto placed = [&](const std::string& note) { return top ? note : node.path + ": " + note; };
  for (std::size_t i = 0; i < node.notes.size(); ++i) {
    if (offer_note(placed(node.notes[i]), gather)) continue;
    // A node's closing note stands for the notes it did not keep.
    const bool closing = node.notes_omitted != 0 && i + 1 == node.notes.size();
    gather.hidden += closing ? node.notes_omitted : 1;
  }
  for (const std::string& remark : node.remarks) {
    if (!offer_note(placed(remark), gather)) gather.hidden += 1;
  }
  for (const scan::FileReport& child : node.children) gather_notes(child, false, gather);
}

void note_lines(const std::vector<std::string>& notes, const Reporter::Emit& emit) {
  for (const std::string& note : notes) {
    emit(std::string(NAME_INDENT) + "note: " + printable(note) + "\n");
  }
}

// The text form, for people. Names and messages are shown through printable().
class TextReporter final : public Reporter {
 public:
  using Reporter::Reporter;
  std::string skipped_text(std::string_view path, std::string_view reason) const override;
  std::string unreadable_text(std::string_view path, std::string_view reason) const override;
  using Reporter::quarantined_text;
  std::string quarantined_text(std::string_view path, std::string_view id,
                               std::uint64_t other_links) const override;
  std::string error_text(std::string_view path, std::string_view message) const override;
  std::string root_error_event(std::string_view path, std::string_view reason) const override;
  std::string summary_text(const ScanSummary& summary, double seconds) const override;
  void print_error(std::string_view path, std::string_view message) const override;

 protected:
  void write_file(const scan::FileReport& report, const std::vector<scan::Finding>& findings,
                  const Emit& emit) const override;
  std::string begin_text(std::string_view label, const db::Database& database) const override;
};

// The JSON form, for programs: every skipped and unreadable path is an event; no header.
class JsonReporter final : public Reporter {
 public:
  using Reporter::Reporter;
  std::string skipped_text(std::string_view path, std::string_view reason) const override;
  std::string unreadable_text(std::string_view path, std::string_view reason) const override;
  using Reporter::quarantined_text;
  std::string quarantined_text(std::string_view path, std::string_view id,
                               std::uint64_t other_links) const override;
  std::string error_text(std::string_view path, std::string_view message) const override;
  std::string root_error_event(std::string_view path, std::string_view reason) const override;
  std::string summary_text(const ScanSummary& summary, double seconds) const override;
  void print_error(std::string_view path, std::string_view message) const override;

 protected:
  void write_file(const scan::FileReport& report, const std::vector<scan::Finding>& findings,
                  const Emit& emit) const override;
  std::string begin_text(std::string_view label, const db::Database& database) const override;
};

}  // namespace

std::string header_text(std::string_view label_text, const db::Database& database) {
  std::string t =
      std::string(NAME_AND_VERSION) + " \u2014 database: " + printable(label_text) + "\n";
  if (const std::optional<json> meta = database.meta()) {
    t += "  " + std::to_string(meta_count(*meta, "rules")) + " rules, " +
         std::to_string(meta_count(*meta, "bad_hashes")) + " malware hashes, serial " +
         std::to_string(database.serial()) + "\n";
  }
  t += "\n";
  return t;
}

std::vector<std::string> file_notes(const scan::FileReport& report) {
  NoteGather gather;
  gather_notes(report, true, gather);
  if (gather.hidden != 0) gather.shown.push_back(scan::further_notes_note(gather.hidden));
  return std::move(gather.shown);
}

bool partly_examined(const scan::FileReport& report) {
  // Remarks cut nothing short; only notes do.
  if (!report.notes.empty()) return true;
  return std::any_of(report.children.begin(), report.children.end(),
                     [](const scan::FileReport& child) { return partly_examined(child); });
}

// Both forms

std::string Reporter::file_text(const scan::FileReport& report,
                                const std::vector<scan::Finding>& findings) const {
  std::string t;
  write_file(report, findings, [&t](std::string_view line) { t += line; });
  return t;
}

void Reporter::begin(std::string_view label_text, const db::Database& database) {
  database_label_ = std::string(label_text);
  const std::string header = begin_text(label_text, database);
  if (!header.empty()) err(header);
  started_ = std::chrono::steady_clock::now();
}

void Reporter::print_skipped(std::string_view path, std::string_view reason) const {
  out(skipped_text(path, reason));
}

void Reporter::print_unreadable(std::string_view path, std::string_view reason) const {
  out(unreadable_text(path, reason));
}

void Reporter::print_quarantined(std::string_view path, std::string_view id,
                                 std::uint64_t other_links) const {
  out(quarantined_text(path, id, other_links));
}

void Reporter::print_root_error(std::string_view path, std::string_view reason) const {
  // An empty path is shown as one, not as nothing before the colon.
  const std::string shown = path.empty() ? std::string("''") : printable(path);
  err(MESSAGE_PREFIX + "cannot scan " + shown + ": " + printable(reason) + "\n");
  if (const std::string event = root_error_event(path, reason); !event.empty()) out(event);
}

void Reporter::print_interrupted(std::string_view signal) const {
  err(MESSAGE_PREFIX + "scan interrupted by " + std::string(signal) +
      "; the summary counts only what was scanned before it\n");
}

void Reporter::print_file(const scan::FileReport& report,
                          const std::vector<scan::Finding>& findings) const {
  write_file(report, findings, [](std::string_view line) { out(line); });
}

void Reporter::print_summary(const ScanSummary& summary) const {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
  out(summary_text(summary, elapsed.count()));
}

std::unique_ptr<Reporter> make_reporter(bool json_form, ReportOptions options) {
  if (json_form) return std::make_unique<JsonReporter>(options);
  return std::make_unique<TextReporter>(options);
}

// The text form

std::string TextReporter::begin_text(std::string_view label_text,
                                     const db::Database& database) const {
  if (options_.quiet) return {};
  return header_text(label_text, database);
}

std::string TextReporter::skipped_text(std::string_view path, std::string_view reason) const {
  if (!options_.all) return {};
  return "  --  " + printable(path) + "  (" + printable(reason) + ")\n";
}

std::string TextReporter::unreadable_text(std::string_view path, std::string_view reason) const {
  if (!options_.all) return {};
  return "  ??  " + printable(path) + "  (" + printable(reason) + ")\n";
}

std::string TextReporter::quarantined_text(std::string_view, std::string_view id,
                                           std::uint64_t other_links) const {
  return "      -> quarantined as " + printable(id) + other_links_note(other_links) + "\n";
}

std::string TextReporter::error_text(std::string_view path, std::string_view message) const {
  return "      !! " + printable(path) + ": " + printable(message) + "\n";
}

std::string TextReporter::root_error_event(std::string_view, std::string_view) const { return {}; }

void TextReporter::print_error(std::string_view path, std::string_view message) const {
  err(error_text(path, message));
}

void TextReporter::write_file(const scan::FileReport& report,
                              const std::vector<scan::Finding>& findings, const Emit& emit) const {
  if (findings.empty()) {
    if (!options_.all) return;
    emit("  ok  " + printable(report.path) + "\n");
    note_lines(file_notes(report), emit);
    return;
  }
  const std::vector<std::string> notes = file_notes(report);
  for (const scan::Finding& f : findings) {
    const verdict::Detection& d = f.detection;
    std::string t;
    if (d.suspected_false_positive) {
      t += "  " + std::string(LABEL_CLEAN) + "  " + printable(f.path) + "\n";
    } else {
      t += "  " + std::string(label(d.verdict)) + "  " + printable(f.path) + "\n";
      t += std::string(NAME_INDENT) + printable(d.name) + " [" + verdict::to_string(d.authority) +
           "]\n";
    }
    for (const std::string& reason : d.reasons) {
      t += std::string(REASON_INDENT) + printable(reason) + "\n";
    }
    if (!d.suspected_false_positive && d.contested) t += CONTESTED_LINE;
    emit(t);
  }
  note_lines(notes, emit);
}

std::string TextReporter::summary_text(const ScanSummary& s, double seconds) const {
  const double mib = static_cast<double>(s.bytes) / BYTES_PER_MIB;
  // The rate is of the bytes read: a huge file that was only sized must not make it soar.
  const double read_mib = static_cast<double>(s.bytes_read) / BYTES_PER_MIB;
  const double rate = seconds > 0 ? read_mib / seconds : 0.0;
  std::string t;
  if (!options_.quiet) t += "\n";
  t += "scanned " + std::to_string(s.files) + " files (" + one_decimal(mib) + " MiB) in " +
       one_decimal(seconds) + "s \u2014 " + one_decimal(rate) + " MiB/s\n";
  t += "  infected " + std::to_string(s.infected) + "   suspicious " +
       std::to_string(s.suspicious) + "   clean " + std::to_string(s.clean) + "\n";
  if (s.quarantined != 0) t += "  quarantined " + std::to_string(s.quarantined) + "\n";
  if (s.awaiting_consent != 0) {
    t += "  " + std::to_string(s.awaiting_consent) +
         " suspicious file(s) were not quarantined; re-run with --consent to move them\n";
  }
  if (s.suppressed_false_positives != 0) {
    t += "  " + std::to_string(s.suppressed_false_positives) +
         " detection(s) suppressed by a known-good attestation (possible false positives)\n";
  }
  std::string coverage;
  if (s.unreadable != 0 || s.skipped != 0) {
    coverage = "  coverage: " + std::to_string(s.unreadable) + " path(s) unreadable, " +
               std::to_string(s.skipped) + " skipped \u2014 these were NOT examined";
  }
  if (s.partly_examined != 0) {
    coverage += coverage.empty() ? "  coverage: " : "; ";
    coverage += std::to_string(s.partly_examined) + " file(s) only partly examined";
  }
  if (!coverage.empty()) t += coverage + "\n";
  return t;
}

// The JSON form

std::string JsonReporter::begin_text(std::string_view, const db::Database&) const { return {}; }

std::string JsonReporter::skipped_text(std::string_view path, std::string_view reason) const {
  return path_event("skipped", path, "reason", reason);
}

std::string JsonReporter::unreadable_text(std::string_view path, std::string_view reason) const {
  return path_event("unreadable", path, "reason", reason);
}

std::string JsonReporter::quarantined_text(std::string_view path, std::string_view id,
                                           std::uint64_t other_links) const {
  if (other_links == 0) return path_event("quarantined", path, "id", id);
  json j = json::object();
  j["event"] = "quarantined";
  j["path"] = path;
  j["id"] = id;
  j["other_links"] = other_links;
  return json_line(j);
}

std::string JsonReporter::error_text(std::string_view path, std::string_view message) const {
  return path_event("error", path, "message", message);
}

std::string JsonReporter::root_error_event(std::string_view path, std::string_view reason) const {
  return path_event("error", path, "message", "cannot scan: " + std::string(reason));
}

void JsonReporter::print_error(std::string_view path, std::string_view message) const {
  out(error_text(path, message));
}

void JsonReporter::write_file(const scan::FileReport& report,
                              const std::vector<scan::Finding>& findings, const Emit& emit) const {
  if (findings.empty()) {
    if (!options_.all) return;
    const std::vector<std::string> notes = file_notes(report);
    json j = json::object();
    j["event"] = "file";
    j["path"] = report.path;
    j["sha256"] = to_hex(report.sha256);
    j["size"] = report.size;
    j["verdict"] = verdict::to_string(verdict::Verdict::Clean);
    // Only a file that was cut short, or remarked on, carries notes; any other keeps the five
    // keys.
    if (!notes.empty()) j["notes"] = strings(notes);
    emit(json_line(j));
    return;
  }
  // The container's facts and notes are the same on every finding of the file.
  const std::string sha = to_hex(report.sha256);
  const json notes_array = strings(file_notes(report));
  for (const scan::Finding& f : findings) {
    const verdict::Detection& d = f.detection;
    json j = json::object();
    j["event"] = "finding";
    j["path"] = f.path;
    j["container"] = report.path;
    j["verdict"] = verdict::to_string(d.verdict);
    j["name"] = d.name;
    j["authority"] = verdict::to_string(d.authority);
    j["action"] = verdict::to_string(d.action);
    j["contested"] = d.contested;
    j["suspected_false_positive"] = d.suspected_false_positive;
    j["reasons"] = strings(d.reasons);
    j["sha256"] = sha;
    j["size"] = report.size;
    j["notes"] = notes_array;
    emit(json_line(j));
  }
}

std::string JsonReporter::summary_text(const ScanSummary& s, double seconds) const {
  json j = json::object();
  j["event"] = "summary";
  j["files"] = s.files;
  j["bytes"] = s.bytes;
  j["clean"] = s.clean;
  j["suspicious"] = s.suspicious;
  j["infected"] = s.infected;
  j["unreadable"] = s.unreadable;
  j["skipped"] = s.skipped;
  j["quarantined"] = s.quarantined;
  j["suppressed_false_positives"] = s.suppressed_false_positives;
  j["awaiting_consent"] = s.awaiting_consent;
  j["partly_examined"] = s.partly_examined;
  j["database"] = database_label();
  if (s.interrupted) j["interrupted"] = true;
  // A non-finite number is written as null.
  j["seconds"] = seconds;
  return json_line(j);
}

}  // namespace kavex::cli::report
