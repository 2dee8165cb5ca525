// Feeds arbitrary bytes to the rule parser. Every outcome must be a list of rules or one
// rule syntax error whose line lies inside the text; the trees are walked to exercise
// their traversal and teardown.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kavex/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kavex::ByteView text(data, size);
  auto rules = kavex::rules::parse(text);
  if (!rules) {
    const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    const auto& e = rules.error();
    if (e.kind() != kavex::Error::Kind::RuleSyntax || e.line() < 1 || e.line() > lines ||
        e.message().empty()) {
      std::abort();
    }
    return 0;
  }
  for (const auto& rule : *rules) {
    std::vector<std::string> refs;
    rule.condition.collect_string_refs(refs);
    for (const auto& ref : refs) {
      const bool defined = std::any_of(rule.strings.begin(), rule.strings.end(),
                                       [&](const auto& s) { return s.name == ref; });
      if (!defined) std::abort();
    }
    if (rule.condition.fmt().empty()) std::abort();
  }
  return 0;
}
