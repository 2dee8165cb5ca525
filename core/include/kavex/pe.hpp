// PE header parser: the facts of a Windows executable image (sections with their entropy,
// entry point, imports, TLS, overlay, anomaly notes) read from a buffer holding the whole
// file. The buffer is borrowed for the call only; the PeInfo returned owns its strings.
// The parser never fails, never reads outside the buffer and bounds every walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavex/bytes.hpp"

namespace kavex::pe {

// Limits of the parser.
inline constexpr std::uint32_t MAX_SECTIONS = 256;             // section headers read
inline constexpr std::uint32_t MAX_IMPORT_DESCRIPTORS = 1024;  // import descriptors walked
inline constexpr std::uint32_t MAX_THUNKS = 8192;              // thunk entries per descriptor
inline constexpr std::size_t MAX_IMPORTS = 4095;    // the walk ends once more distinct are listed
inline constexpr std::uint64_t MAX_NAME_LEN = 256;  // DLL and function names are cut here
// Hint/name records read per image: a thunk naming a record already read for the same
// DLL costs no read, so thunk arrays shared or repeated cannot multiply the reads.
inline constexpr std::uint32_t MAX_NAME_READS = 65'536;

// Format values.
inline constexpr std::uint32_t PE_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr std::uint16_t MAGIC_PE32 = 0x10B;
inline constexpr std::uint16_t MAGIC_PE32PLUS = 0x20B;
inline constexpr std::uint16_t FILE_DLL = 0x2000;  // IMAGE_FILE_DLL characteristic

// The image layout: the fields the parser reads and the self-test's builder writes. The
// DOS header holds at E_LFANEW_OFFSET the offset of the PE signature; the COFF fields count
// from the signature, the optional header follows it at OPTIONAL_HEADER, and the section
// headers follow the optional header.
inline constexpr std::uint16_t DOS_SIGNATURE = 0x5A4D;  // "MZ"
inline constexpr std::uint64_t E_LFANEW_OFFSET = 60;    // u32: where the PE signature is
// The signature normally lies past the 64-byte DOS header; tiny images overlap the two,
// which the loader accepts for a signature at a multiple of 4.
inline constexpr std::uint64_t DOS_HEADER_LEN = 64;
inline constexpr std::uint64_t E_LFANEW_ALIGN = 4;
inline constexpr std::uint64_t COFF_MACHINE = 4;
inline constexpr std::uint64_t COFF_SECTION_COUNT = 6;
inline constexpr std::uint64_t COFF_TIMESTAMP = 8;
inline constexpr std::uint64_t COFF_OPTIONAL_SIZE = 20;
inline constexpr std::uint64_t COFF_CHARACTERISTICS = 22;
inline constexpr std::uint64_t OPTIONAL_HEADER = 24;
// Optional header of PE32, from its start.
inline constexpr std::uint64_t OPT_ENTRY_POINT = 16;
inline constexpr std::uint64_t OPT_DIRECTORIES_PE32 = 96;
inline constexpr std::uint64_t DIRECTORY_COUNT_BEFORE = 4;  // NumberOfRvaAndSizes precedes them
// Optional-header fields at the same place in PE32 and PE32+.
inline constexpr std::uint64_t OPT_FILE_ALIGNMENT = 36;
inline constexpr std::uint64_t OPT_SIZE_OF_HEADERS = 60;
// The loader reads a section's raw data from its raw pointer rounded down to this many
// bytes, unless the file alignment is smaller (images whose sections sit where they load).
inline constexpr std::uint32_t LOADER_RAW_ALIGN = 512;
// Section headers, from the start of each.
inline constexpr std::uint64_t SECTION_HEADER_LEN = 40;
inline constexpr std::uint64_t SEC_VIRTUAL_SIZE = 8;
inline constexpr std::uint64_t SEC_VIRTUAL_ADDRESS = 12;
inline constexpr std::uint64_t SEC_RAW_SIZE = 16;
inline constexpr std::uint64_t SEC_RAW_OFFSET = 20;
inline constexpr std::uint64_t SEC_CHARACTERISTICS = 36;
// Section characteristics: contains code, holds uninitialised data, executable, writable.
inline constexpr std::uint32_t SCN_CNT_CODE = 0x00000020;
inline constexpr std::uint32_t SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr std::uint32_t SCN_MEM_EXECUTE = 0x20000000;
inline constexpr std::uint32_t SCN_MEM_WRITE = 0x80000000;
// The characteristics that mark code: either of them.
inline constexpr std::uint32_t EXEC_SECTION_MASK = SCN_CNT_CODE | SCN_MEM_EXECUTE;

// One PE section header.
struct PeSection {
  std::string name;      // up to the first zero byte, at most 8 bytes; invalid UTF-8 -> U+FFFD
  double entropy = 0.0;  // bits per byte of the raw data inside the file
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_offset = 0;  // where the loader reads the raw data (see LOADER_RAW_ALIGN)
  std::uint32_t raw_size = 0;
  std::uint32_t characteristics = 0;
};

// The facts of a PE image.
struct PeInfo {
  std::optional<std::uint64_t> entry_offset;    // file offset of the entry point
  std::optional<std::uint64_t> overlay_offset;  // start of the bytes after the last section
  std::vector<PeSection> sections;              // in header order, at most 256
  std::vector<std::string> imports;             // "dll!func" and "func", lower-case, sorted, unique
  std::vector<std::string> dlls;                // lower-case, in order of first appearance
  std::vector<std::string> anomalies;
  std::uint64_t overlay_size = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t entry_rva = 0;
  std::uint32_t header_size = 0;  // SizeOfHeaders: the loader maps these bytes at RVA 0
  std::uint16_t machine = 0;
  bool is_pe32plus = false;
  bool is_dll = false;
  bool has_tls = false;
  // The import walk stopped at one of the parser's limits (descriptors, thunks per
  // descriptor, distinct imports, name reads): imports past it are not listed.
  bool imports_cut = false;
};

// Parses a PE image; none when the buffer is not one. Oddities inside an image are skipped
// or recorded in PeInfo::anomalies.
std::optional<PeInfo> parse(ByteView data);

// The file offset of a relative virtual address, as the loader maps the image: the first
// section, in order, whose raw data holds it at an offset below n; else, below
// `header_size`, the headers, which are mapped at RVA 0. None when neither does.
std::optional<std::uint64_t> rva_to_offset(std::span<const PeSection> sections, std::uint32_t rva,
                                           std::uint64_t n, std::uint32_t header_size = 0);

// The bytes at `offset` up to the first zero byte, at most MAX_NAME_LEN and never past
// the buffer, as text with invalid UTF-8 replaced by U+FFFD; empty past the end.
std::string read_cstr(ByteView data, std::uint64_t offset);

// The largest raw_offset + raw_size over the sections with raw data; none without any.
std::optional<std::uint64_t> raw_data_end(std::span<const PeSection> sections);

// rva_to_offset for many look-ups over one section list: the same answers, found by a
// binary search instead of a walk over all sections. Copies what it needs; borrows nothing.
class RvaMap {
 public:
  RvaMap(std::span<const PeSection> sections, std::uint64_t n, std::uint32_t header_size = 0);
  std::optional<std::uint64_t> lookup(std::uint32_t rva) const;

 private:
  static constexpr std::uint32_t NO_OWNER = 0xFFFFFFFF;
  struct Segment {
    std::uint64_t start = 0;         // covers RVAs from here to the next segment's start
    std::uint32_t owner = NO_OWNER;  // index of the first section that maps it
  };
  std::vector<Segment> segments_;  // ascending by start; the last one has no owner
  // Per section, then the headers: raw_offset - virtual_address, mod 2^64.
  std::vector<std::uint64_t> bases_;
};

}  // namespace kavex::pe
