#include "daemon/local/transport.h"

#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/local/deelevate.h"
#include "store/perch.h"

namespace qiv::transport {

uid_t daemon_owner() {
  uid_t self = ::geteuid();
  if (self != 0) return self;
  struct stat st;
  if (::stat(perch::home_root().c_str(), &st) == 0) return st.st_uid;
  if (auto target = deelevate::drop_target(perch::process_env)) return target->uid;
  return 0;
}

IoResult<> check_names_free(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto probe = connect(name);
    if (!probe && (probe.error().kind == IoKind::PermissionDenied || probe.error().kind == IoKind::TimedOut))
      return std::unexpected(probe.error());
  }
  return {};
}

IoResult<LocalListener> bind(std::string_view name) {
  auto l = local_socket::bind(name);
  if (l || l.error().kind != IoKind::AddrInUse) return l;
  // Say who holds it when that is someone else: a name taken by another user never
  // frees itself.
  if (auto probe = connect(name); !probe && probe.error().kind == IoKind::PermissionDenied)
    return io_fail(IoKind::AddrInUse, probe.error().message);
  // Held by our own user: most likely the previous daemon of this home root, still
  // closing its sockets after a stop. Give it a few seconds to let go.
  for (int i = 0; i < 200 && !l && l.error().kind == IoKind::AddrInUse; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    l = local_socket::bind(name);
  }
  return l;
}

IoError hello_kind_error(std::string_view kind) {
  return IoError{IoKind::InvalidData, fmt::format("expected hello frame, got kind {}", kind)};
}

IoResult<LocalStream> connect_brain(std::string_view name) {
  auto stream = connect(name);
  if (!stream) return std::unexpected(stream.error());
  if (auto r = send_hello(*stream, frame::Role::Brain); !r) return std::unexpected(r.error());
  return std::move(*stream);
}

}  // namespace qiv::transport
