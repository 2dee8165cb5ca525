// Feeds arbitrary bytes to the hash-list readers and the text helpers under them, and
// holds every answer to the reference readers written from the format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kavex/bytes.hpp"
#include "kavex/hashlist.hpp"

#include "../tests/support/hashlist_reference.hpp"

namespace {

// Entries must match in order, not just as a set. N is the digest's length in hex digits: 64
// compares sha256, 32 compares md5.
template <std::size_t N, class List>
bool same(const List& fast, const kavex::reference::List<N>& plain) {
  // Equal sizes are settled first, so indexing fast.entries by plain's count stays in range.
  if (fast.skipped != plain.skipped || fast.entries.size() != plain.entries.size()) return false;
  for (std::size_t i = 0; i < plain.entries.size(); ++i) {
    const auto& e = fast.entries[i];
    // Chosen at compile time, so an entry type needs only the digest field its own branch names.
    if constexpr (N == kavex::hashlist::SHA256_HEX_DIGITS) {
      if (e.sha256 != plain.entries[i].digest) return false;
    } else {
      if (e.md5 != plain.entries[i].digest) return false;
    }
    if (e.name != plain.entries[i].name) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace ref = kavex::reference;
  // The text helpers are compared before the lists, so a mismatch in one aborts here instead of
  // showing up as a list mismatch.
  if (kavex::is_valid_utf8(text) != ref::is_valid_utf8(text)) std::abort();
  if (kavex::trim_unicode_space(text) != ref::trim(text)) std::abort();
  if (kavex::from_hex(text) != ref::from_hex(text)) std::abort();
  if (!same<64>(kavex::compile::read_sha256_list(text, "D"), ref::read_list<64>(text, "D"))) {
    std::abort();
  }
  if (!same<32>(kavex::compile::read_md5_list(text, "D"), ref::read_list<32>(text, "D"))) {
    std::abort();
  }
  return 0;
}
