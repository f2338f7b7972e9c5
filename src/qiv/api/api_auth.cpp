/*
 * Proves a caller's right to act on an endpoint, either against the secrets kept in that
 * endpoint's perch or against a link token parked under an owner's shells directory. Agent-side
 * calls go through auth_gate, which checks the id, gathers the proof from flags and environment,
 * has authenticate compare it, and runs the verb only on Ok. Shell-side calls go through
 * check_link, which searches the tree for the token's holder and then compares the instance name.
 * Both paths compare secrets with ct_eq, and nothing is cached, so each call reads the files
 * afresh.
 */
#include "qiv/api/api_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/record.h"
#include "platform/utf8.h"
#include "proto/identity.h"
#include "proto/keys.h"
#include "store/info.h"

namespace qiv::api::auth {

// Only the first 16 bytes of the secret are used, and two hex digits per byte give the 32
// characters.
std::string mint_token() {
  auto secret = identity::generate_secret();
  const auto& bytes = identity::secret_bytes(secret);
  return identity::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), 16));
}

std::optional<std::string> read_token(const fs::path& perch_dir) {
  auto text = file::read_all(perch_dir / TOKEN_FILE);
  if (!text) return std::nullopt;
  std::string_view t = utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The directory is closed to others before the file is opened, so a failed chmod leaves an
// existing token untouched. O_NOFOLLOW makes the open fail if the token file's name is a symlink.
IoResult<> write_token(const fs::path& perch_dir, std::string_view token) {
  if (::chmod(perch_dir.c_str(), 0700) != 0) return std::unexpected(io_error_from_errno(errno));
  Fd fd(::open((perch_dir / TOKEN_FILE).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  // The mode given to open applies only when the file is created, so a file that already existed
  // needs this to become 0600. It runs before the token is written.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(io_error_from_errno(errno));
  return fd_write_all(fd.get(), token.data(), token.size());
}

bool ct_eq(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, which also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  volatile unsigned char acc = 0;
  // Differences are ORed together with no early exit: "ab" against "ac" leaves 0x62 ^ 0x63 = 1, so
  // the result is false. The volatile accumulator keeps the loop from being cut short.
  for (size_t i = 0; i < a.size(); ++i)
    acc = acc | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return acc == 0;
}

AuthProof AuthProof::from_flags(std::optional<std::string> token, std::optional<std::string> session_id,
                                const perch::EnvLookup& env) {
  AuthProof p;
  p.token = token ? std::move(token) : env("QIV_API_TOKEN");
  p.session_id = session_id ? std::move(session_id) : env("ULK_SESSION_ID");
  // Emptiness is tested after the fallback was chosen, so an empty flag ends as no proof even when
  // the environment variable is set.
  if (p.token && p.token->empty()) p.token.reset();
  if (p.session_id && p.session_id->empty()) p.session_id.reset();
  return p;
}

AuthOutcome authenticate(std::string_view id, const AuthProof& proof, const fs::path& root) {
  fs::path dir = perch::resolve_under(root, id, perch::ParentHint::Infer());
  auto info = info::read_info(dir);
  if (!info) return AuthOutcome::NoEndpoint;
  // A wrong token does not end the check: a matching session id is still accepted below.
  if (proof.token) {
    if (auto stored = read_token(dir); stored && ct_eq(*proof.token, *stored)) return AuthOutcome::Ok;
  }
  // A perch that has recorded no session id can't be matched by one.
  if (proof.session_id && !info->session_id.empty() && ct_eq(*proof.session_id, info->session_id))
    return AuthOutcome::Ok;
  return AuthOutcome::Refused;
}

std::optional<LinkHolder> find_link(const fs::path& root, std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::error_code ec;
  for (const auto& owner : fs::directory_iterator(root, ec)) {
    if (!owner.is_directory(ec) || owner.is_symlink(ec)) continue;
    fs::path shells = owner.path() / "shells";
    // A separate error code for the inner walk: an owner without a shells directory yields an
    // empty range, and the search goes on to the next owner.
    std::error_code sec;
    for (const auto& inst : fs::directory_iterator(shells, sec)) {
      if (!inst.is_directory(sec) || inst.is_symlink(sec)) continue;
      auto parked = file::read_all(inst.path() / LINK_TOKEN_FILE);
      if (!parked) continue;
      std::string_view p = utf8::trim(*parked);
      if (!p.empty() && ct_eq(token, p))
        return LinkHolder{owner.path().filename().string(), inst.path().filename().string()};
    }
  }
  return std::nullopt;
}

std::expected<LinkHolder, std::string> check_link(std::string_view code, std::string_view id, std::string_view token,
                                                  const fs::path& root) {
  auto holder = find_link(root, token);
  if (!holder) return std::unexpected(fmt::format("{}:{}: no instance holds this link token\n", code, id));
  // Only the instance name is compared. The owner comes from where the token was found, so callers
  // should take it from the returned holder.
  if (holder->instance != id)
    return std::unexpected(fmt::format("{}:{}: the link token belongs to {}\n", code, id, holder->instance));
  return *holder;
}

}  // namespace qiv::api::auth

namespace qiv::api {

void print_err(std::string_view line) { (void)fd_write_all(STDERR_FILENO, line.data(), line.size()); }

std::string shown_id(std::string_view id) {
  std::string quoted = rec::debug_quote(id);
  // Drops the first and last character, the quotes that debug_quote puts around the escaped text.
  return quoted.substr(1, quoted.size() - 2);
}

int auth_gate(std::string_view id, const cli::AuthFlags& flags, const std::function<int()>& verb,
              const std::filesystem::path& root) {
  // The id is checked first because authenticate turns it into a path.
  if (auto valid = validate_endpoint_id(id); !valid) {
    print_err(fmt::format("INVALID_ID:{}: {}\n", shown_id(id), valid.error().message()));
    return 1;
  }
  auto proof = auth::AuthProof::from_flags(flags.token, flags.session_id);
  switch (auth::authenticate(id, proof, root)) {
    case auth::AuthOutcome::NoEndpoint:
      print_err(fmt::format("NO_ENDPOINT:{} has no perch to authenticate against\n", id));
      return 1;
    case auth::AuthOutcome::Refused:
      print_err(fmt::format("AUTH_REFUSED:{} (need --token or matching --session-id)\n", id));
      // The line above reads as if no token came; one did, and it was another's.
      if (proof.token)
        print_err(fmt::format("hint: the token given is not {}'s: each endpoint has its own, and a worker's is the "
                              "token= of its WORKER_STARTED line\n",
                              id));
      return 1;
    case auth::AuthOutcome::Ok:
      break;
  }
  return verb();
}

}  // namespace qiv::api
