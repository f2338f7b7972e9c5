// The un-elevated start: a daemon started by an elevated caller would shut out the
// un-elevated clients of the same user, so such a caller starts it as that user.
//
// On Linux, elevated means an effective uid of 0, and the user to drop to is the one
// who asked for the elevation: SUDO_UID (with SUDO_GID) under sudo, PKEXEC_UID under
// pkexec. The daemon is started detached as that user, with HOME, USER and LOGNAME of
// the user's account and QIV_HOME set to the caller's home root, so the daemon serves
// the sockets the caller will ping. A root caller with no one to drop to starts
// nothing here (the caller then warns and starts an elevated daemon).
//
// Elevation and the environment are values the caller passes, so every road can be
// tested from any identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/io.h"
#include "platform/process.h"
#include "store/perch.h"

namespace qiv::deelevate {

// The process runs with an effective uid of 0.
bool is_process_elevated();

// The account an elevated caller drops to, and the variable that named it.
struct DropTarget {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string named_by;  // "SUDO_UID" or "PKEXEC_UID"
};

// SUDO_UID (group SUDO_GID, else the account's primary group), else PKEXEC_UID (the
// account's primary group). A value that is not a decimal uid, uid 0, or a PKEXEC_UID
// without an account names no one.
std::optional<DropTarget> drop_target(const perch::EnvLookup& env);

// The environment changes for the dropped daemon: QIV_HOME = home_root, and HOME,
// USER, LOGNAME of the target's account when it has one.
std::vector<process::EnvChange> child_environment(const DropTarget& target, const std::string& home_root);

struct Context {
  bool elevated = false;
  std::optional<DropTarget> target;
  std::string home_root;
  std::string log_file;  // the daemon's standard output and error; empty: the null device
  std::vector<process::EnvChange> env;  // further changes to the daemon's environment
};

// The context of this process.
Context current_context();

// Starts the daemon (exe with args) as the drop target: the pid; none when the caller
// is not elevated or there is no one to drop to; the error of a start that failed.
IoResult<std::optional<uint32_t>> spawn_unelevated(const std::string& exe, const std::vector<std::string>& args,
                                                   const Context& ctx);

// ---- the Windows environment block (pure) ----

// A block: UTF-16 entries "NAME=value", each ended by one zero unit, the whole ended by
// one more.
using EnvBlock = std::u16string;

// The units of a block up to and including its first pair of zero units.
EnvBlock env_block_to_vars(const char16_t* block);

// The block with the extras applied: for each extra in order, every entry whose name
// (the text before its first "=", ASCII-upper-cased) equals the extra's upper-cased
// name is removed and "{name}={value}" appended. Entries with an empty name (the
// "=C:=C:\" drive entries) are never removed.
EnvBlock env_block_pairs(const EnvBlock& block, const std::vector<std::pair<std::string, std::string>>& extras);

}  // namespace qiv::deelevate
