/*
 * Checks the round trip of a consent request, from the ask to its text and back, and how stored
 * grants and a user's answer decide it. The first line of the text is what gets parsed; the second
 * is for the person reading it. Resolving an ask looks in the grant store, and only an answer of
 * always adds a row there.
 */
#include "daemon/shell/consent.h"

#include <gtest/gtest.h>

namespace qiv::grant {
namespace {

TEST(Consent, TheBodyCarriesTheGrantAddLineAndReadsBack) {
  ConsentAsk ask{"spawn-shell", "alice", "ab12", "memsh"};
  EXPECT_EQ(consent_text(ask),
            "consent-needed cap=spawn-shell agent=alice node=ab12 qual=memsh\nallow always: `qiv grant add spawn-shell "
            "alice --qualifier memsh` — or answer once / dismiss to deny");
  EXPECT_EQ(parse_consent(consent_text(ask)), ask);
  ConsentAsk bare{"shell-act:move", "alice", "ab12", std::nullopt};
  EXPECT_EQ(consent_text(bare).substr(0, consent_text(bare).find('\n')),
            "consent-needed cap=shell-act:move agent=alice node=ab12");
  EXPECT_EQ(parse_consent(consent_text(bare)), bare);
}

TEST(Consent, ParsingIsStrictAboutTheFirstLine) {
  EXPECT_EQ(parse_consent(""), std::nullopt);
  EXPECT_EQ(parse_consent("consent cap=a agent=b node=c"), std::nullopt);
  EXPECT_EQ(parse_consent("consent-needed cap=a agent=b"), std::nullopt) << "no node";
  EXPECT_EQ(parse_consent("consent-needed cap=a agent=b node=c extra"), std::nullopt);
  EXPECT_EQ(parse_consent("consent-needed cap=a agent=b node=c who=d"), std::nullopt);
  // A repeated key takes its last value, the carriage return does not end up in the node, and the
  // text after the first line is ignored.
  EXPECT_EQ(parse_consent("consent-needed cap=a cap=x agent=b node=c\r\nrest"), (ConsentAsk{"x", "b", "c", {}}));
}

TEST(Consent, RowsMatchExactlyAndReservedCapabilitiesNever) {
  grants::GrantStore store;
  store.grant("remote-exec", "a", "n", std::nullopt);
  store.grant("spawn-shell", "a", "n", std::nullopt);
  // The row granted above does not help: a reserved capability is refused even with an exact
  // match.
  EXPECT_EQ(resolve_request(store, {"remote-exec", "a", "n", {}}), Verdict::Reserved);
  EXPECT_EQ(resolve_request(store, {"spawn-shell", "a", "n", {}}), Verdict::Allowed);
  // A row without a qualifier does not cover an ask that has one.
  EXPECT_EQ(resolve_request(store, {"spawn-shell", "a", "n", "memsh"}), Verdict::NeedsConsent);
  ConsentAsk ask{"spawn-shell", "a", "n", "memsh"};
  // Here 0 allows once, 1 allows always and the out-of-range 7 denies. The first two calls leave
  // the store at two rows.
  EXPECT_EQ(apply_answer(store, ask, 0), Answer::Once);
  EXPECT_EQ(apply_answer(store, ask, 7), Answer::Deny);
  EXPECT_EQ(store.rows.size(), 2u);
  EXPECT_EQ(apply_answer(store, ask, 1), Answer::Always);
  EXPECT_EQ(apply_answer(store, ask, 1), Answer::Always);
  EXPECT_EQ(store.rows.size(), 3u) << "no second row";
  EXPECT_TRUE(grant_owner_shutdown(store, "pad-0", "n"));
  // The same grant made again returns false.
  EXPECT_FALSE(grant_owner_shutdown(store, "pad-0", "n"));
}

}  // namespace
}  // namespace qiv::grant
