/*
 * Checks the how-to command's result as exit code, standard text and error text, without running a
 * process. No topic gives the listing, a known topic gives its body passed through the markup
 * renderer, and an unknown one gives a refusal that repeats the listing. The two flags colour the
 * output and error texts separately.
 */
#include "qiv/howto/howto.h"

#include <gtest/gtest.h>

#include "qiv/howto/helpfmt.h"

namespace qiv::cli {
namespace {

// The order matters because the listing shows topics in this sequence, and the final line feed
// keeps a printed body from running into what follows.
TEST(HowTo, TopicsInOrder) {
  const char* names[] = {"ready", "send", "subnet", "live"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(HOW_TO_TOPICS[i].name, names[i]);
    EXPECT_TRUE(HOW_TO_TOPICS[i].body.ends_with("\n")) << names[i];
  }
}

TEST(HowTo, ListingWithoutColour) {
  auto o = how_to_output(std::nullopt, false, false);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "Topics (qiv how-to <topic>):\n"
            "  ready   receive messages: listener guidance + the --once fallback loop\n"
            "  send    deliver messages: send vs ring, replies, SENT vs QUEUED\n"
            "  subnet  pair machines: create vs join, the 6-digit code, reaching remote agents\n"
            "  live    run as a live agent: the persistent listen relay, --once is NOT it, the Direro seam\n");
  auto colored = how_to_output(std::nullopt, true, false);
  EXPECT_TRUE(colored.out.starts_with("Topics (\x1b[36mqiv how-to <topic>\x1b[39m):\n"));
}

TEST(HowTo, BodiesCarryTheirTexts) {
  const std::pair<std::string_view, std::vector<std::string_view>> required[] = {
      {"ready", {"qiv ready <id>", "--once", "<EVENT type=", "--reply-to <sender>"}},
      {"send", {"qiv send <target>", "QUEUED", "qiv ring", "--reply-to"}},
      {"subnet", {"qiv subnet create", "qiv subnet show-code", "qiv subnet join", "6-digit", "@<node>"}},
      {"live",
       {"qiv api listen <id>", "Do NOT use `--once`", "[session.psyche_init]", "Direro companion",
        "qiv api seed --pid $PPID", "--parent-pid $PPID"}},
  };
  for (const auto& [name, texts] : required) {
    const HowToTopic* topic = nullptr;
    for (const auto& t : HOW_TO_TOPICS)
      if (t.name == name) topic = &t;
    // ASSERT leaves the test here if the name is not found, before the pointer is dereferenced
    // below.
    ASSERT_NE(topic, nullptr);
    std::string rendered = how_to_output(std::string(name), false, false).out;
    EXPECT_EQ(rendered, helpfmt::render_markup(topic->body, false));
    EXPECT_EQ(rendered.find('\x1b'), std::string::npos);
    // The search runs on the raw body, not the rendered text, because a phrase such as "Do NOT use
    // `--once`" includes backticks that rendering strips.
    for (auto t : texts) EXPECT_NE(topic->body.find(t), std::string_view::npos) << name << ": " << t;
  }
  std::string ready = how_to_output("ready", false, false).out;
  EXPECT_TRUE(ready.starts_with("how-to: ready — receive messages\n")) << ready;
  EXPECT_NE(ready.find("qiv ready <id>"), std::string::npos);
  EXPECT_EQ(ready.find('`'), std::string::npos);
  EXPECT_NE(how_to_output("live", false, false).out.find("[session.psyche_init]"), std::string::npos);
  EXPECT_TRUE(how_to_output("ready", true, false).out.starts_with("\x1b[1mhow-to: ready — receive messages\x1b[22m\n"));
}

TEST(HowTo, UnknownTopicRefused) {
  // Names match exactly, so a capital or a trailing space is refused. An empty string counts as an
  // unknown topic, unlike nullopt, which asks for the listing.
  for (std::string topic : {"nonsense", "Ready", "", "ready "}) {
    auto o = how_to_output(topic, false, false);
    EXPECT_EQ(o.exit_code, 2) << topic;
    EXPECT_EQ(o.out, "") << topic;
    EXPECT_EQ(o.err, "NO_SUCH_TOPIC:" + topic + " — topics:\n" + topic_listing() + "\n") << topic;
  }
  // Even with error colour on, the refusal must begin with the bare token, with no escape code
  // before it.
  auto colored = how_to_output("nonsense", false, true);
  EXPECT_TRUE(colored.err.starts_with("NO_SUCH_TOPIC:nonsense — topics:\n"));
}

}  // namespace
}  // namespace qiv::cli
