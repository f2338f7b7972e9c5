/*
 * Checks the hello that opens a connection, words the errors of that check, and builds the hello
 * envelope. Hello::check fills only the HandshakeError fields that belong to its kind, and message
 * and debug choose their text by that kind.
 */
#include "daemon/local/frame.h"

#include <fmt/format.h>

namespace qiv::frame {

std::string_view role_diagnostic_name(Role r) { return r == Role::Broker ? "Broker" : "Brain"; }

std::expected<void, HandshakeError> Hello::check(Role expected) const {
  // There is no upper limit: with a minimum of 1, version 0 is refused and version 2 goes on to
  // the role check.
  if (protocol_version < MIN_SUPPORTED_VERSION) {
    HandshakeError e;
    e.kind = HandshakeError::Kind::IncompatibleVersion;
    e.peer = protocol_version;
    e.min_supported = MIN_SUPPORTED_VERSION;
    return std::unexpected(e);
  }
  if (role != expected) {
    HandshakeError e;
    e.kind = HandshakeError::Kind::UnexpectedRole;
    e.expected = expected;
    e.got = role;
    return std::unexpected(e);
  }
  return {};
}

std::string HandshakeError::message() const {
  if (kind == Kind::IncompatibleVersion)
    return fmt::format("peer protocol version {} below minimum supported {}", peer, min_supported);
  return fmt::format("expected peer role {}, got {}", role_diagnostic_name(expected), role_diagnostic_name(got));
}

// Doubled braces in the format string print as single ones.
std::string HandshakeError::debug() const {
  if (kind == Kind::IncompatibleVersion)
    return fmt::format("IncompatibleVersion {{ peer: {}, min_supported: {} }}", peer, min_supported);
  return fmt::format("UnexpectedRole {{ expected: {}, got: {} }}", role_diagnostic_name(expected),
                     role_diagnostic_name(got));
}

Envelope hello_envelope(Role role) { return Envelope::make("hello", rec::to_json(Hello::make(role))); }

}  // namespace qiv::frame
