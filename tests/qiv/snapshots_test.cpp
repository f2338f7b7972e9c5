// The registry copies as the command line loads them, and the refusal it gives for an
// ambiguous target.
#include "qiv/send/snapshots.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::wansend {
namespace {

namespace fs = std::filesystem;
using subnet_registry::Ambiguity;
using subnet_registry::Instance;
using subnet_registry::SubnetRegistry;

// Both ids are 64 characters long, 8 distinct ones and 56 of filler, so a shortened id still tells
// the nodes apart.
const std::string NORTH = "0a1b2c3d" + std::string(56, '1');
const std::string SOUTH = "9f8e7d6c" + std::string(56, '2');

SubnetRegistry relay_on_two_nodes() {
  SubnetRegistry reg;
  Instance n, s;
  n.node = NORTH;
  n.node_label = "north";
  s.node = SOUTH;
  s.node_label = "south";
  reg.by_id["relay"] = {n, s};
  return reg;
}

TEST(Snapshots, OnlyReadableRegistriesInJsonFilesAreLoaded) {
  testing::TempDir dir;
  // Of the three files only this one counts: the second has the right extension but does not
  // parse, and the third is skipped for its extension. The snapshot is keyed by the file name
  // without .json.
  testing::write_file(dir.path() / "good.json", subnet_registry::encode(relay_on_two_nodes()).value());
  testing::write_file(dir.path() / "bad.json", "{{{");
  testing::write_file(dir.path() / "ignored.txt", "{}");
  auto snaps = load_snapshots(dir.path());
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps.begin()->first, "good");
  EXPECT_TRUE(load_snapshots(dir.path() / "absent").empty());

  const Ambiguity nodes{Ambiguity::Kind::SeveralNodes, {}, {NORTH, SOUTH}};
  std::string refusal = resolve_target("relay", nodes, snaps);
  EXPECT_EQ(refusal, "several nodes hold 'relay' \u2014 pick one: relay@north, relay@south");
  EXPECT_EQ(refusal.find("0a1b2c3d"), std::string::npos);
  EXPECT_EQ(node_label(SOUTH, snaps), "south");
  // With no snapshots to supply a label, the first eight characters of the id are used, which are
  // enough to separate these two nodes.
  EXPECT_EQ(target_label(NORTH, {NORTH, SOUTH}, {}), "0a1b2c3d");
}

}  // namespace
}  // namespace qiv::wansend
