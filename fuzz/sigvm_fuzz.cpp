// Arbitrary bytes as a condition program over a small fixed context. The image holds
// ordinary and hostile pattern records (pool offsets past the pool, atom offsets past the
// pattern, hits at the far end of the u64 range), so every pattern index and names offset
// that the program names must come back as a plain boolean.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/db.hpp"
#include "kavex/sigvm.hpp"

namespace {

using namespace kavex;

constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();

struct Context {
  Bytes image;
  db::Database db;
  sigvm::HitState hits;
  Bytes window;
  pe::PeInfo pe;
};

Context make_context() {
  db::StringPool names;
  names.intern("kernel32.dll!virtualalloc");
  names.intern("virtualalloc");
  std::vector<db::PatternRecord> recs;
  Bytes pool;
  auto add = [&](std::string_view text, bool masked, std::uint16_t atom_off) {
    db::PatternRecord r;
    r.pool_off = static_cast<std::uint32_t>(pool.size());
    r.len = static_cast<std::uint16_t>(text.size());
    r.atom_off = atom_off;
    r.flags = masked ? db::HAS_MASK : 0;
    put_bytes(pool, as_bytes(text));
    if (masked) pool.insert(pool.end(), text.size(), 0xDF);
    recs.push_back(r);
  };
  add("EICAR", false, 0);
  add("abcd", true, 0);
  add("wxyz", true, 3);
  add("long pattern that barely fits", true, 1);
  add("x", true, 40);  // atom offset past the pattern
  db::PatternRecord hostile;
  hostile.pool_off = 0xFFFF'FFF0;
  hostile.len = 0xFFFF;
  hostile.flags = db::HAS_MASK;
  recs.push_back(hostile);
  hostile.pool_off = static_cast<std::uint32_t>(pool.size() - 2);
  recs.push_back(hostile);

  db::DbWriter w(0, 0);
  w.put_patterns(recs);
  w.put(db::SectionKind::PatternBytes, std::move(pool));
  w.put(db::SectionKind::Names, std::move(names).into_bytes());
  Bytes image = *std::move(w).finish();
  auto parsed = db::Database::parse(image);
  if (!parsed) __builtin_trap();

  sigvm::HitState hits;
  hits.reset(static_cast<std::uint32_t>(recs.size() + 2));
  const std::uint64_t starts[] = {0, 1, 3, 30, 62, 63, 64, MAX64 - 1, MAX64};
  for (std::uint32_t p = 0; p < recs.size() + 2; ++p) {
    hits.set_bit(p);
    for (std::uint64_t s : starts) hits.hits.push_back({p, s});
  }
  hits.sort_hits();

  Bytes window(64, 'A');
  const std::string_view text = "abcdEICARwxyz";
  for (std::size_t i = 0; i < text.size(); ++i) window[i + 30] = static_cast<std::uint8_t>(text[i]);

  pe::PeInfo pe;
  pe.entry_offset = 30;
  pe.sections = {{".text", 7.9999, 0, 0, 0, 0, 0x20}, {".data", -1.0, 0, 0, 0, 0, 0}};
  pe.imports = {"kernel32.dll!virtualalloc", "virtualalloc"};
  return Context{std::move(image), std::move(parsed).value(), std::move(hits), std::move(window),
                 std::move(pe)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Context ctx_data = make_context();
  if (size == 0) return 0;
  // The first byte chooses whether the file has PE facts; the rest is the program.
  const bool with_pe = (data[0] & 1) != 0;
  const ByteView program(data + 1, size - 1);
  sigvm::HitState hits = ctx_data.hits;  // a fresh memo per input
  sigvm::EvalCtx ctx{
      ctx_data.window, hits, ctx_data.db, size, 4000, with_pe ? &ctx_data.pe : nullptr, 0x2};
  const bool first = sigvm::run(program, ctx);
  // The memo and the verified positions may only cache answers, never change them:
  // whatever order the program asked in, what is kept equals a fresh verification.
  if (sigvm::run(program, ctx) != first) __builtin_trap();
  sigvm::HitState fresh = ctx_data.hits;
  const sigvm::EvalCtx fresh_ctx{ctx_data.window, fresh, ctx_data.db, size, 4000, nullptr, 0x2};
  for (std::uint32_t p = 0; p < ctx_data.hits.memo.size(); ++p) {
    if (ctx.string_positions(p) != fresh_ctx.string_positions(p)) __builtin_trap();
    if (ctx.string_matched(p) != fresh_ctx.string_matched(p)) __builtin_trap();
  }
  (void)sigvm::disassemble(program);
  return 0;
}
