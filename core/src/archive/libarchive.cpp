// Loads libarchive on the first 7z or RAR container and fills the table of its functions.
#include "archive/libarchive_reader.hpp"
#include "platform/dynlib.hpp"

namespace kavex::archive::detail {
namespace {

// Opens the library by its soname, looks up its functions by name and returns the table only when
// both steps succeed, so callers test one Result instead of each pointer. libarchive() below runs
// this once and keeps the outcome.
Result<LibArchiveApi> load() {
  KAVEX_TRY_ASSIGN(const dynlib::Library library, dynlib::Library::open(LIBARCHIVE_SONAME));
  LibArchiveApi la;
  dynlib::Binder b(library);
  // Each field takes its signature from the libarchive header, while the string alone picks the
  // symbol; the compiler cannot notice a mismatch, so change both together.
  b.bind(la.read_new, "archive_read_new");
  b.bind(la.read_free, "archive_read_free");
  b.bind(la.error_string, "archive_error_string");
  b.bind(la.format, "archive_format");
  b.bind(la.read_support_format_7zip, "archive_read_support_format_7zip");
  b.bind(la.read_support_format_rar, "archive_read_support_format_rar");
  b.bind(la.read_support_format_rar5, "archive_read_support_format_rar5");
  b.bind(la.read_set_read_callback, "archive_read_set_read_callback");
  b.bind(la.read_set_seek_callback, "archive_read_set_seek_callback");
  b.bind(la.read_set_callback_data, "archive_read_set_callback_data");
  b.bind(la.read_open1, "archive_read_open1");
  b.bind(la.read_open_memory, "archive_read_open_memory");
  b.bind(la.read_next_header, "archive_read_next_header");
  b.bind(la.read_data, "archive_read_data");
  b.bind(la.read_data_skip, "archive_read_data_skip");
  b.bind(la.entry_pathname, "archive_entry_pathname");
  b.bind(la.entry_pathname_utf8, "archive_entry_pathname_utf8");
  b.bind(la.entry_size, "archive_entry_size");
  b.bind(la.entry_size_is_set, "archive_entry_size_is_set");
  b.bind(la.entry_filetype, "archive_entry_filetype");
  // The binds above are not checked one by one; this single check must come before the table is
  // returned.
  KAVEX_TRY(std::move(b).status());
  return la;
}

}  // namespace

const Result<LibArchiveApi>& libarchive() {
  // A failed load is kept too, so later calls return the same error without retrying. Static
  // storage also keeps the reference held by each LibArchive valid.
  static const Result<LibArchiveApi> api = load();
  return api;
}

}  // namespace kavex::archive::detail
