// What every frame body is, and how a connection opens.
//
// Every frame carries one Envelope {protocol_version, kind, payload}. The first frame
// of a connection is kind "hello" with a Hello payload, checked by the listening side.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/record.h"

namespace qiv::frame {

inline constexpr uint32_t PROTOCOL_VERSION = 1;
inline constexpr uint32_t MIN_SUPPORTED_VERSION = 1;

enum class Role : uint8_t { Broker, Brain };

// "Broker" / "Brain": how diagnostics and handshake errors name a role.
std::string_view role_diagnostic_name(Role r);

struct Envelope {
  uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  Json payload;  // absent reads as null

  static Envelope make(std::string_view kind, Json payload) {
    return Envelope{PROTOCOL_VERSION, std::string(kind), std::move(payload)};
  }

  static constexpr std::string_view record_name = "Envelope";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("protocol_version", &Envelope::protocol_version),
                      rec::field("kind", &Envelope::kind),
                      rec::field("payload", &Envelope::payload, rec::Default)};
  }
};

struct HandshakeError;

struct Hello {
  uint32_t protocol_version = PROTOCOL_VERSION;
  Role role = Role::Brain;

  static Hello make(Role role) { return Hello{PROTOCOL_VERSION, role}; }
  // Pure: refuses a version below the minimum first, then a role other than expected.
  std::expected<void, HandshakeError> check(Role expected) const;

  static constexpr std::string_view record_name = "Hello";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("protocol_version", &Hello::protocol_version), rec::field("role", &Hello::role)};
  }
};

struct HandshakeError {
  enum class Kind : uint8_t { IncompatibleVersion, UnexpectedRole };
  Kind kind = Kind::IncompatibleVersion;
  uint32_t peer = 0;           // IncompatibleVersion
  uint32_t min_supported = 0;  // IncompatibleVersion
  Role expected = Role::Brain; // UnexpectedRole
  Role got = Role::Brain;      // UnexpectedRole

  std::string message() const;
  // IncompatibleVersion { peer: 0, min_supported: 1 }
  std::string debug() const;
};

// The hello envelope every client sends first.
Envelope hello_envelope(Role role);

}  // namespace qiv::frame

template <>
struct qiv::rec::EnumNames<qiv::frame::Role> {
  static constexpr std::array<std::string_view, 2> names{"broker", "brain"};
};
