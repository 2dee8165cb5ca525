/*
 * Builds errors through named factories and renders them as text. A factory fixes the kind and
 * fills in just the details that kind needs, such as a line number or two state counts. to_string
 * later picks the wording by kind and adds those details to the stored message.
 */
#include "kavex/error.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "kavex/bytes.hpp"

#include "platform/os_error.hpp"

namespace kavex {

Error Error::io_errno(int code) {
  Error e(Kind::Io, platform::os_error_text(code));
  e.os_code_ = code;
  return e;
}

Error Error::io(std::string message) { return Error(Kind::Io, std::move(message)); }

// Shares Kind::Io with real I/O failures, so the text also starts with "io: " and only no_memory_
// tells them apart.
Error Error::no_memory(std::string_view message) {
  Error e(Kind::Io, std::string(message));
  e.no_memory_ = true;
  return e;
}

Error Error::malformed_db(std::string message) {
  return Error(Kind::MalformedDb, std::move(message));
}

Error Error::rule_syntax(std::uint64_t line, std::string message) {
  Error e(Kind::RuleSyntax, std::move(message));
  e.line_ = line;
  return e;
}

// The message stays empty because to_string composes the text from the two numbers.
Error Error::automaton_budget(std::uint64_t needed, std::uint64_t budget) {
  Error e(Kind::AutomatonBudget, std::string());
  e.needed_states_ = needed;
  e.budget_ = budget;
  return e;
}

Error Error::trust(std::string message) { return Error(Kind::Trust, std::move(message)); }

Error Error::limit(std::string message) { return Error(Kind::Limit, std::move(message)); }

Error Error::other(std::string message) { return Error(Kind::Other, std::move(message)); }

// The prefix goes into the message itself, since to_string prints Kind::Other unchanged: "bad"
// becomes "json: bad".
Error Error::json(std::string_view detail) { return Error(Kind::Other, join({"json: ", detail})); }

Error Error::from_json(const std::exception& e) { return json(e.what()); }

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return join({"io: ", message_});
    case Kind::MalformedDb:
      return join({"malformed signature database: ", message_});
    case Kind::RuleSyntax:
      return join({"rule syntax error on line " + std::to_string(line_) + ": ", message_});
    case Kind::AutomatonBudget:
      return "automaton needs " + std::to_string(needed_states_) + " states, budget is " +
             std::to_string(budget_) + "; demote rare atoms to the side list";
    case Kind::Trust:
      return join({"trust verification failed: ", message_});
    case Kind::Limit:
      return join({"limit reached: ", message_});
    case Kind::Other:
      return message_;
  }
  // Reached only if kind_ holds no listed value; without it, control would run off the end.
  return message_;
}

}  // namespace kavex
