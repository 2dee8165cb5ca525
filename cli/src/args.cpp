/*
 * Turns a command's words into options, flags and positionals, and reads typed values back out of
 * the result. parse_command_args is the printing front of parse_args: it warns about each word the
 * table did not accept, then passes the result on. number builds on value, and serial on number,
 * so a repeated option counts with its last occurrence in all three. Short helpers for warnings,
 * error text and the clock complete the code.
 */
#include <algorithm>
#include <chrono>
#include <limits>

#include "kavex/bytes.hpp"

#include "cli.hpp"
#include "console.hpp"
#include "printable.hpp"

namespace kavex::cli {

// Matches the whole name, so "--quar" does not find "quarantine". The pointer leads into the
// table's own array and is good for as long as that array lives.
const OptionDef* OptionTable::find(std::string_view name) const {
  for (const OptionDef& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

Result<ParsedArgs> parse_args(std::span<const std::string> args, const OptionTable& table) {
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A word with a single dash, such as "-" or "-x", is a positional here.
    if (word.size() < 2 || word.compare(0, 2, "--") != 0) {
      parsed.positionals.push_back(word);
      continue;
    }
    const std::string text = word.substr(2);
    // The split is at the first "=": "--db=a=b" gives the name "db" and the value "a=b", and
    // "--db=" gives an empty value, not an error.
    if (const auto eq = text.find('='); eq != std::string::npos) {
      const std::string name = text.substr(0, eq);
      // A flag given a value is stored as an option, which the command never reads as the
      // flag: the user is told.
      const OptionDef* option = table.find(name);
      if (option == nullptr || !option->takes_value) parsed.unknown.push_back(word);
      parsed.options.emplace_back(name, text.substr(eq + 1));
      continue;
    }
    const OptionDef* option = table.find(text);
    if (option != nullptr && option->takes_value) {
      // The next word is taken whatever it looks like: in "--db --json" the value of db is
      // "--json" and no json flag is set. The increment skips that word, so it is not parsed a
      // second time.
      if (i + 1 >= args.size()) return Error::other("--" + text + " needs a value");
      parsed.options.emplace_back(text, args[++i]);
    } else {
      if (option == nullptr) parsed.unknown.push_back(word);
      parsed.flags.insert(text);
    }
  }
  return parsed;
}

// `word` must start with the two dashes, as the entries of ParsedArgs::unknown do; substr(2)
// throws on anything shorter. With the scan table, "--json=1" gets the first message and "--jsn"
// the second.
std::string unknown_option_warning(const OptionTable& table, std::string_view word) {
  const std::string_view text = word.substr(2);
  const std::string_view name = text.substr(0, text.find('='));
  if (const OptionDef* option = table.find(name); option != nullptr && !option->takes_value) {
    return "--" + std::string(name) + " takes no value; " + std::string(word) + " is ignored";
  }
  return std::string(table.command) + " has no option " + std::string(word) +
         "; it is ignored (see `kavex help`)";
}

Result<ParsedArgs> parse_command_args(std::span<const std::string> args, const OptionTable& table) {
  Result<ParsedArgs> parsed = parse_args(args, table);
  // A failed parse carries no list of unknown words, so its error is returned without any warning
  // before it.
  if (parsed) {
    for (const std::string& word : parsed->unknown) warn(unknown_option_warning(table, word));
  }
  return parsed;
}

void warn(std::string_view text) { err(MESSAGE_PREFIX + "warning: " + printable(text) + "\n"); }

// The views point into `options`, so they must not outlive this ParsedArgs or a change to that
// vector.
std::vector<std::string_view> ParsedArgs::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, val] : options) {
    if (key == name) out.push_back(val);
  }
  return out;
}

// Searches from the back so that a later occurrence overrides an earlier one. The view points into
// `options`, as those of values() do.
std::optional<std::string_view> ParsedArgs::value(std::string_view name) const {
  for (auto it = options.rbegin(); it != options.rend(); ++it) {
    if (it->first == name) return std::string_view(it->second);
  }
  return std::nullopt;
}

bool ParsedArgs::flag(std::string_view name) const {
  return flags.find(std::string(name)) != flags.end();
}

Result<std::optional<std::uint64_t>> ParsedArgs::number(std::string_view name) const {
  const auto given = value(name);
  if (!given) return std::optional<std::uint64_t>();
  std::string digits;
  for (char c : *given) {
    // Underscores may group digits: "1_000_000" is read as 1000000. A value of underscores alone
    // leaves nothing and ends in the "expects a number" error.
    if (c != '_') digits.push_back(c);
  }
  const std::optional<std::uint64_t> v = parse_unsigned(digits);
  if (v) return std::optional<std::uint64_t>(*v);
  // Digits alone that do not fit are a number too large, not something else.
  const std::string_view unsigned_digits =
      std::string_view(digits).substr(!digits.empty() && digits.front() == '+' ? 1 : 0);
  if (!unsigned_digits.empty() && std::all_of(unsigned_digits.begin(), unsigned_digits.end(),
                                              [](char c) { return c >= '0' && c <= '9'; })) {
    return Error::other("--" + std::string(name) + " is too large: " + std::string(*given) +
                        " (at most " + std::to_string(std::numeric_limits<std::uint64_t>::max()) +
                        ")");
  }
  return Error::other("--" + std::string(name) + " expects a number, got " + std::string(*given));
}

Result<std::optional<std::uint32_t>> ParsedArgs::serial(std::string_view name) const {
  KAVEX_TRY_ASSIGN(const std::optional<std::uint64_t> v, number(name));
  if (!v) return std::optional<std::uint32_t>();
  constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
  // The check comes before the cast, which would turn 4294967296 into 0. Reading value(name) again
  // below is sound because number() has just found one.
  if (*v > U32_MAX) {
    return Error::other("--" + std::string(name) + " must be at most " + std::to_string(U32_MAX) +
                        ", got " + std::string(*value(name)));
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

std::string path_error_message(std::string_view path, const Error& io_error) {
  // An Io error shows its operating-system text without the "io: " prefix.
  const std::string text =
      io_error.kind() == Error::Kind::Io ? io_error.message() : io_error.to_string();
  return std::string(path) + ": " + text;
}

std::string error_message(const Error& error) { return error.to_string(); }

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
  // A clock before 1970 gives a negative count, which the cast alone would wrap to a value near
  // 2^64.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace kavex::cli
