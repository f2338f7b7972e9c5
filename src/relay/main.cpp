// qiv-relay --listen <addr:port> [--public <host>] [--key <file>] [--rate <bytes/s>]
//           [--status-every <seconds>]
// Prints the relay URL nodes are given as the first line of standard output, logs to
// standard error, serves until SIGINT or SIGTERM. Exits 2 on a command line it cannot
// serve from (with the usage), 1 when serving fails (the port in use, say).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "net/endpoint_addr.h"
#include "platform/file.h"
#include "proto/keys.h"
#include "relay/relay_server.h"

namespace {

qiv::relay::Server* g_server = nullptr;

void on_signal(int) {
  if (g_server) g_server->stop();
}

int usage(const std::string& why) {
  std::fprintf(stderr, "RELAY_FAIL: %s\nusage: qiv-relay --listen <addr:port> [--public <host>] [--key <file>] "
               "[--rate <bytes per second>] [--status-every <seconds>]\n", why.c_str());
  return 2;
}

std::filesystem::path default_key() {
  if (const char* h = std::getenv("QIV_RELAY_HOME"); h && *h) return std::filesystem::path(h) / "relay.key";
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/share/qiv-relay/relay.key";
  return "relay.key";
}

// The server's key, kept so that a restarted relay has the same URL.
std::expected<qiv::identity::SecretKey, std::string> load_key(const std::filesystem::path& path) {
  if (std::filesystem::exists(path)) {
    auto text = qiv::file::read_all(path);
    if (!text) return std::unexpected(fmt::format("key {}: {}", path.string(), text.error().message));
    std::string hex = *text;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
    auto bytes = qiv::identity::from_hex(hex);
    if (!bytes || bytes->size() != 32) return std::unexpected(fmt::format("key {}: not 64 hex characters", path.string()));
    std::array<uint8_t, 32> b;
    std::copy(bytes->begin(), bytes->end(), b.begin());
    return qiv::identity::secret_from_bytes(b);
  }
  auto key = qiv::identity::generate_secret();
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const auto& b = qiv::identity::secret_bytes(key);
  std::string hex = qiv::identity::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())) + "\n";
  FILE* f = std::fopen(path.c_str(), "wx");
  if (!f) return std::unexpected(fmt::format("key {}: cannot create it", path.string()));
  ::fchmod(fileno(f), 0600);
  std::fwrite(hex.data(), 1, hex.size(), f);
  std::fclose(f);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  qiv::relay::ServerConfig cfg;
  std::filesystem::path key_path = default_key();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      usage("help");
      return 0;
    }
    if (a != "--listen" && a != "--public" && a != "--key" && a != "--rate" && a != "--status-every")
      return usage(fmt::format("unknown argument `{}`", a));
    if (!(v = value())) return usage(fmt::format("{} needs a value", a));
    if (a == "--listen") cfg.listen = v;
    else if (a == "--public") cfg.public_host = v;
    else if (a == "--key") key_path = v;
    else {
      char* end = nullptr;
      unsigned long long n = std::strtoull(v, &end, 10);
      if (!*v || *end) return usage(fmt::format("{} `{}`: not a whole number", a, v));
      if (a == "--rate") cfg.bytes_per_sec = n;
      else cfg.status_every = std::chrono::seconds(n);
    }
  }
  if (cfg.listen.empty()) return usage("--listen <addr:port> is required");
  // A --listen that names no address is the command line's fault (2); one the system
  // will not give (a port in use) is the run's (1), below.
  if (!qiv::endpoint::parse_sockaddr(cfg.listen))
    return usage(fmt::format("--listen `{}`: expected an address with a port", cfg.listen));
  auto key = load_key(key_path);
  if (!key) return usage(key.error());
  cfg.key = *key;
  // One descriptor per client: take what the system allows.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  cfg.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto server = qiv::relay::Server::start(std::move(cfg));
  if (!server) {
    std::fprintf(stderr, "RELAY_FAIL: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->url().c_str());
  std::fflush(stdout);
  g_server = server->get();
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  (*server)->run();
  g_server = nullptr;
  return 0;
}
