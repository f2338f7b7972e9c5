/*
 * Checks how a choice of subnet becomes what the show-code and create commands print.
 * select_subnet turns a store and two optional names into one variant value; subnet_show_code or
 * subnet_create turns that value, a time and an elevation level into a message, optional output,
 * an exit code and a save flag. Minting changes the store in memory, so a test reads a new seed
 * after the selection. The other tests cover the expiry text, the QR block, the elevation gates,
 * the prune lookup and the subnet of a notification.
 */
#include "qiv/subnet/subnet_code.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "net/pair_code.h"

namespace qiv::subnetcmd {
namespace {

using elevation::Elevation;
using namespace selection;

subnet::SubnetStore store_of(std::initializer_list<const char*> names) {
  subnet::SubnetStore s;
  // EXPECT rather than ASSERT: gtest's fatal assertions return without a value, so they do not
  // compile in a function that returns the store.
  for (const char* n : names) EXPECT_TRUE(s.create(n));
  return s;
}

subnet::Seed seed_of(const subnet::SubnetStore& s, std::string_view name) { return *s.get(name)->seed_bytes(); }

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Local time as UTC, so expiry texts can be written down.
class SubnetCode : public ::testing::Test {
 protected:
  // tzset makes the C library take up the new TZ before a time is formatted; localtime_r need not
  // read the variable by itself.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(SubnetCode, SelectionRules) {
  auto empty = store_of({});
  EXPECT_EQ(select_subnet(empty, std::nullopt, std::nullopt), SubnetSelection(NoSubnets{}));
  EXPECT_EQ(select_subnet(empty, "home", std::nullopt), SubnetSelection(NoSuchSubnet{"home"}));

  auto one = store_of({"home"});
  EXPECT_EQ(select_subnet(one, std::nullopt, std::nullopt), SubnetSelection(Selected{"home", seed_of(one, "home"), false}));
  EXPECT_EQ(select_subnet(one, "Home", std::nullopt), SubnetSelection(NoSuchSubnet{"Home"}));  // exact names only

  auto two = store_of({"home", "work"});
  EXPECT_EQ(select_subnet(two, std::nullopt, std::nullopt), SubnetSelection(Ambiguous{{"home", "work"}}));
  EXPECT_EQ(select_subnet(two, "work", std::nullopt), SubnetSelection(Selected{"work", seed_of(two, "work"), false}));
  // A name to mint wins over a name to select.
  EXPECT_EQ(select_subnet(two, "ghost", "home"), SubnetSelection(Exists{"home"}));
  EXPECT_EQ(two.subnets.size(), 2u);

  // A free name is minted straight into the store passed in, so its seed can be read back from
  // `two`. The minted flag is what later makes a shown outcome ask to be saved.
  auto sel = select_subnet(two, "ghost", "fresh");
  ASSERT_TRUE(std::holds_alternative<Selected>(sel));
  EXPECT_TRUE(std::get<Selected>(sel).minted);
  EXPECT_EQ(std::get<Selected>(sel).seed, seed_of(two, "fresh"));

  subnet::SubnetStore bad;
  // Pushed in by hand, since the entry needs a seed that does not decode. It is reported whether
  // the subnet is named or picked as the single one.
  bad.subnets.push_back({.name = "home", .seed_hex = "not hex"});
  EXPECT_EQ(select_subnet(bad, std::nullopt, std::nullopt), SubnetSelection(CorruptSeed{"home"}));
  EXPECT_EQ(select_subnet(bad, "home", std::nullopt), SubnetSelection(CorruptSeed{"home"}));
}

// A failed selection decides the outcome without regard to elevation: five cases at three levels
// through both commands give 30 equal checks. Exit code 2 marks a name or choice that cannot be
// used, 1 a stored seed that cannot be read.
TEST_F(SubnetCode, RefusedSelectionsShowNothingWhateverTheLevel) {
  struct Case {
    SubnetSelection sel;
    int exit_code;
    std::string msg;
  };
  const Case cases[] = {
      {Ambiguous{{"home", "work"}}, 2,
       "AMBIGUOUS_SUBNET: this node holds 2 subnets (home, work) — name one: `qiv subnet show-code <name>`"},
      {NoSubnets{}, 2, "NO_SUBNETS: this node belongs to no subnet — mint one with `qiv subnet create <name>`"},
      {NoSuchSubnet{"ghost"}, 2, "NO_SUCH_SUBNET:ghost"},
      {Exists{"home"}, 2, "SUBNET_EXISTS:home — already a member; `qiv subnet show-code home` shows its code"},
      {CorruptSeed{"home"}, 1, "CORRUPT_SEED:home — stored seed is unreadable; re-pair to re-provision"},
  };
  for (const auto& c : cases) {
    for (auto level : {Elevation::Elevated, Elevation::NotElevated, Elevation::Unknown}) {
      for (auto render : {subnet_show_code, subnet_create}) {
        EXPECT_EQ(render(c.sel, 42, level), (CodeOutcome{c.msg, std::nullopt, c.exit_code, false})) << c.msg;
      }
    }
  }
}

TEST_F(SubnetCode, ShowCodePrintsTheMaterialOnlyWhenElevated) {
  auto two = store_of({"home", "work"});
  auto sel = select_subnet(two, "work", std::nullopt);
  // 1234567890 is a multiple of 30, so a step starts at that second, 23:31:30 UTC. The next step
  // ends 60 s later, at 23:32:30, which prints as 23:32.
  auto shown = subnet_show_code(sel, 1234567890, Elevation::Elevated);
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.msg, "TOTP:work (elevated)");
  EXPECT_FALSE(shown.persist);  // an existing subnet is never saved again
  ASSERT_TRUE(shown.out);
  auto seed = seed_of(two, "work");
  std::string uri = pairing::totp_uri(seed, "qiv", "work");
  EXPECT_TRUE(shown.out->starts_with(pairing::totp_code(seed, 1234567890) + "\n" + uri + "\n")) << *shown.out;
  EXPECT_TRUE(shown.out->ends_with(
      "\nCode expires at 23:32. Codes rotate every 30s — re-run for the next one, or scan the QR into your auth app.\n"))
      << *shown.out;
  EXPECT_TRUE(has(*shown.out, "█"));

  // An unknown level is refused like a missing one. Exit code 3 sets this apart from the 1 and 2
  // of a failed selection.
  for (auto level : {Elevation::NotElevated, Elevation::Unknown}) {
    auto refused = subnet_show_code(sel, 1234567890, level);
    EXPECT_EQ(refused, (CodeOutcome{elevation::show_code_fallback("work"), std::nullopt, 3, false}));
    EXPECT_TRUE(has(refused.msg, "authenticator app"));
  }
  // A minted selection shown by show-code asks to be saved.
  auto minted = subnet_show_code(select_subnet(two, std::nullopt, "fresh"), 42, Elevation::Elevated);
  EXPECT_EQ(minted.exit_code, 0);
  EXPECT_TRUE(minted.persist);
  EXPECT_TRUE(has(*minted.out, "otpauth://"));
  // A new name is needed: `fresh` is in `two` by now and would come back as Exists, so the check
  // would not reach the elevation rule.
  EXPECT_TRUE(subnet_show_code(select_subnet(two, std::nullopt, "fresh2"), 42, Elevation::NotElevated).out == std::nullopt);
}

TEST_F(SubnetCode, CreateMintsAndShowsItsJoiningMaterial) {
  auto store = store_of({});
  auto sel = select_subnet(store, std::nullopt, "fresh");
  auto o = subnet_create(sel, 1111111109, Elevation::Elevated);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_TRUE(o.persist);
  EXPECT_EQ(o.msg, "SUBNET CREATED: fresh (this node is the sole seed-holder)");
  ASSERT_NE(store.get("fresh"), nullptr);
  ASSERT_TRUE(o.out);
  EXPECT_TRUE(o.out->starts_with(pairing::totp_code(seed_of(store, "fresh"), 1111111109) + "\notpauth://totp/qiv:fresh?"));
  // 29 seconds into its step: the code lasts to the end of the next one, 31 s later.
  EXPECT_EQ(code_expiry_hhmm(1111111109), "01:59");
  EXPECT_TRUE(o.out->ends_with("\nRun `qiv subnet join fresh` on other machines to have them join.\nCode expires at "
                               "01:59. To pair again, scan the QR with your auth app or run `qiv subnet show-code`.\n"))
      << *o.out;
  EXPECT_TRUE(has(*o.out, "█"));

  for (auto level : {Elevation::NotElevated, Elevation::Unknown}) {
    // One store per level, because the selection mints `other` even though the command then
    // refuses. With a shared store the second round would get Exists. The refusal leaves persist
    // false, so the minted entry is not to be saved.
    auto fresh = store_of({});
    auto refused = subnet_create(select_subnet(fresh, std::nullopt, "other"), 1111111109, level);
    EXPECT_EQ(refused, (CodeOutcome{"ELEVATION_REQUIRED: creating subnet 'other' reveals its joining secret — re-run "
                                    "elevated (run as administrator / root)",
                                    std::nullopt, 3, false}));
  }
}

TEST_F(SubnetCode, ExpiryIsTheEndOfTheNextStep) {
  // The expiry is the start of the current 30 s step plus 60 s, so 0 and 29 both give 60. Seconds
  // are cut off, not rounded: 90 s still prints as 00:01.
  EXPECT_EQ(code_expiry_hhmm(0), "00:01");
  EXPECT_EQ(code_expiry_hhmm(29), "00:01");
  EXPECT_EQ(code_expiry_hhmm(30), "00:01");  // 90 s: 00:01:30
  EXPECT_EQ(code_expiry_hhmm(1111111110), "01:59");
  EXPECT_EQ(code_expiry_hhmm(3599 - 59), "01:00");
  // The largest value has no printable expiry, so a placeholder as wide as a real time comes back
  // instead of a wrapped sum.
  EXPECT_EQ(code_expiry_hhmm(UINT64_MAX), "??:??");
  EXPECT_EQ(code_expiry_hhmm(42).size(), 5u);
}

TEST_F(SubnetCode, QrBlockOfTextThatFitsAndOfTextThatDoesNot) {
  auto block = qr_block("otpauth://totp/qiv:home?secret=AAAA");
  ASSERT_TRUE(block);
  EXPECT_TRUE(has(*block, "█"));
  EXPECT_FALSE(block->ends_with("\n"));
  // A QR code holds at most 2953 bytes, so this text cannot be encoded and the result is empty
  // rather than a cut-off block.
  EXPECT_FALSE(qr_block(std::string(8000, 'x')));
}

TEST_F(SubnetCode, Gates) {
  EXPECT_EQ(elevation::join_elevation_refusal(Elevation::Elevated), std::nullopt);
  EXPECT_EQ(elevation::trust_mutation_refusal(Elevation::Elevated, "leaving"), std::nullopt);
  for (auto level : {Elevation::NotElevated, Elevation::Unknown}) {
    auto join = elevation::join_elevation_refusal(level);
    ASSERT_TRUE(join);
    EXPECT_TRUE(has(*join, "ELEVATION_REQUIRED") && has(*join, "administrator"));
    EXPECT_EQ(elevation::trust_mutation_refusal(level, "leaving"),
              "ELEVATION_REQUIRED: leaving mutates this machine's trust material — re-run elevated (run as "
              "administrator / root)");
  }
}

TEST_F(SubnetCode, PruneCandidates) {
  roster::RosterStore roster;
  roster.members.push_back({.pubkey_hex = "09ef831e00112233", .subnet = "bignet"});
  roster.members.push_back({.pubkey_hex = "09ef831e00112233", .subnet = "worknet"});
  roster.members.push_back({.pubkey_hex = "09aa000011223344", .subnet = "bignet", .label = "G1"});
  using V = std::vector<std::string>;
  struct Case {
    std::string query;
    V want;
  };
  // A query matches the start of a key, or a label, in any letter case. `09` hits all three rows
  // but yields two keys, in roster order, because the key held in two subnets is folded into one.
  // The empty text is a prefix of every key, so it returns them all.
  const Case cases[] = {
      {"09ef831e00112233", {"09ef831e00112233"}},
      {"09EF", {"09ef831e00112233"}},
      {"g1", {"09aa000011223344"}},
      {"09", {"09ef831e00112233", "09aa000011223344"}},
      {"ff00", {}},
      {"", {"09ef831e00112233", "09aa000011223344"}},
  };
  for (const auto& c : cases) EXPECT_EQ(prune_candidates(roster, c.query), c.want) << c.query;
}

TEST_F(SubnetCode, NotifySubnet) {
  using R = std::expected<std::string, std::string>;
  const std::string no_home = "NO_HOME_SUBNET: the issuer has no home subnet — pass --target <subnet>";
  auto empty = store_of({});
  EXPECT_EQ(resolve_notify_subnet(empty, std::nullopt, std::nullopt), R(std::unexpect, no_home));
  EXPECT_EQ(resolve_notify_subnet(empty, "home", std::nullopt),
            R(std::unexpect, "NO_SUBNET:home — this node is not a member"));
  auto two = store_of({"home", "work"});
  // An explicit target beats the issuer's home. Whichever is used must be held on this node, and
  // each of the two failures has its own text.
  EXPECT_EQ(resolve_notify_subnet(two, "work", "home"), R("work"));
  EXPECT_EQ(resolve_notify_subnet(two, std::nullopt, "home"), R("home"));
  EXPECT_EQ(resolve_notify_subnet(two, std::nullopt, "elsewhere"),
            R(std::unexpect,
              "HOME_NOT_MEMBER:elsewhere — the issuer's home subnet is not held on this node; pass --target <subnet>"));
  EXPECT_EQ(resolve_notify_subnet(two, std::nullopt, std::nullopt), R(std::unexpect, no_home));
}

}  // namespace
}  // namespace qiv::subnetcmd
