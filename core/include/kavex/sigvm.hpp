// Signature virtual machine: the stack machine that evaluates a rule's compiled condition
// against one file's match state and facts, and the PE facts record it reads. The PE
// parser fills PeInfo; the heuristics read it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavex::sigvm {

// One PE section header.
struct PeSection {
  std::string name;  // up to the first zero byte, at most 8 bytes; invalid UTF-8 -> U+FFFD
  double entropy = 0.0;  // bits per byte of the raw data inside the file
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t characteristics = 0;
};

// The facts of a PE image.
struct PeInfo {
  std::optional<std::uint64_t> entry_offset;    // file offset of the entry point
  std::optional<std::uint64_t> overlay_offset;  // start of the bytes after the last section
  std::vector<PeSection> sections;              // in header order, at most 256
  std::vector<std::string> imports;  // "dll!func" and "func", lower-case, sorted, unique
  std::vector<std::string> dlls;     // lower-case, in order of first appearance
  std::vector<std::string> anomalies;
  std::uint64_t overlay_size = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t entry_rva = 0;
  std::uint16_t machine = 0;
  bool is_pe32plus = false;
  bool is_dll = false;
  bool has_tls = false;
};

}  // namespace kavex::sigvm
