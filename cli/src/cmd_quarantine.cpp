// The quarantine command: adds a file or every file of a folder to the store, lists the
// items, restores one, or destroys one. The store and its file operations are the
// quarantine module; this file parses the words, prints and turns errors into messages.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/quarantine.hpp"
#include "kavex/walk.hpp"

#include "cli.hpp"
#include "console.hpp"
#include "printable.hpp"

namespace kavex::cli {
namespace {

namespace fs = std::filesystem;

inline constexpr std::string_view USAGE =
    "usage: kavex quarantine add <path>|list|restore <id>|purge <id> --yes";
// What a manual add records in place of a scan's detection, verdict and authority.
inline constexpr std::string_view MANUAL_DETECTION = "Manually added";
inline constexpr std::string_view MANUAL_VERDICT = "manual";
inline constexpr std::string_view MANUAL_AUTHORITY = "user";
// Minimum widths of the ID, VERDICT and DETECTION columns of the list.
inline constexpr std::size_t ID_WIDTH = 28;
inline constexpr std::size_t VERDICT_WIDTH = 11;
inline constexpr std::size_t DETECTION_WIDTH = 28;

// Text padded on the right with spaces to `width` characters (code points); longer text
// is kept whole.
std::string pad(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string list_line(std::string_view id, std::string_view verdict, std::string_view detection,
                      std::string_view path) {
  return pad(id, ID_WIDTH) + " " + pad(verdict, VERDICT_WIDTH) + " " +
         pad(detection, DETECTION_WIDTH) + " " + std::string(path) + "\n";
}

// The text printed when the list cannot be made into JSON.
std::string json_list_fallback() { return "[]"; }

Result<quarantine::QuarantineEntry> add_one(const fs::path& store, const fs::path& path) {
  return quarantine::add(store, path, MANUAL_DETECTION, MANUAL_VERDICT, MANUAL_AUTHORITY,
                         unix_now());
}

// True when `path` is `dir` or lies below it (both already made canonical).
bool is_within(const fs::path& path, const fs::path& dir) {
  if (dir.empty()) return false;
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

CommandResult cmd_quarantine_add(const fs::path& store, const ParsedArgs& args) {
  if (args.positionals.empty()) {
    return CommandResult::failure("quarantine add needs a file or folder path");
  }
  const std::string& typed = args.positionals.front();
  std::error_code ec;
  const fs::file_status st = fs::status(typed, ec);
  if (ec || !fs::exists(st)) {
    return CommandResult::failure(utf8_lossy(typed) + ": no such file or folder");
  }

  std::uint64_t added = 0;
  std::uint64_t errors = 0;
  if (fs::is_directory(st)) {
    // One file at a time: each is added before the walker is asked for the next. Failed
    // files are only counted; skipped and unreadable entries are not counted at all.
    walk::Walker walker({fs::path(typed)}, walk::WalkOptions::defaults());
    // The store may lie inside the folder: its own item files are never added again.
    const fs::path store_root = fs::weakly_canonical(fs::absolute(store, ec), ec);
    while (std::optional<walk::WalkEvent> event = walker.next()) {
      if (event->kind != walk::WalkEvent::Kind::File) continue;
      if (is_within(fs::weakly_canonical(fs::absolute(event->path, ec), ec), store_root)) continue;
      if (add_one(store, event->path).has_value()) {
        ++added;
      } else {
        ++errors;
      }
    }
  } else {
    auto entry = add_one(store, typed);
    if (!entry) return CommandResult::failure(error_message(entry.error()));
    added = 1;
  }

  if (args.flag("json")) {
    out("{\"added\":" + std::to_string(added) + ",\"errors\":" + std::to_string(errors) + "}\n");
  } else {
    out("added " + std::to_string(added) + " item(s) to quarantine (" + std::to_string(errors) +
        " could not be read)\n");
  }
  return CommandResult::status(EXIT_CLEAN);
}

CommandResult cmd_quarantine_list(const fs::path& store, const ParsedArgs& args) {
  auto entries = quarantine::list(store);
  if (!entries) return CommandResult::failure(error_message(entries.error()));
  if (args.flag("json")) {
    auto json = quarantine::entries_to_json(*entries);
    out((json ? *json : json_list_fallback()) + "\n");
    return CommandResult::status(EXIT_CLEAN);
  }
  if (entries->empty()) {
    out("quarantine is empty (" + printable(store.string()) + ")\n");
    return CommandResult::status(EXIT_CLEAN);
  }
  std::string text = list_line("ID", "VERDICT", "DETECTION", "ORIGINAL PATH");
  for (const quarantine::QuarantineEntry& e : *entries) {
    text += list_line(printable(e.id), printable(e.verdict), printable(e.detection),
                      printable(e.original_path));
  }
  out(text);
  return CommandResult::status(EXIT_CLEAN);
}

CommandResult cmd_quarantine_restore(const fs::path& store, const ParsedArgs& args) {
  if (args.positionals.empty()) return CommandResult::failure("quarantine restore needs an ID");
  std::optional<fs::path> to;
  if (const auto value = args.value("to")) to = fs::path(std::string(*value));
  auto written = quarantine::restore(store, args.positionals.front(), to, args.flag("force"));
  if (!written) return CommandResult::failure(error_message(written.error()));
  out("restored to " + printable(written->string()) + "\n");
  return CommandResult::status(EXIT_CLEAN);
}

CommandResult cmd_quarantine_purge(const fs::path& store, const ParsedArgs& args) {
  if (args.positionals.empty()) return CommandResult::failure("quarantine purge needs an ID");
  const std::string& id = args.positionals.front();
  if (!args.flag("yes")) {
    return CommandResult::failure("purging permanently destroys the quarantined copy of " +
                                  utf8_lossy(id) + ". Re-run with --yes if that is what you want.");
  }
  if (auto purged = quarantine::purge(store, id); !purged) {
    return CommandResult::failure(error_message(purged.error()));
  }
  out("purged " + id + "\n");
  return CommandResult::status(EXIT_CLEAN);
}

}  // namespace

CommandResult cmd_quarantine(const Args& rest) {
  // The first word is always the sub-command; options are read from the words after it.
  const std::span<const std::string> words(rest);
  auto parsed = parse_args(words.empty() ? words : words.subspan(1), QUARANTINE_VALUE_OPTIONS);
  if (!parsed) return CommandResult::failure(error_message(parsed.error()));
  const fs::path store(
      std::string(parsed->value("dir").value_or(quarantine::DEFAULT_QUARANTINE_DIR)));
  if (words.empty()) return CommandResult::failure(std::string(USAGE));

  const std::string& sub = words.front();
  if (sub == "add") return cmd_quarantine_add(store, *parsed);
  if (sub == "list") return cmd_quarantine_list(store, *parsed);
  if (sub == "restore") return cmd_quarantine_restore(store, *parsed);
  if (sub == "purge") return cmd_quarantine_purge(store, *parsed);
  return CommandResult::failure(std::string(USAGE));
}

}  // namespace kavex::cli
