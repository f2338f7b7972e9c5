#include "qiv/wansend.h"

#include <gtest/gtest.h>

#include "qiv/endpoint_list.h"

namespace qiv::wansend {
namespace {

using subnet_registry::Instance;
using subnet_registry::Status;

const std::string kSelf(64, 'a');
const std::string kNorth = "1" + std::string(63, 'b');
const std::string kSouth = "2" + std::string(63, 'c');

Instance inst(const std::string& node, std::optional<std::string> label, Status status = Status::Active) {
  Instance i;
  i.node = node;
  i.status = status;
  i.node_label = std::move(label);
  return i;
}

Snapshots snapshots() {
  Snapshots s;
  s["fleet"].by_id["relay"] = {inst(kNorth, "north"), inst(kSouth, "south")};
  s["fleet"].by_id["bob"] = {inst(kNorth, "north")};
  s["fleet"].by_id["mine"] = {inst(kSelf, "here")};
  s["fleet"].by_id["odd"] = {inst("beef", std::nullopt)};
  s["work"].by_id["twin"] = {inst(kNorth, "north")};
  s["fleet"].by_id["twin"] = {inst(kSouth, "south")};
  s["fleet"].by_id["gone"] = {inst(kSouth, "south", Status::Offline)};
  return s;
}

std::string text_of(const std::variant<Resolved, WanSendOutcome>& r) {
  if (const auto* ok = std::get_if<Resolved>(&r)) return "resolved " + ok->id + " " + ok->node;
  const auto& o = std::get<WanSendOutcome>(r);
  if (const auto* a = std::get_if<sent::Ambiguous>(&o)) return "ambiguous " + a->detail;
  if (std::holds_alternative<sent::NotFound>(o)) return "not found";
  if (const auto* f = std::get_if<sent::Failed>(&o)) return "failed " + f->error;
  return "sent";
}

TEST(WanResolve, TargetsResolveOrAreRefusedWithCopyPasteCandidates) {
  const auto snaps = snapshots();
  auto addr_of = [](std::string_view node) -> std::optional<Json> {
    if (node.size() != 64) return std::nullopt;
    return Json(std::string(node));
  };
  auto none_hidden = [](std::string_view, std::string_view) { return false; };
  struct Case {
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"bob@north", "resolved bob " + kNorth},
      {"bob@NORTH", "resolved bob " + kNorth},
      {"bob@" + kNorth.substr(0, 6), "resolved bob " + kNorth},
      {"bob", "resolved bob " + kNorth},
      {"relay", "ambiguous several nodes hold 'relay' — pick one: relay@north, relay@south"},
      {"twin", "ambiguous 'twin' exists in several subnets — pick one: fleet:twin, work:twin"},
      {"work:twin", "resolved twin " + kNorth},
      {"mine", "not found"},
      {"mine@here", "not found"},
      {"ghost@north", "not found"},
      {"nosuch:bob", "not found"},
      {"odd", "failed no dialable address for beef"},
      {"gone", "resolved gone " + kSouth},  // offline only: still spooled for on its node
      {"b ad@north", "failed bad address: AddrError { part: Id, source: BadChar { ch: ' ', pos: 1 } }"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(resolve(snaps, kSelf, c.target, addr_of, none_hidden)), c.want) << c.target;
  // Hidden in its only subnet: absent.
  auto hide_bob = [](std::string_view, std::string_view id) { return id == "bob"; };
  EXPECT_EQ(text_of(resolve(snaps, kSelf, "bob@north", addr_of, hide_bob)), "not found");
}

TEST(EndpointListing, RemoteRowsByNodeLabelAndNoControlCharacters) {
  subnet_registry::SubnetRegistry reg;
  reg.by_id["bob"] = {inst(kNorth, "no\x1b[31mrth")};
  reg.by_id["bob"][0].resources = std::string("builds\x07 things");
  auto rows = cli::subnet_rows(reg);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].node_label, "no[31mrth");
  EXPECT_EQ(rows[0].description, "builds things");
  EXPECT_EQ(cli::printable("a\xc2\x9b" "b\x7f" "c\u00e9"), "abc\u00e9");
}

}  // namespace
}  // namespace qiv::wansend
