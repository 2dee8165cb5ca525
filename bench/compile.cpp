// Compiling a large rule set: 10,000 rules of one to four strings (plain, case-insensitive
// and hex, in turn) and 1,000,000 malware SHA-256 entries into one image. Target: under
// 5 s and under 1 GiB peak memory (measure the latter with /usr/bin/time -v).

#include "kavex/compile.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavex/rules.hpp"

namespace {

using namespace kavex;

// Rule names carry the loop index, so they are distinct.
constexpr std::size_t RULES = 10'000;
constexpr std::size_t HASHES = 1'000'000;
// Distinct detection names among the hash entries.
constexpr std::size_t HASH_NAMES = 1'000;

// A small deterministic generator (xorshift64), so every run compiles the same input.
class Random {
 public:
  // Each of the three steps can be undone, so a state other than zero never turns into zero.
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to n - 1; n must not be zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  char letter() { return static_cast<char>((below(2) == 0 ? 'a' : 'A') + below(26)); }
  // Both ends are included: word(8, 24) has 8 + below(17) letters.
  std::string word(std::size_t min, std::size_t max) {
    std::string out;
    const std::size_t n = min + below(max - min + 1);
    for (std::size_t i = 0; i < n; ++i) out += letter();
    return out;
  }

 private:
  // Must not be zero, or next() would return zero forever.
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Uses only the low eight bits: 0x1A7 gives "A7".
std::string hex_byte(std::uint64_t v) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  return {HEX[(v >> 4) & 0xF], HEX[v & 0xF]};
}

std::string rule_source() {
  Random rnd;
  std::string text;
  for (std::size_t r = 0; r < RULES; ++r) {
    text += "rule Bench.Rule" + std::to_string(r) +
            " {\n meta:\n  severity = " + std::to_string(rnd.below(10)) + "\n strings:\n";
    // At least one string, so $s0 exists for the conditions that name it.
    const std::size_t strings = 1 + rnd.below(4);
    for (std::size_t s = 0; s < strings; ++s) {
      text += "  $s" + std::to_string(s) + " = ";
      // Adding r shifts the starting kind: rule 0 begins with a plain string, rule 1 with a nocase
      // one, rule 2 with hex.
      switch ((r + s) % 3) {
        case 0:
          text += "\"" + rnd.word(8, 24) + "\"\n";
          break;
        case 1:
          text += "\"" + rnd.word(6, 16) + "\" nocase\n";
          break;
        default: {
          text += "{";
          for (int i = 0; i < 6; ++i) text += " " + hex_byte(rnd.next());
          text += " ?? ??";
          for (int i = 0; i < 4; ++i) text += " " + hex_byte(rnd.next());
          text += " }\n";
        }
      }
    }
    // Even rules refer to their whole string set, odd ones to $s0 and a size limit of 10 MiB.
    text += r % 2 == 0 ? " condition:\n  any of them\n}\n"
                       : " condition:\n  $s0 and filesize < 10485760\n}\n";
  }
  return text;
}

// Starts its own generator, so changes to the rule text leave the digests as they are.
std::vector<compile::BadHash> hash_entries() {
  Random rnd;
  std::vector<compile::BadHash> out(HASHES);
  for (std::size_t i = 0; i < HASHES; ++i) {
    for (std::size_t b = 0; b < out[i].sha256.size(); b += 8) {
      const std::uint64_t v = rnd.next();
      for (std::size_t k = 0; k < 8; ++k) {
        // Shifting puts the low byte first whatever the machine's byte order.
        out[i].sha256[b + k] = static_cast<std::uint8_t>(v >> (8 * k));
      }
    }
    // The index wraps at 1,000, so each name is shared by 1,000 entries.
    out[i].name = "Malware.Feed." + std::to_string(i % HASH_NAMES);
  }
  return out;
}

void BM_CompileRulesAndHashes(benchmark::State& state) {
  const std::string source = rule_source();
  const std::vector<compile::BadHash> hashes = hash_entries();
  std::uint64_t image_bytes = 0;
  std::uint64_t states = 0;
  for (auto _ : state) {
    // compile() consumes its input, so each pass needs a new one. Parsing and copying happen while
    // the clock stands still.
    state.PauseTiming();
    auto parsed = rules::parse(source);
    if (!parsed) {
      state.SkipWithError(parsed.error().to_string().c_str());
      return;
    }
    compile::CompileInput input;
    input.rules = std::move(*parsed);
    // Copied, not moved, because the next pass needs the entries again.
    input.bad_hashes = hashes;
    state.ResumeTiming();

    auto out = compile::compile(std::move(input));
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    image_bytes = out->bytes.size();
    states = out->automaton_states;
    benchmark::DoNotOptimize(out->bytes.data());
  }
  state.counters["image_MiB"] = static_cast<double>(image_bytes) / (1024.0 * 1024.0);
  state.counters["states"] = static_cast<double>(states);
}
// Fixes the count at three passes instead of letting the library choose it.
BENCHMARK(BM_CompileRulesAndHashes)->Unit(benchmark::kMillisecond)->Iterations(3);

// Parsing the same rule text, for comparison with the compile time above.
void BM_ParseRules(benchmark::State& state) {
  // The text is generated before the loop, so only parsing is timed.
  const std::string source = rule_source();
  for (auto _ : state) {
    auto parsed = rules::parse(source);
    benchmark::DoNotOptimize(parsed.has_value());
  }
}
BENCHMARK(BM_ParseRules)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
