// The names of the daemon's five local sockets for one home root. The identifier in
// every name is the 64-bit path hash of the home root (platform/siphash.h) as 16
// lowercase hex digits, so every process of one home root meets the same daemon and
// two home roots get two.
//
// The home root is taken as it stands (not made absolute, not resolved). The forms
// without an argument ask perch::home_root() at every call, so a change of QIV_HOME
// inside the process shows at the next call; nothing is cached.
#pragma once

#include <string>
#include <string_view>

namespace qiv::daemon {

std::string socket_id(std::string_view home_root);
std::string broker_socket_name(std::string_view home_root);  // "qiv-daemon-broker-{}.sock"
std::string seed_socket_name(std::string_view home_root);    // "qiv-daemon-seed-{}.sock"
std::string drive_socket_name(std::string_view home_root);   // "qiv-daemon-drive-{}.sock"
std::string digest_socket_name(std::string_view home_root);  // "qiv-daemon-digest-{}.sock"
std::string tunnel_socket_name(std::string_view home_root);  // "qiv-daemon-tunnel-{}.sock"

// The same names for the current home root.
std::string socket_id();
std::string broker_socket_name();
std::string seed_socket_name();
std::string drive_socket_name();
std::string digest_socket_name();
std::string tunnel_socket_name();

}  // namespace qiv::daemon
