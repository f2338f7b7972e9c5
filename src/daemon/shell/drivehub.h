// The drive hub: per hosted shell, the one pending drive frame that a remote driver
// wrote and the shell side takes with its link token. In memory only, latest write
// wins, never spooled. Served on the daemon's drive socket.
//
// Each client opens its own connection (hello, role brain) and sends one request:
//   "drive_take"  DriveTakeReq  -> one reply whose payload is a DriveResult
//   "drive_write" DriveWriteReq -> no reply (the client closes at once)
//   "drive_clear" DriveClearReq -> no reply
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/local/transport.h"
#include "platform/record.h"

namespace qiv::drivehub {

struct DriveTakeReq {
  std::string owner;     // endpoint id of the shell's owner
  std::string shell_id;  // the shell instance id
  std::string token;     // the shell's link token, as the shell side presents it

  static constexpr std::string_view record_name = "DriveTakeReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("owner", &DriveTakeReq::owner), rec::field("shell_id", &DriveTakeReq::shell_id),
                      rec::field("token", &DriveTakeReq::token)};
  }
};

struct DriveClearReq {
  std::string owner;
  std::string shell_id;

  static constexpr std::string_view record_name = "DriveClearReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("owner", &DriveClearReq::owner), rec::field("shell_id", &DriveClearReq::shell_id)};
  }
};

struct DriveWriteReq {
  std::string owner;
  std::string shell_id;
  std::string token;
  std::string frame;  // carried unchanged

  static constexpr std::string_view record_name = "DriveWriteReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("owner", &DriveWriteReq::owner), rec::field("shell_id", &DriveWriteReq::shell_id),
                      rec::field("token", &DriveWriteReq::token), rec::field("frame", &DriveWriteReq::frame)};
  }
};

// A missing frame or null: nothing was pending.
struct DriveResult {
  std::optional<std::string> frame;

  static constexpr std::string_view record_name = "DriveResult";
  static constexpr auto record_fields() { return std::tuple{rec::field("frame", &DriveResult::frame, rec::Default)}; }
};

// One slot per shell, keyed by owner and shell id.
class DriveHub {
 public:
  void write(const DriveWriteReq& req);
  // The pending frame, and the slot emptied, when the token equals the one it was
  // written with; otherwise nothing, and the slot is left as it was.
  std::optional<std::string> take(const DriveTakeReq& req);
  void clear(const DriveClearReq& req);

 private:
  struct Slot {
    std::string frame;
    std::string token;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Slot> slots_;
};

// Serves one connection: the hello (role brain), then requests until the client
// leaves. A request that does not read as its record ends the connection with an
// InvalidData error; a kind outside the three is skipped.
IoResult<> serve_connection(transport::LocalStream stream, DriveHub& hub);

// The accept loop on a bound listener, one thread per connection; an accept failure
// ends it (the owner of the listener shuts its descriptor down to stop the loop).
IoResult<> serve_listener(transport::LocalListener& listener, std::shared_ptr<DriveHub> hub);

// ---- clients (one exchange each, daemon/local/hub_client.h) ----

// Connects to the drive hub's socket and says hello.
IoResult<transport::LocalStream> dial(std::string_view socket_name);

IoResult<std::optional<std::string>> drive_take(std::string_view socket_name, const DriveTakeReq& req);
IoResult<> drive_write(std::string_view socket_name, const DriveWriteReq& req);
IoResult<> drive_clear(std::string_view socket_name, const DriveClearReq& req);

}  // namespace qiv::drivehub
