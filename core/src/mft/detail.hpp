// Internals shared by the reader's source files: the parsers of a file record's bytes (its
// update sequence, its attributes, its run lists), the fuller parse that the table walk
// needs (extents, the attribute list), the attribute list's entries, and the forms of the
// public parts that avoid a copy or an allocation per record or per read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"
#include "kavex/mft.hpp"

namespace kavex::mft::detail {

// Checks and undoes the update sequence of a record in place, stride `sector_size`.
// Errors (Other): "MFT record too small", "bad update sequence array bounds", "update
// sequence mismatch in sector {}; the record is torn or misparsed". The caller names the
// volume and the record.
Result<void> apply_fixups(std::span<std::uint8_t> record, std::uint64_t sector_size);

// The parsed record, or none when the bytes are not a file record. Nothing outside
// `bytes` is read; a run list is read only from inside its own attribute.
std::optional<FileRecord> parse_file_record(ByteView bytes, std::uint64_t record_number);

// The runs of a mapping-pairs array, up to the first malformed or truncated run.
std::vector<DataRun> decode_runs(ByteView bytes);

// One extent of an unnamed non-resident $DATA: the runs it maps from its lowest VCN.
struct Extent {
  std::uint64_t lowest_vcn = 0;
  std::vector<DataRun> runs;
};

// Where a record's attribute list lies: its value when resident, else its runs and size.
struct AttributeListPlace {
  Bytes value;
  std::vector<DataRun> runs;
  std::uint64_t size = 0;
  bool resident = true;
};

// One entry of an attribute list: an attribute of the file and the record it lies in.
struct ListEntry {
  std::uint32_t type = 0;
  std::uint64_t lowest_vcn = 0;
  std::uint64_t reference = 0;  // the record number in the low 48 bits, its sequence above
  bool unnamed = true;
};

// What a walk asks of the parse.
struct ParseOptions {
  bool keep_resident = true;  // copy the unnamed resident $DATA's value
  bool keep_extents = false;  // keep every extent of the unnamed non-resident $DATA
  // Names kept at most; a name equal to one already kept (same parent, text and namespace)
  // is not kept twice when `dedupe`.
  std::size_t max_names = MAX_ATTRIBUTES;
  bool dedupe = false;
};

struct ParsedRecord {
  FileRecord rec;
  // The base record reference in full: 0 for a base record; an extension record of record 0
  // (the $MFT) has record number 0 with a sequence number.
  std::uint64_t base_reference = 0;
  bool has_data = false;             // holds the unnamed $DATA's first extent (VCN 0)
  std::uint64_t allocated_size = 0;  // of the unnamed non-resident $DATA's first extent
  std::vector<Extent> extents;       // with keep_extents, in attribute order
  std::optional<AttributeListPlace> attribute_list;
  std::uint64_t names_left_out = 0;  // over max_names
};

// The parse of parse_file_record with the walk's extras; none when not a file record.
std::optional<ParsedRecord> parse_record(ByteView bytes, std::uint64_t record_number,
                                         const ParseOptions& options);

// The entries of an attribute list's value, up to the first that does not fit or is
// shorter than an entry's fixed part.
std::vector<ListEntry> parse_attribute_list(ByteView bytes);

// The name a record is known by as a folder: its first Win32 name, else its first name;
// none for a record without names.
const FileName* chosen_name(const FileRecord& rec);

// True when the volume text is a drive letter (C, C: or C:\ and the like).
bool is_drive_text(std::string_view volume);

// read_volume into `buffer`, which keeps its memory from one call to the next; the view of
// the bytes read lies in `buffer` and is valid until its next use.
Result<ByteView> read_volume_into(Volume& volume, std::uint64_t offset, std::uint64_t length,
                                  std::uint64_t sector_size, Bytes& buffer);

}  // namespace kavex::mft::detail
