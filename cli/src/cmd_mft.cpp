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
    "no differences among the files read, but the raw listing is incomplete (see the notes)";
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
  Result<mft::Inventory> inventory = mft::enumerate(volume, max->value_or(mft::LIST_MAX_RECORDS));
  if (!inventory) return CommandResult::failure(error_message(inventory.error()));
  const std::vector<mft::InventoryEntry>& entries = inventory->entries;
  std::string text = std::to_string(entries.size()) + " files enumerated from the raw $MFT\n";
  text += note_lines(inventory->notes);
  const std::size_t shown = std::min(entries.size(), LIST_SHOWN);
  for (std::size_t i = 0; i < shown; ++i) {
    const mft::InventoryEntry& e = entries[i];
    text += "  " + right_aligned(e.size, SIZE_COLUMN) + "  " + printable(e.path) + "\n";
  }
  if (entries.size() > LIST_SHOWN) {
    text += "  ... and " + std::to_string(entries.size() - LIST_SHOWN) + " more\n";
  }
  out(text);
  return CommandResult::status(EXIT_CLEAN);
}

// The directory a diff compares, as the raw paths spell it: absolute, without "." and ".."
// and with links resolved (a mount point is listed under its real path), without a
// trailing separator. The text as given when the working folder cannot be found.
std::string comparable_dir(std::string_view against) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(fs::path(std::string(against)), ec);
  if (ec) return std::string(against);
  std::string text = dir.lexically_normal().string();
  while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
  return text;
}

CommandResult cmd_mft_diff(const ParsedArgs& args, std::string_view volume) {
  const std::optional<std::string_view> against = args.value("against");
  if (!against) return CommandResult::failure("mft diff needs --against <directory>");
  Result<std::optional<std::uint64_t>> max = args.number("max-records");
  if (!max) return CommandResult::failure(error_message(max.error()));
  Result<mft::Inventory> raw = mft::enumerate(volume, max->value_or(mft::DIFF_MAX_RECORDS));
  if (!raw) return CommandResult::failure(error_message(raw.error()));
  const std::string dir = comparable_dir(*against);
  const std::vector<mft::InventoryEntry> walked = mft::walk_inventory(dir);
  const std::vector<mft::InventoryEntry> kept = keep_under_dir(std::move(raw->entries), lower(dir));
  const std::vector<std::string> lines = mft::diff(kept, walked);

  std::string text =
      "raw $MFT: " + std::to_string(kept.size()) + " files under " + printable(*against) + "\n";
  text += "walk:     " + std::to_string(walked.size()) + " files\n";
  text += note_lines(raw->notes);
  if (lines.empty() && raw->notes.empty()) {
    text += "\n" + std::string(NO_DIFFERENCES) + "\n";
  } else if (lines.empty()) {
    // A listing that stopped short cannot vouch for the files it did not reach.
    text += "\n" + std::string(NO_DIFFERENCES_IN_PART) + "\n";
  } else {
    text += "\n" + std::to_string(lines.size()) + " difference(s):\n";
    const std::size_t shown = std::min(lines.size(), DIFF_SHOWN);
    for (std::size_t i = 0; i < shown; ++i) text += "  " + printable(lines[i]) + "\n";
  }
  out(text);
  return CommandResult::status(EXIT_CLEAN);
}

}  // namespace

std::vector<mft::InventoryEntry> keep_under_dir(std::vector<mft::InventoryEntry> raw,
                                                std::string_view lowered_dir) {
  std::vector<mft::InventoryEntry> kept;
  for (mft::InventoryEntry& e : raw) {
    if (lower(e.path).starts_with(lowered_dir)) kept.push_back(std::move(e));
  }
  return kept;
}

CommandResult cmd_mft(const Args& rest) {
  const std::string sub = rest.empty() ? std::string("tier") : rest.front();
  const std::span<const std::string> words =
      rest.empty() ? std::span<const std::string>() : std::span<const std::string>(rest).subspan(1);
  Result<ParsedArgs> args = parse_args(words, MFT_VALUE_OPTIONS);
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
