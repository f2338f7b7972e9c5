// The `qiv api` group: the hook entry points harnesses and hosted shells call, declared
// for the parser (two group options, then 23 verbs in their fixed order), and the record
// a parsed `qiv api` command line becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"

namespace qiv::cli {

// The proof flags of the 14 verbs that carry them. Taken as given: the environment
// fallbacks are the authentication's business, not the parser's.
struct AuthFlags {
  std::optional<std::string> token;
  std::optional<std::string> session_id;
  bool operator==(const AuthFlags&) const = default;
};

namespace api_verb {

struct Seed {
  uint32_t pid = 0;
  std::string session_id;
};
struct Listen {
  std::string id;
  std::optional<uint32_t> parent_pid;
  bool once = false;
  std::optional<std::string> subnet;
};
struct Bind {
  std::string id;
  std::optional<std::string> bind_session;
  std::optional<std::string> subnet;
  std::string endpoint_type = "live_agent";
  AuthFlags auth;
};
struct BindShell {
  std::string link_token;
};
struct State {
  std::string state;  // "busy" or "idle"
  std::string id;
  bool no_gate = false;
  AuthFlags auth;
};
struct EchoGate {
  std::string action;  // "set" or "clear"
  std::string id;
  AuthFlags auth;
};
struct Poll {
  std::string id;
  bool include_deferred = false;
  std::optional<std::string> link;
  AuthFlags auth;
};
struct WorkerStart {
  std::string parent;
  std::string id;
  AuthFlags auth;
};
struct WorkerStop {
  std::string id;
  AuthFlags auth;
};
struct WorkerPoll {
  std::string id;
  AuthFlags auth;
};
struct Boundary {
  std::string mode;  // "clear" or "compact"
  std::string id;
  std::string to_session;
  AuthFlags auth;
};
struct SessionEnd {
  std::string id;
  bool erase = false;
  AuthFlags auth;
};
struct Presence {
  std::string id;
  AuthFlags auth;
};
struct DrivenBy {
  std::string id;
  AuthFlags auth;
};
struct HistoryLog {
  std::string id;
  AuthFlags auth;
};
struct DigestEntry {
  std::string id;
  AuthFlags auth;
};
struct Emit {
  std::string id;
  std::string type;
  std::string payload;
  std::string link;
};
struct DrivePoll {
  std::string id;
  std::string link;
};
struct Tunnel {
  std::string id;
  std::string direction;  // free text; the handler admits "send" and "recv"
  std::string link;
};
struct Capability {};
struct Hint {
  std::string session;
};
struct Shutdown {
  std::string id;
  AuthFlags auth;
};
struct OwnerShutdown {
  std::string id;
  std::string link;
};

}  // namespace api_verb

// One alternative per verb, in declaration order.
using ApiCmd = std::variant<api_verb::Seed, api_verb::Listen, api_verb::Bind, api_verb::BindShell, api_verb::State,
                            api_verb::EchoGate, api_verb::Poll, api_verb::WorkerStart, api_verb::WorkerStop,
                            api_verb::WorkerPoll, api_verb::Boundary, api_verb::SessionEnd, api_verb::Presence,
                            api_verb::DrivenBy, api_verb::HistoryLog, api_verb::DigestEntry, api_verb::Emit,
                            api_verb::DrivePoll, api_verb::Tunnel, api_verb::Capability, api_verb::Hint,
                            api_verb::Shutdown, api_verb::OwnerShutdown>;

struct ApiArgs {
  std::optional<std::string> adapter;  // "name" or "name:profile", unresolved
  std::optional<std::string> manifest;
  ApiCmd cmd;
};

// The verb's name as typed ("seed", "bind-shell", ...).
std::string_view api_verb_name(const ApiCmd& cmd);

// The `api` command with its group options and verbs.
Command api_command();
// Takes the Matches of the `api` command itself (its group options, then its verb).
Parsed<ApiArgs> api_record(const Matches& m);

}  // namespace qiv::cli
