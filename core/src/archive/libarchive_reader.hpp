// A small owner of a libarchive read handle over a borrowed buffer, shared by the 7z and
// RAR walkers. The buffer must outlive the handle.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "archive/formats.hpp"

namespace kavex::archive::detail {

class LibArchive {
 public:
  LibArchive() : a_(archive_read_new()) {}
  ~LibArchive() {
    if (a_ != nullptr) archive_read_free(a_);
  }
  LibArchive(const LibArchive&) = delete;
  LibArchive& operator=(const LibArchive&) = delete;

  ::archive* get() const { return a_; }

  // The handle's last error text, or a fixed text when libarchive gives none.
  std::string error_text() const {
    const char* text = a_ != nullptr ? archive_error_string(a_) : nullptr;
    if (text == nullptr || *text == '\0') return "the archive library gave no error text";
    return utf8_lossy(text);
  }

 private:
  ::archive* a_;
};

// The current entry's data as an EntryReader. Every failure carries the handle's text.
class LibArchiveEntryReader final : public EntryReader {
 public:
  explicit LibArchiveEntryReader(const LibArchive& a) : a_(a) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const la_ssize_t n = archive_read_data(a_.get(), out.data(), out.size());
    if (n < 0) return Error::other(a_.error_text());
    return static_cast<std::size_t>(n);
  }

 private:
  const LibArchive& a_;
};

// The entry's name as UTF-8 text, invalid sequences replaced.
inline std::string entry_name(::archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8_lossy(utf8);
  if (const char* raw = archive_entry_pathname(entry)) return utf8_lossy(raw);
  return {};
}

}  // namespace kavex::archive::detail
