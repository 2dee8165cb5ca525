#include <algorithm>
#include <chrono>
#include <limits>

#include "kavex/bytes.hpp"

#include "cli.hpp"

namespace kavex::cli {

Result<ParsedArgs> parse_args(std::span<const std::string> args, ValueOptions value_options) {
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.size() < 2 || word.compare(0, 2, "--") != 0) {
      parsed.positionals.push_back(word);
      continue;
    }
    const std::string text = word.substr(2);
    if (const auto eq = text.find('='); eq != std::string::npos) {
      parsed.options.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    } else if (std::find(value_options.begin(), value_options.end(), text) != value_options.end()) {
      if (i + 1 >= args.size()) return Error::other("--" + text + " needs a value");
      parsed.options.emplace_back(text, args[++i]);
    } else {
      parsed.flags.insert(text);
    }
  }
  return parsed;
}

std::vector<std::string_view> ParsedArgs::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, val] : options) {
    if (key == name) out.push_back(val);
  }
  return out;
}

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
    if (c != '_') digits.push_back(c);
  }
  const std::optional<std::uint64_t> v = parse_unsigned(digits);
  if (!v) {
    return Error::other("--" + std::string(name) + " expects a number, got " + std::string(*given));
  }
  return std::optional<std::uint64_t>(*v);
}

Result<std::optional<std::uint32_t>> ParsedArgs::serial(std::string_view name) const {
  KAVEX_TRY_ASSIGN(const std::optional<std::uint64_t> v, number(name));
  if (!v) return std::optional<std::uint32_t>();
  constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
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
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace kavex::cli
