/*
 * Hashes the home root's text into one identifier and sets it into a fixed pattern per socket, so
 * the names of one home root differ only in their middle word. The forms without an argument fetch
 * the current home root and pass it on to the forms that take one.
 */
#include "daemon/local/transport_names.h"

#include <fmt/format.h>

#include "platform/siphash.h"
#include "store/perch.h"

namespace qiv::daemon {

// The zero padding keeps a small hash at full width: 0x2a gives "000000000000002a".
std::string socket_id(std::string_view home_root) { return fmt::format("{:016x}", siphash::path_hash(home_root)); }

std::string broker_socket_name(std::string_view home_root) {
  return fmt::format("qiv-daemon-broker-{}.sock", socket_id(home_root));
}
std::string seed_socket_name(std::string_view home_root) {
  return fmt::format("qiv-daemon-seed-{}.sock", socket_id(home_root));
}
std::string drive_socket_name(std::string_view home_root) {
  return fmt::format("qiv-daemon-drive-{}.sock", socket_id(home_root));
}
std::string digest_socket_name(std::string_view home_root) {
  return fmt::format("qiv-daemon-digest-{}.sock", socket_id(home_root));
}
std::string tunnel_socket_name(std::string_view home_root) {
  return fmt::format("qiv-daemon-tunnel-{}.sock", socket_id(home_root));
}

namespace {
// Returns an owned string, which outlives the view the callers below pass on.
std::string current() { return perch::home_root().string(); }
}  // namespace

std::string socket_id() { return socket_id(current()); }
std::string broker_socket_name() { return broker_socket_name(current()); }
std::string seed_socket_name() { return seed_socket_name(current()); }
std::string drive_socket_name() { return drive_socket_name(current()); }
std::string digest_socket_name() { return digest_socket_name(current()); }
std::string tunnel_socket_name() { return tunnel_socket_name(current()); }

}  // namespace qiv::daemon
