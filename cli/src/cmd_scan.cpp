// The scan command: chooses the signature database, fills the engine's and the walker's
// settings from the options, then takes the walker's events one at a time. Each file is
// opened as the walker saw it and handed to the scanner, which reads it into one buffer
// that is reused for the whole scan; it is then counted, quarantined when asked and
// allowed, and reported before the next event. The report tree never outlives its event.
// The database file the scan uses is passed over as skipped, whatever name reaches it.
// A pipe, socket or loop of links named as a path is skipped, not counted as scanned. In the
// text form a progress line on a terminal shows how far the walk has come. The exit status
// tells the worst verdict found; a path named on the command line that could not be scanned
// makes a scan that found nothing end with EXIT_ERROR. Each file's lines are written out
// before the next file is taken, and SIGINT or SIGTERM stop the scan there, with a summary.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/db.hpp"
#include "kavex/files.hpp"
#include "kavex/quarantine.hpp"
#include "kavex/scan.hpp"
#include "kavex/trust.hpp"
#include "kavex/verdict.hpp"
#include "kavex/walk.hpp"

#include "cli.hpp"
#include "console.hpp"
#include "data/baseline.hpp"
#include "report.hpp"
#include "scan_command.hpp"
#include "stop_signal.hpp"

namespace kavex::cli {
namespace {

namespace fs = std::filesystem;
using verdict::Action;
using verdict::Verdict;

inline constexpr std::string_view NO_PATH_MESSAGE =
    "scan needs at least one path. Try `kavex scan .`";

// Why a database file that did not end at its size was not taken.
inline constexpr std::string_view GREW_WHILE_READ = "file grew while it was read";
// The reason a scan gives for passing over the quarantine store it writes to.
inline constexpr std::string_view REASON_QUARANTINE_STORE = "the quarantine store this scan uses";

// The message shown when a scanned file's findings could not all be reported.
inline constexpr std::string_view NO_MEMORY_REPORT_MESSAGE =
    "not enough memory to report this file's findings in full";

// The chosen database image: owned bytes read from a file, or the built-in baseline,
// which lives as long as the program. A file's image is tens of MiB for a large database;
// it is read into memory that takes huge pages, which is most of the start-up time saved.
struct ChosenImage {
  files::ReadBuffer owned;
  ByteView bytes;
  std::string label;
  // The file the image was read from, as its open descriptor showed it; none for the
  // baseline.
  std::optional<files::FileStamp> file;
};

// The text an operating-system error shows beside a path: an Io error without its kind's
// prefix.
std::string os_text(const Error& error) {
  return error.kind() == Error::Kind::Io ? error.message() : error.to_string();
}

// Reads the whole open database file into `chosen` and checks its content hash; `name` is
// how the messages name it.
Result<void> read_image(files::RegularFile& file, const std::string& name, ChosenImage& chosen) {
  Result<files::ReadExtent> read = files::read_reusing(file, files::WHOLE_FILE, chosen.owned);
  if (!read) return Error::other("cannot read " + name + ": " + os_text(read.error()));
  if (!read->whole)
    return Error::other("cannot read " + name + ": " + std::string(GREW_WHILE_READ));
  if (Result<void> check = db::verify_content_hash(chosen.owned); !check) {
    return Error::other(name + ": " + check.error().to_string());
  }
  chosen.bytes = chosen.owned;
  chosen.label = name;
  chosen.file = file.stamp();
  return {};
}

// Whether the local database may be trusted: anyone who can change it decides what the
// scan calls clean, so it must belong to the user running the scan or to root, and no
// other user may write it. The descriptor that is checked is the one read.
Result<void> check_local_owner(const files::RegularFile& file, const std::string& name) {
  KAVEX_TRY_ASSIGN(const files::FileOwnership own, file.ownership());
  const std::uint32_t me = files::current_user();
  if (own.owner != me && own.owner != ROOT_USER) {
    return Error::other("refusing " + name + ": it belongs to user " + files::user_name(own.owner) +
                        " (uid " + std::to_string(own.owner) +
                        "), not to you or root; name a database with --db to use it");
  }
  if (own.others_may_write) {
    return Error::other("refusing " + name + " (owner " + files::user_name(own.owner) +
                        "): any user may write it; name a database with --db to use it");
  }
  return {};
}

// The local database, when there is one: none when no file has its name; an error naming
// it when it exists but cannot be read, checked or trusted, so a damaged or planted file
// never passes silently for the baseline or for a database.
Result<bool> take_local_database(ChosenImage& chosen) {
  const std::string name(DEFAULT_DB_PATH);
  Result<files::RegularFile> file = files::RegularFile::open(name);
  if (!file) {
    if (files::is_not_found(file.error())) return false;
    return Error::other("cannot read " + name + ": " + os_text(file.error()));
  }
  KAVEX_TRY(check_local_owner(*file, name));
  KAVEX_TRY(read_image(*file, name, chosen));
  return true;
}

Result<ChosenImage> choose_image(const ParsedArgs& args) {
  ChosenImage chosen;
  if (const std::optional<std::string_view> db_path = args.value("db")) {
    const std::string path(*db_path);
    Result<files::RegularFile> file = files::RegularFile::open(path);
    if (!file) return Error::other("cannot read " + path + ": " + os_text(file.error()));
    KAVEX_TRY(read_image(*file, path, chosen));
    return chosen;
  }
  KAVEX_TRY_ASSIGN(const bool local, take_local_database(chosen));
  if (local) return chosen;
  // The baseline is compiled into the program; its content hash is not checked.
  chosen.bytes = data::BUILTIN_BASELINE_DB;
  chosen.label = std::string(data::BASELINE_LABEL);
  return chosen;
}

// The walk's exclusion of the quarantine store: its records would otherwise be scanned and
// moved into the store itself.
walk::SkippedDirectory store_skip(const quarantine::StoreIdentity& store) {
  return walk::SkippedDirectory{walk::FileIdentity{store.device, store.inode},
                                std::string(REASON_QUARANTINE_STORE)};
}

// What the quarantine decision does with a memberless file.
enum class Move : std::uint8_t { Nothing, Quarantine, AwaitConsent };

Move quarantine_decision(const verdict::Detection& d, bool consent) {
  if (d.verdict == Verdict::Clean) return Move::Nothing;
  if (d.action == Action::Quarantine) return Move::Quarantine;
  if (d.action == Action::QuarantineWithConsent) {
    if (consent) return Move::Quarantine;
    // A contested INFECTED file stays without being counted: only SUSPICIOUS files wait
    // for consent.
    if (d.verdict == Verdict::Suspicious) return Move::AwaitConsent;
  }
  return Move::Nothing;
}

// What the scan does with the files it finds, beyond reporting them.
struct ScanSettings {
  bool consent = false;
  bool quarantine = false;
  fs::path store;
  // The database file in use, which the scan passes over: its pattern pool holds every
  // literal of its rules, and moving it away would pull it from under the scan.
  std::optional<files::FileStamp> database;
};

// Whether `file` is the file `database` describes: the same file on the same device,
// whatever name reached it.
bool is_database_file(const std::optional<files::FileStamp>& database,
                      const files::FileStamp& file) {
  return database && database->device == file.device && database->inode == file.inode;
}

// One scan's handling of the walker's events, one step per event kind: it counts each
// event, scans and reports each file, and quarantines what it is asked and allowed to.
// The content buffer is reused from file to file.
class ScanRun {
 public:
  ScanRun(ScanSettings settings, scan::Scanner& scanner, const report::Reporter& reporter)
      : settings_(std::move(settings)), scanner_(scanner), reporter_(reporter) {}

  // A path the walk left out.
  void skipped(std::string_view path, std::string_view reason) {
    ++summary_.skipped;
    reporter_.print_skipped(path, reason);
  }

  // A path that was not examined; a root among them is named on standard error too.
  void unreadable(std::string_view path, std::string_view reason, bool root) {
    ++summary_.unreadable;
    reporter_.print_unreadable(path, reason);
    if (root) root_not_scanned(path, reason);
  }

  // A file: opened as the regular file the walker saw, scanned, counted, quarantined when
  // asked and allowed, and reported.
  void file(const walk::WalkEvent& event, const std::string& path) {
    Result<files::RegularFile> opened = event.open();
    // The database is known by the file the open reached, so no other name for it (a link,
    // another spelling of the path) is scanned either. Only that file is passed over: a
    // copy of it is scanned like any other file.
    if (opened && is_database_file(settings_.database, opened->stamp())) {
      skipped(path, REASON_DATABASE_IN_USE);
      return;
    }
    // A pipe, socket or loop of links named as a root is no file: it is left out, not
    // counted as scanned.
    const bool root = event.parent == nullptr;
    if (!opened && scan::names_no_file(opened.error())) {
      skipped(path, os_text(opened.error()));
      if (root) root_not_scanned(path, os_text(opened.error()));
      return;
    }
    // A file counts before it is read, so one that vanishes or cannot be read still does;
    // its bytes count only once they have been examined.
    ++summary_.files;
    progress::show(summary_.files, summary_.bytes, path);
    if (!opened) {
      unreadable(path, os_text(opened.error()), root);
      return;
    }
    Result<scan::FileReport> scanned = scanner_.scan_file(*opened, content_, path);
    if (!scanned) {
      unreadable(path, os_text(scanned.error()), root);
      return;
    }
    const scan::FileReport& tree = *scanned;
    count(tree);
    // An archive with scanned members is never moved: its findings belong to members.
    if (settings_.quarantine && tree.children.empty()) {
      quarantine(event, path, tree.detection,
                 quarantine::Scanned{tree.sha256, opened->stamp().device, opened->stamp().inode});
    }
    try {
      reporter_.print_file(tree, tree.findings());
    } catch (const std::bad_alloc&) {
      reporter_.print_error(path, NO_MEMORY_REPORT_MESSAGE);
    }
  }

  const report::ScanSummary& summary() const { return summary_; }
  // Paths the user named that could not be scanned at all.
  std::uint64_t roots_not_scanned() const { return roots_not_scanned_; }
  // The store the last quarantine went into; none before one succeeded.
  const std::optional<quarantine::StoreIdentity>& store() const { return store_; }

 private:
  void root_not_scanned(std::string_view path, std::string_view reason) {
    ++roots_not_scanned_;
    reporter_.print_root_error(path, reason);
  }

  // Adds an examined file to the counters.
  void count(const scan::FileReport& tree) {
    summary_.bytes += tree.size;
    summary_.bytes_read += tree.bytes_read;
    if (report::partly_examined(tree)) ++summary_.partly_examined;
    switch (tree.worst_verdict()) {
      case Verdict::Infected:
        ++summary_.infected;
        break;
      case Verdict::Suspicious:
        ++summary_.suspicious;
        break;
      case Verdict::Clean:
        ++summary_.clean;
        break;
    }
    if (tree.detection.suspected_false_positive) ++summary_.suppressed_false_positives;
  }

  // Moves a memberless file into the quarantine store when its detection calls for it:
  // only the file the scan read, with the content it read (`scanned`).
  void quarantine(const walk::WalkEvent& event, const std::string& path,
                  const verdict::Detection& d, const quarantine::Scanned& scanned) {
    switch (quarantine_decision(d, settings_.consent)) {
      case Move::Quarantine: {
        Result<quarantine::Added> added = quarantine::add_file(
            settings_.store, fs::path(event.path), d.name, verdict::to_string(d.verdict),
            verdict::to_string(d.authority), unix_now(), scanned);
        if (added) {
          ++summary_.quarantined;
          store_ = added->store;
          // A store others can read is named once, not at every file.
          if (!store_warned_) {
            for (const std::string& w : added->warnings) {
              reporter_.print_error(settings_.store.string(), w);
            }
            store_warned_ = !added->warnings.empty();
          }
          reporter_.print_quarantined(path, added->entry.id, added->other_links);
        } else {
          reporter_.print_error(path, added.error().to_string());
        }
        break;
      }
      case Move::AwaitConsent:
        ++summary_.awaiting_consent;
        break;
      case Move::Nothing:
        break;
    }
  }

  ScanSettings settings_;
  scan::Scanner& scanner_;
  const report::Reporter& reporter_;
  report::ScanSummary summary_;
  files::ReadBuffer content_;  // reused for every file by the scanner
  bool store_warned_ = false;  // the store's warnings were printed
  std::uint64_t roots_not_scanned_ = 0;
  std::optional<quarantine::StoreIdentity> store_;
};

}  // namespace

std::optional<std::set<std::string>> parse_ext_list(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::set<std::string> exts;
  std::string_view rest = *value;
  // Each pass consumes one piece and its comma, so the value's length bounds the loop.
  for (;;) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = trim_unicode_space(rest.substr(0, comma));
    while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
    if (!piece.empty()) {
      if (std::optional<std::string> lower = utf8_to_lower(piece)) exts.insert(std::move(*lower));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return exts;
}

verdict::Attestation SignatureTrustHook::call(std::string_view path) const {
  return cache_->check(std::string(path)) == trust::TrustStatus::Trusted
             ? verdict::Attestation::TrustedSignature
             : verdict::Attestation::Unattested;
}

namespace {

// The options of one scan, read in a fixed order so the first invalid number is the one
// reported.
struct ScanOptions {
  bool no_archives = false;
  bool no_heuristics = false;
  bool paranoid = false;
  std::optional<std::uint64_t> max_size;
  walk::WalkOptions walk = walk::WalkOptions::defaults();
  bool json = false;
  report::ReportOptions report;
  ScanSettings settings;
};

Result<ScanOptions> read_options(const ParsedArgs& args) {
  ScanOptions o;
  o.no_archives = args.flag("no-archives");
  o.no_heuristics = args.flag("no-heuristics");
  o.paranoid = args.flag("paranoid");
  KAVEX_TRY_ASSIGN(o.max_size, args.number("max-size"));
  o.walk.follow_links = args.flag("follow-links");
  o.walk.one_filesystem = args.flag("one-filesystem");
  KAVEX_TRY_ASSIGN(const std::optional<std::uint64_t> max_depth, args.number("max-depth"));

  for (std::string_view skip : args.values("skip")) o.walk.skip.emplace_back(skip);
  o.walk.include_ext = parse_ext_list(args.value("include-ext"));
  o.walk.exclude_ext = parse_ext_list(args.value("exclude-ext")).value_or(std::set<std::string>());
  o.walk.max_size = o.max_size.value_or(walk::NO_SIZE_LIMIT);
  // The walker's depth is 32 bits wide; a larger limit is as good as none.
  o.walk.max_depth = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      max_depth.value_or(walk::DEFAULT_MAX_DEPTH), std::numeric_limits<std::uint32_t>::max()));

  o.json = args.flag("json");
  o.report = report::ReportOptions{args.flag("all"), args.flag("quiet")};
  o.settings.consent = args.flag("consent");
  o.settings.quarantine = args.flag("quarantine") || o.settings.consent;
  o.settings.store =
      fs::path(args.value("quarantine-dir").value_or(quarantine::DEFAULT_QUARANTINE_DIR));
  return o;
}

// The engine as the options set it; the Scanner's own defaults are the command's. Unless
// --no-trust, the hook shares `trust_cache` with the command: the cache goes when the
// Scanner has released the hook and the command its own reference.
scan::Scanner make_scanner(const db::Database& database, const ScanOptions& o,
                           const ParsedArgs& args,
                           std::shared_ptr<trust::TrustCache>& trust_cache) {
  scan::Scanner scanner(database);
  scanner.max_size = o.max_size.value_or(scan::DEFAULT_MAX_SIZE);
  scanner.archives = !o.no_archives;
  scanner.heuristics = !o.no_heuristics;
  scanner.trust_known_good = !o.paranoid;
  if (!args.flag("no-trust")) {
    trust_cache = std::make_shared<trust::TrustCache>();
    scanner = std::move(scanner).with_trust_hook(std::make_unique<SignatureTrustHook>(trust_cache));
  }
  return scanner;
}

// Hands every walker event to the run, one at a time, each one's lines written out before
// the next is taken. Stops before the next event once SIGINT or SIGTERM came.
void walk_all(walk::Walker& walker, ScanRun& run, const std::set<std::string>& roots) {
  while (!stop_signal::received()) {
    std::optional<walk::WalkEvent> event = walker.next();
    if (!event) break;
    const std::string path = utf8_lossy(event->path);
    switch (event->kind) {
      case walk::WalkEvent::Kind::Skipped:
        run.skipped(path, event->reason);
        break;
      case walk::WalkEvent::Kind::Unreadable:
        run.unreadable(path, event->reason, roots.contains(event->path));
        break;
      case walk::WalkEvent::Kind::File:
        run.file(*event, path);
        if (run.store()) walker.skip_directory(store_skip(*run.store()));
        break;
    }
    flush_out();
  }
}

// The worst verdict decides; a path named that could not be scanned makes a scan that found
// nothing an error, so a script never takes it for a clean result.
std::uint8_t exit_status(const report::ScanSummary& summary, std::uint64_t roots_not_scanned) {
  if (summary.infected > 0) return EXIT_INFECTED;
  if (summary.suspicious > 0) return EXIT_SUSPICIOUS;
  if (roots_not_scanned > 0) return EXIT_ERROR;
  return EXIT_CLEAN;
}

}  // namespace

CommandResult cmd_scan(const Args& rest) {
  Result<ParsedArgs> parsed = parse_command_args(rest, SCAN_OPTIONS);
  if (!parsed) return CommandResult::failure(parsed.error().to_string());
  const ParsedArgs& args = *parsed;
  if (args.positionals.empty()) return CommandResult::failure(std::string(NO_PATH_MESSAGE));

  Result<ChosenImage> image = choose_image(args);
  if (!image) return CommandResult::failure(image.error().to_string());
  // The Database, the Scanner and every report borrow these bytes until the command ends.
  const ChosenImage& chosen = *image;
  Result<db::Database> database = db::Database::parse(chosen.bytes);
  if (!database) return CommandResult::failure(database.error().to_string());

  Result<ScanOptions> options = read_options(args);
  if (!options) return CommandResult::failure(options.error().to_string());
  ScanOptions& o = *options;
  o.settings.database = chosen.file;
  // A store already in the tree is passed over by the walk; one the scan makes is added to
  // the walk's exclusions when it is made (walk_all). A store that cannot be used is left
  // to each add to report.
  if (o.settings.quarantine) {
    if (Result<std::optional<quarantine::StoreIdentity>> store =
            quarantine::find_store(o.settings.store);
        store && *store) {
      o.walk.skip_directories.push_back(store_skip(**store));
    }
  }
  const std::unique_ptr<report::Reporter> reporter = report::make_reporter(o.json, o.report);
  std::shared_ptr<trust::TrustCache> trust_cache;
  scan::Scanner scanner = make_scanner(*database, o, args, trust_cache);

  reporter->begin(chosen.label, *database);
  // The progress line is for a person watching the text form, and only on a terminal.
  progress::start(!o.json && !o.report.quiet);
  ScanRun run(std::move(o.settings), scanner, *reporter);
  const std::set<std::string> roots(args.positionals.begin(), args.positionals.end());
  // From here SIGINT and SIGTERM end the scan after the file at hand, with its summary.
  const stop_signal::Scope stop_on_signal;
  walk::Walker walker(args.positionals, std::move(o.walk));
  walk_all(walker, run, roots);
  progress::stop();

  if (const int signal = stop_signal::received(); signal != 0) {
    reporter->print_interrupted(stop_signal::name(signal));
    report::ScanSummary so_far = run.summary();
    so_far.interrupted = true;
    reporter->print_summary(so_far);
    return CommandResult::status(stop_signal::exit_status(signal));
  }
  reporter->print_summary(run.summary());
  return CommandResult::status(exit_status(run.summary(), run.roots_not_scanned()));
}

}  // namespace kavex::cli
