// Seed and bind: how an agent session becomes an endpoint of this machine. A harness
// hook leaves a launch seed in the daemon's seed map (`api seed`), and the listener it
// starts claims it (bind_from_seed); a session the system hosts itself binds directly
// (`api bind`). Both end in bind_core, which writes the perch record, the ready marker,
// the sessions log entry and the api token. Result lines go to standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/local/seedmap.h"
#include "platform/io.h"
#include "qiv/api/api.h"

namespace qiv::api {

namespace bind_error {
struct NoSeed { uint32_t pid = 0; bool operator==(const NoSeed&) const = default; };
struct StaleSeed { uint32_t pid = 0; bool operator==(const StaleSeed&) const = default; };
struct EmptySession { bool operator==(const EmptySession&) const = default; };
struct Conflict { std::string id, held; bool operator==(const Conflict&) const = default; };
struct Home { std::string text; bool operator==(const Home&) const = default; };
struct Io {
  std::string text;
  int os_code = 0;  // the errno behind it, 0 when none
  bool operator==(const Io&) const = default;
};
}  // namespace bind_error

using BindError = std::variant<bind_error::NoSeed, bind_error::StaleSeed, bind_error::EmptySession,
                               bind_error::Conflict, bind_error::Home, bind_error::Io>;

// "NO_SEED:{} (no seed for this parent pid)\n", "STALE_SEED:{} (anchor process is dead)\n",
// "EMPTY_SESSION: seed carried no session id\n", "CONFLICT:{} is live under session {}\n",
// "HOME_REFUSED: {}\n", "BIND_IO: {}\n".
std::string bind_error_line(const BindError& e);
void print_bind_error(const BindError& e);
// Whether a bind failed only because the disk had no room for what it writes (ENOSPC,
// EDQUOT): what is already stored there can still be read.
bool out_of_space(const BindError& e);

// Harness-hosted (false), hosted by this system (true), or the prior record's value.
enum class Hosting : uint8_t { NotControllable, Controllable, Keep };

// The daemon the seed exchange talks to: ensure it runs, then name its seed socket.
struct SeedLink {
  std::function<IoResult<>()> ensure_daemon;
  std::string socket_name;
};
SeedLink default_seed_link();

// What a bind must show before it hands out a perch's existing token to a session
// other than the one that holds it: the token itself. Without it the perch gets a
// fresh token, so a stranger learns nothing of the old one.
struct BindProof {
  std::optional<std::string> token;
};

struct BindRequest {
  std::string id;
  std::string session_id;
  uint32_t anchor = 0;
  std::optional<std::string> adapter;  // empty counts as none
  std::optional<std::string> subnet;
  std::string endpoint_type = "live_agent";
  Hosting hosting = Hosting::Keep;
  std::optional<std::string> cwd;
  BindProof proof;
};

// The token (32 lowercase hex digits when freshly minted) or the refusal. `root` is the
// ulkery directory.
std::expected<std::string, BindError> bind_core(const BindRequest& req, const std::filesystem::path& root);

// Takes (and so consumes) the anchor's seed; the exchange is bounded in time.
std::expected<std::optional<seedmap::Seed>, BindError> take_seed(uint32_t anchor, const SeedLink& link);
std::expected<std::string, BindError> bind_from_seed(std::string_view id, uint32_t anchor,
                                                     std::optional<std::string> subnet,
                                                     std::optional<std::string> adapter, const SeedLink& link,
                                                     const std::filesystem::path& root);

// Why `id` cannot be bound with this endpoint type, or none. A worker must be named
// `<parent>-w<digits>` after a parent that has a perch here.
std::optional<std::string> worker_id_refusal(std::string_view id, std::string_view endpoint_type,
                                             const std::filesystem::path& root);

// Whole seconds since the epoch in decimal, "0" before it.
std::string unix_seconds_text();
std::string seed_fail_text(uint32_t pid, const IoError& e);

int api_seed(uint32_t pid, std::string_view session_id, const SeedLink& link);
// `manifest`: the agent context's, when it has one (a psyche_init role marks a live
// agent's perch online).
int api_bind(const cli::api_verb::Bind& verb, const std::optional<std::string>& adapter, const SeedLink& link,
             const std::filesystem::path& root, const manifest::Manifest* manifest = nullptr);

// When the manifest declares a psyche_init role (a live agent with a companion), the
// perch's status becomes "online"; "LIVE_ONLINE_FAIL:{}: {}\n" when that fails.
void mark_online_for_psyche(std::string_view id, const manifest::Manifest* manifest,
                            const std::filesystem::path& perch_dir);

// Handlers for the dispatcher's slots.
void install_bind_handlers(Services& s);

}  // namespace qiv::api
