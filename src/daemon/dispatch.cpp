/*
 * Polls the broker for network streams opened by peers and gives each one to the service that fits
 * its first line. run starts a detached thread per stream; the thread reads that line as JSON,
 * classifies it by its fields and calls the matching service with a fresh client. The loop and its
 * threads share only the count of running threads per peer, which caps how many streams of one
 * peer are served at once.
 */
#include "daemon/dispatch.h"

#include <fmt/format.h>

#include "platform/record.h"

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace qiv::dispatch {

std::string_view kind_name(InboundKind kind) {
  // Indexed by the enum's numeric value, so the order here must match InboundKind, and a new kind
  // needs its name at the same position.
  static constexpr std::array<std::string_view, 11> names{"Sync", "Update",  "NotifFeed", "WanFeed",
                                                          "RegistryFeed", "Attach", "Xfer",  "Rest",
                                                          "ShellLink", "ServeProbe", "Unknown"};
  return names[static_cast<size_t>(kind)];
}

// The order of the tests decides when several fit: a request with both "sync_id" and "session_id"
// is Sync. A string "kind" settles the matter alone, so {"kind":"row","target":1,"op_id":2} is
// NotifFeed, not WanFeed; only without one do the field combinations at the end count.
InboundKind classify(const Json& v) {
  if (!v.is_object()) return InboundKind::Unknown;
  auto has = [&](const char* m) { return v.contains(m); };
  auto k = v.find("kind");
  if (k != v.end() && k->is_string()) {
    const std::string& kind = k->get_ref<const std::string&>();
    if (kind == "request") {
      if (has("sync_id")) return InboundKind::Sync;
      if (has("session_id")) return InboundKind::Attach;
      if (has("endpoint") && has("event")) return InboundKind::Rest;
      if (has("owner") && has("shell_ref")) return InboundKind::ShellLink;
      if (has("serve_probe")) return InboundKind::ServeProbe;
      return InboundKind::Unknown;
    }
    if (kind == "query" || kind == "status_query") return InboundKind::Update;
    if (kind == "row") return InboundKind::NotifFeed;
    if (kind == "fetch" || kind == "push") return InboundKind::Xfer;
    return InboundKind::Unknown;
  }
  if (has("target") && has("op_id")) return InboundKind::WanFeed;
  if (has("subnet") && has("instance")) return InboundKind::RegistryFeed;
  if (has("subnet") && has("node") && has("label")) return InboundKind::RegistryFeed;
  return InboundKind::Unknown;
}

namespace {

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::optional<Json> parse_value(std::string_view bytes) {
  // The last argument turns exceptions off, so bad input comes back as a discarded value.
  auto v = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

std::string DispatchOutcome::debug() const {
  switch (kind) {
    case Kind::Served: return "Served(" + rec::debug_quote(text) + ")";
    case Kind::Failed: return "Failed(" + rec::debug_quote(text) + ")";
    case Kind::Unknown: break;
  }
  return "Unknown";
}

// Retries after any failure, with 300 pauses of 10 ms, so it gives up after at least 3 seconds;
// the individual errors are not kept.
IoResult<brain::BrainClient> connect_broker(const std::string& socket) {
  for (int i = 0; i < 300; ++i) {
    if (auto c = brain::BrainClient::connect(socket, now_ms())) return std::move(*c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return io_fail(IoKind::Other, "broker never answered");
}

// Has three results: an error when the broker fails or reports one, an empty optional when the
// stream ends without data or the line is not JSON, and otherwise the value. The line may arrive
// in pieces, so data is gathered until a newline; at the end of the stream an unterminated line is
// accepted too. Events of other streams are passed over.
IoResult<std::optional<Json>> read_first_line(const std::string& socket, uint64_t stream_id) {
  auto client = connect_broker(socket);
  if (!client) return std::unexpected(client.error());
  if (auto s = client->subscribe_stream(stream_id, 0); !s) return std::unexpected(s.error());
  std::string buf;
  for (;;) {
    auto ev = client->next_event();
    if (!ev) return std::unexpected(ev.error());
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == stream_id) {
      buf += ev->data;
      if (auto nl = buf.find('\n'); nl != std::string::npos) return parse_value(std::string_view(buf).substr(0, nl));
    } else if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream_id) {
      if (buf.empty()) return std::optional<Json>();
      return parse_value(buf);
    } else if (auto* err = ev->as<msg::ErrorEvent>()) {
      return io_fail(IoKind::Other, err->message);
    }
  }
}

DispatchOutcome serve_stream(const std::string& socket, uint64_t stream_id, const std::string& peer_node,
                             const std::shared_ptr<const Services>& services) {
  using K = DispatchOutcome::Kind;
  auto first = read_first_line(socket, stream_id);
  if (!first) return {K::Failed, first.error().message};
  if (!*first) return {K::Unknown, {}};
  InboundKind kind = classify(**first);
  // A second connection: the one used for reading the first line is gone with its subscription, so
  // the service starts on a clean client.
  auto client = connect_broker(socket);
  if (!client) return {K::Failed, client.error().message};
  if (kind == InboundKind::Unknown) return {K::Unknown, {}};
  // The default iterator only fills the other branch; a null `services` is caught first in the
  // test below, so it is never compared.
  auto it = services ? services->find(kind) : Services::const_iterator{};
  if (!services || it == services->end() || !it->second)
    return {K::Failed, fmt::format("no service for {} streams on this node", kind_name(kind))};
  auto r = it->second(*client, stream_id, peer_node);
  if (!r) return {K::Failed, std::move(r.error())};
  return {K::Served, std::move(*r)};
}

void stream_thread_body(const std::string& socket, uint64_t stream_id, const std::string& peer_node,
                        const std::shared_ptr<const Services>& services) {
  auto outcome = serve_stream(socket, stream_id, peer_node, services);
  if (outcome.kind != DispatchOutcome::Kind::Served)
    fmt::print(stderr, "DISPATCH:{}:{}\n", stream_id, outcome.debug());
}

// `stop` is looked at once per pass, so stopping can take a full poll interval, and it does not
// end stream threads already running.
IoResult<> run(const std::string& socket, std::shared_ptr<const Services> services, const std::atomic<bool>& stop,
               std::chrono::milliseconds poll, const Wait& wait) {
  auto client = connect_broker(socket);
  if (!client) return std::unexpected(client.error());
  // Stream threads outlive the loop (each ends when its service returns), so the count
  // of each peer's is shared with them.
  struct InFlight {
    std::mutex mu;
    std::map<std::string, size_t> by_peer;
  };
  auto in_flight = std::make_shared<InFlight>();
  std::set<uint64_t> dispatched;
  for (;;) {
    if (stop.load()) return {};
    auto streams = client->net_streams();
    if (!streams) return std::unexpected(streams.error());
    std::set<uint64_t> listed;
    for (const auto& s : *streams) {
      listed.insert(s.stream_id);
      // Streams opened on this side are not dispatched, and one still at sequence 0 is looked at
      // again in a later pass.
      if (s.initiated_locally || s.next_seq == 0) continue;
      if (dispatched.contains(s.stream_id)) continue;
      {
        // A peer at its cap waits: its stream stays listed and is served once one of its
        // threads ends.
        std::lock_guard l(in_flight->mu);
        // Creates the count at 0 for a new peer. With a cap of 2, a third stream is skipped
        // without being marked as dispatched, so later passes try it again.
        size_t& n = in_flight->by_peer[s.remote_id_hex];
        if (n >= STREAMS_PER_PEER) continue;
        ++n;
      }
      // Stays marked after its service returns, for as long as the broker lists the stream, so
      // that it is not served twice.
      dispatched.insert(s.stream_id);
      // Everything is captured by value, since the thread may outlive this call and its arguments.
      std::thread([socket, id = s.stream_id, peer = s.remote_id_hex, services, in_flight] {
        stream_thread_body(socket, id, peer, services);
        std::lock_guard l(in_flight->mu);
        // Removing a count that reaches 0 keeps the map from growing with every peer ever seen.
        if (--in_flight->by_peer[peer] == 0) in_flight->by_peer.erase(peer);
      }).detach();
    }
    // Streams the host dropped are forgotten here too.
    std::erase_if(dispatched, [&](uint64_t id) { return !listed.contains(id); });
    if (wait)
      wait(poll);
    else
      std::this_thread::sleep_for(poll);
  }
}

}  // namespace qiv::dispatch
