// qiv-relay's command line as an operator meets it: a command line it cannot serve from
// (an unknown option, a value it cannot read, a --listen that is no address) exits 2
// with the usage; a listen address it cannot have (the port held by another relay)
// exits 1. Run in a network namespace of its own, so nothing binds on the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

#ifndef QIV_RELAY_BINARY
#define QIV_RELAY_BINARY "qiv-relay"
#endif

namespace qiv::testing {
namespace {

// `script` under sh in a new network namespace with its loopback up; $RELAY is the
// relay and $DIR `dir`, where the relays keep their keys.
RunResult in_own_net(const TempDir& dir, const std::string& script) {
  RunOptions o;
  o.env = {{"RELAY", QIV_RELAY_BINARY}, {"DIR", dir.str()}, {"HOME", dir.str()}};
  o.unset = {"QIV_RELAY_HOME"};
  return run({"unshare", "-n", "sh", "-c", "ip link set lo up && " + script}, o);
}

TEST(RelayCommandLine, BadArgumentsExitTwoWithTheUsage) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TempDir dir;
  struct Case {
    std::string args, why;
  } cases[] = {
      {"", "RELAY_FAIL: --listen <addr:port> is required\n"},
      {"--port 1", "RELAY_FAIL: unknown argument `--port`\n"},
      {"--listen", "RELAY_FAIL: --listen needs a value\n"},
      {"--listen 127.0.0.1:7443 --rate fast", "RELAY_FAIL: --rate `fast`: not a whole number\n"},
      {"--listen nowhere", "RELAY_FAIL: --listen `nowhere`: expected an address with a port\n"},
      {"--listen 127.0.0.1", "RELAY_FAIL: --listen `127.0.0.1`: expected an address with a port\n"},
  };
  for (const auto& c : cases) {
    auto r = in_own_net(dir, "exec \"$RELAY\" --key \"$DIR/k\" " + c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(c.why)) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find("\nusage: qiv-relay --listen <addr:port>"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

TEST(RelayCommandLine, APortInUseIsARunFailureAndExitsOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TempDir dir;
  // The first relay holds the port (its URL line says it serves); the second is refused it.
  auto r = in_own_net(dir,
                      "\"$RELAY\" --listen 127.0.0.1:7443 --key \"$DIR/k1\" >\"$DIR/first\" 2>/dev/null & first=$!; "
                      "i=0; while [ ! -s \"$DIR/first\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
                      "\"$RELAY\" --listen 127.0.0.1:7443 --key \"$DIR/k2\"; code=$?; "
                      "kill $first; wait $first; exit $code");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("RELAY_FAIL: bind tcp 127.0.0.1:7443: ")) << r.err;
  EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qiv::testing
