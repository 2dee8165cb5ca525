// Condition trees: teardown, the string-name walk and the compact printer. A chain such as
// "$a or $b or ... or $z" folds into a left-deep tree as deep as the chain is long, so all
// three walk with an explicit work list on the heap rather than the call stack.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kavex/rules.hpp"

namespace kavex::rules {
namespace {

// Merges a set of lambdas into one callable for std::visit, where overload resolution picks the
// handler for the alternative held. An exact match beats a generic `const auto&` handler, so a
// visitor may name a few kinds and let the rest fall through. A visitor without such a catch-all
// stops compiling when an alternative has no handler.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Moves the node's operands, if any, onto `out` (right before left for And and Or).
void take_children(Condition::Node& node, std::vector<std::unique_ptr<Condition>>& out) {
  // Kinds without operands leave `out` untouched. Moving from the pointers leaves null in the
  // node, so destroying it afterwards frees nothing below it. Operands that are already null are
  // pushed too, so callers must check for them.
  if (auto* n = std::get_if<Condition::And>(&node)) {
    out.push_back(std::move(n->right));
    out.push_back(std::move(n->left));
  } else if (auto* o = std::get_if<Condition::Or>(&node)) {
    out.push_back(std::move(o->right));
    out.push_back(std::move(o->left));
  } else if (auto* x = std::get_if<Condition::Not>(&node)) {
    out.push_back(std::move(x->inner));
  }
}

const char* op_text(CmpOp op) {
  switch (op) {
    case CmpOp::Lt:
      return "<";
    case CmpOp::Le:
      return "<=";
    case CmpOp::Gt:
      return ">";
    case CmpOp::Ge:
      return ">=";
    case CmpOp::Eq:
      return "==";
  }
  // Reached only by a value outside the enumerators; with no default case the compiler can warn
  // about an unhandled one.
  return "?";
}

const char* feature_text(Feature f) {
  switch (f) {
    case Feature::FileSize:
      return "filesize";
    case Feature::Entropy:
      return "entropy";
    case Feature::PeSections:
      return "pe.sections";
    case Feature::PeOverlay:
      return "pe.overlay";
    case Feature::PeAnomalies:
      return "pe.anomalies";
    case Feature::PeMaxSectionEntropy:
      return "pe.max_section_entropy";
    case Feature::PeMaxExecEntropy:
      return "pe.max_exec_entropy";
  }
  return "?";
}

}  // namespace

// For (a or b) or c, `pending` starts as [c, a or b]; the inner Or is popped and its operands
// moved out, giving [c, b, a], before it is destroyed.
Condition::~Condition() {
  std::vector<std::unique_ptr<Condition>> pending;
  take_children(node, pending);
  // Each popped node is emptied of its operands before it is destroyed, so no destructor
  // below recurses further than one level.
  while (!pending.empty()) {
    std::unique_ptr<Condition> next = std::move(pending.back());
    pending.pop_back();
    // The null check is needed even for well-formed trees: the destructor of `next` runs this same
    // body, and its take_children pushes the pointers just emptied here.
    if (next) take_children(next->node, pending);
  }
}

// Appends names from left to right without clearing `out` or dropping repeats: "$a and $b or $a"
// adds a, b, a. Kinds caught by the generic handler, `Of` among them, add nothing.
void Condition::collect_string_refs(std::vector<std::string>& out) const {
  std::vector<const Condition*> stack{this};
  while (!stack.empty()) {
    const Condition* c = stack.back();
    stack.pop_back();
    if (c == nullptr) continue;
    std::visit(Overloaded{
                   [&](const Match& m) { out.push_back(m.name); },
                   [&](const At& m) { out.push_back(m.name); },
                   [&](const AtEntry& m) { out.push_back(m.name); },
                   [&](const InRange& m) { out.push_back(m.name); },
                   [&](const Count& m) { out.push_back(m.name); },
                   [&](const And& m) {
                     // The stack is last in, first out, so the right operand goes in first to be
                     // visited second.
                     stack.push_back(m.right.get());
                     stack.push_back(m.left.get());
                   },
                   [&](const Or& m) {
                     stack.push_back(m.right.get());
                     stack.push_back(m.left.get());
                   },
                   [&](const Not& m) { stack.push_back(m.inner.get()); },
                   [](const auto&) {},
               },
               c->node);
  }
}

// Prints in prefix form. For an And of Match a and Not(IsPe), "And(" is written at once and the
// stack then yields Match a, ", ", the Not and ")", giving "And(Match a, Not(IsPe))".
std::string Condition::fmt() const {
  // The work list holds either a node still to print or literal text to append.
  using Item = std::variant<const Condition*, const char*>;
  std::vector<Item> stack{this};
  std::string out;
  while (!stack.empty()) {
    // A copy, because a reference into the vector would dangle after the pop.
    const Item item = stack.back();
    stack.pop_back();
    if (const auto* text = std::get_if<const char*>(&item)) {
      out += *text;
      continue;
    }
    const Condition* c = std::get<const Condition*>(item);
    if (c == nullptr) {
      out += "null";
      continue;
    }
    // Pushes the parts in reverse of their printing order. Everything an operand pushes lands
    // above the waiting separator or bracket, so a subtree is printed in full before either
    // appears.
    auto binary = [&](const char* head, const Condition* l, const Condition* r) {
      out += head;
      stack.push_back(")");
      stack.push_back(r);
      stack.push_back(", ");
      stack.push_back(l);
    };
    std::visit(
        Overloaded{
            [&](const Match& m) { out += "Match " + m.name; },
            [&](const At& m) { out += "At " + m.name + " " + std::to_string(m.offset); },
            [&](const AtEntry& m) { out += "AtEntry " + m.name + " " + std::to_string(m.delta); },
            [&](const InRange& m) {
              out += "InRange " + m.name + " " + std::to_string(m.lo) + ".." + std::to_string(m.hi);
            },
            [&](const Count& m) {
              out += "Count " + m.name + " " + op_text(m.op) + " " + std::to_string(m.value);
            },
            [&](const Of& m) {
              // Only AtLeast prints `n`; Any and All ignore it.
              switch (m.kind) {
                case OfKind::Any:
                  out += "Of any";
                  break;
                case OfKind::All:
                  out += "Of all";
                  break;
                case OfKind::AtLeast:
                  out += "Of " + std::to_string(m.n);
                  break;
              }
            },
            [&](const Compare& m) {
              // The first piece must be a std::string, since two C string pointers cannot be
              // joined with +.
              out += std::string("Compare ") + feature_text(m.feature) + " " + op_text(m.op) + " " +
                     std::to_string(m.value);
            },
            [&](const IsPe&) { out += "IsPe"; },
            [&](const IsDll&) { out += "IsDll"; },
            [&](const HasTls&) { out += "HasTls"; },
            [&](const Imports& m) { out += "Imports \"" + m.name + "\""; },
            [&](const And& m) { binary("And(", m.left.get(), m.right.get()); },
            [&](const Or& m) { binary("Or(", m.left.get(), m.right.get()); },
            [&](const Not& m) {
              out += "Not(";
              stack.push_back(")");
              stack.push_back(m.inner.get());
            },
        },
        c->node);
  }
  return out;
}

}  // namespace kavex::rules
