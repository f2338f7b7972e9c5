// The seed map: launch seeds keyed by the parent pid that anchors a session, handed
// from the hook that registers one to the listener that later claims it, served on
// the daemon's seed socket. The same socket answers the liveness ping and the stop
// request.
//
// Requests and replies, one connection at a time, replies in request order:
//   "seed_put"  Seed     -> "seed_result" SeedResult{the seed stored}
//   "seed_take" TakeReq  -> "seed_result" SeedResult{the seed removed, or none: {}}
//   "stop"               -> "stopping" null, then the accept loop stops; served with
//                           stop waiters, the connection is kept and later gets
//                           "stopped" null once the daemon has let go of its sockets
//   "ping"               -> "pong" null
//   any other kind       -> nothing; the connection stays open
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "daemon/local/transport.h"
#include "platform/record.h"
#include "store/seed.h"

namespace qiv::seedmap {

// A launch seed: the store's record, carried as it is.
using Seed = seed::Seed;

struct TakeReq {
  uint32_t parent_pid = 0;

  static constexpr std::string_view record_name = "TakeReq";
  static constexpr auto record_fields() { return std::tuple{rec::field("parent_pid", &TakeReq::parent_pid)}; }
};

// With no seed the payload is {}.
struct SeedResult {
  std::optional<Seed> seed;

  static constexpr std::string_view record_name = "SeedResult";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("seed", &SeedResult::seed, rec::Default | rec::SkipNone)};
  }
};

// Seeds by parent pid behind one mutex; the latest put for a pid wins.
class SeedMap {
 public:
  void put(Seed seed);
  std::optional<Seed> take(uint32_t parent_pid);
  // A copy of the seed of a parent pid, left in place.
  std::optional<Seed> get(uint32_t parent_pid);
  // Puts a taken seed back unless a newer one has been stored for its pid since.
  void restore(Seed seed);

 private:
  std::mutex mu_;
  std::unordered_map<uint32_t, Seed> seeds_;
};

// The connections that asked for a stop, kept until the daemon has let go of its
// sockets and ports: then each gets "stopped" null and is closed, so the command that
// asked returns only once a new daemon can bind everything again. A requester that
// left meanwhile is passed over.
class StopWaiters {
 public:
  void hold(transport::LocalStream stream);
  // Answers every held connection, and from now on answers a new one at once.
  void released();

 private:
  std::mutex mu_;
  std::vector<transport::LocalStream> held_;
  bool released_ = false;
};

// Serves one connection until the client leaves, a request cannot be read as its
// record, a reply cannot be written, or "stop". Checks the hello (role brain) first.
// A bad hello, a bad seed_put/seed_take payload or a failed reply is returned as the
// error; a read failure between requests ends the connection with success. A seed
// whose take reply cannot be written is put back, so no seed is lost. With `waiters`,
// a stop's connection goes to them after its reply.
IoResult<> serve_connection(transport::LocalStream stream, SeedMap& map, std::atomic<bool>& stop,
                            const std::string& socket_name, const std::shared_ptr<StopWaiters>& waiters = nullptr);

// The accept loop on a bound listener: one thread per connection, until a connection
// arrives after the stop flag was set (a stop wakes the loop with a connection of its
// own). An accept failure ends the service with that error. The listener is closed
// when this returns.
IoResult<> serve_listener(transport::LocalListener listener, std::shared_ptr<SeedMap> map, std::string socket_name,
                          std::shared_ptr<StopWaiters> waiters = nullptr);

// Binds the seed socket, then serves it.
IoResult<> serve(const std::string& socket_name, std::shared_ptr<SeedMap> map);

// ---- clients: one connection and one request each ----

IoResult<transport::LocalStream> connect(std::string_view socket_name);
// Stores the seed; the reply is read and not examined.
IoResult<> put(std::string_view socket_name, const Seed& seed);
// Takes the seed of a parent pid; the reply's kind is not examined.
IoResult<std::optional<Seed>> take(std::string_view socket_name, uint32_t parent_pid);
// One ping; anything but "pong" is InvalidData "expected pong".
IoResult<> ping(std::string_view socket_name);
// The same, giving up on the reply after `read_limit` (a wedged daemon fails the
// ping instead of hanging the caller).
IoResult<> ping(std::string_view socket_name, std::chrono::milliseconds read_limit);
// Asks the service to stop; anything but "stopping" is InvalidData "expected stopping".
IoResult<> stop(std::string_view socket_name);

// How a stop asked with stop_and_wait ended.
enum class StopEnd : uint8_t {
  Released,  // the daemon said it let go of its sockets ("stopped")
  Exited,    // its process ended (a daemon that says nothing after "stopping" included)
  TimedOut,  // neither within the bound: the daemon still holds what it held
};

// Asks the service to stop, then waits up to `bound` for the daemon to let go of its
// sockets and ports: its "stopped", or the end of the process on the other end of
// the connection. After "stopped" it waits up to kProcessEndWait more (never past
// `bound`) for that process to end, so a caller rarely sees the old process still
// there; Released says it had not ended by then. The pid of that process travels with
// the answer (0 when unknown).
inline constexpr std::chrono::milliseconds kProcessEndWait{2500};
IoResult<std::pair<StopEnd, pid_t>> stop_and_wait(std::string_view socket_name, std::chrono::milliseconds bound);

}  // namespace qiv::seedmap
