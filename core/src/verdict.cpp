/*
 * Turns the signals gathered about one file into a single detection, and gives verdicts,
 * authorities and actions their text form. The decision is a ladder of early returns: blocklist,
 * high-confidence rules, attestation, low-confidence rules, then heuristic score. The first rung
 * that applies settles the result, so the order of the blocks is the policy. The strings and
 * stream operators all draw on the display_word tables, which keeps both forms identical.
 */
#include "kavex/verdict.hpp"

#include <ostream>
#include <string>

#include "kavex/bytes.hpp"

namespace kavex::verdict {
namespace {

constexpr std::string_view BLOCKLIST_REASON = "sha256 present in the malware hash blocklist";
constexpr std::string_view CONTESTED_NOTE =
    "NOTE: this file also carries a known-good attestation; verdict is contested and should "
    "be reviewed before acting";

// Anything but TrustedSignature is labelled a hash, so call this only once is_attested has held.
std::string attestation_label(Attestation a) {
  return a == Attestation::TrustedSignature ? "trusted Authenticode signature" : "known-good hash";
}

// Writes the word without padding. An unformatted write ignores the field width and would leave it
// pending, so it is cleared first: after setw(12), CLEAN comes out as five characters and the next
// item is not padded either.
std::ostream& write_bare(std::ostream& os, std::string_view word) {
  os.width(0);
  return os.write(word.data(), static_cast<std::streamsize>(word.size()));
}

}  // namespace

Detection decide(const Signals& s) {
  Detection d;
  const bool attested = is_attested(s.attestation);

  // Tested before the attestation, which therefore cannot soften a blocklist hit or mark it
  // contested.
  if (s.blocklist_hit) {
    d.verdict = Verdict::Infected;
    d.authority = Authority::HashBlocklist;
    d.action = Action::Quarantine;
    d.name = *s.blocklist_hit;
    d.reasons.emplace_back(BLOCKLIST_REASON);
    return d;
  }

  if (!s.high_hits.empty()) {
    d.verdict = Verdict::Infected;
    d.authority = Authority::RuleHigh;
    // The first hit names the detection, so the order of high_hits matters; the reasons list every
    // hit.
    d.name = s.high_hits.front();
    for (const std::string& rule : s.high_hits)
      d.reasons.push_back(join({"high-confidence rule: ", rule}));
    // An attestation does not lower the verdict here, only the action, which then needs consent.
    if (attested) {
      d.contested = true;
      d.action = Action::QuarantineWithConsent;
      d.reasons.emplace_back(CONTESTED_NOTE);
    } else {
      d.action = Action::Quarantine;
    }
    return d;
  }

  if (attested) {
    d.verdict = Verdict::Clean;
    d.authority = Authority::KnownGood;
    d.action = Action::Report;
    // Either signal is enough. With one low hit and a score below the threshold, any heuristic
    // findings are still listed as suppressed.
    if (!s.low_hits.empty() || s.heuristic_score >= HEURISTIC_THRESHOLD) {
      d.suspected_false_positive = true;
      d.reasons.push_back("signals suppressed by known-good attestation (" +
                          attestation_label(s.attestation) + "): submit for review");
      for (const std::string& rule : s.low_hits)
        d.reasons.push_back(join({"suppressed rule: ", rule}));
      for (const std::string& f : s.heuristic_findings) {
        d.reasons.push_back(join({"suppressed heuristic: ", f}));
      }
    }
    return d;
  }

  if (!s.low_hits.empty()) {
    d.verdict = Verdict::Suspicious;
    d.authority = Authority::RuleLow;
    d.action = Action::QuarantineWithConsent;
    d.name = s.low_hits.front();
    for (const std::string& rule : s.low_hits)
      d.reasons.push_back(join({"low-confidence rule: ", rule}));
    return d;
  }

  // The threshold itself counts as a detection. Reaching this point means no attestation and no
  // rule hit, which the reason text below relies on.
  if (s.heuristic_score >= HEURISTIC_THRESHOLD) {
    d.verdict = Verdict::Suspicious;
    d.authority = Authority::Heuristic;
    d.action = Action::QuarantineWithConsent;
    d.name = HEURISTIC_DETECTION_NAME;
    d.reasons.push_back("heuristic score " + std::to_string(s.heuristic_score) +
                        " >= " + std::to_string(HEURISTIC_THRESHOLD) +
                        " with no attestation vouching for this file");
    d.reasons.insert(d.reasons.end(), s.heuristic_findings.begin(), s.heuristic_findings.end());
    return d;
  }

  // No rung applied: the caller gets Detection's default member values.
  return d;
}

std::string_view display_word(Verdict v) {
  switch (v) {
    case Verdict::Clean:
      return "CLEAN";
    case Verdict::Suspicious:
      return "SUSPICIOUS";
    case Verdict::Infected:
      return "INFECTED";
  }
  return "INFECTED";  // values past the table are worse than anything named
}

std::string_view display_word(Authority a) {
  switch (a) {
    case Authority::HashBlocklist:
      return "hash-blocklist";
    case Authority::KnownGood:
      return "known-good";
    case Authority::RuleHigh:
      return "rule-high";
    case Authority::RuleLow:
      return "rule-low";
    case Authority::Heuristic:
      return "heuristic";
    case Authority::None:
      return "none";
  }
  return "none";
}

std::string_view display_word(Action a) {
  switch (a) {
    case Action::Report:
      return "report";
    case Action::QuarantineWithConsent:
      return "quarantine-with-consent";
    case Action::Quarantine:
      return "quarantine";
  }
  // An out-of-range action reads as the mildest one, unlike an out-of-range verdict, which reads
  // as the worst.
  return "report";
}

std::string to_string(Verdict v) { return std::string(display_word(v)); }
std::string to_string(Authority a) { return std::string(display_word(a)); }
std::string to_string(Action a) { return std::string(display_word(a)); }

std::ostream& operator<<(std::ostream& os, Verdict v) { return write_bare(os, display_word(v)); }
std::ostream& operator<<(std::ostream& os, Authority a) { return write_bare(os, display_word(a)); }
std::ostream& operator<<(std::ostream& os, Action a) { return write_bare(os, display_word(a)); }

}  // namespace kavex::verdict
