// Fault injection: the one seam through which a test stops or fails a file-writing
// operation at a named step, as a crash or the operation's own failure would there. The
// library announces each step with reached(); the program installs no injector, so each
// announcement is a null-pointer check. Private to the library, its tests, benches and
// fuzzers. An installed injector must outlive its installation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kavex/error.hpp"

namespace kavex::platform::fault {

// The named steps. The path given with each is the file or folder the step concerns.
enum class Step : std::uint8_t {
  // An AtomicFile's temporary file exists, with its mode set; with the temporary path.
  TempCreated,
  // replace_file_durably, with the final path.
  ReplacePartlyWritten,  // the temporary file holds the first half of the data
  ReplaceFlushed,        // the temporary file is complete and flushed, not yet renamed
  ReplaceRenamed,        // the final name holds the new file; its folder is not yet flushed
  // quarantine add and restore, after the step happened.
  QuarantineSourceOpening,      // the source is about to be opened by its name (before, not after)
  QuarantinePieceCopied,        // one piece of the source was copied; more may follow
  QuarantineCopyWritten,        // the whole copy is flushed under its temporary name
  QuarantineCopyNamed,          // the copy has its item name; the record does not exist yet
  QuarantineRecordWritten,      // both item files are in place and flushed
  QuarantineVerified,           // the copy was read back and the source checked; not yet deleted
  QuarantineSourceRemoved,      // the source is gone
  QuarantineRestoreWritten,     // the content is complete under a temporary name beside the
                                // destination
  QuarantineRestoreCommitted,   // the destination holds the content; the item is still present
  QuarantineRestoreRecordGone,  // the record is gone; the copy is not yet removed
  // The atomic database install, before each file operation runs; an error is that
  // operation's result and it does not run.
  InstallCreateFolder,  // creating the database's folder and its missing parents
  InstallRemove,        // removing a file (the path)
  InstallWrite,         // writing and flushing the new database under its temporary name
  InstallLink,          // giving the file at the path a second name
  InstallRename,        // renaming the file at the path
  InstallSyncFolder,    // flushing the folder
};

// Whether `step` is one of the database install's file operations (InstallCreateFolder to
// InstallSyncFolder), which come last in Step.
constexpr bool is_install_step(Step step) { return step >= Step::InstallCreateFolder; }

// Answers each step: an error makes the step fail with that error.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual Result<void> at(Step step, const std::string& path) = 0;
};

namespace detail {
// The installed injector; none in the program.
inline Injector* current = nullptr;
}  // namespace detail

// Installs `injector` for the whole process (nullptr: none) and returns the one it
// replaces. Not synchronised: install while no library call runs.
Injector* set_injector(Injector* injector);

// Installs an injector for its own lifetime, then the one installed before.
class Scope {
 public:
  explicit Scope(Injector& injector) : previous_(set_injector(&injector)) {}
  ~Scope() { set_injector(previous_); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Injector* previous_;
};

// Announces `step`: success unless an installed injector fails it.
inline Result<void> reached(Step step, const std::string& path) {
  if (detail::current == nullptr) return {};
  return detail::current->at(step, path);
}

// Announces `step` and, unless it fails, runs `op` (returning Result<void>) as that step.
template <class Op>
Result<void> guarded(Step step, const std::string& path, Op&& op) {
  KAVEX_TRY(reached(step, path));
  return op();
}

}  // namespace kavex::platform::fault
