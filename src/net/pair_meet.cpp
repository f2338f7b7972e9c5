/*
 * Runs both ends of the exchange that turns a subnet name into a host's address. On the host side
 * meet_host binds the endpoint and meet_serve answers one connection on it. On the joining side
 * meet_join starts a thread per window; each calls bounded_probe, which runs probe_body on a
 * further thread and watches the time. Results come back through mutex-guarded slots, and a shared
 * ProbeCancel lets a waiting thread break a probe's connection. The threads borrow the dialer by
 * reference, so they are joined before these functions return.
 */
#include "net/pair_meet.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/pair_bytes.h"
#include "platform/json_text.h"

namespace qiv::pairing {

namespace {

// Lets a probe be abandoned from outside: closing its connection ends whatever it is
// blocked in.
struct ProbeCancel {
  std::mutex mu;
  bool cancelled = false;
  std::shared_ptr<MeetConn> conn;

  // Can run more than once for a probe: after its timeout, again from abandon_all, and after the
  // probe has closed the connection itself. MeetConn::close has to bear the repeats.
  void cancel() {
    std::lock_guard lock(mu);
    cancelled = true;
    if (conn) conn->close(0, "cancelled");
  }
  // False (and the connection closed) when the probe was abandoned meanwhile.
  bool attach(std::shared_ptr<MeetConn> c) {
    // The flag and the connection change under one mutex, which covers both orders: a cancel that
    // came first is seen here, and one that comes later finds conn set and closes it.
    std::lock_guard lock(mu);
    conn = std::move(c);
    if (cancelled) conn->close(0, "cancelled");
    return !cancelled;
  }
};

std::expected<Json, MeetError> probe_body(MeetDialer& dialer, const identity::PublicKey& meet_id,
                                          MeetClock::time_point deadline, ProbeCancel& cancel) {
  auto fail = [](std::string what, const IoError& e) { return std::unexpected(MeetError::protocol(what + e.message)); };
  Json addr{{"id", identity::pubkey_hex(meet_id)}, {"addrs", Json::array()}};
  // No connection is attached while the dial runs, so cancel cannot break it; the deadline is what
  // ends a dial that hangs.
  auto dialed = dialer.connect(addr, MEET_ALPN, deadline);
  if (!dialed) return std::unexpected(MeetError::endpoint(dialed.error()));
  std::shared_ptr<MeetConn> conn(std::move(*dialed));
  if (!cancel.attach(conn)) return std::unexpected(MeetError::protocol("probe task: cancelled"));

  auto stream = conn->open_bi();
  if (!stream) return fail("open_bi: ", stream.error());
  peerlink::Stream& s = **stream;
  if (auto w = s.write_all(std::string_view("\x01", 1)); !w) return fail("write probe: ", w.error());
  // meet_serve reads the probe up to its end before it answers. Without this finish both sides
  // would sit waiting for each other.
  if (auto f = s.finish(); !f) return fail("finish probe: ", f.error());
  std::array<char, 4> header;
  if (auto r = s.read_exact(header.data(), header.size()); !r) return fail("read len: ", r.error());
  const uint32_t len = pairbytes::get_u32(reinterpret_cast<const unsigned char*>(header.data()));
  // Checked before the buffer is allocated, because the length is the peer's word: 4096 passes,
  // 4097 is refused with no memory taken.
  if (len > MAX_MEET_REPLY) return std::unexpected(MeetError::protocol(fmt::format("meet reply too large: {}", len)));
  std::string body(len, '\0');
  if (auto r = s.read_exact(body.data(), body.size()); !r) return fail("read addr: ", r.error());
  auto host = decode_meet_addr(body);
  if (!host) return std::unexpected(MeetError::protocol("decode addr: " + host.error()));
  // The host's end of the stream comes next. Closing before it arrives could catch the
  // host still finishing, and fail its answer on its side although this one got it.
  char more;
  auto end = s.read_some(&more, 1);
  if (!end) return fail("read end: ", end.error());
  if (*end != 0) return std::unexpected(MeetError::protocol("meet reply followed by more bytes"));
  conn->close(0, "met");
  return std::move(*host);
}

std::expected<Json, MeetError> bounded_probe(MeetDialer& dialer, const identity::PublicKey& meet_id,
                                             std::chrono::milliseconds bound, const std::shared_ptr<ProbeCancel>& cancel) {
  struct Out {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<Json, MeetError>> result;
  };
  // Taken before the thread starts, so that the dial and the wait below run out at the same
  // moment.
  const auto deadline = MeetClock::now() + bound;
  auto out = std::make_shared<Out>();
  std::thread worker([&dialer, meet_id, deadline, out, cancel] {
    auto r = probe_body(dialer, meet_id, deadline, *cancel);
    std::lock_guard lock(out->mu);
    out->result = std::move(r);
    out->cv.notify_all();
  });
  bool timed_out;
  {
    std::unique_lock lock(out->mu);
    timed_out = !out->cv.wait_until(lock, deadline, [&] { return out->result.has_value(); });
  }
  // out->mu has been released by now. The worker needs it to store its result, so joining with the
  // lock held would deadlock. A result that arrives after the timeout is dropped.
  if (timed_out) cancel->cancel();
  worker.join();
  if (timed_out) return std::unexpected(MeetError::protocol("meet probe timed out"));
  return std::move(*out->result);
}

bool is_lower_hex64(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Checks from the outside in, so a member is read only once it is known to exist. A document that
// is not an object, or an id in upper case or of another length, gets the same error as an absent
// id. The entries of addrs are not looked at here.
std::expected<Json, std::string> decode_meet_addr(std::string_view bytes) {
  auto doc = jtext::parse(bytes);
  if (!doc) return std::unexpected(doc.error());
  Json addr = jtext::to_json(std::move(doc->root));
  if (!addr.is_object() || !addr.contains("id") || !is_lower_hex64(addr["id"]))
    return std::unexpected(std::string("missing field `id`"));
  if (!addr.contains("addrs") || !addr["addrs"].is_array()) return std::unexpected(std::string("missing field `addrs`"));
  return addr;
}

std::expected<std::unique_ptr<MeetListener>, MeetError> meet_host(std::string_view subnet, uint64_t window,
                                                                  const MeetBind& bind) {
  auto secret = rendezvous_endpoint_secret(rendezvous_value(subnet, window));
  identity::SecretKey key = identity::secret_from_bytes(secret.bytes);
  auto bound = bind(key);
  // Comes before the result of bind is examined, so this copy of the key is wiped on the failure
  // path too.
  paircrypto::wipe(key.bytes.data(), key.bytes.size());
  if (!bound) return std::unexpected(MeetError::endpoint(bound.error()));
  return std::move(*bound);
}

std::expected<void, MeetError> meet_serve(MeetListener& meet, const Json& host_addr) {
  auto fail = [](std::string what, std::string_view why) {
    return std::unexpected(MeetError::protocol(what + std::string(why)));
  };
  auto incoming = meet.accept();
  // An empty optional means the endpoint is closed and becomes an Endpoint error; a single attempt
  // that went wrong becomes a Protocol error, so a serving loop can tell the two apart.
  if (!incoming) return std::unexpected(MeetError::endpoint("endpoint bind failed: meet endpoint closed"));
  if (!*incoming) return fail("accept: ", incoming->error());
  auto conn = (**incoming)->complete();
  if (!conn) return fail("connecting: ", conn.error());
  auto stream = (*conn)->accept_bi();
  if (!stream) return fail("accept_bi: ", stream.error().message);
  peerlink::Stream& s = **stream;

  size_t total = 0;
  std::array<char, 512> scratch;
  for (;;) {
    auto n = s.read_some(scratch.data(), scratch.size());
    if (!n) return fail("read probe: ", n.error().message);
    if (*n == 0) break;
    // The probe's bytes are counted and dropped, whatever they are; the limit keeps a peer that
    // sends without end from holding the loop.
    total += *n;
    if (total > MAX_MEET_REPLY) return fail("read probe: ", fmt::format("the read is too long (limit {})", MAX_MEET_REPLY));
  }

  auto json = json_compact(host_addr);
  if (!json) return fail("encode addr: ", json.error());
  std::string reply;
  pairbytes::put_lp(reply, *json);
  // The end goes with the answer: a prober closes as soon as it has read both.
  if (auto w = s.write_and_finish(reply); !w) return fail("write addr: ", w.error().message);
  (*conn)->wait_closed();
  return {};
}

std::expected<Json, MeetError> meet_probe(MeetDialer& dialer, const identity::PublicKey& meet_id,
                                          std::chrono::milliseconds bound) {
  return bounded_probe(dialer, meet_id, bound, std::make_shared<ProbeCancel>());
}

std::expected<std::unique_ptr<MeetConn>, MeetError> meet_join(MeetDialer& dialer, std::string_view subnet,
                                                              uint64_t window, std::chrono::milliseconds bound) {
  struct Outcomes {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::expected<Json, MeetError>> done;  // in the order they finished
  };
  auto outcomes = std::make_shared<Outcomes>();
  std::vector<std::shared_ptr<ProbeCancel>> cancels;
  std::vector<std::thread> probes;
  // Cancels every probe before joining the first, so they wind down side by side. Each way out
  // after a thread has started has to pass through here, since destroying a joinable std::thread
  // terminates the process.
  auto abandon_all = [&] {
    for (auto& c : cancels) c->cancel();
    for (auto& t : probes) t.join();
  };

  for (const RendezvousValue& value : rendezvous_windows(subnet, window)) {
    const identity::PublicKey id = meet_endpoint_id(value);
    if (auto valid = identity::pubkey_from_bytes(id.bytes); !valid) {
      abandon_all();
      return std::unexpected(MeetError::protocol("derived id invalid: " + valid.error().message()));
    }
    // A copy of the shared pointer, not a reference into the vector, which may move its elements
    // as later windows are added.
    auto cancel = cancels.emplace_back(std::make_shared<ProbeCancel>());
    probes.emplace_back([&dialer, id, bound, cancel, outcomes] {
      auto r = bounded_probe(dialer, id, bound, cancel);
      std::lock_guard lock(outcomes->mu);
      outcomes->done.push_back(std::move(r));
      outcomes->cv.notify_all();
    });
  }

  MeetError last = MeetError::protocol("rendezvous window empty");
  std::optional<Json> host;
  // Each probe pushes exactly one outcome, so waiting at most probes.size() times cannot hang. If
  // the first outcome of three is an error and the second an address, the loop stops there and the
  // third probe is abandoned.
  for (size_t seen = 0; seen < probes.size() && !host; ++seen) {
    std::unique_lock lock(outcomes->mu);
    outcomes->cv.wait(lock, [&] { return !outcomes->done.empty(); });
    auto r = std::move(outcomes->done.front());
    outcomes->done.pop_front();
    if (r)
      host = std::move(*r);
    else
      last = std::move(r.error());
  }
  abandon_all();
  if (!host) return std::unexpected(std::move(last));
  // bound covers the probes alone. This connection goes on to carry the ceremony, so it is dialled
  // without a limit from here.
  auto conn = dialer.connect(*host, PAIR_ALPN, MeetClock::time_point::max());
  if (!conn) return std::unexpected(MeetError::endpoint(conn.error()));
  return std::move(*conn);
}

}  // namespace qiv::pairing
