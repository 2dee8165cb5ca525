// Verdict policy: turns what the scan gathered about one node (its Signals) into the
// node's Detection by a fixed precedence of cases, and names the outcome's enumerations.
// decide is a pure function: it borrows the Signals only for the call and the Detection
// owns copies of every string it keeps.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavex::verdict {

// The heuristic score from which a score counts (60 counts, 59 does not).
inline constexpr std::uint32_t HEURISTIC_THRESHOLD = 60;
// The detection name of a verdict reached by the heuristic score alone.
inline constexpr std::string_view HEURISTIC_DETECTION_NAME = "Heuristic.Suspicious";

// Ordered: a larger value is worse.
enum class Verdict : std::uint8_t {
  Clean = 0,
  Suspicious = 1,
  Infected = 2,
};

// What decided a verdict.
enum class Authority : std::uint8_t {
  HashBlocklist = 0,  // a malware hash-list entry (SHA-256 or MD5)
  KnownGood = 1,      // an attestation (known-good hash or trusted signature)
  RuleHigh = 2,       // at least one high-confidence rule
  RuleLow = 3,        // low-confidence rules only
  Heuristic = 4,      // a heuristic score of HEURISTIC_THRESHOLD or more
  None = 5,           // nothing
};

// The handling the policy recommends.
enum class Action : std::uint8_t {
  Report = 0,
  QuarantineWithConsent = 1,
  Quarantine = 2,
};

// What vouches for a node. Value 2 is unused; every value from 2 up is "not attested".
enum class Attestation : std::uint8_t {
  KnownGoodHash = 0,     // the node's SHA-256 is in the known-good list
  TrustedSignature = 1,  // the trust hook vouched for the node
  Unattested = 3,        // nothing vouches for the node
};

// True for KnownGoodHash and TrustedSignature, false for every other value.
inline bool is_attested(Attestation a) { return static_cast<std::uint8_t>(a) < 2; }

// What the scan gathered about one node.
struct Signals {
  std::vector<std::string> high_hits;           // matched high-confidence rule names, by rule index
  std::vector<std::string> low_hits;            // matched low-confidence rule names, by rule index
  std::vector<std::string> heuristic_findings;  // each "[+{points}] {message}"
  std::optional<std::string> blocklist_hit;     // name of the matching malware hash entry
  std::uint32_t heuristic_score = 0;            // 0 when the heuristics did not run
  Attestation attestation = Attestation::Unattested;
};

// The outcome of the policy for one node; built only by decide.
struct Detection {
  std::string name;  // empty when nothing was detected
  std::vector<std::string> reasons;
  bool contested = false;                 // INFECTED by high-confidence rules on an attested node
  bool suspected_false_positive = false;  // CLEAN by attestation despite suppressed signals
  Verdict verdict = Verdict::Clean;
  Action action = Action::Report;
  Authority authority = Authority::None;
};

// The first case that applies decides: hash-list hit, high-confidence rules, attestation,
// low-confidence rules, heuristic score, nothing.
Detection decide(const Signals& signals);

// Display words: "CLEAN", "hash-blocklist", "quarantine-with-consent", ...
std::string_view display_word(Verdict v);
std::string_view display_word(Authority a);
std::string_view display_word(Action a);
std::string to_string(Verdict v);
std::string to_string(Authority a);
std::string to_string(Action a);

// Write the bare display word: a width set on the stream is not applied (and is cleared,
// as any formatted output clears it); callers that need columns fill them themselves.
std::ostream& operator<<(std::ostream& os, Verdict v);
std::ostream& operator<<(std::ostream& os, Authority a);
std::ostream& operator<<(std::ostream& os, Action a);

}  // namespace kavex::verdict
