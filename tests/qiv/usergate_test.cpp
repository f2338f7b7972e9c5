/*
 * Checks two decisions that depend on the perch records in a store: whether a message flagged as
 * the user's own is marked as such, and whether an endpoint counts as hosted with no relay. Each
 * test fills a temporary root with perch() and hands that root to the code under test.
 */
#include "qiv/send/usergate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "proto/event.h"
#include "store/info.h"
#include "store/liveregistry.h"
#include "store/perch.h"
#include "testutil.h"

namespace qiv::usergate {
namespace {

namespace fs = std::filesystem;

// Writes the record and an empty `ready` file. Calling it again for the same id replaces the
// record, which is how the second test changes one property at a time.
void perch(const fs::path& root, const std::string& id, const std::string& state,
           std::optional<bool> controllable = std::nullopt, std::optional<std::string> status = std::nullopt) {
  auto dir = root / id;
  fs::create_directories(dir);
  auto rec = info::InfoJson::make(id, "0", 2000000000, "s", state);
  rec.controllable = controllable;
  rec.status = status;
  ASSERT_TRUE(info::write_info(dir, rec));
  testing::write_file(dir / "ready", "");
}

TEST(UserMsgGate, HonouredOnlyFromAUserBackedOrigin) {
  testing::TempDir root;
  perch(root.path(), "agent", "live_agent");
  perch(root.path(), "gw", "gateway");
  struct Case {
    std::optional<std::string> sender;
    std::string body;
    bool flag, caller_session;
    GateResult want;
  };
  // The second field of the wanted result is true when the flag was asked for but refused, and the
  // body then stays as it was. A blank body reports no refusal, even from an agent.
  const Case cases[] = {
      {std::nullopt, "ship it", true, false, {event::format_user_msg("me", "ship it"), false}},
      {"agent", "ship it", true, false, {"ship it", true}},
      {"gw", "from the device", true, false, {event::format_user_msg("me", "from the device"), false}},
      {std::nullopt, "normal", false, false, {"normal", false}},
      {"agent", "   ", true, false, {"   ", false}},
      // Fails closed: an unreadable sender perch, and a gateway borrowed from an agent session.
      {"ghost", "ship it", true, false, {"ship it", true}},
      {"gw", "ship it", true, true, {"ship it", true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_user_msg_gate(c.sender, "me", c.body, c.flag, c.caller_session, root.path()), c.want)
        << c.sender.value_or("-") << " " << c.body;
}

TEST(HostedInjectTarget, ControllableReadyOnlineWithoutARelay) {
  testing::TempDir root;
  perch(root.path(), "h", "live_agent", true, "online");
  EXPECT_TRUE(is_qiv_hosted_no_relay("h", root.path()));
  // With a relay registered the same perch no longer qualifies. The entry is removed again so that
  // the last two checks fail for their own reasons: controllable left unset, then status offline.
  ASSERT_TRUE(liveregistry::register_agent("h", "127.0.0.1:9", root.path()));
  EXPECT_FALSE(is_qiv_hosted_no_relay("h", root.path()));
  ASSERT_TRUE(liveregistry::remove_agent("h", root.path()));
  perch(root.path(), "h", "live_agent", std::nullopt, "online");
  EXPECT_FALSE(is_qiv_hosted_no_relay("h", root.path()));
  perch(root.path(), "h", "live_agent", true, "offline");
  EXPECT_FALSE(is_qiv_hosted_no_relay("h", root.path()));
}

}  // namespace
}  // namespace qiv::usergate
