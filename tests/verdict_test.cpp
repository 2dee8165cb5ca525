/*
 * Checks how decide() turns a set of signals into a verdict with its authority, action, name,
 * reasons and two flags, and how the enum values are printed. One test compares complete results
 * with a hand-written table. A second runs a grid of attestations, hits and scores and checks only
 * how the output fields relate, so it also covers mixes that have no row in the table. Both build
 * their input with signals(). The display tests pin the exact words, the order of the verdicts and
 * the behaviour on a stream.
 */
#include "kavex/verdict.hpp"

#include <cstdint>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavex::verdict {
namespace {

using Strings = std::vector<std::string>;

// The reason texts are compared whole, so a change of wording in decide() has to be repeated here.
// This text and the next differ only in the kind of attestation in parentheses.
const char* const SUPPRESS_HASH =
    "signals suppressed by known-good attestation (known-good hash): submit for review";
const char* const SUPPRESS_SIG =
    "signals suppressed by known-good attestation (trusted Authenticode signature): submit "
    "for review";
const char* const CONTESTED =
    "NOTE: this file also carries a known-good attestation; verdict is contested and should "
    "be reviewed before acting";

// Rows fill this by position, so one that expects only suspected_false_positive must still write
// false for contested first. Rows that expect neither flag leave both out.
struct Want {
  Verdict verdict;
  Authority authority;
  Action action;
  std::string name;
  Strings reasons;
  bool contested = false;
  bool suspected_false_positive = false;
};

struct Case {
  const char* label;
  Signals in;
  Want want;
};

// The score is passed in and not added up from the findings, so a test can pair any texts with any
// number. With only an attestation given, all lists are empty, the score is 0 and there is no
// blocklist hit.
Signals signals(Attestation a, Strings high = {}, Strings low = {}, Strings findings = {},
                std::uint32_t score = 0, std::optional<std::string> blocklist = std::nullopt) {
  Signals s;
  s.attestation = a;
  s.high_hits = std::move(high);
  s.low_hits = std::move(low);
  s.heuristic_findings = std::move(findings);
  s.heuristic_score = score;
  s.blocklist_hit = std::move(blocklist);
  return s;
}

TEST(DecideTest, PrecedenceOfTheSixCases) {
  constexpr auto U = Attestation::Unattested;
  constexpr auto H = Attestation::KnownGoodHash;
  constexpr auto S = Attestation::TrustedSignature;
  // The points in brackets add up to 25 and 60, but the rows may give another score: f25 is also
  // used with 59 to sit just below the threshold.
  const Strings f25 = {"[+15] a", "[+10] b"};
  const Strings f60 = {"[+35] process-injection API combination: x, y", "[+25] no imports"};
  // Most rows carry weaker signals as well, to show that the stronger one wins and that the weaker
  // leave no reason behind. For example, high rule, low rule and score 95 together yield one
  // reason, the high rule. On an attested node a score of 59 alone gives no reasons, but one low
  // rule makes the findings appear even at 25.
  const Case cases[] = {
      {"blocklist hit on an attested node ignores everything else",
       signals(H, {"High.A"}, {"Low.A"}, f60, 60, "Trojan.Hash"),
       {Verdict::Infected,
        Authority::HashBlocklist,
        Action::Quarantine,
        "Trojan.Hash",
        {"sha256 present in the malware hash blocklist"}}},
      {"blocklist hit, unattested",
       signals(U, {}, {}, {}, 0, "Md5.Entry"),
       {Verdict::Infected,
        Authority::HashBlocklist,
        Action::Quarantine,
        "Md5.Entry",
        {"sha256 present in the malware hash blocklist"}}},
      {"two high-confidence rules on an attested node are contested",
       signals(S, {"High.First", "High.Second"}, {"Low.A"}, f60, 60),
       {Verdict::Infected,
        Authority::RuleHigh,
        Action::QuarantineWithConsent,
        "High.First",
        {"high-confidence rule: High.First", "high-confidence rule: High.Second", CONTESTED},
        true}},
      {"high-confidence rule, unattested",
       signals(U, {"High.A"}, {"Low.A"}, f60, 95),
       {Verdict::Infected,
        Authority::RuleHigh,
        Action::Quarantine,
        "High.A",
        {"high-confidence rule: High.A"}}},
      {"attested, score 59: quiet",
       signals(H, {}, {}, f25, 59),
       {Verdict::Clean, Authority::KnownGood, Action::Report, "", {}}},
      {"attested, score 60: every finding suppressed",
       signals(H, {}, {}, f60, 60),
       {Verdict::Clean,
        Authority::KnownGood,
        Action::Report,
        "",
        {SUPPRESS_HASH, "suppressed heuristic: " + f60[0], "suppressed heuristic: " + f60[1]},
        false,
        true}},
      {"signed, low rule and score 25: findings listed though below threshold",
       signals(S, {}, {"Low.A"}, f25, 25),
       {Verdict::Clean,
        Authority::KnownGood,
        Action::Report,
        "",
        {SUPPRESS_SIG, "suppressed rule: Low.A", "suppressed heuristic: [+15] a",
         "suppressed heuristic: [+10] b"},
        false,
        true}},
      {"low rules outrank a high score and hide the findings",
       signals(U, {}, {"Low.A", "Low.B"}, f60, 95),
       {Verdict::Suspicious,
        Authority::RuleLow,
        Action::QuarantineWithConsent,
        "Low.A",
        {"low-confidence rule: Low.A", "low-confidence rule: Low.B"}}},
      {"score exactly at the threshold",
       signals(U, {}, {}, f60, 60),
       {Verdict::Suspicious,
        Authority::Heuristic,
        Action::QuarantineWithConsent,
        "Heuristic.Suspicious",
        {"heuristic score 60 >= 60 with no attestation vouching for this file", f60[0], f60[1]}}},
      {"score one below the threshold",
       signals(U, {}, {}, f25, 59),
       {Verdict::Clean, Authority::None, Action::Report, "", {}}},
      {"nothing, unattested",
       signals(U),
       {Verdict::Clean, Authority::None, Action::Report, "", {}}},
      {"nothing, known-good hash",
       signals(H),
       {Verdict::Clean, Authority::KnownGood, Action::Report, "", {}}},
      {"unused attestation value 2 counts as unattested",
       signals(static_cast<Attestation>(2), {"High.A"}),
       {Verdict::Infected,
        Authority::RuleHigh,
        Action::Quarantine,
        "High.A",
        {"high-confidence rule: High.A"}}},
      {"attestation value 200 counts as unattested",
       signals(static_cast<Attestation>(200), {}, {}, f60, 60),
       {Verdict::Suspicious,
        Authority::Heuristic,
        Action::QuarantineWithConsent,
        "Heuristic.Suspicious",
        {"heuristic score 60 >= 60 with no attestation vouching for this file", f60[0], f60[1]}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Detection d = decide(c.in);
    EXPECT_EQ(d.verdict, c.want.verdict);
    EXPECT_EQ(d.authority, c.want.authority);
    EXPECT_EQ(d.action, c.want.action);
    EXPECT_EQ(d.name, c.want.name);
    // Compares the number and the order of the reasons too: rules keep their input order, and the
    // contested note comes last.
    EXPECT_EQ(d.reasons, c.want.reasons);
    EXPECT_EQ(d.contested, c.want.contested);
    EXPECT_EQ(d.suspected_false_positive, c.want.suspected_false_positive);
  }
}

// Every combination of the inputs keeps the pairing of verdict, action and flags.
TEST(DecideTest, InvariantsHoldForEveryCombination) {
  // The cast value 2 has no use as an attestation and must act like Unattested, so it is run
  // through the same checks.
  const Attestation attestations[] = {Attestation::KnownGoodHash, Attestation::TrustedSignature,
                                      static_cast<Attestation>(2), Attestation::Unattested};
  // 59 and 60 lie on either side of the heuristic threshold; 0 and 1000 are far from it.
  const std::uint32_t scores[] = {0, 59, 60, 1000};
  int combos = 0;
  for (const Attestation a : attestations) {
    // Each bit switches one input on: 1 the high rule, 2 the low rule, 4 the blocklist hit. Mask
    // 5, for instance, is a high rule together with a blocklist hit.
    for (int mask = 0; mask < 8; ++mask) {
      for (const std::uint32_t score : scores) {
        // The finding is present even with score 0, so its mere presence must not break the
        // pairings below.
        Signals s = signals(a, (mask & 1) ? Strings{"H"} : Strings{},
                            (mask & 2) ? Strings{"L"} : Strings{}, {"[+60] f"}, score,
                            (mask & 4) ? std::optional<std::string>("B") : std::nullopt);
        const Detection d = decide(s);
        SCOPED_TRACE(::testing::Message()
                     << "attestation " << int(a) << " mask " << mask << " score " << score);
        switch (d.verdict) {
          case Verdict::Clean:
            EXPECT_EQ(d.action, Action::Report);
            EXPECT_TRUE(d.name.empty());
            break;
          case Verdict::Suspicious:
            EXPECT_EQ(d.action, Action::QuarantineWithConsent);
            break;
          case Verdict::Infected:
            // An infected result asks for consent exactly when it is contested.
            EXPECT_EQ(d.action, d.contested ? Action::QuarantineWithConsent : Action::Quarantine);
            break;
        }
        // This holds in one direction only: a contested result must come from a high rule on an
        // attested node, while the reverse is not checked here.
        if (d.contested) {
          EXPECT_EQ(d.verdict, Verdict::Infected);
          EXPECT_EQ(d.authority, Authority::RuleHigh);
          EXPECT_TRUE(is_attested(a));
        }
        if (d.suspected_false_positive) {
          EXPECT_EQ(d.verdict, Verdict::Clean);
          EXPECT_EQ(d.authority, Authority::KnownGood);
        }
        ++combos;
      }
    }
  }
  // Proves that the loops really ran through all 128 combinations, since a loop that ran short
  // would otherwise pass unnoticed.
  EXPECT_EQ(combos, 4 * 8 * 4);
}

TEST(DisplayTest, WordsOfEveryValue) {
  EXPECT_EQ(to_string(Verdict::Clean), "CLEAN");
  EXPECT_EQ(to_string(Verdict::Suspicious), "SUSPICIOUS");
  EXPECT_EQ(to_string(Verdict::Infected), "INFECTED");
  EXPECT_EQ(to_string(Authority::HashBlocklist), "hash-blocklist");
  EXPECT_EQ(to_string(Authority::KnownGood), "known-good");
  EXPECT_EQ(to_string(Authority::RuleHigh), "rule-high");
  EXPECT_EQ(to_string(Authority::RuleLow), "rule-low");
  EXPECT_EQ(to_string(Authority::Heuristic), "heuristic");
  EXPECT_EQ(to_string(Authority::None), "none");
  EXPECT_EQ(to_string(Action::Report), "report");
  EXPECT_EQ(to_string(Action::QuarantineWithConsent), "quarantine-with-consent");
  EXPECT_EQ(to_string(Action::Quarantine), "quarantine");
  // Verdicts must compare by severity, so reordering the enumerators would fail here even if every
  // word stayed right.
  EXPECT_LT(Verdict::Clean, Verdict::Suspicious);
  EXPECT_LT(Verdict::Suspicious, Verdict::Infected);
}

TEST(DisplayTest, StreamWritesTheBareWordIgnoringWidth) {
  // If the width survived the word, the closing bracket would be padded to 12 characters. The
  // final 7 shows that a width set later still works: setw(4) gives three spaces and the digit.
  std::ostringstream os;
  os << '[' << std::setw(12) << std::left << Verdict::Clean << ']' << '[' << std::setw(12)
     << std::right << Authority::RuleLow << ']' << std::setw(4) << 7;
  // The width is spent on the word (not applied) and does not leak to the next field.
  EXPECT_EQ(os.str(), "[CLEAN][rule-low]   7");
}

}  // namespace
}  // namespace kavex::verdict
