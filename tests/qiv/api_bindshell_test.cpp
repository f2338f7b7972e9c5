// bind-shell's tunnel step as the handler sees it: what the tunnel step answers decides
// the line after the bind, never the status; a refused bind never asks for a tunnel.
#include <gtest/gtest.h>

#include "qiv/api/api_bindshell.h"
#include "store/shellinfo.h"
#include "testutil.h"

namespace qiv::api {
namespace {

namespace fs = std::filesystem;

// Parked writes this value to link.token and the first test presents it, so the bind resolves to
// mock-0.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// A root with one owner, alice, and one offline shell holding the link token. root is declared
// before dir because dir's initialiser uses it.
struct Parked {
  testing::TempDir root;
  fs::path dir = root.path() / "alice" / "shells" / "mock-0";
  Parked() {
    fs::create_directories(dir);
    testing::write_file(root.path() / "alice" / "info.json", "{}");
    testing::write_file(dir / "info.json", R"({"type":"Shell","owner":"alice","adapter_name":"mock","status":"offline"})");
    testing::write_file(dir / "link.token", kToken);
  }
};

struct Bound {
  int rc;
  std::string err;
};

Bound bind_shell(const fs::path& root, std::string_view token, const EnsureTunnel& ensure) {
  ::testing::internal::CaptureStderr();
  // The call must sit between starting the capture and reading it back, or its lines would be
  // missing from err.
  int rc = api_bind_shell(token, root, ensure);
  return {rc, ::testing::internal::GetCapturedStderr()};
}

TEST(BindShell, TheTunnelStepDecidesOnlyTheLineAfterTheBind) {
  struct Case {
    std::expected<bool, std::string> tunnel;
    std::string after;
  };
  const std::vector<Case> cases{
      {true, "SHELL_TUNNEL_OPEN:mock-0\n"},
      {false, ""},
      {std::unexpected(std::string("tunnel hub refused: no such shell")),
       "SHELL_TUNNEL_WARN:mock-0: tunnel hub refused: no such shell\n"},
  };
  // A fresh root for each case, because a successful bind changes the stored status to online.
  for (const auto& c : cases) {
    Parked p;
    std::vector<std::string> asked;
    auto r = bind_shell(p.root.path(), kToken, [&](const fs::path&, std::string_view owner, std::string_view instance) {
      asked.push_back(std::string(owner) + "/" + std::string(instance));
      return c.tunnel;
    });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "BOUND_SHELL:mock-0 owner=alice status=online\n" + c.after);
    // The tunnel step is asked once, with the owner and instance found through the token, as the
    // caller passed neither.
    EXPECT_EQ(asked, std::vector<std::string>{"alice/mock-0"});
    // The status is read back from disk and is online even when the tunnel step fails.
    EXPECT_EQ(shellinfo::read_shell_info(p.dir)->status, "online");
  }
}

TEST(BindShell, ARefusedBindAsksForNoTunnelAndWritesNothing) {
  Parked p;
  bool asked = false;
  // A well-formed token that no instance holds, so the refusal comes from the lookup and not from
  // the token's shape.
  auto r = bind_shell(p.root.path(), "ffffffffffffffffffffffffffffffff", [&](const fs::path&, std::string_view, std::string_view) {
    asked = true;
    return std::expected<bool, std::string>(true);
  });
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "BIND_SHELL_REFUSED: no instance holds this link token\n");
  EXPECT_FALSE(asked);
  // The stored record still has the status Parked gave it.
  EXPECT_EQ(shellinfo::read_shell_info(p.dir)->status, "offline");
}

}  // namespace
}  // namespace qiv::api
