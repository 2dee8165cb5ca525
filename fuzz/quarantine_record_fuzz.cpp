// Feeds arbitrary bytes to the quarantine record reader and checks what it promises: a
// record that reads writes out in both JSON forms (unless its text is not UTF-8) and reads
// back from its store form unchanged, the optional members included, and a mode that reads
// never has bits beyond the permission bits; and the path a restore would write is, when the
// record gives one, a path without a zero byte whose text is the record's readable path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "kavex/quarantine.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The permission bits a record's mode may hold.
constexpr std::uint32_t MODE_BITS = 07777;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavex;
  const Result<quarantine::QuarantineEntry> parsed =
      quarantine::QuarantineEntry::from_json(ByteView(data, size));
  if (!parsed) return 0;
  require(!parsed->mode || (*parsed->mode & ~MODE_BITS) == 0);
  const Result<std::string> text = parsed->to_json_pretty();
  if (!text) return 0;
  const Result<quarantine::QuarantineEntry> again =
      quarantine::QuarantineEntry::from_json(as_bytes(*text));
  require(again.has_value() && *again == *parsed);
  require(quarantine::entries_to_json(std::span(&*parsed, 1)).has_value());
  if (const Result<std::filesystem::path> path = quarantine::restore_path(*parsed)) {
    const std::string bytes = path->string();
    require(!bytes.empty() && bytes.find('\0') == std::string::npos);
    require(utf8_lossy(bytes) == parsed->original_path);
  }
  return 0;
}
