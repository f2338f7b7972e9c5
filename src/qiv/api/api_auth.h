// Who may call a `qiv api` verb for an endpoint. Agent-side verbs prove with the perch's
// api token (api.token, 32 lowercase hex digits, 0600 in a 0700 perch) or with the
// session id recorded in the perch's info.json; shell-side verbs prove with the link
// token their host parked for the shell instance. Every comparison of a secret runs in
// constant time, and no token is ever printed except by the bind that reports it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io.h"
#include "qiv/api/api_args.h"
#include "store/perch.h"

namespace qiv::api::auth {

namespace fs = std::filesystem;

inline constexpr std::string_view TOKEN_FILE = "api.token";
inline constexpr std::string_view LINK_TOKEN_FILE = "link.token";

// 16 bytes of a fresh secret from the secure random source, as 32 lowercase hex digits.
std::string mint_token();
// api.token trimmed; none when missing, unreadable or empty.
std::optional<std::string> read_token(const fs::path& perch_dir);
// Writes api.token in place (created 0600, or truncated and set to 0600) and makes the
// perch directory 0700.
IoResult<> write_token(const fs::path& perch_dir, std::string_view token);

// Equal lengths and equal bytes; the time does not depend on where they differ.
bool ct_eq(std::string_view a, std::string_view b);

enum class AuthOutcome { Ok, NoEndpoint, Refused };

struct AuthProof {
  std::optional<std::string> token;
  std::optional<std::string> session_id;

  // A flag that was given wins, else QIV_API_TOKEN / ULK_SESSION_ID; a value that ends
  // up empty is no proof (an explicitly empty flag does not fall back).
  static AuthProof from_flags(std::optional<std::string> token, std::optional<std::string> session_id,
                              const perch::EnvLookup& env = perch::process_env);
};

// Without a readable info.json in the id's perch: NoEndpoint, no proof examined. Then
// the token against api.token, then the session id against info.json's session_id.
// The id must already be a valid endpoint id. `root` is the ulkery directory.
AuthOutcome authenticate(std::string_view id, const AuthProof& proof, const fs::path& root);

// ---- link tokens of hosted shells ----

struct LinkHolder {
  std::string owner;
  std::string instance;
  bool operator==(const LinkHolder&) const = default;
};

// The shell instance under <root>/<owner>/shells/<instance> whose parked link.token
// (trimmed) equals the token; an empty token matches nothing.
std::optional<LinkHolder> find_link(const fs::path& root, std::string_view token);

// The link-token rule of a shell-side verb naming instance `id`: the holder, or the
// refusal line "{code}:{id}: no instance holds this link token\n" /
// "{code}:{id}: the link token belongs to {instance}\n".
std::expected<LinkHolder, std::string> check_link(std::string_view code, std::string_view id, std::string_view token,
                                                  const fs::path& root);

}  // namespace qiv::api::auth

namespace qiv::api {

// Writes one result line to standard error (a closed stream is not worth failing for).
void print_err(std::string_view line);

// An id from the command line as a result line may show it: control characters
// escaped (\u{1b}), so a bad id cannot drive the terminal it is echoed to.
std::string shown_id(std::string_view id);

// The gate in front of the agent-side verbs: the id is checked as an endpoint id
// ("INVALID_ID:{}: {}\n"), then authenticated ("NO_ENDPOINT:{} has no perch to
// authenticate against\n", "AUTH_REFUSED:{} (need --token or matching --session-id)\n",
// each status 1; a refused token is then said to be another's on a "hint:" line of its
// own); only an authenticated call runs the verb.
int auth_gate(std::string_view id, const cli::AuthFlags& flags, const std::function<int()>& verb,
              const std::filesystem::path& root);

}  // namespace qiv::api
