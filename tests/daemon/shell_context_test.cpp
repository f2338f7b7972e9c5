/*
 * Checks the text that tells an owner which shells it has, which adapters it can spawn on this
 * node, and which ones other nodes offer. Instances are read from records on disk under the
 * owner's directory, local adapters from the list passed in, and remote ones from the cached
 * subnet registries. Each kind becomes a section with its own lines, and an empty section is left
 * out. The local form skips the remote section; with no section at all there is no text.
 */
#include "daemon/shell/shell_context.h"

#include <gtest/gtest.h>

#include "store/shellinfo.h"
#include "testutil.h"

namespace qiv::shellctx {
namespace {

namespace fs = std::filesystem;
using manifest::AdapterKind;
using manifest::Broadcast;
using qiv::testing::TempDir;
using subnet_registry::Status;

// Without shell_table the manifest has no shell section and the broadcast argument is dropped.
// That gives a record of the shell kind which has nothing to spawn.
registry::Registered adapter(std::string name, AdapterKind kind, std::optional<Broadcast> broadcast,
                             bool shell_table = true) {
  registry::Registered r;
  r.record.name = std::move(name);
  r.record.kind = kind;
  if (shell_table) {
    r.manifest.shell.emplace();
    r.manifest.shell->spawn = "run {id}";
    r.manifest.shell->broadcast = broadcast;
  }
  return r;
}

// One node's entry in a subnet registry: its id, its status and the shell adapters it offers.
subnet_registry::Instance on(std::string node, Status status, std::vector<std::string> shells) {
  subnet_registry::Instance i;
  i.node = std::move(node);
  i.status = status;
  i.shell_adapters = std::move(shells);
  return i;
}

const std::string kOwn = std::string(64, 'a');
// All three ids have 64 characters. The first eight differ, because those are what the printed
// lines show of a node.
const std::string kNodeB = "b1234567" + std::string(56, '0');
const std::string kNodeC = "c7654321" + std::string(56, 'f');

class ShellContextTest : public ::testing::Test {
 protected:
  fs::path ulkery() const { return dir_.path() / "ulkery"; }

  // Creates a real record on disk and then overwrites its status, since creation takes none. The
  // returned name is generated from the option and is not the alias.
  std::string add_shell(std::string_view option, std::optional<std::string> alias, std::string_view status) {
    auto name = shellinfo::create_instance(ulkery(), "alice", option, alias);
    EXPECT_TRUE(name) << name.error().message();
    fs::path d = ulkery() / "alice" / "shells" / *name;
    auto info = shellinfo::read_shell_info(d);
    info->status = std::string(status);
    EXPECT_TRUE(shellinfo::write_shell_info(d, *info));
    return *name;
  }

  TempDir dir_;
};

TEST_F(ShellContextTest, NothingToSayGivesNoText) {
  // Every source has something in it that must be filtered out: an adapter that does not
  // broadcast, a harness, a subnet without entries, and a node that is offline.
  std::vector<registry::Registered> adapters = {adapter("quiet", AdapterKind::Shell, Broadcast::None),
                                                adapter("claude", AdapterKind::Harness, std::nullopt, false)};
  RegistryCache cache;
  cache["empty"] = {};
  cache["offline"].by_id["bob"] = {on(kNodeB, Status::Offline, {"term"})};
  // No text at all, rather than a first line with nothing under it.
  EXPECT_EQ(local(ulkery(), "alice", adapters), std::nullopt);
  EXPECT_EQ(with_subnet(ulkery(), "alice", adapters, cache, kOwn), std::nullopt);
  EXPECT_TRUE(is_empty(subnet_shell_adapters(ulkery(), "alice", adapters, cache, kOwn)));
}

TEST_F(ShellContextTest, ABroadcastingAdapterWithoutInstances) {
  std::vector<registry::Registered> adapters = {adapter("mock-shell", AdapterKind::Shell, Broadcast::Subnet)};
  EXPECT_EQ(local(ulkery(), "alice", adapters),
            "shell context for alice:\n"
            "instantiable shell adapters on this node (qiv shell spawn <adapter>):\n"
            "  mock-shell (broadcast=subnet)");
}

TEST_F(ShellContextTest, OnlyShellAdaptersThatOfferThemselvesAreInstantiable) {
  std::vector<registry::Registered> adapters = {
      adapter("zeta", AdapterKind::Shell, Broadcast::SameNode),
      adapter("none", AdapterKind::Shell, Broadcast::None),
      adapter("unset", AdapterKind::Shell, std::nullopt),
      adapter("no-table", AdapterKind::Shell, Broadcast::Subnet, false),
      adapter("harness", AdapterKind::Harness, Broadcast::Subnet),
      adapter("alpha", AdapterKind::Shell, Broadcast::Subnet),
  };
  auto ctx = list_instances(ulkery(), "alice", adapters);
  using P = std::pair<std::string, Broadcast>;
  // Four are filtered out: broadcast none, broadcast unset, no shell section, and a harness. The
  // rest keep the order of the input list, so "zeta" stays before "alpha".
  EXPECT_EQ(ctx.instantiable, (std::vector<P>{{"zeta", Broadcast::SameNode}, {"alpha", Broadcast::Subnet}}));
  EXPECT_EQ(instantiable_lines(ctx),
            (std::vector<std::string>{"zeta (broadcast=same-node)", "alpha (broadcast=subnet)"}));
  EXPECT_TRUE(ctx.remote.empty());
}

TEST_F(ShellContextTest, InstanceLines) {
  add_shell("mock-shell", "Scout", "offline");
  add_shell("mock-shell:wide", std::nullopt, "online");
  add_shell("term", "T", "online");
  auto ctx = list_instances(ulkery(), "alice", {});
  // An alias is put in front of the generated name; without one the name stands alone. Numbers run
  // per adapter without its profile, so "mock-shell:wide" follows mock-shell-0 as mock-shell-1,
  // while "term" starts at 0.
  EXPECT_EQ(instance_lines(ctx), (std::vector<std::string>{"Scout → mock-shell-0 (mock-shell), offline",
                                                           "mock-shell-1 (mock-shell:wide), online",
                                                           "T → term-0 (term), online"}));
  // Another owner's shells are not this owner's.
  EXPECT_TRUE(list_instances(ulkery(), "bob", {}).instances.empty());
}

TEST_F(ShellContextTest, RemoteAdaptersOfOtherNodes) {
  std::vector<registry::Registered> adapters = {adapter("mock-shell", AdapterKind::Shell, Broadcast::Subnet)};
  RegistryCache cache;
  auto& one = cache["one"];
  // Two things here must not appear in the result: "mock-shell", which this node can instantiate
  // itself, and "mine", because that entry is the node's own.
  one.by_id["bob"] = {on(kNodeC, Status::Active, {"term", "mock-shell"}), on(kOwn, Status::Active, {"mine"})};
  // Dormant and suspended nodes still count, only offline ones are left out. The repeated "term"
  // collapses into one pair.
  one.by_id["carol"] = {on(kNodeB, Status::Dormant, {"term", "term"}), on("short", Status::Suspended, {"vnc"})};
  one.by_id["dave"] = {on("dddddddd" + kNodeB, Status::Offline, {"gone"})};
  // Every cached subnet counts; a pair seen in two of them is listed once.
  cache["two"].by_id["erin"] = {on(kNodeB, Status::Active, {"term"}), on("\xc3\xa9t\xc3\xa9-node-id", Status::Active, {"x"})};

  auto ctx = subnet_shell_adapters(ulkery(), "alice", adapters, cache, kOwn);
  using P = std::pair<std::string, std::string>;
  // Sorted by adapter and then by node id, so the "term" of node b comes before that of node c
  // although c was added first.
  EXPECT_EQ(ctx.remote, (std::vector<P>{{"term", kNodeB}, {"term", kNodeC}, {"vnc", "short"},
                                        {"x", "\xc3\xa9t\xc3\xa9-node-id"}}));
  // Ids are cut to eight characters, not bytes: "été-node" is eight characters but ten bytes in
  // UTF-8, and a cut by bytes would lose its end. The ellipsis is added even when the id is
  // shorter than that.
  EXPECT_EQ(remote_lines(ctx), (std::vector<std::string>{"term (on node b1234567…)", "term (on node c7654321…)",
                                                         "vnc (on node short…)", "x (on node \xc3\xa9t\xc3\xa9-node…)"}));

  // Without its own id, the node cannot tell its own entries apart.
  auto blind = subnet_shell_adapters(ulkery(), "alice", adapters, cache, std::nullopt);
  // The entry that was dropped above as the node's own is now listed like any other.
  EXPECT_NE(std::ranges::find(blind.remote, P{"mine", kOwn}), blind.remote.end());
}

TEST_F(ShellContextTest, FullText) {
  add_shell("mock-shell", "Scout", "offline");
  add_shell("term", std::nullopt, "online");
  std::vector<registry::Registered> adapters = {adapter("mock-shell", AdapterKind::Shell, Broadcast::Subnet),
                                                adapter("term", AdapterKind::Shell, Broadcast::SameNode)};
  RegistryCache cache;
  // Node c offers both, but alice's text below shows only "vnc", because "term" can be spawned
  // locally. For bob, who is passed no local adapters, both appear.
  cache["lab"].by_id["bob"] = {on(kNodeC, Status::Active, {"vnc", "term"})};
  EXPECT_EQ(with_subnet(ulkery(), "alice", adapters, cache, kOwn),
            "shell context for alice:\n"
            "your shell instances (drive: qiv shell cmd <ref> <op> …):\n"
            "  Scout → mock-shell-0 (mock-shell), offline\n"
            "  term-0 (term), online\n"
            "instantiable shell adapters on this node (qiv shell spawn <adapter>):\n"
            "  mock-shell (broadcast=subnet)\n"
            "  term (broadcast=same-node)\n"
            "shell adapters on other subnet nodes (discovery only — cross-node spawn is deferred):\n"
            "  vnc (on node c7654321…)");
  // The local form leaves the other nodes out.
  EXPECT_EQ(local(ulkery(), "alice", {}),
            "shell context for alice:\n"
            "your shell instances (drive: qiv shell cmd <ref> <op> …):\n"
            "  Scout → mock-shell-0 (mock-shell), offline\n"
            "  term-0 (term), online");
  // Only remote adapters: the first line and that section.
  EXPECT_EQ(with_subnet(ulkery(), "bob", {}, cache, kOwn),
            "shell context for bob:\n"
            "shell adapters on other subnet nodes (discovery only — cross-node spawn is deferred):\n"
            "  term (on node c7654321…)\n"
            "  vnc (on node c7654321…)");
}

}  // namespace
}  // namespace qiv::shellctx
