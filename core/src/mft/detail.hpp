// Internals shared by the reader's source files: the forms of the public parts that the
// table walk uses to avoid a copy or an allocation per record or per read.
#pragma once

#include <cstdint>
#include <optional>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"
#include "kavex/mft.hpp"

namespace kavex::mft::detail {

// parse_file_record, leaving `resident` empty unless `keep_resident`.
std::optional<FileRecord> parse_record(ByteView bytes, std::uint64_t record_number,
                                       bool keep_resident);

// read_volume into `buffer`, which keeps its memory from one call to the next; the view of
// the bytes read lies in `buffer` and is valid until its next use.
Result<ByteView> read_volume_into(Volume& volume, std::uint64_t offset, std::uint64_t length,
                                  std::uint64_t sector_size, Bytes& buffer);

}  // namespace kavex::mft::detail
