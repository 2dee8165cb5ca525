// The mft command: the access tier of a volume, the inventory read from its raw master
// file table, and the comparison of that inventory with a directory walk. Reading and
// comparing are the mft module's; this file parses the words and prints. Names come from
// the volume and are printed through printable(), so none reaches the terminal raw.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/mft.hpp"

#include "cli.hpp"
#include "console.hpp"
#include "mft_command.hpp"
#include "printable.hpp"

namespace kavex::cli {
namespace {

inline constexpr std::string_view USAGE =
    "usage: kavex mft tier|list|diff [--volume C:] [--against <dir>]";
inline constexpr std::string_view DEFAULT_VOLUME = "C:";
// Entries printed by `list` and difference lines printed by `diff`.
inline constexpr std::size_t LIST_SHOWN = 50;
inline constexpr std::size_t DIFF_SHOWN = 100;
// The closing line of a diff without differences, over a whole listing and over one that
// its notes say is incomplete.
inline constexpr std::string_view NO_DIFFERENCES =
    "no differences: the raw reader agrees with the directory walk";
inline constexpr std::string_view NO_DIFFERENCES_IN_PART =
    "no differences among the files compared, but the comparison is incomplete (see the notes)";
// Width of the size column of `list`.
inline constexpr std::size_t SIZE_COLUMN = 12;

// Full Unicode lower-casing; text that is not valid UTF-8 is first made valid.
std::string lower(std::string_view text) {
  if (std::optional<std::string> lowered = utf8_to_lower(text)) return std::move(*lowered);
  return utf8_to_lower(utf8_lossy(text)).value_or(std::string());
}

std::string right_aligned(std::uint64_t value, std::size_t width) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

CommandResult cmd_mft_tier(std::string_view volume) {
  const mft::TierReport report = mft::tier(volume);
  std::string text;
  text += "volume:     " + printable(volume) + "\n";
  text += "filesystem: " + printable(report.filesystem) + "\n";
  text += std::string("elevated:   ") + (report.elevated ? "true" : "false") + "\n";
  text += "tier:       " + std::string(mft::to_string(report.tier)) + "\n";
  text += "reason:     " + printable(report.reason) + "\n";
  out(text);
  return CommandResult::status(EXIT_CLEAN);
}

// The notes of an inventory that is not complete, one line each.
std::string note_lines(const std::vector<std::string>& notes) {
  std::string text;
  for (const std::string& note : notes) text += "note: " + printable(note) + "\n";
  return text;
}

CommandResult cmd_mft_list(const ParsedArgs& args, std::string_view volume) {
  Result<std::optional<std::uint64_t>> max = args.number("max-records");
  if (!max) return CommandResult::failure(error_message(max.error()));
  Result<mft::Listing> listing =
      mft::enumerate_listing(volume, max->value_or(mft::LIST_MAX_RECORDS));
  if (!listing) return CommandResult::failure(error_message(listing.error()));
  std::string text = std::to_string(listing->size()) + " files enumerated from the raw $MFT\n";
  text += note_lines(listing->notes);
  // Each path is built as it is printed; the listing holds every name once.
  const std::size_t shown = std::min(listing->size(), LIST_SHOWN);
  for (std::size_t i = 0; i < shown; ++i) {
    text += "  " + right_aligned(listing->size_of(i), SIZE_COLUMN) + "  " +
            printable(listing->path(i)) + "\n";
  }
  if (listing->size() > LIST_SHOWN) {
    text += "  ... and " + std::to_string(listing->size() - LIST_SHOWN) + " more\n";
  }
  out(text);
  return CommandResult::status(EXIT_CLEAN);
}

// The folder a diff compares, as the raw paths spell it: absolute, with links resolved (a
// mount point is listed under its real path). An error naming the folder when it is not
// one that exists.
Result<std::string> comparable_dir(std::string_view against) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::canonical(fs::path(std::string(against)), ec);
  if (ec) return Error::other("--against " + printable(against) + ": " + ec.message());
  if (!fs::is_directory(dir, ec)) {
    return Error::other("--against " + printable(against) + ": not a folder");
  }
  return dir.string();
}

// The closing lines of a diff: the differences shown, or what the lack of them means.
std::string diff_closing(const mft::DiffSummary& summary, bool complete) {
  if (summary.differences == 0) {
    // A comparison that left files out cannot vouch for them.
    return "\n" + std::string(complete ? NO_DIFFERENCES : NO_DIFFERENCES_IN_PART) + "\n";
  }
  std::string text = "\n" + std::to_string(summary.differences) + " difference(s):\n";
  for (const std::string& line : summary.lines) text += "  " + printable(line) + "\n";
  return text;
}

CommandResult cmd_mft_diff(const ParsedArgs& args, std::string_view volume) {
  const std::optional<std::string_view> against = args.value("against");
  if (!against) return CommandResult::failure("mft diff needs --against <directory>");
  Result<std::optional<std::uint64_t>> max = args.number("max-records");
  if (!max) return CommandResult::failure(error_message(max.error()));
  Result<std::string> dir = comparable_dir(*against);
  if (!dir) return CommandResult::failure(error_message(dir.error()));
  // A folder that is not on the volume is refused before the table is read.
  Result<mft::DiffPlace> place = mft::diff_place(volume, *dir);
  if (!place) return CommandResult::failure(error_message(place.error()));
  Result<mft::Listing> raw = mft::enumerate_listing(volume, max->value_or(mft::DIFF_MAX_RECORDS));
  if (!raw) return CommandResult::failure(error_message(raw.error()));
  const mft::WalkInventory walked = mft::walk_tree(*dir);
  place->skip = walked.mount_points;
  const mft::DiffSummary summary = mft::diff_listing(*raw, *place, walked.entries, DIFF_SHOWN);

  std::string text = "raw $MFT: " + std::to_string(summary.raw_files) + " files under " +
                     printable(*against) + "\n";
  text += "walk:     " + std::to_string(walked.entries.size()) + " files\n";
  text += note_lines(raw->notes);
  text += note_lines(walked.notes);
  text += diff_closing(summary, raw->notes.empty() && walked.notes.empty());
  out(text);
  return CommandResult::status(EXIT_CLEAN);
}

}  // namespace

std::vector<mft::InventoryEntry> keep_under_dir(std::vector<mft::InventoryEntry> raw,
                                                std::string_view lowered_dir) {
  std::vector<mft::InventoryEntry> kept;
  for (mft::InventoryEntry& e : raw) {
    if (mft::path_is_under(lower(e.path), lowered_dir)) kept.push_back(std::move(e));
  }
  return kept;
}

CommandResult cmd_mft(const Args& rest) {
  const std::string sub = rest.empty() ? std::string("tier") : rest.front();
  const std::span<const std::string> words =
      rest.empty() ? std::span<const std::string>() : std::span<const std::string>(rest).subspan(1);
  Result<ParsedArgs> args = parse_command_args(words, MFT_OPTIONS);
  if (!args) return CommandResult::failure(error_message(args.error()));
  std::string_view volume = DEFAULT_VOLUME;
  if (const std::optional<std::string_view> v = args->value("volume")) {
    volume = *v;
  } else if (!args->positionals.empty()) {
    volume = args->positionals.front();
  }
  if (sub == "tier") return cmd_mft_tier(volume);
  if (sub == "list") return cmd_mft_list(*args, volume);
  if (sub == "diff") return cmd_mft_diff(*args, volume);
  return CommandResult::failure(std::string(USAGE));
}

}  // namespace kavex::cli
