// libarchive, opened on first need, and a small owner of a read handle over a borrowed
// buffer, shared by the 7z and RAR walkers, and a reader that meters an entry's decoded
// bytes against the budget. The library is loaded the first time a 7z or RAR container is
// met, so runs that meet none never map it; its header gives the types and constants only,
// and every call goes through the table below. The buffer must outlive the handle; the
// handle must outlive every reader made over it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <archive.h>
#include <archive_entry.h>

#include "kavex/error.hpp"

#include "archive/formats.hpp"

namespace kavex::archive::detail {

// The library's name for the loader: the ABI version whose functions the table holds.
inline constexpr const char* LIBARCHIVE_SONAME = "libarchive.so.13";
// Read size when the rest of an entry is decoded only to be dropped: the size of the
// blocks libarchive decodes into, so each read is one block and no more copying.
inline constexpr std::size_t DRAIN_STEP = 64 * 1024;

// The libarchive functions the walkers call, each named after its archive_* function.
struct LibArchiveApi {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_format) format = nullptr;
  decltype(&::archive_read_support_format_7zip) read_support_format_7zip = nullptr;
  decltype(&::archive_read_support_format_rar) read_support_format_rar = nullptr;
  decltype(&::archive_read_support_format_rar5) read_support_format_rar5 = nullptr;
  decltype(&::archive_read_set_read_callback) read_set_read_callback = nullptr;
  decltype(&::archive_read_set_seek_callback) read_set_seek_callback = nullptr;
  decltype(&::archive_read_set_callback_data) read_set_callback_data = nullptr;
  decltype(&::archive_read_open1) read_open1 = nullptr;
  decltype(&::archive_read_open_memory) read_open_memory = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_read_data_skip) read_data_skip = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8 = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
};

// The table, loaded and filled on the first call (by one thread; the others wait), then
// the same answer for the life of the process. Fails with the loader's Other "cannot load
// libarchive.so.13: {why}" when the library or one of its functions is missing.
const Result<LibArchiveApi>& libarchive();

// A read handle, or none when the library cannot be loaded or refuses to make one; the
// error text then says why.
class LibArchive {
 public:
  LibArchive() : api_(libarchive()), a_(api_ ? api_->read_new() : nullptr) {}
  ~LibArchive() {
    if (a_ != nullptr) api_->read_free(a_);
  }
  LibArchive(const LibArchive&) = delete;
  LibArchive& operator=(const LibArchive&) = delete;

  // The handle; null when there is none, and then nothing may be called on it.
  ::archive* get() const { return a_; }
  // The library's functions; only while get() is not null.
  const LibArchiveApi& api() const { return *api_; }

  // Why the library cannot be used, the handle's last error text, or a fixed text when
  // libarchive gives none.
  std::string error_text() const {
    if (!api_) return api_.error().to_string();
    const char* text = a_ != nullptr ? api_->error_string(a_) : nullptr;
    if (text == nullptr || *text == '\0') return "the archive library gave no error text";
    return utf8_lossy(text);
  }

 private:
  const Result<LibArchiveApi>& api_;
  ::archive* a_;
};

// The current entry's data as an EntryReader. Every failure carries the handle's text.
class LibArchiveEntryReader final : public EntryReader {
 public:
  explicit LibArchiveEntryReader(const LibArchive& a) : a_(a) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const la_ssize_t n = a_.api().read_data(a_.get(), out.data(), out.size());
    if (n < 0) {
      fatal_ = n == ARCHIVE_FATAL;
      return Error::other(a_.error_text());
    }
    return static_cast<std::size_t>(n);
  }

  // A read failed in a way that leaves the handle unusable: no later header can be read.
  // Any other failure ends only the current entry.
  bool fatal() const { return fatal_; }

 private:
  const LibArchive& a_;
  bool fatal_ = false;
};

// The current entry's data as an EntryReader that counts every byte the library decodes for
// it and delivers no more than `allowance` bytes (the budget left when the entry began):
// once the entry proves longer, reading fails and over_budget() turns true. The library
// must decode whatever of an entry is skipped before it can reach a later entry of the same
// solid stream; reading that rest through this reader instead of letting the library skip
// it unseen puts that work under the budget.
class MeteredEntryReader final : public EntryReader {
 public:
  MeteredEntryReader(const LibArchive& a, std::uint64_t allowance) : a_(a), allowance_(allowance) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    touched_ = true;
    if (state_ == State::Failed) return Error::other(a_.error_text());
    if (state_ == State::OverBudget) return Error::limit("the decompression budget is exhausted");
    // One byte past the allowance is enough to tell that the entry does not fit.
    const std::uint64_t room = allowance_ - delivered_;
    const std::size_t want = room < out.size() ? static_cast<std::size_t>(room) + 1 : out.size();
    const la_ssize_t n = a_.api().read_data(a_.get(), out.data(), want);
    if (n < 0) {
      state_ = State::Failed;
      fatal_ = n == ARCHIVE_FATAL;
      return Error::other(a_.error_text());
    }
    if (n == 0) {
      state_ = State::Ended;
      return std::size_t{0};
    }
    delivered_ += static_cast<std::uint64_t>(n);
    if (delivered_ > allowance_) {
      state_ = State::OverBudget;
      return Error::limit("the decompression budget is exhausted");
    }
    return static_cast<std::size_t>(n);
  }

  // Reads and drops the rest of the entry in DRAIN_STEP pieces until its end, a library
  // error or the allowance; each read adds bytes or leaves the Open state, and at most
  // allowance + 1 bytes are delivered, so this ends.
  void drain() {
    Bytes scratch(DRAIN_STEP);
    while (state_ == State::Open) {
      if (!read(scratch)) return;
    }
  }

  // Nothing has stopped the reading yet: the entry may hold more data.
  bool open() const { return state_ == State::Open; }
  bool over_budget() const { return state_ == State::OverBudget; }
  // A read failed in a way that leaves the handle unusable: no later entry can be read.
  bool fatal() const { return fatal_; }
  // Whether anything asked this reader for data.
  bool touched() const { return touched_; }
  // Bytes the library decoded for this entry, at most allowance + 1.
  std::uint64_t delivered() const { return delivered_; }

 private:
  enum class State : std::uint8_t { Open, Ended, Failed, OverBudget };
  const LibArchive& a_;
  std::uint64_t allowance_;
  std::uint64_t delivered_ = 0;
  State state_ = State::Open;
  bool fatal_ = false;
  bool touched_ = false;
};

// A reader with no data: given where the entry is passed over without being read.
class NoDataReader final : public EntryReader {
 public:
  Result<std::size_t> read(std::span<std::uint8_t>) override { return std::size_t{0}; }
};

// Takes `n` decoded bytes that no member kept out of the budget, never below zero.
inline void charge(ArchiveBudget& budget, std::uint64_t n) {
  budget.bytes_left -= std::min(budget.bytes_left, n);
}

// The entry's name as UTF-8 text, invalid sequences replaced.
inline std::string entry_name(const LibArchiveApi& la, ::archive_entry* entry) {
  if (const char* utf8 = la.entry_pathname_utf8(entry)) return utf8_lossy(utf8);
  if (const char* raw = la.entry_pathname(entry)) return utf8_lossy(raw);
  return {};
}

}  // namespace kavex::archive::detail
