// The condition compiler: lowers a Condition tree to a straight-line stack program. Each
// leaf pushes one value; And, Or and Not combine the values below them. A string stands for
// all the patterns it compiled into (case variants of a case-insensitive string), so a
// string test becomes a chain over those patterns joined by Or. The tree is walked
// post-order with a heap work list rather than recursion: the parser folds a long and/or
// chain into a tree as deep as the chain, and such a chain must compile whatever its
// length.

#include <array>
#include <utility>
#include <variant>
#include <vector>

#include "kavex/compile.hpp"
#include "kavex/sigvm.hpp"

namespace kavex::compile {
namespace {

using rules::CmpOp;
using rules::Condition;
using rules::Feature;
using rules::OfKind;
using sigvm::Opcode;

// Opcode of each Feature, indexed by its value.
constexpr std::array<Opcode, 7> FEATURE_OPCODES = {
    Opcode::FileSize,         Opcode::Entropy,     Opcode::PeSections,
    Opcode::PeOverlay,        Opcode::PeAnomalies, Opcode::PeMaxSectionEntropy,
    Opcode::PeMaxExecEntropy,
};
// Opcode of each CmpOp, indexed by its value.
constexpr std::array<Opcode, 5> CMP_OPCODES = {
    Opcode::Lt, Opcode::Le, Opcode::Gt, Opcode::Ge, Opcode::Eq,
};

void emit_op(Bytes& code, Opcode op) { code.push_back(static_cast<std::uint8_t>(op)); }

Opcode feature_opcode(Feature f) {
  const auto i = static_cast<std::size_t>(f);
  return i < FEATURE_OPCODES.size() ? FEATURE_OPCODES[i] : Opcode::FileSize;
}

Opcode cmp_opcode(CmpOp op) {
  const auto i = static_cast<std::size_t>(op);
  return i < CMP_OPCODES.size() ? CMP_OPCODES[i] : Opcode::Eq;
}

// X p0, then X pi, Or for every further pattern; Push 0 for an empty list. Leaves one
// value: whether any pattern satisfies X.
template <class EmitOne>
void emit_chain(Bytes& code, const std::vector<std::uint32_t>& ids, EmitOne emit_one) {
  if (ids.empty()) {
    sigvm::emit_push(code, 0);
    return;
  }
  emit_one(ids.front());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    emit_one(ids[i]);
    emit_op(code, Opcode::Or);
  }
}

void emit_match_chain(Bytes& code, const std::vector<std::uint32_t>& ids) {
  emit_chain(code, ids, [&](std::uint32_t p) {
    emit_op(code, Opcode::Match);
    put_u32(code, p);
  });
}

// The leaves: every node that is neither And, Or nor Not.
class LeafEmitter {
 public:
  LeafEmitter(const StringMap& strings, const rules::Rule& rule, Bytes& code, db::StringPool& names)
      : strings_(strings), rule_(rule), code_(code), names_(names) {}

  // The string's pattern list, borrowed from the map (no copy per leaf).
  Result<const std::vector<std::uint32_t>*> ids_of(std::string_view name) const {
    const auto it = strings_.find(name);
    if (it == strings_.end()) return pattern_ids_of(strings_, rule_, name).error();
    return &it->second;
  }

  Result<void> operator()(const Condition::Match& n) {
    KAVEX_TRY_ASSIGN(const auto* ids, ids_of(n.name));
    emit_match_chain(code_, *ids);
    return {};
  }

  Result<void> operator()(const Condition::At& n) {
    KAVEX_TRY_ASSIGN(const auto* ids, ids_of(n.name));
    emit_chain(code_, *ids, [&](std::uint32_t p) {
      emit_op(code_, Opcode::MatchAt);
      put_u32(code_, p);
      put_u64(code_, n.offset);
    });
    return {};
  }

  Result<void> operator()(const Condition::AtEntry& n) {
    KAVEX_TRY_ASSIGN(const auto* ids, ids_of(n.name));
    emit_chain(code_, *ids, [&](std::uint32_t p) {
      emit_op(code_, Opcode::MatchAtEntry);
      put_u32(code_, p);
      put_i64(code_, n.delta);
    });
    return {};
  }

  Result<void> operator()(const Condition::InRange& n) {
    KAVEX_TRY_ASSIGN(const auto* ids, ids_of(n.name));
    emit_chain(code_, *ids, [&](std::uint32_t p) { sigvm::emit_in(code_, p, n.lo, n.hi); });
    return {};
  }

  // Sums the occurrences of every pattern: a case variant finds exactly the occurrences
  // spelled like it, so the sum counts each occurrence of the string once.
  Result<void> operator()(const Condition::Count& n) {
    KAVEX_TRY_ASSIGN(const auto* ids, ids_of(n.name));
    sigvm::emit_push(code_, 0);
    for (const std::uint32_t p : *ids) {
      emit_op(code_, Opcode::Occurrences);
      put_u32(code_, p);
      emit_op(code_, Opcode::Add);
    }
    sigvm::emit_push(code_, n.value);
    emit_op(code_, cmp_opcode(n.op));
    return {};
  }

  Result<void> operator()(const Condition::Of& n) {
    if (strings_.empty()) {
      return Error::rule_syntax(rule_.line,
                                "rule " + rule_.name + " uses 'of them' but declares no strings");
    }
    if (n.kind == OfKind::AtLeast) {
      sigvm::emit_push(code_, 0);
      for (const auto& [name, ids] : strings_) {
        emit_match_chain(code_, ids);
        emit_op(code_, Opcode::Add);
      }
      sigvm::emit_push(code_, n.n);
      emit_op(code_, Opcode::Ge);
      return {};
    }
    const Opcode join = n.kind == OfKind::All ? Opcode::And : Opcode::Or;
    bool first = true;
    for (const auto& [name, ids] : strings_) {
      emit_match_chain(code_, ids);
      if (!first) emit_op(code_, join);
      first = false;
    }
    return {};
  }

  Result<void> operator()(const Condition::Compare& n) {
    emit_op(code_, feature_opcode(n.feature));
    sigvm::emit_push(code_, n.value);
    emit_op(code_, cmp_opcode(n.op));
    return {};
  }

  Result<void> operator()(const Condition::IsPe&) { return simple(Opcode::IsPe); }
  Result<void> operator()(const Condition::IsDll&) { return simple(Opcode::IsDll); }
  Result<void> operator()(const Condition::HasTls&) { return simple(Opcode::HasTls); }

  Result<void> operator()(const Condition::Imports& n) {
    emit_op(code_, Opcode::Import);
    put_u32(code_, names_.intern(n.name));
    return {};
  }

  // The walk in emit_condition handles the inner nodes itself.
  Result<void> operator()(const Condition::And&) { return {}; }
  Result<void> operator()(const Condition::Or&) { return {}; }
  Result<void> operator()(const Condition::Not&) { return {}; }

 private:
  Result<void> simple(Opcode op) {
    emit_op(code_, op);
    return {};
  }

  const StringMap& strings_;
  const rules::Rule& rule_;
  Bytes& code_;
  db::StringPool& names_;
};

// One step of the post-order walk: visit a node, or emit the operator of an inner node
// whose operands are already written.
struct Step {
  bool is_op = false;
  const Condition* node = nullptr;
  Opcode op = Opcode::Halt;
};

}  // namespace

Result<std::vector<std::uint32_t>> pattern_ids_of(const StringMap& strings, const rules::Rule& rule,
                                                  std::string_view name) {
  const auto it = strings.find(name);
  if (it == strings.end()) {
    return Error::rule_syntax(
        rule.line, "rule " + rule.name + " references undefined string $" + std::string(name));
  }
  return it->second;
}

Result<void> emit_condition(const Condition& condition, const StringMap& strings,
                            const rules::Rule& rule, Bytes& code, db::StringPool& names) {
  LeafEmitter leaves(strings, rule, code, names);
  // Every step pops one entry and pushes at most three, each for a distinct node or
  // operator of the tree, so the walk ends after at most twice the node count steps.
  std::vector<Step> work{{false, &condition, Opcode::Halt}};
  while (!work.empty()) {
    const Step step = work.back();
    work.pop_back();
    if (step.is_op) {
      emit_op(code, step.op);
      continue;
    }
    if (step.node == nullptr) {
      // A tree built by hand may lack an operand; it can never be true.
      sigvm::emit_push(code, 0);
      continue;
    }
    const Condition::Node& node = step.node->node;
    if (const auto* n = std::get_if<Condition::And>(&node)) {
      work.push_back({true, nullptr, Opcode::And});
      work.push_back({false, n->right.get()});
      work.push_back({false, n->left.get()});
    } else if (const auto* o = std::get_if<Condition::Or>(&node)) {
      work.push_back({true, nullptr, Opcode::Or});
      work.push_back({false, o->right.get()});
      work.push_back({false, o->left.get()});
    } else if (const auto* t = std::get_if<Condition::Not>(&node)) {
      work.push_back({true, nullptr, Opcode::Not});
      work.push_back({false, t->inner.get()});
    } else {
      KAVEX_TRY(std::visit(leaves, node));
    }
  }
  return {};
}

std::size_t stack_slots_needed(ByteView program) {
  std::size_t depth = 0;
  std::size_t peak = 0;
  std::size_t pos = 0;
  // Every instruction moves `pos` forward by at least one byte.
  while (pos < program.size()) {
    const auto op = sigvm::opcode_from_byte(program[pos]);
    if (!op || *op == Opcode::Halt) break;
    const sigvm::StackEffect e = sigvm::stack_effect(*op);
    depth = depth >= e.pops ? depth - e.pops : 0;
    depth += e.pushes;
    if (depth > peak) peak = depth;
    pos += sigvm::instruction_size(*op);
  }
  return peak;
}

}  // namespace kavex::compile
