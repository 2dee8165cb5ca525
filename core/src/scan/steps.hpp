// The scan pipeline's inner steps, for the scan module's own tests and benchmarks: a node
// scanned under a shared budget, an object known by its digests or by its head alone, and
// the questions scan_file asks before it reads. Everything the steps take is borrowed for
// the call, as Scanner's own scan functions borrow it.
#pragma once

#include <cstdint>
#include <string_view>

#include "kavex/archive.hpp"
#include "kavex/bytes.hpp"
#include "kavex/scan.hpp"
#include "kavex/verdict.hpp"

namespace kavex::scan::detail {

struct ScanSteps {
  static FileReport scan_buffer(Scanner& scanner, ByteView data, std::string_view path,
                                verdict::Attestation attestation, std::uint32_t depth,
                                archive::ArchiveBudget& budget) {
    return scanner.scan_buffer(data, path, attestation, depth, budget);
  }
  static FileReport scan_digests(Scanner& scanner, const ObjectDigests& digests, ByteView head,
                                 std::string_view path, verdict::Attestation attestation) {
    return scanner.scan_digests(digests, head, path, attestation);
  }
  static FileReport scan_head(Scanner& scanner, ByteView head, const ObjectDigests& digests,
                              std::string_view path, verdict::Attestation attestation) {
    return scanner.scan_head(head, digests, path, attestation);
  }
  static bool needs_whole_object(const Scanner& scanner, std::uint32_t file_type) {
    return scanner.needs_whole_object(file_type);
  }
  static bool wants_md5(Scanner& scanner, std::uint64_t size) { return scanner.wants_md5(size); }
};

}  // namespace kavex::scan::detail
