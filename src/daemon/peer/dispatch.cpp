#include "daemon/peer/dispatch.h"

#include <pthread.h>

#include <fmt/format.h>

#include "net/feed_records.h"
#include "platform/record.h"
#include "platform/thread_name.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <algorithm>
#include <thread>

namespace qiv::dispatch {

std::string_view kind_name(InboundKind kind) {
  static constexpr std::array<std::string_view, 12> names{"Sync",      "Update",     "NotifFeed",  "WanFeed",
                                                          "RegistryFeed", "Attach",  "Xfer",       "Rest",
                                                          "ShellLink", "ServeProbe", "RosterFeed", "Unknown"};
  return names[static_cast<size_t>(kind)];
}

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
    if (kind == "roster") return InboundKind::RosterFeed;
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
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The threads that serve streams. One that finished waits a while for the next stream,
// so a stream is taken by a thread already up instead of waiting for one to be made. A
// stream never waits behind another: with no thread waiting for each queued stream, a
// new thread is started.
class StreamThreads : public std::enable_shared_from_this<StreamThreads> {
 public:
  void post(std::function<void()> job) {
    std::unique_lock l(mu_);
    jobs_.push_back(std::move(job));
    if (waiting_ >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    l.unlock();
    std::thread([self = shared_from_this()] { self->work(); }).detach();
  }

 private:
  void work() {
    // Named for itself: a thread takes its creator's name, which may be the host's.
    name_this_thread("qiv-stream");
    std::unique_lock l(mu_);
    for (;;) {
      ++waiting_;
      const bool got = cv_.wait_for(l, STREAM_THREAD_IDLE, [&] { return !jobs_.empty(); });
      --waiting_;
      if (!got) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t waiting_ = 0;
};

std::optional<Json> parse_value(std::string_view bytes) {
  auto v = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

constexpr size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Past the JSON string that starts at s[i] (a quote), or npos when it never ends.
size_t skip_string(std::string_view s, size_t i) {
  // From quote to quote (a library scan), each one the end unless an odd run of
  // backslashes escapes it: a long string costs no lookup per byte.
  for (size_t from = i + 1;;) {
    const size_t q = s.find('"', from);
    if (q == npos) return npos;
    size_t b = q;
    while (b > i + 1 && s[b - 1] == '\\') --b;
    if ((q - b) % 2 == 0) return q + 1;
    from = q + 1;
  }
}

// Past the JSON value that starts at s[i]: a string, an object or array (its brackets
// matched, strings inside passed over), or a scalar up to the next ',' or '}'.
size_t skip_value(std::string_view s, size_t i) {
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] != '{' && s[i] != '[') return s.find_first_of(",}", i);
  size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = skip_string(s, i);
      if (i == npos) return npos;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return npos;
}

// An object's top-level members, each value parsed only when short (a long one, a
// message's body, stands as null).
std::optional<Json> shape_of(std::string_view s) {
  size_t i = 0;
  auto space = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  space();
  if (i >= s.size() || s[i] != '{') return parse_value(s);
  ++i;
  Json out = Json::object();
  space();
  if (i < s.size() && s[i] == '}') return parse_value(s);
  for (;;) {
    space();
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const size_t k = skip_string(s, i);
    if (k == npos) return std::nullopt;
    auto key = parse_value(s.substr(i, k - i));
    if (!key || !key->is_string()) return std::nullopt;
    i = k;
    space();
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    space();
    if (i >= s.size()) return std::nullopt;
    const size_t v = skip_value(s, i);
    if (v == npos) return std::nullopt;
    Json value = nullptr;
    if (v - i <= SHAPE_VALUE_MAX) {
      auto parsed = parse_value(s.substr(i, v - i));
      if (!parsed) return std::nullopt;
      value = std::move(*parsed);
    }
    out[key->get<std::string>()] = std::move(value);
    i = v;
    space();
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i >= s.size() || s[i] != '}') return std::nullopt;
    ++i;
    space();
    if (i != s.size()) return std::nullopt;
    return out;
  }
}

// Whether `v`, parsed from `line`, says what a strict reading of the text says: an
// object whose values are none an object or an array, with no key twice (the parser
// keeps a repeated key's last value, where a strict reading refuses the line).
bool reads_as_its_text(std::string_view line, const Json& v) {
  if (!v.is_object()) return false;
  for (const auto& member : v)
    if (member.is_object() || member.is_array()) return false;
  // With no nested value, every string followed by a colon is a key.
  size_t keys = 0;
  for (size_t i = line.find('"'); i != npos; i = line.find('"', i)) {
    i = skip_string(line, i);
    if (i == npos) return false;
    size_t j = i;
    while (j < line.size() && is_space(line[j])) ++j;
    if (j < line.size() && line[j] == ':') ++keys;
  }
  return keys == v.size();
}

// Lines up to this long that are a message as its sender writes it are read straight
// from their text: nearly every stream a busy node takes in is one.
constexpr size_t kStraightUpTo = 4 << 10;

// A message's line of the sender's own shape (wire::read_wan_message_line), as its
// record. None for any other line.
std::optional<wire::WanMessage> straight_message(std::string_view line) {
  if (line.size() > kStraightUpTo) return std::nullopt;
  // The reader takes a line with its line feed, which the dispatcher's lines lack.
  thread_local std::string with_feed;
  with_feed.assign(line).push_back('\n');
  return wire::read_wan_message_line(with_feed);
}

}  // namespace

std::optional<Json> first_line_value(std::string_view line) {
  if (line.size() > SHAPE_ONLY_ABOVE) return shape_of(line);
  // The value the parser gives for it: the four texts in their order, the key before or
  // after the body (a text holds no bare quote, so the first `,"op_id":` is the key).
  if (auto m = straight_message(line)) {
    const bool key_first = line.find(",\"op_id\":") < line.find(",\"body\":");
    Json v = Json::object();
    v["target"] = std::move(m->target);
    v["from"] = std::move(m->from);
    if (key_first) v["op_id"] = std::move(m->op_id);
    v["body"] = std::move(m->body);
    if (!key_first) v["op_id"] = std::move(m->op_id);
    return v;
  }
  return parse_value(line);
}

const std::optional<Json>& FirstLine::value() const {
  // Made once and never destroyed: a stream's thread may ask while the process exits.
  static const auto* shape = new std::optional<Json>(
      Json::object({{"target", nullptr}, {"from", nullptr}, {"body", nullptr}, {"op_id", nullptr}}));
  return message ? *shape : parsed;
}

FirstLine read_first_line_of(std::string_view line) {
  FirstLine first;
  if (line.size() > SHAPE_ONLY_ABOVE) {
    first.parsed = shape_of(line);
    return first;
  }
  // One straight read: a line it does not take is parsed, not read straight again.
  first.message = straight_message(line);
  if (!first.message) first.parsed = parse_value(line);
  return first;
}

std::string DispatchOutcome::debug() const {
  switch (kind) {
    case Kind::Served: return "Served(" + rec::debug_quote(text) + ")";
    case Kind::Failed: return "Failed(" + rec::debug_quote(text) + ")";
    case Kind::Unknown: break;
  }
  return "Unknown";
}

IoResult<brain::BrainClient> connect_broker(const std::string& socket) {
  for (int i = 0; i < 300; ++i) {
    if (auto c = brain::BrainClient::connect(socket, now_ms())) return std::move(*c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return io_fail(IoKind::Other, "broker never answered");
}

IoResult<std::optional<Json>> read_first_line(brain::BrainClient& client, uint64_t stream_id,
                                              std::vector<brain::Event>& taken, std::chrono::milliseconds wait) {
  // As raw frames, as the services read on: a long first line comes without base64 in JSON.
  if (auto s = client.subscribe_stream(stream_id, 0, true); !s) return std::unexpected(s.error());
  const auto until = std::chrono::steady_clock::now() + wait;
  std::string buf;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto late = [&] {
      return io_fail(IoKind::TimedOut, fmt::format("no first line within {} s",
                                                   std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    };
    if (left.count() <= 0) return late();
    auto ev = client.read_event(left);
    if (!ev && ev.error().kind == IoKind::TimedOut) return late();
    if (!ev) return std::unexpected(ev.error());
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == stream_id) {
      // Only what just came is looked through for the line's end: a long first line
      // comes in many pieces.
      const size_t from = buf.size();
      buf += ev->data;
      taken.push_back(std::move(*ev));
      if (auto nl = buf.find('\n', from); nl != std::string::npos)
        return first_line_value(std::string_view(buf).substr(0, nl));
    } else if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream_id) {
      taken.push_back(std::move(*ev));
      if (buf.empty()) return std::optional<Json>();
      return first_line_value(buf);
    } else if (auto* err = ev->as<msg::ErrorEvent>()) {
      return io_fail(IoKind::Other, err->message);
    }
  }
}


std::variant<const Service*, DispatchOutcome> route(const std::optional<Json>& first,
                                                    const std::shared_ptr<const Services>& services) {
  using K = DispatchOutcome::Kind;
  if (!first) return DispatchOutcome{K::Unknown, {}};
  InboundKind kind = classify(*first);
  if (kind == InboundKind::Unknown) return DispatchOutcome{K::Unknown, {}};
  auto it = services ? services->find(kind) : Services::const_iterator{};
  if (!services || it == services->end() || !it->second)
    return DispatchOutcome{K::Failed, fmt::format("no service for {} streams on this node", kind_name(kind))};
  return &it->second;
}

namespace {

// Serves one stream over `client`; `kind` says what it was, once its first line told.
// `known`: the first line as the loop already parsed it (a long one is parsed once).
DispatchOutcome serve_on(brain::BrainClient& client, uint64_t stream_id, const std::string& peer_node,
                         const std::shared_ptr<const Services>& services, const Peek& peek, InboundKind& kind,
                         const std::optional<Json>* known = nullptr) {
  using K = DispatchOutcome::Kind;
  std::vector<brain::Event> taken;
  std::optional<Json> parsed;
  bool held = known != nullptr;
  if (!known) {
    std::optional<std::string> line = peek ? peek(stream_id) : std::nullopt;
    if (line) {
      held = true;
      parsed = first_line_value(*line);
    } else {
      auto read = read_first_line(client, stream_id, taken);
      if (!read) {
        // The peer learns the stream was given up instead of waiting on it.
        if (read.error().kind == IoKind::TimedOut) (void)client.net_stream_send(stream_id, "", std::nullopt, true);
        return {K::Failed, read.error().message};
      }
      parsed = std::move(*read);
    }
    known = &parsed;
  }
  if (*known) kind = classify(**known);
  auto routed = route(*known, services);
  if (auto* unserved = std::get_if<DispatchOutcome>(&routed)) return std::move(*unserved);
  // The service reads the stream again from its first byte, on the same connection.
  if (!held) client.hand_back(stream_id, std::move(taken));
  auto r = (*std::get<const Service*>(routed))(client, stream_id, peer_node);
  if (!r) return {K::Failed, std::move(r.error())};
  return {K::Served, std::move(*r)};
}

}  // namespace

DispatchOutcome serve_stream(const std::string& socket, std::optional<brain::BrainClient> client, uint64_t stream_id,
                             const std::string& peer_node, const std::shared_ptr<const Services>& services,
                             const Peek& peek) {
  if (!client) {
    auto made = connect_broker(socket);
    if (!made) return {DispatchOutcome::Kind::Failed, made.error().message};
    client.emplace(std::move(*made));
  }
  InboundKind kind = InboundKind::Unknown;
  return serve_on(*client, stream_id, peer_node, services, peek, kind);
}

void stream_thread_body(const std::string& socket, std::optional<brain::BrainClient> client, uint64_t stream_id,
                        const std::string& peer_node, const std::shared_ptr<const Services>& services,
                        const Peek& peek) {
  auto outcome = serve_stream(socket, std::move(client), stream_id, peer_node, services, peek);
  if (outcome.kind != DispatchOutcome::Kind::Served)
    fmt::print(stderr, "DISPATCH:{}:{}\n", stream_id, outcome.debug());
}

bool reuses_client(InboundKind kind) {
  return kind == InboundKind::WanFeed || kind == InboundKind::RegistryFeed || kind == InboundKind::NotifFeed;
}

namespace {

// The broker connections made ahead or handed back after a stream, shared by the loop
// and the streams' threads.
struct ClientPool {
  std::mutex mu;
  std::vector<brain::BrainClient> idle;
  // idle's size, read without the lock by every look at the streams (see size).
  std::atomic<size_t> count{0};

  std::optional<brain::BrainClient> take() {
    std::lock_guard l(mu);
    if (idle.empty()) return std::nullopt;
    auto c = std::move(idle.back());
    idle.pop_back();
    count.store(idle.size(), std::memory_order_relaxed);
    return c;
  }
  // False when the pool is full (the client is dropped). A connection handed back goes
  // where `take` looks first, a fresh one behind every other: the one a stream just
  // served on serves the next, so a flow of messages stays on one connection however
  // the loop's refills fall between them.
  bool put(brain::BrainClient c, bool fresh = false) {
    std::lock_guard l(mu);
    if (idle.size() >= CLIENTS_KEPT) return false;
    if (fresh) idle.insert(idle.begin(), std::move(c));
    else idle.push_back(std::move(c));
    count.store(idle.size(), std::memory_order_relaxed);
    return true;
  }
  // As of a moment ago: the pass asks it at every message, on several host threads.
  size_t size() const { return count.load(std::memory_order_relaxed); }
};

// The streams being served on the host's threads, at most WHOLE_ON_HOST_AT_ONCE of those
// that may hold their thread long.
// Entered and left at every message by the host's threads: the count is an atomic, and
// the lock is taken only by a leave that finds the loop's end waiting (wait_none).
class OnHost {
 public:
  // `uncapped`: a stream that holds its thread only briefly, let in whatever the count.
  bool enter(bool uncapped = false) {
    if (uncapped) {
      n_.fetch_add(1);
      return true;
    }
    for (size_t n = n_.load(); n < WHOLE_ON_HOST_AT_ONCE;)
      if (n_.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  void leave() {
    if (n_.fetch_sub(1) != 1 || !waiting_.load()) return;
    std::lock_guard l(mu_);  // the waiter looks at the count under it: no wake-up is missed
    cv_.notify_all();
  }
  void wait_none() {
    std::unique_lock l(mu_);
    waiting_.store(true);
    cv_.wait(l, [&] { return n_.load() == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<size_t> n_{0};
  std::atomic<bool> waiting_{false};
};

// Stream threads outlive the loop (each serves until its service returns, then waits a
// while for another stream), so the count of each peer's is shared with them.
struct InFlight {
  std::mutex mu;
  std::map<std::string, size_t> by_peer;
  std::map<std::string, size_t> attaches_by_peer;  // apart from by_peer
  size_t total = 0;
  // The loop found a peer (or all) at its cap since it last looked: a stream's thread
  // that ends wakes it then, and only then.
  bool capped = false;
};

// What every stream's job needs of the loop, made once for the loop and shared by the
// jobs and replies (which may outlive it) instead of copied into each.
struct Loop {
  std::string socket;
  std::shared_ptr<const Services> services;
  std::shared_ptr<InFlight> in_flight;
  Peek peek;
  std::function<void()> wake;
  std::shared_ptr<ClientPool> spare;
  std::shared_ptr<const Whole> whole;
};

// A stream is answered (by a whole service's reply, maybe on another thread): it counts
// no more against its peer's caps.
struct Settled {
  std::shared_ptr<const Loop> loop;
  std::string peer;
  bool attach = false;
  void operator()() const {
    InFlight& in_flight = *loop->in_flight;
    bool capped = false;
    {
      std::lock_guard l(in_flight.mu);
      --in_flight.total;
      auto& counts = attach ? in_flight.attaches_by_peer : in_flight.by_peer;
      if (auto n = counts.find(peer); n != counts.end() && --n->second == 0) counts.erase(n);
      capped = in_flight.capped;
    }
    if (loop->wake && capped) loop->wake();  // a stream held back by the caps may go now
  }
};

// A whole service's reply: the answer written (an empty one for a failure: its own
// direction ends whatever it answered, as a service over the broker ends), what comes
// after run. It may come on another thread after the loop is gone: it holds what it
// writes with (the host, through the loop's `whole`) but not the loop itself.
struct AnswerLater {
  Settled settled;
  uint64_t stream_id = 0;
  void operator()(std::expected<WholeAnswer, std::string> r) const {
    (void)settled.loop->whole->answer(stream_id, r ? std::string_view(r->answer) : std::string_view());
    if (r && r->after) r->after();
    if (!r)
      fmt::print(stderr, "DISPATCH:{}:{}\n", stream_id, DispatchOutcome{DispatchOutcome::Kind::Failed, r.error()}.debug());
    settled();
  }
};

// Serves the stream in this process when its class has a whole service and the host
// holds it whole; false leaves it to the broker road, with `settled` still in place. Once
// handed to the whole service, `settled` is the reply's, which runs it once the stream is
// answered.
// `line`: the first line the loop took, when it kept it (given up to the take). A
// message record in `known` is the service's to take.
bool serve_whole(uint64_t stream_id, const std::string& peer_node, FirstLine* known,
                 const std::shared_ptr<const Whole>& whole, Settled& settled, std::string line) {
  if (!whole || !known || !known->value() || !whole->take || !whole->answer) return false;
  auto it = whole->services.find(classify(*known->value()));
  if (it == whole->services.end() || !it->second.serve) return false;
  const size_t line_size = line.size();
  // A stream that is its first line and its line feed is that one record: the service
  // takes the message read here, or reads it from the value parsed here when that says
  // what the text does.
  OneRecord one;
  if (line_size > 0 && line_size <= SHAPE_ONLY_ABOVE) {
    if (known->message)
      one.message = &*known->message;
    else if (reads_as_its_text(line, *known->parsed))
      one.value = &*known->parsed;
  }
  auto bytes = whole->take(stream_id, std::move(line));
  if (!bytes) return false;
  if (bytes->size() != line_size + 1 || bytes->back() != '\n') one = {};
  it->second.serve(std::move(*bytes), one, peer_node, AnswerLater{std::move(settled), stream_id});
  return true;
}

// A stream's thread: serves it, and gives its broker connection back when the service
// left nothing on it (see reuses_client). `settled` runs once it is answered.
void serve_pooled(const Loop& loop, std::optional<brain::BrainClient> client, uint64_t stream_id,
                  FirstLine* known, Settled settled, std::string line = {}) {
  // Read before the whole service may take `settled` (and its peer) over.
  const std::string peer_node = settled.peer;
  if (serve_whole(stream_id, peer_node, known, loop.whole, settled, std::move(line))) {
    if (client) (void)loop.spare->put(std::move(*client), true);  // made ahead and not used
    return;
  }
  struct Settle {
    const Settled& settled;
    ~Settle() { settled(); }
  } settle{settled};
  if (!client) {
    auto made = connect_broker(loop.socket);
    if (!made) {
      fmt::print(stderr, "DISPATCH:{}:{}\n", stream_id,
                 DispatchOutcome{DispatchOutcome::Kind::Failed, made.error().message}.debug());
      return;
    }
    client.emplace(std::move(*made));
  }
  InboundKind kind = InboundKind::Unknown;
  auto outcome =
      serve_on(*client, stream_id, peer_node, loop.services, loop.peek, kind, known ? &known->value() : nullptr);
  if (outcome.kind != DispatchOutcome::Kind::Served) {
    fmt::print(stderr, "DISPATCH:{}:{}\n", stream_id, outcome.debug());
    return;
  }
  if (!reuses_client(kind)) return;
  // Its answer read past (nothing more of the stream comes after it), the connection
  // serves the next stream as one made for it would.
  client->set_read_deadline(RELEASE_WAIT);
  if (!client->release_stream(stream_id)) return;
  client->set_read_deadline(std::nullopt);
  (void)loop.spare->put(std::move(*client));
}

}  // namespace

IoResult<> run(const std::string& socket, std::shared_ptr<const Services> services, const std::atomic<bool>& stop,
               std::chrono::milliseconds poll, const Wait& wait, const List& list, Peek peek,
               std::function<void()> wake, std::shared_ptr<const Whole> whole, const Offer& offer) {
  auto client = connect_broker(socket);
  if (!client) return std::unexpected(client.error());
  auto in_flight = std::make_shared<InFlight>();
  auto threads = std::make_shared<StreamThreads>();
  std::set<uint64_t> dispatched;
  auto spare = std::make_shared<ClientPool>();
  const auto loop = std::make_shared<const Loop>(Loop{socket, services, in_flight, std::move(peek), std::move(wake), spare, whole});
  const Peek& peek_line = loop->peek;
  // With a host to ask, a stream whose first line is not whole yet waits here, holding no
  // thread and no broker connection, until it is or its time is up: streams that never
  // say what they are for cost the daemon nothing but their entry.
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    Clock::time_point since;
    uint64_t seen_seq = 0;  // asked again only once more has arrived
  };
  std::map<uint64_t, Waiting> waiting;
  // Streams whose first line the loop took (the host hands each out once, and lists the
  // stream no more) while their peer had no room for them: served first once it has.
  struct Held {
    std::string peer;
    std::shared_ptr<FirstLine> first;  // its first line, read once
    bool attach = false;
  };
  std::map<uint64_t, Held> held;
  // During a look the host's thread runs (see `offer`): where the first stream it finds
  // ended and served whole is left, for that thread to serve once the look is over.
  std::vector<std::function<void()>>* on_host = nullptr;
  auto on_host_count = std::make_shared<OnHost>();
  // Until when looks serve only their first whole stream on the host's thread: one
  // served in turn took long, and a slow listener must not hold up the streams after it
  // at every look.
  auto in_turn_after = std::make_shared<std::atomic<int64_t>>(0);
  auto mono_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  auto room = [&](const std::string& peer, bool attach) {
    std::lock_guard l(in_flight->mu);
    const auto& counts = attach ? in_flight->attaches_by_peer : in_flight->by_peer;
    auto n = counts.find(peer);
    const bool has = in_flight->total < STREAMS_AT_ONCE &&
                     (n == counts.end() || n->second < (attach ? ATTACH_STREAMS_PER_PEER : STREAMS_PER_PEER));
    if (!has) in_flight->capped = true;
    return has;
  };
  // Gives the stream a thread, counted in its peer's attach or other streams.
  // `ended_whole`: the stream has ended and its class is served whole, so its thread is
  // all but sure to need no broker connection (and makes one itself should it need one
  // after all); the spares are left for the streams that do.
  // `line`: its first line as taken, kept for a stream served whole (see Whole::take).
  auto start = [&](uint64_t stream_id, const std::string& peer, std::shared_ptr<FirstLine> first,
                   bool attach, bool ended_whole = false, bool quick = false, std::string line = {}) {
    {
      std::lock_guard l(in_flight->mu);
      ++(attach ? in_flight->attaches_by_peer : in_flight->by_peer)[peer];
      ++in_flight->total;
    }
    dispatched.insert(stream_id);
    // A job is copyable: a spare connection given to it goes in a shared holder. A stream
    // that ended and is served whole gets none (see above), nor a holder.
    std::shared_ptr<std::optional<brain::BrainClient>> given;
    if (!ended_whole)
      if (auto c = spare->take()) given = std::make_shared<std::optional<brain::BrainClient>>(std::move(c));
    // A first line taken here is parsed here, once, and its thread serves it; without
    // one, the thread asks the host itself.
    std::function<void()> job = [loop, given = std::move(given), id = stream_id, settled = Settled{loop, peer, attach},
                                 first = std::move(first), line = std::move(line)]() mutable {
      std::optional<brain::BrainClient> client;
      if (given) client = std::move(*given);
      serve_pooled(*loop, std::move(client), id, first.get(), std::move(settled), std::move(line));
    };
    // Counted on the host (enter) only for a stream it then serves. A quick one holds its
    // thread for nobody, so every such stream a look finds is served on the host's
    // thread, however many others do so.
    const bool in_turn =
        ended_whole && on_host &&
        (on_host->empty() ? on_host_count->enter(quick)
                          : quick || (on_host->size() < WHOLE_IN_TURN && mono_ms() >= *in_turn_after));
    if (in_turn) {
      on_host->push_back(std::move(job));
      return;
    }
    threads->post(std::move(job));
  };
  // One look at the streams. Run by the loop's thread, or by the host's thread that
  // just stored a peer's stream (see `offer`), never by two at once.
  auto pass = [&]() -> IoResult<> {
    {
      // Set again by every cap this pass meets; a thread that ends after it wakes the loop.
      std::lock_guard l(in_flight->mu);
      in_flight->capped = false;
    }
    for (auto h = held.begin(); h != held.end();) {
      if (!room(h->second.peer, h->second.attach)) {
        ++h;
        continue;
      }
      start(h->first, h->second.peer, h->second.first, h->second.attach);
      h = held.erase(h);
    }
    auto streams = list ? IoResult<std::vector<msg::NetStreamInfo>>(list()) : client->net_streams();
    if (!streams) return IoResult<>(std::unexpected(streams.error()));
    std::set<uint64_t> listed;
    for (const auto& s : *streams) {
      listed.insert(s.stream_id);
      if (s.initiated_locally || s.next_seq == 0) continue;
      if (dispatched.contains(s.stream_id) || held.contains(s.stream_id)) continue;
      // A peer at its caps waits: its stream stays listed, untouched, and is served once
      // one of its threads ends. With room for attaches alone, the first line is taken
      // to tell: a stream that is no attach then waits here. Only this loop adds to the
      // counts, so room seen here stays.
      const bool other_room = room(s.remote_id_hex, false);
      if (!other_room && !(peek_line && room(s.remote_id_hex, true))) continue;
      std::optional<std::string> line;
      if (peek_line && s.finished) {
        line = peek_line(s.stream_id);  // none: its thread reads it over the broker
      } else if (peek_line) {
        auto [w, fresh] = waiting.try_emplace(s.stream_id, Waiting{Clock::now(), 0});
        if (fresh || w->second.seen_seq != s.next_seq) {
          w->second.seen_seq = s.next_seq;
          line = peek_line(s.stream_id);
        }
        if (!line) {
          if (Clock::now() - w->second.since < FIRST_LINE_WAIT) continue;
          // The peer learns the stream was given up instead of waiting on it.
          dispatched.insert(s.stream_id);
          waiting.erase(w);
          (void)client->net_stream_send(s.stream_id, "", std::nullopt, true);
          DispatchOutcome late{DispatchOutcome::Kind::Failed,
                               fmt::format("no first line within {} s",
                                           std::chrono::duration_cast<std::chrono::seconds>(FIRST_LINE_WAIT).count())};
          fmt::print(stderr, "DISPATCH:{}:{}\n", s.stream_id, late.debug());
          continue;
        }
        waiting.erase(w);
      }
      std::shared_ptr<FirstLine> first;
      bool attach = false;
      if (line) {
        first = std::make_shared<FirstLine>(read_first_line_of(*line));
        // A stream no service takes is settled here: it costs no thread and no broker
        // connection, however many a peer sends.
        auto routed = route(first->value(), services);
        if (auto* unserved = std::get_if<DispatchOutcome>(&routed)) {
          dispatched.insert(s.stream_id);
          fmt::print(stderr, "DISPATCH:{}:{}\n", s.stream_id, unserved->debug());
          continue;
        }
        attach = first->value() && classify(*first->value()) == InboundKind::Attach && room(s.remote_id_hex, true);
      }
      if (!attach && !other_room) {
        // Its line is taken (the host lists it no more): it waits here for its turn.
        if (first) held.emplace(s.stream_id, Held{s.remote_id_hex, first, false});
        continue;
      }
      const WholeService* served = nullptr;
      if (whole && first && first->value())
        if (auto it = whole->services.find(classify(*first->value())); it != whole->services.end() && it->second.serve)
          served = &it->second;
      const bool ended_whole = s.finished && served;
      start(s.stream_id, s.remote_id_hex, std::move(first), attach, ended_whole, ended_whole && served->quick,
            served && line ? std::move(*line) : std::string());
    }
    std::erase_if(waiting, [&](const auto& w) { return !listed.contains(w.first); });
    // Streams the host dropped are forgotten here too.
    std::erase_if(dispatched, [&](uint64_t id) { return !listed.contains(id); });
    return {};
  };
  // The host's thread that stored a stream runs the pass itself when no pass is running:
  // the loop's thread is not woken for it. It leaves the loop to wake when a stream waits
  // for its first line (the loop keeps its time) or spare connections ran short.
  struct Shared {
    std::mutex mu;
    bool alive = true;
    std::function<bool()> pass;
    // News came while another thread ran a pass: that thread looks again once it let go
    // of `mu`, instead of the loop's thread being woken to (a wake-up per message once
    // several host threads store streams at once, all paid by one thread).
    std::atomic<bool> again{false};
  };
  auto shared = std::make_shared<Shared>();
  struct Retire {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<OnHost> on_host;
    ~Retire() {
      {
        std::lock_guard l(shared->mu);
        shared->alive = false;
      }
      // What the streams served on the host's threads hold (the host among it) is let go
      // before the loop's caller lets go of the host: never on a thread of the host's.
      on_host->wait_none();
    }
  } retire{shared, on_host_count};
  if (offer && list) {
    shared->pass = [&] {
      if (!pass()) return false;
      return waiting.empty() && spare->size() >= SPARE_CLIENTS;
    };
    offer([shared, &stop, &on_host, threads, on_host_count, in_turn_after, mono_ms] {
      std::vector<std::function<void()>> mine;
      bool sleep_on = false;
      for (bool first = true;; first = false) {
        std::unique_lock l(shared->mu, std::try_to_lock);
        if (!l.owns_lock()) {
          // Whoever holds it sees this after it lets go; unless it let go already.
          shared->again.store(true);
          if (!l.try_lock()) {
            if (first) return true;
            break;  // what this thread's passes found is served below
          }
        }
        if (!shared->alive || stop.load()) {
          if (first) return false;
          break;
        }
        shared->again.store(false);
        on_host = &mine;
        sleep_on = shared->pass();
        on_host = nullptr;
        l.unlock();
        if (!sleep_on || !shared->again.load()) break;
      }
      if (mine.empty()) return sleep_on;
      // The loop's thread must hear first when it has to wake: the streams then go the
      // usual way. Else they are served here one after another while each is quick: one
      // that took long (a listener slow to answer) sends the rest to the dispatcher's
      // threads, so none waits behind it.
      size_t served = 0;
      if (sleep_on) {
        for (; served < mine.size(); ++served) {
          const auto began = std::chrono::steady_clock::now();
          std::exchange(mine[served], nullptr)();
          if (std::chrono::steady_clock::now() - began > WHOLE_TURN_MAX) {
            in_turn_after->store(mono_ms() + WHOLE_TURN_BACKOFF.count());
            ++served;
            break;
          }
        }
      }
      for (; served < mine.size(); ++served) threads->post(std::move(mine[served]));
      mine.clear();
      on_host_count->leave();
      return sleep_on;
    });
  }
  for (;;) {
    if (stop.load()) return {};
    {
      std::lock_guard l(shared->mu);
      shared->again.store(false);
      if (auto r = pass(); !r) return r;
    }
    // A host thread's news that came during the pass is looked at now.
    if (shared->again.load()) continue;
    // Made while nothing waits on them.
    bool short_of_spares = false;
    while (spare->size() < SPARE_CLIENTS) {
      auto c = brain::BrainClient::connect(socket, now_ms());
      if (!c) {
        short_of_spares = true;  // a stream's thread connects for itself then
        break;
      }
      (void)spare->put(std::move(*c), true);
    }
    if (!wait) {
      std::this_thread::sleep_for(poll);
      continue;
    }
    // Until the next thing the loop has to do by a clock: give up a stream whose first
    // line is late, or try again for the broker connections it is short of. Everything
    // else it waits for wakes it.
    auto pause = short_of_spares ? std::min(poll, SPARE_RETRY) : poll;
    {
      std::lock_guard l(shared->mu);
      const auto now = Clock::now();
      for (const auto& [id, w] : waiting) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.since + FIRST_LINE_WAIT - now);
        pause = std::max(std::chrono::milliseconds(1), std::min(left, pause));
      }
    }
    wait(pause);
  }
}

}  // namespace qiv::dispatch
