/*
 * Unmasks embedded bytes in place or in a copy; unmasking twice masks them again.
 */
#include "data/mask.hpp"

namespace kavex::data {

ByteView unmask(std::span<std::uint8_t> bytes) {
  apply_mask(bytes);
  return bytes;
}

Bytes unmasked(ByteView masked_bytes) {
  Bytes out(masked_bytes.begin(), masked_bytes.end());
  unmask(out);
  return out;
}

}  // namespace kavex::data
