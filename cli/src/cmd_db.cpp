// The db command: `db info` checks and describes a database file; `db build` and `db
// compile` gather rule files and hash lists, compile them into one image and write it.
// Every line goes to standard output; an error ends the command and is printed by the
// main, so the lines printed before it stay.
#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavex/bytes.hpp"
#include "kavex/compile.hpp"
#include "kavex/db.hpp"
#include "kavex/files.hpp"
#include "kavex/hashlist.hpp"
#include "kavex/rules.hpp"
#include "kavex/walk.hpp"

#include "cli.hpp"
#include "console.hpp"
#include "db_commands.hpp"

namespace kavex::cli {
namespace {

namespace fs = std::filesystem;

inline constexpr std::string_view DB_USAGE =
    "usage: kavex db build --rules <path> [--hashes <file>] --out <file>\n"
    "       kavex db info <file>";
inline constexpr std::string_view NOTHING_TO_BUILD =
    "nothing to build: pass --rules <dir-or-file> and/or --hashes/--md5/--clamav-hashes <file>";

std::string num(std::uint64_t n) { return std::to_string(n); }

// The compact text of a JSON value; invalid UTF-8 in it comes out as U+FFFD.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text of a failed listing of `path`.
Error unlistable(const fs::path& path, const std::error_code& ec) {
  return Error::other(utf8_lossy(path.string()) +
                      ": cannot list the folder: " + Error::io_errno(ec.value()).message());
}

Result<void> collect_into(const fs::path& path, std::vector<fs::path>& files,
                          std::vector<walk::FileIdentity>& ancestors) {
  std::error_code ec;
  if (fs::is_directory(fs::status(path, ec))) {
    const std::optional<walk::FileIdentity> id = walk::file_identity(path.string());
    // A directory that is already being searched further up (reached again through a
    // link) would repeat forever; it is passed over.
    if (id && std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end()) return {};
    // A folder that cannot be listed, wholly or partly, would leave its rules out of the
    // database without a word: the build fails instead, naming it.
    std::vector<fs::path> entries;
    fs::directory_iterator it(path, ec);
    if (ec) return unlistable(path, ec);
    // Each increment either advances or fails; a failure ends the build.
    while (it != fs::directory_iterator()) {
      entries.push_back(it->path());
      it.increment(ec);
      if (ec) return unlistable(path, ec);
    }
    std::sort(entries.begin(), entries.end());
    if (id) ancestors.push_back(*id);
    for (const fs::path& entry : entries) {
      Result<void> collected = collect_into(entry, files, ancestors);
      if (!collected) return collected;
    }
    if (id) ancestors.pop_back();
    return {};
  }
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  if (std::string_view(name).substr(dot + 1) == RULE_FILE_EXTENSION) files.push_back(path);
  return {};
}

// The error of an input file, shown as "{path}: {text}" like every file error of a command.
Error input_error(std::string_view path, const Error& error) {
  return Error::other(path_error_message(path, error));
}

// Reads each hash list of `paths` with `read`, prints a line with its counts ("<count>
// <what> (<skipped> <skipped_what>)") and hands every entry to `take`, in order. The first
// list that cannot be read ends the reading with its error.
template <class List, class Take>
Result<void> read_hash_lists(const std::vector<std::string_view>& paths,
                             List (*read)(std::string_view, std::string_view),
                             std::string_view default_name, std::string_view what,
                             std::string_view skipped_what, Take take) {
  for (std::string_view path : paths) {
    Result<std::string> text = read_text_file(std::string(path));
    if (!text) return input_error(path, text.error());
    List list = read(*text, default_name);
    out("  " + printable(path) + " -> " + num(list.entries.size()) + " " + std::string(what) +
        " (" + num(list.skipped) + " " + std::string(skipped_what) + ")\n");
    for (auto& e : list.entries) take(e);
  }
  return {};
}

CommandResult failure(const Error& error) { return CommandResult::failure(error.to_string()); }

// True when `out` names the file `input` names: the same path however it is spelled, or
// the same file through another name (a hard or symbolic link).
bool names_same_file(const fs::path& out, const fs::path& input) {
  std::error_code out_ec;
  std::error_code in_ec;
  const fs::path a = fs::weakly_canonical(fs::absolute(out, out_ec), out_ec);
  const fs::path b = fs::weakly_canonical(fs::absolute(input, in_ec), in_ec);
  if (!out_ec && !in_ec && a == b) return true;
  const std::optional<walk::FileIdentity> out_id = walk::file_identity(out.string());
  const std::optional<walk::FileIdentity> in_id = walk::file_identity(input.string());
  return out_id && in_id && *out_id == *in_id;
}

// The file a build writes: a symbolic link given as --out is followed, so the database it
// points to is the one replaced, not the link.
std::string write_target(const std::string& out) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(out, ec))) return out;
  const fs::path target = fs::weakly_canonical(fs::path(out), ec);
  return ec ? out : target.string();
}

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
  KAVEX_TRY_ASSIGN(Bytes bytes, files::read_file(path));
  std::string text(as_text(bytes));
  if (!is_valid_utf8(text)) return Error::io(std::string(NOT_UTF8_MESSAGE));
  return text;
}

Result<void> collect_rule_files(const fs::path& path, std::vector<fs::path>& files) {
  std::vector<walk::FileIdentity> ancestors;
  return collect_into(path, files, ancestors);
}

ClamavCounts parse_clamav_hash_lines(std::string_view text, std::vector<compile::BadMd5>& md5s,
                                     std::vector<compile::BadHash>& sha256s) {
  ClamavCounts counts;
  // Each entry takes a line of at least a digest's length, so the reservations stay in
  // proportion to the text whatever it holds.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  md5s.reserve(md5s.size() + std::min(lines, text.size() / hashlist::MD5_HEX_DIGITS + 1));
  sha256s.reserve(sha256s.size() + std::min(lines, text.size() / hashlist::SHA256_HEX_DIGITS + 1));
  // Each pass consumes one line, so the text's length bounds the loop.
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (line.empty() || line.front() == '#') continue;

    // The first three colon-separated fields; `n_fields` counts them up to 3.
    std::array<std::string_view, 3> fields{};
    std::size_t n_fields = 0;
    for (std::size_t start = 0; n_fields < fields.size();) {
      const std::size_t colon = line.find(':', start);
      fields[n_fields++] =
          line.substr(start, colon == std::string_view::npos ? colon : colon - start);
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    std::uint64_t size = 0;
    if (n_fields >= 2 && fields[1] != "*") {
      size = parse_unsigned(trim_unicode_space(fields[1])).value_or(0);
    }
    std::string name(n_fields >= 3 && !fields[2].empty() ? fields[2] : CLAMAV_UNKNOWN_NAME);
    if (const auto md5 = hashlist::parse_md5_hex(fields[0])) {
      md5s.push_back(compile::BadMd5{*md5, size, std::move(name)});
      ++counts.md5;
    } else if (const auto sha = hashlist::parse_sha256_hex(fields[0])) {
      sha256s.push_back(compile::BadHash{*sha, size, std::move(name)});
      ++counts.sha256;
    } else {
      ++counts.skipped;
    }
  }
  return counts;
}

Result<ClamavCounts> read_clamav_hash_list(const std::string& path,
                                           std::vector<compile::BadMd5>& md5s,
                                           std::vector<compile::BadHash>& sha256s) {
  KAVEX_TRY_ASSIGN(const std::string text, read_text_file(path));
  const ClamavCounts counts = parse_clamav_hash_lines(text, md5s, sha256s);
  out("  " + printable(path) + " -> " + num(counts.md5) + " md5 + " + num(counts.sha256) +
      " sha256 hashes (" + num(counts.skipped) + " non-hash lines skipped)\n");
  return counts;
}

CommandResult cmd_db_info(std::span<const std::string> words) {
  Result<ParsedArgs> args = parse_command_args(words, DB_INFO_OPTIONS);
  if (!args) return failure(args.error());
  if (args->positionals.empty()) return CommandResult::failure("db info needs a file");
  const std::string& path = args->positionals.front();
  // A database image is tens of MiB: read into memory that takes huge pages.
  files::ReadBuffer image;
  if (Result<files::FileStamp> read = files::read_file_into(path, image); !read) {
    return CommandResult::failure(path_error_message(path, read.error()));
  }

  if (Result<void> check = db::verify_content_hash(image); check) {
    out("integrity: OK\n");
  } else {
    out("integrity: FAILED (" + check.error().to_string() + ")\n");
  }
  Result<db::Database> parsed = db::Database::parse(image);
  if (!parsed) return CommandResult::failure(path + ": " + parsed.error().to_string());
  const db::Database& database = *parsed;

  std::string t;
  t += "file:      " + printable(path) + " (" + num(image.size()) + " bytes)\n";
  t += "serial:    " + num(database.serial()) + "\n";
  t += "built:     " + num(database.built()) + "\n";
  t += "rules:     " + num(database.section_count(db::SectionKind::Rules)) + "\n";
  t += "patterns:  " + num(database.section_count(db::SectionKind::Patterns)) + "\n";
  t += "side-list: " + num(database.section_count(db::SectionKind::SideList)) + "\n";
  t += "bad hashes:  " + num(database.section_count(db::SectionKind::BadSha256)) + "\n";
  t += "good hashes: " + num(database.section_count(db::SectionKind::GoodSha256)) + "\n";
  if (const std::optional<ac::AcView> automaton = database.automaton()) {
    t += "automaton: " + num(automaton->n_states) + " states\n";
  }
  if (const std::optional<nlohmann::json> meta = database.meta()) {
    t += "meta:      " + compact(*meta) + "\n";
  }
  out(t);
  return CommandResult::status(EXIT_CLEAN);
}

namespace {

// Refuses an --out that names one of the build's inputs (a rule file or a hash list).
Result<void> refuse_output_among_inputs(const ParsedArgs& args, std::string_view out_path,
                                        const std::vector<fs::path>& rule_files) {
  const fs::path out_file{std::string(out_path)};
  std::vector<std::string> inputs;
  for (const fs::path& file : rule_files) inputs.push_back(file.string());
  for (const char* option : {"hashes", "good-hashes", "md5", "clamav-hashes"}) {
    for (std::string_view path : args.values(option)) inputs.emplace_back(path);
  }
  for (const std::string& in : inputs) {
    if (names_same_file(out_file, fs::path(in))) {
      return Error::other("--out " + utf8_lossy(out_path) + " is one of the inputs (" +
                          utf8_lossy(in) + "); refusing to overwrite it");
    }
  }
  return {};
}

// Reads and parses each rule file in order, prints its rule count and appends its rules to
// `into`. The first file that cannot be read or parsed ends the reading with its error.
Result<void> read_rule_files(const std::vector<fs::path>& rule_files,
                             std::vector<rules::Rule>& into) {
  for (const fs::path& file : rule_files) {
    const std::string shown = file.string();
    Result<std::string> text = read_text_file(shown);
    if (!text) return input_error(shown, text.error());
    Result<std::vector<rules::Rule>> rules = rules::parse(std::string_view(*text));
    if (!rules) return Error::other(shown + ": " + rules.error().to_string());
    out("  " + printable(shown) + " -> " + num(rules->size()) + " rules\n");
    for (rules::Rule& rule : *rules) into.push_back(std::move(rule));
  }
  return {};
}

// The rule file a compile error belongs to: the first whose rules alone fail to compile
// with the same message. None for an error of the whole set, such as a limit. Run only
// after the build failed, so a good build reads and compiles each file once.
std::optional<std::string> file_of_error(const std::vector<fs::path>& rule_files,
                                         const Error& error) {
  if (error.kind() != Error::Kind::RuleSyntax) return std::nullopt;
  for (const fs::path& file : rule_files) {
    Result<std::string> text = read_text_file(file.string());
    if (!text) continue;
    Result<std::vector<rules::Rule>> rules = rules::parse(std::string_view(*text));
    if (!rules) continue;
    compile::CompileInput alone;
    alone.rules = std::move(*rules);
    Result<compile::CompileOutput> tried = compile::compile(std::move(alone));
    if (!tried && tried.error().to_string() == error.to_string()) return file.string();
  }
  return std::nullopt;
}

// Every --rules path must bring rules: one that does not exist, a file without the rule
// extension and a folder without any rule file are mistakes that would otherwise build a
// database without the rules the user meant, so each is an error naming the path.
Result<void> collect_given_rules(const ParsedArgs& args, std::vector<fs::path>& rule_files) {
  for (std::string_view root : args.values("rules")) {
    const fs::path path{std::string(root)};
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
      return Error::other("--rules " + std::string(root) + ": " +
                          (ec ? Error::io_errno(ec.value()).message() : "no such file or folder"));
    }
    const std::size_t before = rule_files.size();
    KAVEX_TRY(collect_rule_files(path, rule_files));
    if (rule_files.size() != before) continue;
    if (fs::is_directory(status)) {
      return Error::other("--rules " + std::string(root) + ": no rule file (*." +
                          std::string(RULE_FILE_EXTENSION) + ") in this folder");
    }
    return Error::other("--rules " + std::string(root) + ": not a rule file (rule files end in ." +
                        std::string(RULE_FILE_EXTENSION) + ")");
  }
  return {};
}

// Reads the --hashes, --good-hashes, --md5 and then the --clamav-hashes lists into `input`,
// a line printed per list. The first list that cannot be read ends the reading with its
// error.
Result<void> read_hash_inputs(const ParsedArgs& args, compile::CompileInput& input) {
  const std::vector<std::string_view> hashes = args.values("hashes");
  const std::vector<std::string_view> good = args.values("good-hashes");
  const std::vector<std::string_view> md5 = args.values("md5");
  const std::vector<std::string_view> clamav = args.values("clamav-hashes");
  const std::string feed_name(args.value("name").value_or(DEFAULT_FEED_NAME));

  KAVEX_TRY(read_hash_lists(
      hashes, compile::read_sha256_list, feed_name, "hashes", "unparseable lines skipped",
      [&](compile::HashEntry& e) {
        input.bad_hashes.push_back(compile::BadHash{e.sha256, 0, std::move(e.name)});
      }));
  KAVEX_TRY(read_hash_lists(
      good, compile::read_sha256_list, KNOWN_GOOD_NAME, "known-good hashes", "skipped",
      [&](compile::HashEntry& e) { input.good_hashes.push_back(std::move(e)); }));
  KAVEX_TRY(read_hash_lists(md5, compile::read_md5_list, feed_name, "md5 hashes",
                            "unparseable lines skipped", [&](compile::Md5Entry& e) {
                              input.bad_md5.push_back(compile::BadMd5{e.md5, 0, std::move(e.name)});
                            }));
  // ClamAV entries follow the plain lists' entries in both digest lists.
  for (std::string_view path : clamav) {
    Result<ClamavCounts> read =
        read_clamav_hash_list(std::string(path), input.bad_md5, input.bad_hashes);
    if (!read) return input_error(path, read.error());
  }
  return {};
}

// The lines that close a build: where the image went and what it holds.
void print_build_summary(const std::string& target, const compile::CompileOutput& c,
                         std::uint32_t serial) {
  out("\nwrote " + printable(target) + ": " + num(c.bytes.size()) + " bytes, serial " +
      num(serial) + "\n  " + num(c.rules) + " rules, " + num(c.patterns) + " patterns, " +
      num(c.atoms) + " atoms, " + num(c.side_list) + " side-list, " + num(c.automaton_states) +
      " automaton states\n  " + num(c.sha256_hashes) + " sha256 hashes, " + num(c.md5_hashes) +
      " md5 hashes, " + num(c.good_hashes) + " known-good hashes\n");
}

}  // namespace

CommandResult cmd_db_build(std::span<const std::string> words) {
  Result<ParsedArgs> parsed = parse_command_args(words, DB_BUILD_OPTIONS);
  if (!parsed) return failure(parsed.error());
  const ParsedArgs& args = *parsed;
  const std::optional<std::string_view> out_path = args.value("out");
  if (!out_path) return CommandResult::failure("db build needs --out <file>");

  compile::CompileInput input;

  // A folder there would be replaced by nothing the user meant, or fail only at the end.
  if (std::error_code ec; fs::is_directory(fs::path(std::string(*out_path)), ec)) {
    return CommandResult::failure("--out " + std::string(*out_path) +
                                  " is a folder; name the database file to write");
  }

  std::vector<fs::path> rule_files;
  if (Result<void> collected = collect_given_rules(args, rule_files); !collected) {
    return failure(collected.error());
  }
  // Writing over an input would destroy it (and a failed build would leave neither), so an
  // output that is one of the inputs is refused before anything is read.
  if (Result<void> refused = refuse_output_among_inputs(args, *out_path, rule_files); !refused) {
    return failure(refused.error());
  }
  if (Result<void> read = read_rule_files(rule_files, input.rules); !read) {
    return failure(read.error());
  }

  if (rule_files.empty() && args.values("hashes").empty() && args.values("md5").empty() &&
      args.values("clamav-hashes").empty()) {
    return CommandResult::failure(std::string(NOTHING_TO_BUILD));
  }
  if (Result<void> read = read_hash_inputs(args, input); !read) return failure(read.error());

  // The header holds 32 bits; a larger serial is refused.
  Result<std::optional<std::uint32_t>> serial_arg = args.serial("serial");
  if (!serial_arg) return failure(serial_arg.error());
  const std::uint32_t serial = serial_arg->value_or(DEFAULT_DB_SERIAL);

  input.built = unix_now();
  input.automaton_budget = ac::AUTOMATON_BUDGET;
  input.serial = serial;

  Result<compile::CompileOutput> compiled = compile::compile(
      std::move(input), nlohmann::json::object({{"built_by", std::string(NAME_AND_VERSION)}}));
  if (!compiled) {
    if (const std::optional<std::string> file = file_of_error(rule_files, compiled.error())) {
      return CommandResult::failure(*file + ": " + compiled.error().to_string());
    }
    return failure(compiled.error());
  }
  const compile::CompileOutput& c = *compiled;
  // A warning quotes the rule's own bytes, which may hold anything.
  for (const std::string& warning : c.warnings) out("  warning: " + printable(warning) + "\n");

  // The image goes to a temporary file beside the target that replaces it only when it is
  // complete and flushed: a full disk or a crash leaves the previous database in place.
  const std::string target(*out_path);
  if (Result<void> written = files::write_file_atomically(write_target(target), c.bytes);
      !written) {
    return CommandResult::failure(path_error_message(target, written.error()));
  }
  print_build_summary(target, c, serial);
  return CommandResult::status(EXIT_CLEAN);
}

CommandResult cmd_db(const Args& rest) {
  if (rest.empty()) return CommandResult::usage_failure(DB_USAGE);
  const std::string& sub = rest.front();
  const std::span<const std::string> words(rest.begin() + 1, rest.end());
  if (sub == "info") return cmd_db_info(words);
  if (sub == "build" || sub == "compile") return cmd_db_build(words);
  return CommandResult::usage_failure(DB_USAGE);
}

}  // namespace kavex::cli
