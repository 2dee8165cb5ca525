/*
 * Parses the rule text and, if that succeeds, compiles it with fixed serial, build time and
 * metadata; no clock is read here, so the image stays reproducible.
 */
#include <nlohmann/json.hpp>

#include "data/baseline.hpp"

namespace kavex::data {

Result<compile::CompileOutput> compile_baseline(ByteView rule_text) {
  KAVEX_TRY_ASSIGN(auto parsed, rules::parse(rule_text));
  compile::CompileInput input;
  input.rules = std::move(parsed);
  input.built = BASELINE_BUILT;
  input.serial = BASELINE_SERIAL;
  return compile::compile(std::move(input), {{"note", std::string(BASELINE_NOTE)},
                                             {"source", std::string(BASELINE_SOURCE)}});
}

}  // namespace kavex::data
