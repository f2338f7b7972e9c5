#include "qiv/front.h"

#include <unistd.h>

#include <cstdlib>

#include "daemon/local/daemon_start.h"
#include "daemon/local/deelevate.h"
#include "platform/program_pair.h"

extern char** environ;

namespace qiv::front {

bool is_hot_verb(std::string_view verb) { return verb == "api" || verb == "send" || verb == "ready"; }

bool runs_itself(int argc, const char* const* argv, bool elevated, const char* sudo_uid, const char* pkexec_uid) {
  if (argc < 3 || std::string_view(argv[1]) != "daemon") return false;
  const std::string_view sub = argv[2];
  if (sub != "run" && (sub != "start" || argc != 3)) return false;
  return !elevated || (!sudo_uid && !pkexec_uid);
}

void hand_over_unless_hot(int argc, char** argv) {
  if (!program_pair::linked_statically()) return;
  // (Its identity and environment are looked at only for a `daemon` command line.)
  if (argc >= 3 && std::string_view(argv[1]) == "daemon" &&
      runs_itself(argc, argv, deelevate::is_process_elevated(), std::getenv("SUDO_UID"), std::getenv("PKEXEC_UID")))
    return;
  // A bound seed socket is the same test the hot verbs make before they would start the
  // daemon: with it bound they never start one.
  if (argc >= 2 && is_hot_verb(argv[1]) && daemon::is_bound_noted()) return;
  // This very file, not the user program (that is what current_exe names).
  const auto self = daemon::running_exe();
  const std::string_view stamp = program_pair::own_stamp();
  if (!self || stamp.empty()) return;
  const std::string companion = program_pair::companion_of(*self);
  if (program_pair::file_stamp(companion) != stamp) return;
  ::execve(companion.c_str(), argv, environ);
  // An exec that fails leaves this process as it was: the command runs here.
}

}  // namespace qiv::front
