// Quarantine internals for tests: the points of add and restore at which a test may stop
// the process (a kill at each of them must never lose a file) or act on the source while
// the operation runs. The hook is process-wide and unset in the program.
#pragma once

#include <cstdint>

namespace kavex::quarantine::detail {

enum class Step : std::uint8_t {
  AddPieceCopied,        // one piece of the source was copied; more may follow
  AddCopyWritten,        // the whole copy is flushed under its temporary name
  AddCopyNamed,          // the copy has its item name; the record does not exist yet
  AddRecordWritten,      // both item files are in place and flushed
  AddVerified,           // the copy was read back and the source checked; not yet deleted
  AddSourceRemoved,      // the source is gone
  RestoreCopyWritten,    // the content is complete under a temporary name beside the destination
  RestoreCommitted,      // the destination holds the content; the item is still present
  RestoreRecordRemoved,  // the record is gone; the copy is not yet removed
};

using StepHook = void (*)(Step);

// Sets the hook called at every step (none: nullptr).
void set_step_hook(StepHook hook);

}  // namespace kavex::quarantine::detail
