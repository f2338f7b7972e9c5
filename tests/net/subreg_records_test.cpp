/*
 * Checks the registry's merge rules, its JSON forms and its display and matching helpers. The
 * merge tests build a registry through upsert and set_node_label, then compare whole instances or
 * registries, so a field that changes unnoticed breaks the comparison. The JSON tests write with
 * the local write helper or with encode, read with rec::from_text or decode, and pin exact text,
 * including key order and error positions. The tests share two constant node ids and a builder but
 * no mutable state, so they can run in any order.
 */
#include "net/subreg_records.h"

#include <gtest/gtest.h>

#include "net/subreg_replicate.h"
#include "platform/json.h"
#include "subreg_testing.h"

namespace qiv::subnet_registry {
namespace {

// Both ids are 64 characters long and differ in the first eight, the part that short_node_id
// keeps. The letters are lower case, so an upper-cased copy is a different string.
const std::string N1 = "03854a12" + std::string(56, 'a');
const std::string N2 = "7f00beef" + std::string(56, 'b');

Instance inst(std::string node, Status status, uint64_t epoch) {
  return subregtest::instance(std::move(node), status, epoch);
}

std::string write(const auto& value) { return json_compact(rec::to_json(value)).value(); }

// ---- merge ----

struct UpsertCase {
  // A row holds the epoch already stored for a node and the epoch that arrives for it;
  // incoming_kept says which of the two instances must be in the registry afterwards.
  const char* name;
  uint64_t held_epoch;
  uint64_t incoming_epoch;
  UpsertOutcome outcome;
  bool incoming_kept;
};

// The epoch alone decides for a node already present: 6 replaces 5, while 5 or 4 against 5 leaves
// the held instance. The comparison is plain unsigned order, so 0 after UINT64_MAX counts as
// smaller and not as the next epoch.
TEST(SubregMerge, SameNodeFollowsTheStrictlyGreaterEpoch) {
  const UpsertCase cases[] = {
      {"equal epoch, other status", 5, 5, UpsertOutcome::Stale, false},
      {"greater epoch", 5, 6, UpsertOutcome::Replaced, true},
      {"smaller epoch", 5, 4, UpsertOutcome::Stale, false},
      {"no wrap-around", UINT64_MAX, 0, UpsertOutcome::Stale, false},
      {"largest over smaller", 0, UINT64_MAX, UpsertOutcome::Replaced, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubnetRegistry reg;
    // N2 is a bystander: it must stay at index 0 whatever happens to N1 at index 1.
    reg.upsert("scout", inst(N2, Status::Active, 1));
    reg.upsert("scout", inst(N1, Status::Active, c.held_epoch));
    // The incoming instance differs from the held one in status and resources as well, so the full
    // comparison below shows a wrong replacement even at equal epochs, and also a merge that took
    // just some of the fields.
    Instance incoming = inst(N1, Status::Dormant, c.incoming_epoch);
    incoming.resources = "new";
    EXPECT_EQ(reg.upsert("scout", incoming), c.outcome);
    auto list = reg.get("scout");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].node, N2);
    // A replaced instance keeps its place, every field taken at once.
    EXPECT_EQ(list[1], c.incoming_kept ? incoming : inst(N1, Status::Active, c.held_epoch));
  }
}

TEST(SubregMerge, NewNodesAppendInArrivalOrder) {
  SubnetRegistry reg;
  // Epochs are compared within one node: N1 arrives with epoch 1 after N2 with epoch 9 and is
  // still inserted, behind it. Being offline does not keep it out either.
  EXPECT_EQ(reg.upsert("scout", inst(N2, Status::Active, 9)), UpsertOutcome::Inserted);
  EXPECT_EQ(reg.upsert("scout", inst(N1, Status::Offline, 1)), UpsertOutcome::Inserted);
  auto list = reg.get("scout");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].node, N2);
  EXPECT_EQ(list[1].node, N1);
  EXPECT_TRUE(reg.get("nobody").empty());
  // The node comparison is exact: the same id in upper case is another node.
  std::string upper = N1;
  // std::toupper needs a value that fits an unsigned char (or EOF), so the inner cast keeps a
  // negative char from being undefined behaviour.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(reg.upsert("scout", inst(upper, Status::Active, 1)), UpsertOutcome::Inserted);
}

TEST(SubregMerge, NodeLabelsFollowTheSameRule) {
  struct Case {
    const char* label;
    uint64_t epoch;
    UpsertOutcome outcome;
    NodeLabel held_after;
  };
  // The rows run in order against one registry, so an outcome depends on the rows before it: delta
  // at 4 replaces alpha, which still stands at 3 because beta and gamma were refused.
  const Case steps[] = {
      {"alpha", 3, UpsertOutcome::Inserted, {"alpha", 3}},
      {"beta", 3, UpsertOutcome::Stale, {"alpha", 3}},  // a change at an equal epoch is refused
      {"gamma", 2, UpsertOutcome::Stale, {"alpha", 3}},
      {"delta", 4, UpsertOutcome::Replaced, {"delta", 4}},
  };
  SubnetRegistry reg;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    EXPECT_EQ(reg.set_node_label(N1, s.label, s.epoch), s.outcome);
    EXPECT_EQ(reg.node_labels.at(N1), s.held_after);
  }
}

TEST(SubregMerge, RemoveNodes) {
  // Builds the same registry anew for each block: N1 under x and y, N2 under x alone, and a label
  // for N1. Two blocks also use a second copy as the expected value after a call that must change
  // nothing.
  auto fresh = [] {
    SubnetRegistry reg;
    reg.upsert("x", inst(N1, Status::Active, 1));
    reg.upsert("x", inst(N2, Status::Active, 1));
    reg.upsert("y", inst(N1, Status::Active, 1));
    reg.set_node_label(N1, "alpha", 1);
    return reg;
  };
  {
    SubnetRegistry reg = fresh();
    std::vector<std::string> nodes{N1};
    // The count is of instances, not of nodes: the one id N1 is removed from x and from y, which
    // gives 2.
    EXPECT_EQ(reg.remove_nodes(nodes), 2u);
    ASSERT_EQ(reg.get("x").size(), 1u);
    EXPECT_EQ(reg.get("x")[0].node, N2);
    EXPECT_EQ(reg.by_id.count("y"), 0u);  // emptied ids go
    EXPECT_EQ(reg.node_labels.count(N1), 1u);  // labels stay
  }
  {
    SubnetRegistry reg = fresh();
    EXPECT_EQ(reg.remove_nodes({}), 0u);
    EXPECT_EQ(reg, fresh());
  }
  {
    SubnetRegistry reg = fresh();
    std::string upper = N1;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::vector<std::string> nodes{upper};
    // Node ids are compared exactly here too, so the upper-case id removes nothing.
    EXPECT_EQ(reg.remove_nodes(nodes), 0u);
    EXPECT_EQ(reg, fresh());
  }
}

// ---- JSON forms ----

TEST(SubregJson, InstanceWithOnlyTheRequiredFields) {
  auto r = rec::from_text<Instance>(R"({"node":"n1","status":"Suspended","epoch":7})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, inst("n1", Status::Suspended, 7));
  EXPECT_FALSE(r->resources || r->last_active_ms || r->node_label || r->machine_id || r->endpoint_type ||
               r->hosted_session);
  EXPECT_TRUE(r->shell_adapters.empty());
  // Neither the absent optional fields nor synced at its default appear in the output, so the
  // written text equals the text that was read.
  EXPECT_EQ(write(*r), R"({"node":"n1","status":"Suspended","epoch":7})");
}

TEST(SubregJson, InstanceWithEveryField) {
  // The largest epoch must come out with all its twenty digits; a detour through a double would
  // round it up to 18446744073709551616.
  Instance i = inst(N1, Status::Offline, UINT64_MAX);
  i.resources = "reviews code";
  i.last_active_ms = 1765900000000;
  i.shell_adapters = {"bash"};
  i.node_label = "alpha";
  i.machine_id = "m1";
  i.endpoint_type = "gateway";
  // An explicit false is written, unlike an absent value, so hosted_session has three states:
  // absent, false and true.
  i.hosted_session = false;
  i.synced = true;
  std::string text = write(i);
  EXPECT_EQ(text, R"({"node":")" + N1 +
                      R"(","status":"Offline","epoch":18446744073709551615,"resources":"reviews code",)"
                      R"("last_active_ms":1765900000000,"shell_adapters":["bash"],"node_label":"alpha",)"
                      R"("machine_id":"m1","endpoint_type":"gateway","hosted_session":false,"synced":true})");
  auto back = rec::from_text<Instance>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, i);
}

TEST(SubregJson, InstanceReading) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // The column in an error is the last character of the token at fault: the wrong variant ends at
  // 29, the second epoch key at 47. A missing field is noticed at the closing brace, column 30.
  // node_label and resources take null, but shell_adapters is a list and does not. The array form
  // gives the fields in declared order and may stop after the three required ones.
  const Case cases[] = {
      {R"({"node":"n","status":"Active","epoch":1,"node_label":null,"resources":null})", ""},
      {R"({"node":"n","status":"Active","epoch":1,"future":{"x":1}})", ""},
      {R"(["n","Dormant",1])", ""},
      {R"(["n","Dormant",1,"r",5,["bash"]])", ""},
      {R"({"node":"n","status":"active","epoch":1})",
       "unknown variant `active`, expected one of `Active`, `Dormant`, `Suspended`, `Offline` at line 1 column 29"},
      {R"({"node":"n","status":"Active"})", "missing field `epoch` at line 1 column 30"},
      {R"({"node":"n","status":"Active","epoch":1,"epoch":2})", "duplicate field `epoch` at line 1 column 47"},
      {R"({"node":"n","status":"Active","epoch":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 40"},
      {R"({"node":"n","status":"Active","epoch":1,"shell_adapters":null})",
       "invalid type: null, expected a sequence at line 1 column 61"},
      {R"(["n","Active"])", "invalid length 2, expected struct Instance with 11 elements at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = rec::from_text<Instance>(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A null label reads as absent and is then left out.
  auto r = rec::from_text<Instance>(R"({"node":"n","status":"Active","epoch":1,"node_label":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(write(*r), R"({"node":"n","status":"Active","epoch":1})");
}

TEST(SubregJson, NodeLabelReading) {
  // An unknown key in the object form is skipped. The array form takes the label first, then the
  // epoch.
  EXPECT_EQ(rec::from_text<NodeLabel>(R"({"epoch":2,"label":"alpha","x":0})").value(), (NodeLabel{"alpha", 2}));
  EXPECT_EQ(rec::from_text<NodeLabel>(R"(["alpha",2])").value(), (NodeLabel{"alpha", 2}));
  EXPECT_EQ(rec::from_text<NodeLabel>(R"({"label":"alpha"})").error(), "missing field `epoch` at line 1 column 17");
  EXPECT_FALSE(rec::from_text<NodeLabel>(R"({"label":"a","label":"b","epoch":1})"));
}

TEST(SubregJson, RegistryDocuments) {
  EXPECT_EQ(encode(SubnetRegistry{}).value(), R"({"by_id":{},"node_labels":{}})");
  EXPECT_EQ(decode("{}").value(), SubnetRegistry{});
  EXPECT_EQ(decode(R"({"extra":1,"by_id":{}})").value(), SubnetRegistry{});

  // Ids and nodes go in against byte order, abe before Zed and n2 before n1, so the expected text
  // shows that the keys decide the output order: 'Z' is 0x5A and 'a' is 0x61.
  SubnetRegistry reg;
  reg.upsert("abe", inst("n2", Status::Active, 1));
  reg.upsert("Zed", inst("n1", Status::Dormant, 2));
  reg.set_node_label("n2", "beta", 1);
  reg.set_node_label("n1", "alpha", 1);
  std::string text = encode(reg).value();
  // Byte order: upper-case letters first.
  EXPECT_EQ(text, R"({"by_id":{"Zed":[{"node":"n1","status":"Dormant","epoch":2}],)"
                  R"("abe":[{"node":"n2","status":"Active","epoch":1}]},)"
                  R"("node_labels":{"n1":{"label":"alpha","epoch":1},"n2":{"label":"beta","epoch":1}}})");
  EXPECT_EQ(decode(text).value(), reg);

  // A repeated key inside a map: the later value wins. An empty list is kept.
  auto dup = decode(R"({"by_id":{"x":[{"node":"a","status":"Active","epoch":1}],"x":[],"y":[]}})");
  // The two entries are x and y: the second x replaced the list of the first instead of adding to
  // it.
  ASSERT_TRUE(dup) << dup.error();
  EXPECT_TRUE(dup->get("x").empty());
  EXPECT_EQ(dup->by_id.size(), 2u);

  // Array form, values in declared order.
  auto arr = decode(R"([{"x":[["n","Active",1]]}])");
  // The outer array has one value, by_id; node_labels, which would follow it, may be left out.
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->get("x")[0], inst("n", Status::Active, 1));

  // A broken instance fails the whole document.
  EXPECT_FALSE(decode(R"({"by_id":{"x":[{"node":"a","status":"Active","epoch":1},{"node":"b"}]}})"));
  // A repeated key is tolerated among the entries of a map, as above, but not for a field of the
  // document itself.
  EXPECT_FALSE(decode(R"({"by_id":{},"by_id":{}})"));
  EXPECT_FALSE(decode(R"({"node_labels":{"n":{"label":"x"}}})"));
}

TEST(SubregJson, ReplicationItems) {
  // A replication item names its subnet, and the instance is nested in the same form it has in the
  // registry. A label item is flat and must bring its epoch, since the merge rule compares it.
  replicate::RegistryUpdate u{"home", "scout", inst("n1", Status::Active, 3)};
  EXPECT_EQ(write(u), R"({"subnet":"home","endpoint_id":"scout","instance":{"node":"n1","status":"Active","epoch":3}})");
  EXPECT_EQ(rec::from_text<replicate::RegistryUpdate>(write(u)).value(), u);
  replicate::NodeLabelUpdate l{"home", "n1", "alpha", 2};
  EXPECT_EQ(write(l), R"({"subnet":"home","node":"n1","label":"alpha","epoch":2})");
  EXPECT_EQ(rec::from_text<replicate::NodeLabelUpdate>(write(l)).value(), l);
  EXPECT_FALSE(rec::from_text<replicate::NodeLabelUpdate>(R"({"subnet":"home","node":"n1","label":"alpha"})"));
}

// ---- display and matching ----

TEST(SubregDisplay, ShortAndDisplayForms) {
  EXPECT_EQ(short_node_id(N1), "03854a12");
  EXPECT_EQ(short_node_id("abc"), "abc");
  // The cut counts characters, not bytes: nine characters of three UTF-8 bytes each become eight,
  // which is 24 bytes, and no character is split.
  EXPECT_EQ(short_node_id("\u30a2\u30a2\u30a2\u30a2\u30a2\u30a2\u30a2\u30a2\u30a2"),
            "\u30a2\u30a2\u30a2\u30a2\u30a2\u30a2\u30a2\u30a2");
  EXPECT_EQ(display_node(N1, "alpha"), "alpha (03854a12\u2026)");
  // Blanks around a label are kept when it is shown, but a label made of blanks alone is treated
  // as absent, and the short id stands by itself.
  EXPECT_EQ(display_node(N1, " alpha "), " alpha  (03854a12\u2026)");
  EXPECT_EQ(display_node(N1, "  \t"), "03854a12\u2026");
  EXPECT_EQ(display_node(N1, std::nullopt), "03854a12\u2026");
  EXPECT_EQ(status_name(Status::Suspended), "Suspended");
  EXPECT_TRUE(is_not_offline(Status::Dormant));
  EXPECT_FALSE(is_not_offline(Status::Offline));
}

TEST(SubregDisplay, LabelMatches) {
  Instance i = inst(N1, Status::Active, 1);
  i.node_label = "twin";
  struct Case {
    const char* wanted;
    bool matches;
  };
  // A node id matches by its beginning and a label as a whole, both ignoring ASCII case. So 03854A
  // matches N1 while 3854, which sits inside the id, does not, and tw and twins both miss the
  // label twin.
  const Case cases[] = {
      {"", false},         {"03854A", true},  {"03854a12", true}, {N1.c_str(), true},
      {"TWIN", true},      {"twin", true},    {"tw", false},      {"3854", false},
      {"twins", false},
  };
  for (const auto& c : cases) EXPECT_EQ(label_matches(i, c.wanted), c.matches) << c.wanted;
  // Folding is ASCII only.
  Instance u = inst("n", Status::Active, 1);
  // The first letter is C3 89 in UTF-8 and its lower-case form is C3 A9. Folding leaves both
  // alone, so the same letter followed by COLE matches and the lower-case letter does not.
  u.node_label = "\u00c9cole";
  EXPECT_TRUE(label_matches(u, "\u00c9COLE"));
  EXPECT_FALSE(label_matches(u, "\u00e9cole"));
}

}  // namespace
}  // namespace qiv::subnet_registry
