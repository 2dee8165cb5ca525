// DEFLATE decoding through zlib with a hard output cap. Room for the declared size (or a
// guess from the input size) is reserved up front but only touched as output arrives, and
// a reservation that proves too small doubles, never beyond the cap; so hostile streams
// that fail early or declare huge sizes cost memory only in proportion to what they really
// produce, while an honest member is decoded in place without being copied.
#include <algorithm>
#include <climits>
#include <cstdint>

#include <zlib.h>

#include "archive/formats.hpp"

namespace kavex::archive::detail {
namespace {

inline constexpr std::uint64_t FIRST_CHUNK = 64 * 1024;  // smallest first reservation
// Without a declared size, the first reservation guesses this many output bytes per input byte
// (typical DEFLATE ratios are 2 to 5), so ordinary members are decoded without regrowing the
// buffer.
inline constexpr std::uint64_t FIRST_GUESS_RATIO = 4;
inline constexpr int RAW_WINDOW_BITS = -MAX_WBITS;       // raw DEFLATE, 32 KiB window
inline constexpr int GZIP_WINDOW_BITS = MAX_WBITS + 16;  // gzip header and trailer only
// zlib counts in uInt; feed and drain it in steps that fit.
inline constexpr std::uint64_t ZLIB_STEP = UINT_MAX;

class Inflater {
 public:
  explicit Inflater(int window_bits) { ok_ = inflateInit2(&z_, window_bits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

InflateOutcome inflate_capped(ByteView in, Wrapping wrapping, std::uint64_t cap,
                              std::uint64_t size_hint) {
  InflateOutcome result;
  if (cap == 0) return result;
  Inflater inflater(wrapping == Wrapping::Raw ? RAW_WINDOW_BITS : GZIP_WINDOW_BITS);
  if (!inflater.ok()) {
    result.failed = true;
    return result;
  }
  z_stream& z = inflater.z();
  Bytes& out = result.out;
  const std::uint64_t guess =
      size_hint != 0 ? size_hint : std::max(FIRST_CHUNK, in.size() * FIRST_GUESS_RATIO);
  reserve_declared(out, std::min(cap, guess));
  std::uint64_t produced = 0;
  std::uint64_t consumed = 0;
  // Each turn of the loop either produces output, consumes input, or ends: zlib reports
  // Z_BUF_ERROR when it can make no progress, which ends the loop below.
  for (;;) {
    if (produced == out.size()) {
      if (produced >= cap) break;
      grow_output(out, cap);
    }
    std::uint64_t in_left = in.size() - consumed;
    std::uint64_t out_room = out.size() - produced;
    z.next_in = const_cast<Bytef*>(in.data() + consumed);
    z.avail_in = static_cast<uInt>(std::min(in_left, ZLIB_STEP));
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(std::min(out_room, ZLIB_STEP));
    const uInt avail_in_before = z.avail_in;
    const uInt avail_out_before = z.avail_out;
    // Z_FINISH: all input is offered at once, so zlib may skip keeping a sliding window.
    int rc = inflate(&z, Z_FINISH);
    consumed += avail_in_before - z.avail_in;
    produced += avail_out_before - z.avail_out;
    if (rc == Z_STREAM_END) {
      ++result.streams_ended;
      // Another gzip member may follow; raw DEFLATE holds one stream.
      if (wrapping == Wrapping::Gzip && consumed < in.size()) {
        if (inflateReset(&z) != Z_OK) {
          result.failed = true;
          break;
        }
        continue;
      }
      break;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z.avail_out == 0) continue;  // output full: grow and go on
    // Z_BUF_ERROR with room left means the input ended inside a stream; anything else
    // is corrupt data, a bad header or a checksum mismatch.
    result.failed = true;
    break;
  }
  out.resize(static_cast<std::size_t>(produced));
  return result;
}

}  // namespace kavex::archive::detail
