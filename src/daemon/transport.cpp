/*
 * Opens a connection in the brain role: the stream is handed out only after the hello has gone
 * out, and a failure of either step returns that step's error.
 */
#include "daemon/transport.h"

#include <fmt/format.h>

namespace qiv::transport {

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
