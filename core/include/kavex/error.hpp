// Error and Result: the one error type of the library and the value-or-error return of
// every fallible operation. An Error owns its payload and is moved, never shared. No
// exception crosses a module boundary; callers test a Result and pass errors up with
// KAVEX_TRY.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavex {

class Error {
 public:
  // The seven kinds, in their fixed order.
  enum class Kind : std::uint8_t {
    Io = 0,               // an operating-system input/output error, as reported
    MalformedDb = 1,      // the integrity check or parser of a database image
    RuleSyntax = 2,       // anything wrong in rule text
    AutomatonBudget = 3,  // the automaton would outgrow its budget
    Trust = 4,            // key, signature, manifest and chunk checks
    Limit = 5,            // a size or count limit
    Other = 6,            // everything else; displayed without a prefix
  };

  // An I/O error from an errno value: the system's message and " (os error N)".
  static Error io_errno(int code);
  // An I/O error without an operating-system code: the text is shown as it is.
  static Error io(std::string message);
  // An I/O error that is a failed allocation: shown like io(message), and told apart from
  // other I/O errors by is_no_memory().
  static Error no_memory(std::string_view message);
  static Error malformed_db(std::string message);
  static Error rule_syntax(std::uint64_t line, std::string message);
  static Error automaton_budget(std::uint64_t needed, std::uint64_t budget);
  static Error trust(std::string message);
  static Error limit(std::string message);
  static Error other(std::string message);
  // A JSON text that cannot be read or written: Other with the text "json: {detail}".
  static Error json(std::string_view detail);
  // An exception of the JSON library (and only of it): json(e.what()).
  static Error from_json(const std::exception& e);

  Kind kind() const { return kind_; }
  // The message for most kinds; for Io the error's text.
  const std::string& message() const { return message_; }
  // RuleSyntax: the line; 0 for the other kinds.
  std::uint64_t line() const { return line_; }
  // AutomatonBudget: the states the automaton needs and the budget; 0 for the other kinds.
  std::uint64_t needed() const { return needed_states_; }
  std::uint64_t budget() const { return budget_; }
  // Io: the operating-system code, 0 when the error carries none.
  int os_code() const { return os_code_; }
  // Io: whether the error is a failed allocation (made by no_memory).
  bool is_no_memory() const { return no_memory_; }

  // The display text of the kind's table.
  std::string to_string() const;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::uint64_t line_ = 0;
  std::uint64_t needed_states_ = 0;
  std::uint64_t budget_ = 0;
  int os_code_ = 0;
  bool no_memory_ = false;
};

// A value or an Error, with std::expected's member names.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::in_place, std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  Error& error() & { return *error_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace kavex

#define KAVEX_CONCAT_INNER_(a, b) a##b
#define KAVEX_CONCAT_(a, b) KAVEX_CONCAT_INNER_(a, b)

// KAVEX_TRY(expr): returns the error of a failed Result from the enclosing function.
// KAVEX_TRY_ASSIGN(lhs, expr): the same, and on success moves the value into lhs
// (which may be a declaration such as `auto x`).
#define KAVEX_TRY(expr)                                                              \
  do {                                                                               \
    auto&& kavex_try_result_ = (expr);                                               \
    if (!kavex_try_result_.has_value()) return std::move(kavex_try_result_).error(); \
  } while (false)

#define KAVEX_TRY_ASSIGN(lhs, expr) \
  KAVEX_TRY_ASSIGN_IMPL_(KAVEX_CONCAT_(kavex_try_tmp_, __LINE__), lhs, expr)
#define KAVEX_TRY_ASSIGN_IMPL_(tmp, lhs, expr)         \
  auto tmp = (expr);                                   \
  if (!tmp.has_value()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
