// Sniffs, parses and scores arbitrary bytes as a PE image, and checks what the parser
// promises: bounded lists, offsets inside the buffer, sorted unique imports, and a fast
// address map (headers at RVA 0, rounded raw pointers) that agrees with the linear one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kavex/filetype.hpp"
#include "kavex/pe.hpp"

#include "heur.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavex;
  const ByteView bytes(data, size);
  const std::uint32_t type = filetype::sniff(bytes);
  require(type != 0);

  const std::optional<pe::PeInfo> pe = pe::parse(bytes);
  if (pe) {
    require(pe->sections.size() <= pe::MAX_SECTIONS);
    require(pe->imports.size() <= pe::MAX_IMPORTS + 2);
    require(std::is_sorted(pe->imports.begin(), pe->imports.end()));
    require(std::adjacent_find(pe->imports.begin(), pe->imports.end()) == pe->imports.end());
    require(!pe->entry_offset || *pe->entry_offset < size);
    require(!pe->overlay_offset ||
            (*pe->overlay_offset < size && *pe->overlay_offset + pe->overlay_size == size));
    for (const pe::PeSection& s : pe->sections) require(s.entropy >= 0.0 && s.entropy <= 8.0);

    // The parser maps addresses with the headers at RVA 0, as the loader does.
    const std::uint32_t headers = pe->header_size;
    const pe::RvaMap map(pe->sections, size, headers);
    require(pe->entry_offset == pe::rva_to_offset(pe->sections, pe->entry_rva, size, headers));
    require(map.lookup(pe->entry_rva) ==
            pe::rva_to_offset(pe->sections, pe->entry_rva, size, headers));
    for (std::size_t i = 0; i + 4 <= size && i < 4096; i += 4) {
      const std::uint32_t rva = read_u32(bytes, i).value_or(0);
      require(map.lookup(rva) == pe::rva_to_offset(pe->sections, rva, size, headers));
      const auto offset = map.lookup(rva);
      require(!offset || *offset < size);
    }
    for (const std::uint32_t rva : {headers, headers - 1, 0u}) {
      require(map.lookup(rva) == pe::rva_to_offset(pe->sections, rva, size, headers));
    }
    for (const pe::PeSection& s : pe->sections) {
      for (const std::uint32_t rva :
           {s.virtual_address, s.virtual_address - 1, s.virtual_address + s.virtual_size,
            s.virtual_address + s.raw_size}) {
        require(map.lookup(rva) == pe::rva_to_offset(pe->sections, rva, size, headers));
      }
    }
    // Every function appears in both forms, and only distinct imports count toward the cap.
    std::size_t qualified = 0;
    for (const std::string& name : pe->imports) {
      if (name.find('!') != std::string::npos) ++qualified;
    }
    require(qualified <= pe::MAX_IMPORTS / 2 + 1);
  }

  // Score with a window shorter than the data too, so that window cuts are exercised.
  const heur::HeurResult full = heur::analyze(bytes, size, size, type, pe ? &*pe : nullptr);
  const heur::HeurResult cut =
      heur::analyze(bytes, size / 2, size, type | FileType::Script, pe ? &*pe : nullptr);
  require(full.findings.size() <= 1024 && cut.findings.size() <= 1024);
  return 0;
}
