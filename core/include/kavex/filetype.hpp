// File types: the 32-bit set of content types that rules name, the sniffer detects and
// the scan reports. Bit values are fixed by the database format; 0 means any type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kavex/bytes.hpp"

namespace kavex {

// The FileType bits, bit 0 to bit 15. A set of types is a plain u32 of these bits.
namespace FileType {
inline constexpr std::uint32_t Any = 0x0;  // the rule keyword `any`: every type
inline constexpr std::uint32_t Unknown = 0x1;
inline constexpr std::uint32_t Pe = 0x2;
inline constexpr std::uint32_t Elf = 0x4;
inline constexpr std::uint32_t Macho = 0x8;
inline constexpr std::uint32_t Script = 0x10;
inline constexpr std::uint32_t Ole = 0x20;
inline constexpr std::uint32_t Zip = 0x40;
inline constexpr std::uint32_t Pdf = 0x80;
inline constexpr std::uint32_t Text = 0x100;
inline constexpr std::uint32_t Gzip = 0x200;
inline constexpr std::uint32_t Tar = 0x400;
inline constexpr std::uint32_t Rar = 0x800;
inline constexpr std::uint32_t SevenZip = 0x1000;
inline constexpr std::uint32_t Image = 0x2000;
inline constexpr std::uint32_t Dex = 0x4000;
inline constexpr std::uint32_t Cab = 0x8000;
}  // namespace FileType

namespace filetype {

// The sniffer looks at no more than this many leading bytes: those of a large object give
// its type.
inline constexpr std::size_t SNIFF_LEN = 8192;

// A file-type keyword of the rule language to its bit; none for any other word. Exact,
// case-sensitive comparison.
std::optional<std::uint32_t> from_keyword(std::string_view word);

// The type bits of an object from its leading bytes alone: one magic-number type bit,
// Text, Text | Script, or Unknown. Never 0.
std::uint32_t sniff(ByteView data);

// Whether `data` starts with a tar header whose checksum is right: the sum of its 512
// bytes, the checksum field counted as spaces, equals the octal number in that field (as
// unsigned or, as some old tars wrote it, signed bytes). This is how tar tools recognise an
// old (v7) archive, which carries no "ustar" magic.
bool is_tar_header(ByteView data);

}  // namespace filetype
}  // namespace kavex
