/*
 * Pins how an untagged feed line becomes one of two record shapes and back again. Writing emits
 * just the fields of the record held. Reading tries Update first and NodeLabelUpdate second, so
 * the fields present choose the shape and the order settles a line that fits both.
 */
#include "net/registry_feed_records.h"

#include <gtest/gtest.h>

#include "wire_cases.h"

namespace qiv::wire {
namespace {

using testing::read_line;

// Stand-ins for the registry's records in the form the feed carries them: an instance
// with a required node and epoch and an optional label left out when absent.
struct Inst {
  std::string node;
  // The zero is no fallback for a missing key: an instance without an epoch fails to read, which
  // sends the third table line below on to the label shape.
  uint64_t epoch = 0;
  std::optional<std::string> node_label;
  bool operator==(const Inst&) const = default;
  static constexpr std::string_view record_name = "Instance";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("node", &Inst::node), rec::field("epoch", &Inst::epoch),
                      rec::field("node_label", &Inst::node_label, rec::SkipNone)};
  }
};

struct Update {
  std::string subnet;
  std::string endpoint_id;
  Inst instance;
  bool operator==(const Update&) const = default;
  static constexpr std::string_view record_name = "RegistryUpdate";
  // This order is both the order the keys are written in and each value's place in the array form:
  // "s", "e" and an object fill subnet, endpoint_id and instance.
  static constexpr auto record_fields() {
    return std::tuple{rec::field("subnet", &Update::subnet), rec::field("endpoint_id", &Update::endpoint_id),
                      rec::field("instance", &Update::instance)};
  }
};

struct NodeLabelUpdate {
  std::string subnet;
  std::string node;
  std::string label;
  uint64_t epoch = 0;
  bool operator==(const NodeLabelUpdate&) const = default;
  static constexpr std::string_view record_name = "NodeLabelUpdate";
  static constexpr auto record_fields() {
    using L = NodeLabelUpdate;
    return std::tuple{rec::field("subnet", &L::subnet), rec::field("node", &L::node), rec::field("label", &L::label),
                      rec::field("epoch", &L::epoch)};
  }
};

using Feed = RegistryFeedRecordOf<Update, NodeLabelUpdate>;

TEST(RegistryFeed, WritesTheChosenRecordWithoutATag) {
  EXPECT_EQ(ndjson::encode_record(Feed{Update{"lab", "ann", {"n1", 3, std::nullopt}}}),
            "{\"subnet\":\"lab\",\"endpoint_id\":\"ann\",\"instance\":{\"node\":\"n1\",\"epoch\":3}}\n");
  // The largest uint64_t must come out digit for digit; a detour through a double would round it.
  EXPECT_EQ(ndjson::encode_record(Feed{NodeLabelUpdate{"lab", "n1", "desk", 18446744073709551615u}}),
            "{\"subnet\":\"lab\",\"node\":\"n1\",\"label\":\"desk\",\"epoch\":18446744073709551615}\n");
}

struct Case {
  const char* line;
  int want;  // 0: update, 1: label, -1: no record
};

// An unknown key such as kind is ignored, but a repeated known key fails the shape. An array needs
// the exact length: four values make a label, three or five make no record.
TEST(RegistryFeed, ShapesAreTriedInOrder) {
  const Case cases[] = {
      {R"({"subnet":"s","node":"n","label":"l","epoch":4})", 1},
      {R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n","epoch":1},"node":"n","label":"l","epoch":4})", 0},
      {R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n"},"node":"n","label":"l","epoch":4})", 1},
      {R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n","epoch":1,"epoch":2}})", -1},
      {R"({"subnet":"s","node":"n","label":"l","epoch":-1})", -1},
      {R"({"subnet":"s","node":"n","label":"l","epoch":1.5})", -1},
      {R"({"subnet":"s","subnet":"t","node":"n","label":"l","epoch":4})", -1},
      {R"({"kind":"request","subnet":"s","node":"n","label":"l","epoch":4})", 1},
      {R"(["s","e",{"node":"n","epoch":1}])", 0},
      {R"(["s","n","l",4])", 1},
      {R"(["s","n","l",4,5])", -1},
      {R"(["s","n","l"])", -1},
      {R"({"subnet":"s","endpoint_id":"e"})", -1},
      {R"("text")", -1},
  };
  // The index follows the order of Feed's arguments, so swapping them would swap 0 and 1 in the
  // table.
  for (const auto& c : cases) {
    auto got = read_line<Feed>(c.line);
    EXPECT_EQ(got ? static_cast<int>(got->index()) : -1, c.want) << c.line;
  }
  // The table checks only which shape was chosen; this checks the values too, with the keys
  // reversed because they are matched by name.
  auto label = read_line<Feed>(R"({"epoch":4,"label":"l","node":"n","subnet":"s"})");
  ASSERT_TRUE(label);
  EXPECT_EQ(std::get<NodeLabelUpdate>(*label), (NodeLabelUpdate{"s", "n", "l", 4}));
}

TEST(RegistryFeed, NoShapeGivesTheUntaggedMessage) {
  auto r = rec::from_json<Feed>(Json::parse(R"({"subnet":"s","node":"n","label":"l","epoch":-1})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "data did not match any variant of untagged enum RegistryFeedRecord");
}

}  // namespace
}  // namespace qiv::wire
