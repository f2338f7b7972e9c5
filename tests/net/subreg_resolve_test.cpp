/*
 * Checks how an address, an id with an optional subnet and node, is resolved against registry
 * snapshots, and how an unclear result is put into words. resolve_unique looks through the subnets
 * and returns one instance, an ambiguity or NotFound; refusal_text turns an ambiguity into a
 * sentence that offers addresses to pick from, naming nodes by the labels the snapshots hold. The
 * last test loads snapshots from a directory, while the others build them in memory. The builders
 * keep the case tables short and hold no state.
 */
#include "net/subreg_resolve.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::subnet_registry {
namespace {

// N1 and N3 begin with the same six characters, 03854a, and part at the seventh, so that prefix
// fits both while eight characters tell them apart. SELF is the id passed as the resolving node's
// own.
const std::string N1 = "03854a12" + std::string(56, '1');
const std::string N2 = "9abcdef0" + std::string(56, '2');
const std::string N3 = "03854a99" + std::string(56, '3');
const std::string SELF = "5e1f5e1f" + std::string(56, 'f');

Instance inst(const std::string& node, Status status = Status::Active, std::optional<std::string> label = {}) {
  Instance i;
  i.node = node;
  i.status = status;
  i.epoch = 1;
  i.node_label = std::move(label);
  return i;
}

// Sets the list directly instead of going through upsert, so a case can hold an empty list.
SubnetRegistry reg_of(const std::string& id, std::vector<Instance> list) {
  SubnetRegistry r;
  r.by_id[id] = std::move(list);
  return r;
}

// The parameters run id, subnet, node, while Address is filled as subnet, id, node. A node
// qualifier without a subnet is therefore written addr(id, {}, node).
Address addr(std::string id, std::optional<std::string> subnet = {}, std::optional<std::string> node = {}) {
  return Address{std::move(subnet), std::move(id), std::move(node)};
}

Resolution unique(const Instance& i, std::string subnet) { return Unique{i, std::move(subnet)}; }
// The meaning of the candidates follows the kind: full node ids here, subnet names for
// SeveralSubnets, short node ids for NodeQualifier, which also keeps the qualifier as it was
// typed.
Resolution several_nodes(std::vector<std::string> c) { return Ambiguity{Ambiguity::Kind::SeveralNodes, {}, std::move(c)}; }
Resolution several_subnets(std::vector<std::string> c) {
  return Ambiguity{Ambiguity::Kind::SeveralSubnets, {}, std::move(c)};
}
Resolution qualifier(std::string q, std::vector<std::string> c) {
  return Ambiguity{Ambiguity::Kind::NodeQualifier, std::move(q), std::move(c)};
}

struct ResolveCase {
  const char* name;
  Snapshots snapshots;
  Address address;
  Resolution want;
};

TEST(SubregResolve, Table) {
  const Instance a1 = inst(N1), a2 = inst(N2), a3 = inst(N3);
  const Instance self = inst(SELF);
  const Instance off1 = inst(N1, Status::Offline);
  const Instance twin1 = inst(N1, Status::Active, "twin"), twin2 = inst(N2, Status::Active, "twin");
  const Instance dormant2 = inst(N2, Status::Dormant);

  // A qualifier is matched against offline instances too: twin on an offline N1 and a live N2 is
  // ambiguous. An offline instance is still never the answer, so a qualifier that fits it alone
  // gives NotFound. Without a qualifier the offline ones do not count, and this node's own
  // instance wins. Across subnets, two unique results make SeveralSubnets, but an ambiguity ends
  // the search: with N3 alone in a, and N1 and N2 in b, the result names N1 and N2 whatever c
  // holds.
  const ResolveCase cases[] = {
      {"no snapshots", {}, addr("scout"), NotFound{}},
      {"one subnet, one live instance", {{"s1", reg_of("scout", {a1})}}, addr("scout"), unique(a1, "s1")},
      {"a dormant instance is live", {{"s1", reg_of("scout", {dormant2})}}, addr("scout"), unique(dormant2, "s1")},
      {"one in each of two subnets",
       {{"s1", reg_of("scout", {a1})}, {"s2", reg_of("scout", {a2})}},
       addr("scout"),
       several_subnets({"s1", "s2"})},
      {"the subnet named picks",
       {{"s1", reg_of("scout", {a1})}, {"s2", reg_of("scout", {a2})}},
       addr("scout", "s2"),
       unique(a2, "s2")},
      {"a subnet not held", {{"s1", reg_of("scout", {a1})}}, addr("scout", "zz"), NotFound{}},
      {"the subnet name compares exactly", {{"s1", reg_of("scout", {a1})}}, addr("scout", "S1"), NotFound{}},
      {"two other nodes", {{"s1", reg_of("builder", {a1, a2})}}, addr("builder"), several_nodes({N1, N2})},
      {"this node wins without a qualifier",
       {{"s1", reg_of("builder", {a1, self, a2})}},
       addr("builder"),
       unique(self, "s1")},
      {"offline left out", {{"s1", reg_of("builder", {off1, a2})}}, addr("builder"), unique(a2, "s1")},
      {"all offline", {{"s1", reg_of("builder", {off1})}}, addr("builder"), NotFound{}},
      {"an empty list", {{"s1", reg_of("builder", {})}}, addr("builder"), NotFound{}},
      {"unknown id", {{"s1", reg_of("builder", {a1})}}, addr("scout"), NotFound{}},
      {"qualifier by label, any case, two nodes",
       {{"s1", reg_of("x", {twin1, twin2})}},
       addr("x", {}, "TWIN"),
       qualifier("TWIN", {"03854a12", "9abcdef0"})},
      {"qualifier by node prefix, upper case", {{"s1", reg_of("x", {a1, a2})}}, addr("x", {}, "03854A12"), unique(a1, "s1")},
      {"a prefix shared by two nodes", {{"s1", reg_of("x", {a1, a2, a3})}}, addr("x", {}, "03854a"),
       qualifier("03854a", {"03854a12", "03854a99"})},
      {"part of a label does not match", {{"s1", reg_of("x", {twin1})}}, addr("x", {}, "tw"), NotFound{}},
      {"prefix of one, label of another",
       {{"s1", reg_of("x", {inst(N1, Status::Active, "9abc"), twin2})}},
       addr("x", {}, "9abc"),
       qualifier("9abc", {"03854a12", "9abcdef0"})},
      {"a qualifier matching only an offline instance", {{"s1", reg_of("x", {off1, a2})}}, addr("x", {}, "03854a12"),
       NotFound{}},
      {"a label shared with an offline node still names both",
       {{"s1", reg_of("x", {inst(N1, Status::Offline, "twin"), twin2})}},
       addr("x", {}, "twin"),
       qualifier("twin", {"03854a12", "9abcdef0"})},
      {"the short id of the online twin picks it",
       {{"s1", reg_of("x", {inst(N1, Status::Offline, "twin"), twin2})}},
       addr("x", {}, "9abcdef0"),
       unique(twin2, "s1")},
      {"no preference for this node with a qualifier",
       {{"s1", reg_of("x", {inst(SELF, Status::Active, "twin"), twin2})}},
       addr("x", {}, "twin"),
       qualifier("twin", {"5e1f5e1f", "9abcdef0"})},
      {"an ambiguity ends the search, earlier uniques discarded",
       {{"a", reg_of("x", {a3})}, {"b", reg_of("x", {a1, a2})}, {"c", reg_of("x", {a3})}},
       addr("x"),
       several_nodes({N1, N2})},
      {"this node's unique and another's make several subnets",
       {{"a", reg_of("x", {a1, self})}, {"b", reg_of("x", {a2})}},
       addr("x"),
       several_subnets({"a", "b"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a null predicate no endpoint is hidden.
    EXPECT_EQ(resolve_unique(c.snapshots, c.address, SELF, nullptr), c.want);
  }
}

TEST(SubregResolve, HiddenEndpointsDoNotExist) {
  Snapshots snaps{{"s1", reg_of("scout", {inst(N1)})}, {"s2", reg_of("scout", {inst(N2)})}};
  std::vector<std::pair<std::string, std::string>> asked;
  // Notes the question before answering it. The arguments are views, so they are copied into
  // strings that outlive the call.
  IsHidden hidden = [&](std::string_view subnet, std::string_view id) {
    asked.emplace_back(subnet, id);
    return subnet == "s1" && id == "scout";
  };
  // Both subnets hold a live scout, which would be SeveralSubnets; with the one in s1 hidden, the
  // one in s2 is unique.
  EXPECT_EQ(resolve_unique(snaps, addr("scout"), SELF, hidden), unique(inst(N2), "s2"));
  // Asked once per subnet examined.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"s1", "scout"}, {"s2", "scout"}}));
  // Naming the subnet does not get past the predicate: the answer is the same NotFound that an
  // unknown id gets. This call may ask again, so it comes after the comparison of asked.
  EXPECT_EQ(resolve_unique(snaps, addr("scout", "s1"), SELF, hidden), Resolution{NotFound{}});
}

TEST(SubregResolve, MatchCandidatesLeavesTheSubnetEmpty) {
  // match_candidates judges a single registry and returns its Unique without a subnet, even though
  // the name is passed in. The results of resolve_unique do carry the subnet.
  auto r = match_candidates(reg_of("scout", {inst(N1)}), addr("scout"), SELF, nullptr, "s1");
  EXPECT_EQ(r, (Resolution{Unique{inst(N1), std::nullopt}}));
}

TEST(SubregResolve, RefusalTexts) {
  const std::string N4 = "44444444" + std::string(56, '4');
  // N1 has a label of its own, N2 and N3 share twin, and N4 has none. One refusal thus shows how a
  // node is named in each situation: alpha, then the short ids of the two twins, then 44444444.
  Snapshots snaps{{"a", reg_of("builder", {inst(N1, Status::Active, "alpha"), inst(N2, Status::Active, "twin"),
                                           inst(N3, Status::Active, "twin"), inst(N4)})}};
  struct Case {
    const char* name;
    Ambiguity amb;
    std::string want;
  };
  // For SeveralNodes the full ids are turned into labels or short ids with the help of the
  // snapshots; the candidates of the other two kinds are printed as they are. A suggestion has the
  // form id@node or subnet:id.
  const Case cases[] = {
      {"several nodes: a unique label, a shared label, no label",
       {Ambiguity::Kind::SeveralNodes, {}, {N1, N2, N3, N4}},
       "several nodes hold 'builder' \u2014 pick one: builder@alpha, builder@9abcdef0, builder@03854a99, "
       "builder@44444444"},
      {"several subnets", {Ambiguity::Kind::SeveralSubnets, {}, {"a", "b"}},
       "'builder' exists in several subnets \u2014 pick one: a:builder, b:builder"},
      {"node qualifier", {Ambiguity::Kind::NodeQualifier, "TWIN", {"9abcdef0", "03854a99"}},
       "'@TWIN' matches several nodes \u2014 pick one: builder@9abcdef0, builder@03854a99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_text("builder", c.amb, snaps), c.want);
  }
}

TEST(SubregResolve, ANodesLabelIsItsFirstLabelledInstanceAnywhere) {
  // Subnets by name, ids by key: N1's first instance (a/alpha) has no label, so the
  // label it was given with another endpoint in another subnet names it.
  Snapshots snaps{{"b", reg_of("x", {inst(N1, Status::Active, "late"), inst(N2, Status::Active, "other")})},
                  {"a", reg_of("alpha", {inst(N1), inst(N2, Status::Active, "two")})}};
  EXPECT_EQ(node_label(N1, snaps), "late");
  // N2 has a label in both subnets. Subnet a comes before b, so two is taken over other, although
  // b is written first in the initializer.
  EXPECT_EQ(node_label(N2, snaps), "two");
  EXPECT_EQ(node_label(SELF, snaps), std::nullopt);
  // target_label also takes the list of candidates, because a label names a node just when no
  // other candidate shares it.
  EXPECT_EQ(target_label(N1, {N1, N2}, snaps), "late");
  EXPECT_EQ(target_label(N2, {N1, N2}, snaps), "two");
  // A node without a label in the snapshots falls back to the first eight characters of its id.
  EXPECT_EQ(target_label(SELF, {SELF}, snaps), "5e1f5e1f");
}

TEST(SubregResolve, SeveralNodesAreNamedByLabelsThatTellThemApart) {
  // The same ambiguity is put into words against different snapshots, so the labels held there are
  // what changes the text.
  const Ambiguity two{Ambiguity::Kind::SeveralNodes, {}, {N1, N2}};
  struct Case {
    const char* name;
    Snapshots snaps;
    std::string want;
  };
  // Dock and DOCK count as shared because a qualifier ignores case: relay@dock would match both
  // nodes and be refused again. Nodes are named one by one, so in the last case N1 keeps its short
  // id while N2 becomes south, a label it holds under the id mail.
  const Case cases[] = {
      {"distinct labels", {{"a", reg_of("relay", {inst(N1, Status::Active, "north"), inst(N2, Status::Active, "south")})}},
       "several nodes hold 'relay' \u2014 pick one: relay@north, relay@south"},
      {"labels equal ignoring case", {{"a", reg_of("relay", {inst(N1, Status::Active, "Dock"), inst(N2, Status::Active, "DOCK")})}},
       "several nodes hold 'relay' \u2014 pick one: relay@03854a12, relay@9abcdef0"},
      {"no snapshots", {}, "several nodes hold 'relay' \u2014 pick one: relay@03854a12, relay@9abcdef0"},
      {"a label held under another id", {{"a", reg_of("relay", {inst(N1), inst(N2)})}, {"b", reg_of("mail", {inst(N2, Status::Active, "south")})}},
       "several nodes hold 'relay' \u2014 pick one: relay@03854a12, relay@south"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_text("relay", two, c.snaps), c.want);
  }
  // These two kinds take their names from the ambiguity itself, so empty snapshots are enough.
  EXPECT_EQ(refusal_text("relay", {Ambiguity::Kind::SeveralSubnets, {}, {"alpha", "work"}}, {}),
            "'relay' exists in several subnets \u2014 pick one: alpha:relay, work:relay");
  EXPECT_EQ(refusal_text("relay", {Ambiguity::Kind::NodeQualifier, "lab", {"0a1b2c3d", "9f8e7d6c"}}, {}),
            "'@lab' matches several nodes \u2014 pick one: relay@0a1b2c3d, relay@9f8e7d6c");
}

TEST(SubregResolve, LoadSnapshotsFromFiles) {
  testing::TempDir dir;
  auto reg = reg_of("scout", {inst(N1)});
  // Of the nine entries made here two become snapshots, keyed by the file name without its .json.
  testing::write_file(dir.path() / "home.json", encode(reg).value());
  testing::write_file(dir.path() / "work.json", "{}");
  // This is well-formed JSON, but its instance has no status or epoch, so it does not decode; the
  // next two are not complete JSON at all. Such a file is passed over and does not stop the others
  // from loading.
  testing::write_file(dir.path() / "broken.json", R"({"by_id":{"x":[{"node":"a"}]}})");
  testing::write_file(dir.path() / "truncated.json", R"({"by_id":)");
  testing::write_file(dir.path() / "braces.json", "{{{");
  // The name must end in lower-case .json: upper.JSON and home.json.tmp hold a document that
  // decodes, yet neither is loaded.
  testing::write_file(dir.path() / "upper.JSON", "{}");
  testing::write_file(dir.path() / "heard.meta", R"({"n":1})");
  testing::write_file(dir.path() / "home.json.tmp", "{}");
  // A directory can carry the suffix as well and must not be taken for a snapshot.
  std::filesystem::create_directory(dir.path() / "dir.json");
  auto snaps = load_snapshots(dir.path());
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps.at("home"), reg);
  EXPECT_EQ(snaps.at("work"), SubnetRegistry{});

  // A missing directory gives an empty result, not an exception.
  EXPECT_TRUE(load_snapshots(dir.path() / "missing").empty());
  EXPECT_TRUE(load_snapshots(dir.path() / "home.json").empty());  // a file where the directory belongs
}

}  // namespace
}  // namespace qiv::subnet_registry
