// Across NATs, in the NAT lab of the end-to-end tests (tests/e2e/nat_lab.h): two homes,
// each behind a NAT namespace of its own, and qiv-relay on the public side. For each NAT
// pairing (both endpoint-independent: the connection moves to a direct path; one or
// both of them symmetric: it stays relayed) home 1 joins home 0's subnet by code through the
// relay rendezvous, then one line per figure:
//   join_<pairing>       seconds for `qiv subnet join` by code alone
//   first_msg_<pairing>  both daemons restarted: seconds from their start until the
//                        first message is acknowledged (through the relay, as the
//                        connection starts there), median and range over the trials
//   direct_<pairing>     and until the connection lists a direct path (or "never"
//                        within 20 s), over the trials that reached one
//   punch_<pairing>      hole-punching success over QIV_RELAY_BENCH_TRIALS trials (5
//                        unless set; each restarts both daemons): how many reached a
//                        direct path within 20 s (goal: all for endpoint-independent
//                        NATs, none behind the symmetric one)
//   msg_<pairing>        `qiv send` of a short message, p50 of 20, milliseconds; the
//                        relayed pairing's against the direct one's (its floor)
//   bulk_<pairing>       a 64 MiB `qiv send --file` in MB/s, against a plain TCP copy
//                        through the same namespaces (socat in each home, a socat
//                        joining the two connections in the public namespace, as the
//                        relay joins its clients; goal for the relayed pairing: 0.7),
//                        and against the same copy over TLS on both legs (the public
//                        socat decrypts and encrypts again, as the relay does); the
//                        median of QIV_RELAY_BENCH_BULK runs (1 unless set), each
//                        transfer beside its floors; QIV_RELAY_BENCH_MIB sets the size
// QIV_RELAY_BENCH_ONLY=<pairing> runs that pairing alone (QIV_RELAY_BENCH_TRIALS=0
// skips the restarts). Needs root, nftables and socat; skipped, and said so, otherwise.
// Never run by the tests.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_stats.h"
#include "nat_lab.h"

namespace {

using namespace std::chrono_literals;
using namespace qiv::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int int_from_env(const char* name, int fallback) {
  const char* e = std::getenv(name);
  return e && *e ? std::atoi(e) : fallback;
}

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool within(std::chrono::seconds bound, const std::function<bool()>& check) {
  const auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

struct Pairing {
  std::string name;
  std::array<NatKind, 2> kinds;
};

struct Figures {
  double msg_p50_ms = 0;
  double bulk_mbs = 0;
  double floor_mbs = 0;
  double tls_floor_mbs = 0;
};

// Seconds for a copy of `src` from home 0 to home 1 through a socat in the public
// namespace that joins the two connections, plain TCP or TLS on both legs (`cert`: the
// joiner's certificate and key); 0 when it failed.
double socat_copy(NatLab& lab, const fs::path& src, const fs::path& dest, const std::string& cert = {}) {
  const bool tls = !cert.empty();
  auto listen = [&](int port) {
    return tls ? fmt::format("OPENSSL-LISTEN:{},reuseaddr,cert={},verify=0", port, cert)
               : fmt::format("TCP-LISTEN:{},reuseaddr", port);
  };
  auto dial = [&](int port) {
    return tls ? fmt::format("OPENSSL:10.240.0.1:{},verify=0", port) : fmt::format("TCP:10.240.0.1:{}", port);
  };
  Background joiner({"ip", "netns", "exec", lab.public_ns(), "socat", "-u", listen(9000), listen(9001)},
                    dest.string() + ".joiner");
  std::this_thread::sleep_for(300ms);
  Background receiver({"ip", "netns", "exec", lab.home(1).ns, "socat", "-u", dial(9001) + ",retry=2000,interval=0.005",
                       "CREATE:" + dest.string()},
                      dest.string() + ".receiver");
  const auto t0 = Clock::now();
  auto sent = run({"ip", "netns", "exec", lab.home(0).ns, "socat", "-u", "FILE:" + src.string(), dial(9000)});
  if (sent.exit_code != 0 || receiver.wait() != 0) return 0;
  return secs_since(t0);
}

// A self-signed certificate and its key in one file for the TLS floor; empty when
// openssl is missing.
std::string floor_cert(const fs::path& dir) {
  const fs::path pem = dir / "floor.pem";
  auto made = run({"sh", "-c",
                   "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=floor "
                   "-keyout '" + pem.string() + "' -out '" + pem.string() + ".crt' >/dev/null 2>&1 && cat '" +
                       pem.string() + ".crt' >> '" + pem.string() + "'"});
  return made.exit_code == 0 ? pem.string() : "";
}

void one_pairing(const Pairing& pr, int trials, std::optional<Figures>& direct_floor) {
  NatLab lab(pr.kinds);
  if (!lab.ok()) {
    print(fmt::format("relay_{}: skipped ({})", pr.name, lab.why()));
    return;
  }
  if (lab.start_relay().empty()) {
    print(fmt::format("relay_{}: skipped (qiv-relay did not start)", pr.name));
    return;
  }
  lab.configure();
  const LabNode& a = lab.home(0);
  const LabNode& b = lab.home(1);
  if (a.qiv({"subnet", "create", "lab"}).exit_code != 0 || !lab.start_daemons()) {
    print(fmt::format("relay_{}: skipped (the daemons did not start)", pr.name));
    return;
  }
  within(20s, [&] { return contains(status(a), " connected, seen as ") && contains(status(b), " connected, seen as "); });
  auto t = Clock::now();
  auto joined = join_by_code(b, a, "lab");
  if (joined.exit_code != 0) {
    print(fmt::format("relay_{}: the join failed: {}", pr.name, joined.err));
    return;
  }
  print(fmt::format("join_{}: {:.2f} s", pr.name, secs_since(t)));
  {
    std::istringstream log(b.log() + a.log());
    for (std::string line; std::getline(log, line);)
      if (line.starts_with("PAIR_SEARCH_MISS:") || line.starts_with("PAIRING_")) print("  " + line);
  }

  auto bob = b.bg({"ready", "bob"}, "bob");
  within(20s, [&] { return contains(bob->err(), "READY:"); });
  const std::string target = "bob@" + b.short_id();
  within(30s, [&] { return contains(a.qiv({"endpoint", "list"}).out, b.short_id()); });

  // Restarts both daemons; when the starts began, none when one did not start.
  auto restart = [&]() -> std::optional<Clock::time_point> {
    for (const auto* h : {&a, &b}) (void)h->qiv({"daemon", "stop"});
    const auto began = Clock::now();
    for (const auto* h : {&a, &b})
      if (h->qiv({"daemon", "start"}).exit_code != 0) return std::nullopt;
    return began;
  };
  int punched = 0, tried = 0, failed_sends = 0;
  std::vector<double> firsts, directs;
  for (int trial = 0; trial < trials; ++trial) {
    const auto started = restart();
    if (!started) break;
    ++tried;
    const auto up = *started;
    // Acknowledged by bob's node ("SENT:"), not spooled on the way.
    const bool sent =
        within(30s, [&] { return a.qiv({"send", target, "--from", "alice"}, "hello").out.starts_with("SENT:"); });
    if (sent)
      firsts.push_back(secs_since(up));
    else
      ++failed_sends;
    const bool direct = within(20s, [&] { return path_to(a, b.id) == "direct"; });
    if (direct) directs.push_back(secs_since(up));
    punched += direct ? 1 : 0;
  }
  // Median and range over the trials.
  auto spread = [](std::vector<double> v) {
    if (v.empty()) return std::string("none");
    std::sort(v.begin(), v.end());
    return fmt::format("median {:.2f} s, {:.2f}-{:.2f} s over {}", qiv::bench::median(v), v.front(), v.back(), v.size());
  };
  if (tried > 0) {
    print(fmt::format("first_msg_{}: {}{}", pr.name, spread(firsts),
                      failed_sends ? fmt::format(", {} failed", failed_sends) : ""));
    print(fmt::format("direct_{}: {}", pr.name, directs.empty() ? "never (20 s)" : spread(directs)));
  }
  print(fmt::format("punch_{}: {} of {} trials reached a direct path", pr.name, punched, tried));

  // The path as it settles: a few seconds for the punches, then the measurements.
  within(20s, [&] { return path_to(a, b.id) == "direct"; });
  const std::string path = path_to(a, b.id);
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    if (a.qiv({"send", target, "--from", "alice"}, "ping " + std::to_string(i)).out.starts_with("SENT:"))
      ms.push_back(secs_since(t0) * 1000);
  }
  Figures f;
  f.msg_p50_ms = qiv::bench::median(ms);
  const fs::path src = a.home() / "bulk.bin";
  const int mib = std::max(1, int_from_env("QIV_RELAY_BENCH_MIB", 64));
  write_random_file(src, uint64_t(mib) << 20);
  const std::string cert = floor_cert(a.home());
  const int runs = std::max(1, int_from_env("QIV_RELAY_BENCH_BULK", 1));
  std::vector<double> bulk, tcp, tls;
  auto mbs = [mib](double s) { return s > 0 ? mib * 1.048576 / s : 0; };
  for (int r = 0; r < runs; ++r) {
    // A TCP copy just before the transfer as well as after it: a round slowed by the
    // machine slows its floors too, one slowed by the relayed path alone does not.
    const double before = mbs(socat_copy(lab, src, b.home() / "copy-before.bin"));
    t = Clock::now();
    auto push = a.qiv({"send", target, "--file", src.string(), "--as", fmt::format("bulk{}.bin", r)});
    bulk.push_back(push.exit_code == 0 ? mbs(secs_since(t)) : 0);
    {
      // What the relay did meanwhile, from its status line of each second (the next one).
      std::this_thread::sleep_for(1500ms);
      std::istringstream log(lab.relay_log());
      std::string last;
      for (std::string line; std::getline(log, line);)
        if (line.starts_with("RELAY_STATUS:")) last = line;
      if (!last.empty()) print("  " + last);
    }
    tcp.push_back(mbs(socat_copy(lab, src, b.home() / "copy.bin")));
    tls.push_back(cert.empty() ? 0 : mbs(socat_copy(lab, src, b.home() / "copy-tls.bin", cert)));
    const double floor = (before + tcp.back()) / 2;
    if (runs > 1)
      print(fmt::format("  bulk run {}: {:.1f} MB/s, TCP copy {:.1f} MB/s before and {:.1f} MB/s after (ratio {:.2f}), "
                        "TLS copy {:.1f} MB/s",
                        r, bulk.back(), before, tcp.back(), floor > 0 ? bulk.back() / floor : 0, tls.back()));
  }
  f.bulk_mbs = qiv::bench::median(bulk);
  f.floor_mbs = qiv::bench::median(tcp);
  f.tls_floor_mbs = qiv::bench::median(tls);
  if (!direct_floor && path == "direct") direct_floor = f;
  const double msg_floor = direct_floor ? direct_floor->msg_p50_ms : 0;
  print(fmt::format("msg_{}: p50 {:.1f} ms on a {} path{}", pr.name, f.msg_p50_ms, path.empty() ? "missing" : path,
                    msg_floor > 0 && path != "direct" ? fmt::format(", {:.2f}x the direct path's {:.1f} ms",
                                                                    f.msg_p50_ms / msg_floor, msg_floor)
                                                      : ""));
  print(fmt::format("bulk_{}: {:.1f} MB/s on a {} path, a TCP copy through the same namespaces {:.1f} MB/s: ratio {:.2f}; "
                    "a TLS copy {:.1f} MB/s: ratio {:.2f}",
                    pr.name, f.bulk_mbs, path.empty() ? "missing" : path, f.floor_mbs,
                    f.floor_mbs > 0 ? f.bulk_mbs / f.floor_mbs : 0, f.tls_floor_mbs,
                    f.tls_floor_mbs > 0 ? f.bulk_mbs / f.tls_floor_mbs : 0));
  bob.reset();
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    print("relay: skipped (network namespaces need root)");
    return 0;
  }
  if (run({"sh", "-c", "command -v socat"}).exit_code != 0) {
    print("relay: skipped (socat is not installed: it is the TCP floor)");
    return 0;
  }
  const int trials = int_from_env("QIV_RELAY_BENCH_TRIALS", 5);
  std::optional<Figures> direct_floor;
  const char* only = std::getenv("QIV_RELAY_BENCH_ONLY");
  // The direct pairing first: its message time is the relayed one's floor.
  for (const Pairing& p : {Pairing{"eim_eim", {NatKind::EndpointIndependent, NatKind::EndpointIndependent}},
                           Pairing{"eim_symmetric", {NatKind::EndpointIndependent, NatKind::Symmetric}},
                           Pairing{"symmetric_symmetric", {NatKind::Symmetric, NatKind::Symmetric}}})
    if (!only || !*only || p.name == only) one_pairing(p, trials, direct_floor);
  return 0;
}
