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

// Prints the store's warnings on standard error, each once.
void warn(const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) err("kavex: warning: " + printable(w) + "\n");
}

// Checks the store before it is used: a store another user could have written to is
// refused; what others can still read is named.
Result<void> secure(const fs::path& store) {
  KAVEX_TRY_ASSIGN(const std::vector<std::string> warnings, quarantine::secure_store(store));
  warn(warnings);
  return {};
}

// Why a walk of a folder holding the store passes over it.
inline constexpr std::string_view REASON_STORE = "the quarantine store in use";

walk::SkippedDirectory store_skip(const quarantine::StoreIdentity& store) {
  return walk::SkippedDirectory{walk::FileIdentity{store.device, store.inode},
                                std::string(REASON_STORE)};
}

Result<quarantine::Added> add_one(const fs::path& store, const fs::path& path) {
  return quarantine::add_file(store, path, MANUAL_DETECTION, MANUAL_VERDICT, MANUAL_AUTHORITY,
                              unix_now(), std::nullopt);
}

// What an add over one file or a folder did.
struct AddCounts {
  std::uint64_t added = 0;
  std::uint64_t errors = 0;
  std::uint64_t other_links = 0;  // of a single file
  std::uint64_t linked = 0;       // files whose content other hard links still reach
  bool warned = false;

  void took(const quarantine::Added& a) {
    ++added;
    other_links = a.other_links;
    if (a.other_links != 0) ++linked;
    if (!warned) warn(a.warnings);
    warned = warned || !a.warnings.empty();
  }
};

// The note of the add's line on content still reachable through other hard links.
std::string links_note(const AddCounts& c, bool folder) {
  if (c.linked == 0) return {};
  if (folder) {
    return "; other links remain to " + std::to_string(c.linked) + " of the files added";
  }
  if (c.other_links == 1) return "; 1 other link to this file remains";
  return "; " + std::to_string(c.other_links) + " other links to this file remain";
}

CommandResult cmd_quarantine_add(const fs::path& store, const ParsedArgs& args) {
  if (args.positionals.empty()) {
    return CommandResult::failure("quarantine add needs a file or folder path");
  }
  const std::string& typed = args.positionals.front();
  std::error_code ec;
  const fs::file_status st = fs::status(typed, ec);
  if (ec || !fs::exists(st)) {
    return CommandResult::failure(printable(typed) + ": no such file or folder");
  }

  AddCounts counts;
  const bool folder = fs::is_directory(st);
  if (folder) {
    // One file at a time: each is added before the walker is asked for the next. Failed
    // files are only counted; skipped and unreadable entries are not counted at all.
    // The store may lie inside the folder: it is passed over by identity, whatever path
    // reaches it, so its own item files are never added again. A store made by the first
    // add is passed over from then on.
    walk::WalkOptions options = walk::WalkOptions::defaults();
    Result<std::optional<quarantine::StoreIdentity>> there = quarantine::find_store(store);
    if (!there) return CommandResult::failure(error_message(there.error()));
    if (*there) options.skip_directories.push_back(store_skip(**there));
    walk::Walker walker({fs::path(typed)}, std::move(options));
    while (std::optional<walk::WalkEvent> event = walker.next()) {
      if (event->kind != walk::WalkEvent::Kind::File) continue;
      if (Result<quarantine::Added> one = add_one(store, event->path); one) {
        counts.took(*one);
        walker.skip_directory(store_skip(one->store));
      } else {
        ++counts.errors;
      }
    }
  } else {
    auto one = add_one(store, typed);
    if (!one) return CommandResult::failure(error_message(one.error()));
    counts.took(*one);
  }

  if (args.flag("json")) {
    out("{\"added\":" + std::to_string(counts.added) +
        ",\"errors\":" + std::to_string(counts.errors) + "}\n");
  } else {
    out("added " + std::to_string(counts.added) + " item(s) to quarantine (" +
        std::to_string(counts.errors) + " could not be read)" + links_note(counts, folder) + "\n");
  }
  return CommandResult::status(EXIT_CLEAN);
}

CommandResult cmd_quarantine_list(const fs::path& store, const ParsedArgs& args) {
  auto listing = quarantine::list_items(store);
  if (!listing) return CommandResult::failure(error_message(listing.error()));
  warn(listing->warnings);
  const std::vector<quarantine::QuarantineEntry>& entries = listing->entries;
  if (args.flag("json")) {
    auto json = quarantine::entries_to_json(entries);
    out((json ? *json : json_list_fallback()) + "\n");
    return CommandResult::status(EXIT_CLEAN);
  }
  if (!listing->store_exists) {
    out("no quarantine store exists at " + printable(store.string()) + "\n");
    return CommandResult::status(EXIT_CLEAN);
  }
  if (entries.empty()) {
    out("quarantine is empty (" + printable(store.string()) + ")\n");
    return CommandResult::status(EXIT_CLEAN);
  }
  std::string text = list_line("ID", "VERDICT", "DETECTION", "ORIGINAL PATH");
  for (const quarantine::QuarantineEntry& e : entries) {
    // The path a restore would write: the list leaves out records that cannot say which.
    const Result<fs::path> path = quarantine::restore_path(e);
    text += list_line(printable(e.id), printable(e.verdict), printable(e.detection),
                      printable(path ? path->string() : e.original_path));
  }
  out(text);
  return CommandResult::status(EXIT_CLEAN);
}

CommandResult cmd_quarantine_restore(const fs::path& store, const ParsedArgs& args) {
  if (args.positionals.empty()) return CommandResult::failure("quarantine restore needs an ID");
  std::optional<fs::path> to;
  if (const auto value = args.value("to")) to = fs::path(std::string(*value));
  if (Result<void> checked = secure(store); !checked) {
    return CommandResult::failure(error_message(checked.error()));
  }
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
                                  printable(id) + ". Re-run with --yes if that is what you want.");
  }
  if (Result<void> checked = secure(store); !checked) {
    return CommandResult::failure(error_message(checked.error()));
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
  auto parsed = parse_command_args(words.empty() ? words : words.subspan(1), QUARANTINE_OPTIONS);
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
