// The inbound stream dispatcher: finds the streams peers opened to this node, reads
// each one's first newline-delimited JSON record to learn what it is for, and hands it
// to the service of that class. It is an ordinary client of the broker: it polls the
// broker's stream list, and every stream gets a thread of its own (one that served a
// stream before and waits for the next, else a new one) with a broker connection of its
// own (made ahead of time while the loop waits, or given back by a stream served before),
// which learns the first line (from the host beside it when that holds it whole, else
// read over the connection) and is then handed to the service, which reads the stream
// again from its first byte. A stream whose first line the loop already has and that no
// service takes gets no thread. A message (its record and its end, held whole by the
// host) takes no broker connection either: its thread hands the bytes to the class's
// whole service and writes the answer back through the host (see Whole).
//
// The services themselves are the caller's: a class without one is served by nobody
// and reported as failed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "daemon/local/brain.h"
#include "net/feed_records.h"
#include "platform/io.h"
#include "platform/json.h"

namespace qiv::dispatch {

enum class InboundKind : uint8_t {
  Sync,
  Update,
  NotifFeed,
  WanFeed,
  RegistryFeed,
  Attach,
  Xfer,
  Rest,
  ShellLink,
  ServeProbe,
  RosterFeed,
  Unknown
};
std::string_view kind_name(InboundKind kind);

// The class of a stream by its first record; anything unrecognised (not an object
// included) is Unknown. Member presence counts, not the member's value.
InboundKind classify(const Json& first);

struct DispatchOutcome {
  enum class Kind : uint8_t { Served, Unknown, Failed };
  Kind kind = Kind::Unknown;
  std::string text;  // Served: the detail; Failed: the error
  // `Served("…")`, `Unknown`, `Failed("…")`, the text quoted with backslash escapes.
  std::string debug() const;
};

// One service: serves the stream to its end over its own client. The detail of what it
// did, or the error it ended with.
using Service = std::function<std::expected<std::string, std::string>(brain::BrainClient& client, uint64_t stream_id,
                                                                      const std::string& peer_node)>;
using Services = std::map<InboundKind, Service>;

// A first line as the dispatcher reads it: its JSON value (none when it is not JSON).
// One longer than SHAPE_ONLY_ABOVE is read for its shape only, which is all classify
// asks: an object's top-level members, each value parsed only when it is at most
// SHAPE_VALUE_MAX bytes and null otherwise (a message's long body is passed over, not
// parsed into a value nobody reads); the service parses its records itself.
inline constexpr size_t SHAPE_ONLY_ABOVE = 64 << 10;
inline constexpr size_t SHAPE_VALUE_MAX = 1024;
std::optional<Json> first_line_value(std::string_view line);

// A first line as the loop reads it. A message in its sender's own shape (up to a few
// KiB that wire::read_wan_message_line reads) is kept as that record, with no JSON value
// built for it: value() is then its shape alone (its four members, each null), which is
// all classify and route ask. Any other line is first_line_value's.
struct FirstLine {
  std::optional<Json> parsed;
  std::optional<wire::WanMessage> message;
  const std::optional<Json>& value() const;
};
FirstLine read_first_line_of(std::string_view line);

// Up to 300 attempts 10 ms apart; "broker never answered" when all fail.
IoResult<brain::BrainClient> connect_broker(const std::string& socket);

// Subscribes to the stream from its start and reads up to its first line feed (or its
// end): that line as a JSON value, or none when it is not JSON or the stream is empty.
// The events read are added to `taken`. A first line not whole within `wait` fails with
// "no first line within {n} s": a stream that never says what it is for must not hold a
// thread and a broker connection.
inline constexpr std::chrono::seconds FIRST_LINE_WAIT{10};
IoResult<std::optional<Json>> read_first_line(brain::BrainClient& client, uint64_t stream_id,
                                              std::vector<brain::Event>& taken,
                                              std::chrono::milliseconds wait = FIRST_LINE_WAIT);

// Where a stream goes by its first line (none: not JSON, or an empty stream): its
// service, or the outcome of a stream no service takes (Unknown, or Failed with "no
// service for {kind} streams on this node").
std::variant<const Service*, DispatchOutcome> route(const std::optional<Json>& first,
                                                    const std::shared_ptr<const Services>& services);

// The first line of a stream as the host already holds it (see NetHost::take_first_line):
// none sends the dispatcher to read it over its broker connection.
using Peek = std::function<std::optional<std::string>(uint64_t stream_id)>;

// A one-shot stream (a message: its record, then the peer's end) served in this
// process: once its first line is known and the host holds the whole stream ended (see
// NetHost::take_whole), its service is handed the bytes and says what to answer, which
// the host writes with this side's end. No broker connection is taken and no request
// goes to the broker; a stream the host does not hold whole goes by the service of its
// class over the broker, as every other stream does.
struct WholeAnswer {
  std::string answer;  // written back, then the end
  std::string detail;  // as a Service's detail
  // When given, run once the answer is written: work the answer need not wait for.
  std::function<void()> after;
};
// The service is handed the bytes and a `reply` to call once with what to answer: before
// it returns, or later on any thread (a message's when its listener acknowledged it). The
// stream counts against its peer's caps until the reply. `quick`: its service never waits
// for anyone before it returns (a reply that must wait comes later), so the thread that
// found the stream serves it and goes on to the next; the others' streams are served on
// the host's threads only as WHOLE_ON_HOST_AT_ONCE and WHOLE_TURN_MAX allow.
using WholeReply = std::function<void(std::expected<WholeAnswer, std::string>)>;
// A stream that is one record, its first line and that line's line feed, as the loop
// read it (only during the call; else both null), so the service need not read it
// again: the message record itself, which the service may take; else the line's value,
// when it says what a strict reading of the text would (an object of no nested value,
// no key twice).
struct OneRecord {
  wire::WanMessage* message = nullptr;
  const Json* value = nullptr;
};
struct WholeService {
  std::function<void(std::string bytes, OneRecord one, const std::string& peer_node, WholeReply reply)> serve;
  bool quick = false;
};
// How long a stream whose first line is whole is waited for to end before it goes by
// the broker road: a message's end comes with its record.
inline constexpr std::chrono::milliseconds WHOLE_WAIT{20};
struct Whole {
  // `first_line`: the stream's first line as the loop took it (see Peek), or empty; a
  // stream that is that line alone is handed back as it, not copied again.
  std::function<std::optional<std::string>(uint64_t stream_id, std::string first_line)> take;
  std::function<IoResult<>(uint64_t stream_id, std::string_view answer)> answer;
  std::map<InboundKind, WholeService> services;
};

// Serves one stream over `client` (a broker connection of its own; one is made when
// none is given). `peek`, when given, is asked for the first line first; the service
// then reads the stream from its first byte on its own subscription.
DispatchOutcome serve_stream(const std::string& socket, std::optional<brain::BrainClient> client, uint64_t stream_id,
                             const std::string& peer_node, const std::shared_ptr<const Services>& services,
                             const Peek& peek = {});

// Serves one stream and writes "DISPATCH:{id}:{outcome}" to standard error unless it
// was served.
void stream_thread_body(const std::string& socket, std::optional<brain::BrainClient> client, uint64_t stream_id,
                        const std::string& peer_node, const std::shared_ptr<const Services>& services,
                        const Peek& peek = {});

// Broker connections the loop keeps made ahead, so a stream's thread need not wait for
// one of its own (a new connection costs the broker a thread and a hello first).
inline constexpr size_t SPARE_CLIENTS = 2;
// Whole streams served at once on the host's threads that found them (see run's offer).
inline constexpr size_t WHOLE_ON_HOST_AT_ONCE = 2;
// Of the whole streams one look finds, up to WHOLE_IN_TURN are served on that host
// thread one after another, while each takes at most WHOLE_TURN_MAX; the rest go to the
// dispatcher's threads, each a hand-off. Once one took longer, looks serve only their
// first in turn for WHOLE_TURN_BACKOFF: a listener slow to answer holds up the streams
// behind it once, not at every look.
inline constexpr size_t WHOLE_IN_TURN = 8;
inline constexpr std::chrono::milliseconds WHOLE_TURN_MAX{20};
inline constexpr std::chrono::milliseconds WHOLE_TURN_BACKOFF{30'000};
// How long a thread that served a stream waits for the next before it ends.
inline constexpr std::chrono::seconds STREAM_THREAD_IDLE{10};

// Inbound streams of one peer served at once; the peer's further streams wait listed.
inline constexpr size_t STREAMS_PER_PEER = 32;

// A stream whose service read and answered only that stream (a message, registry or
// notification feed) gives its broker connection back once it has let go of the
// stream: the next stream is served on it, so a steady flow of messages, and every
// member's periodic feeds, make no connection, and no broker thread, per feed. Up to CLIENTS_KEPT (one peer's streams at once) wait so; the release is
// waited for up to RELEASE_WAIT.
bool reuses_client(InboundKind kind);
inline constexpr size_t CLIENTS_KEPT = STREAMS_PER_PEER;
inline constexpr std::chrono::seconds RELEASE_WAIT{5};

// Attach streams of one peer are counted apart, against a bound of their own: a
// session takes a driver and up to 32 viewers (the broker refuses the 33rd viewer at
// once), so a peer's terminals on a full session must not wait behind its other
// streams, nor the 33rd of them behind the first 32. Room for two full sessions. An
// attach is told apart by its first line, so only a stream whose line the loop holds
// (with a `peek`) counts here; any other counts as one of the peer's streams.
inline constexpr size_t ATTACH_STREAMS_PER_PEER = 66;
// Inbound streams of all peers served at once (each holds a thread here and one in the
// broker): many peers together wait listed past it, so the daemon's threads stay bounded.
// With a `peek`, a stream is served only once its first line is whole; until then (for
// FIRST_LINE_WAIT at most, then it is given up and its end sent back) it waits in the
// loop and counts toward neither cap.
inline constexpr size_t STREAMS_AT_ONCE = 256;

// How soon the loop tries again for a spare broker connection it could not make.
inline constexpr std::chrono::milliseconds SPARE_RETRY{25};

// The polling loop, on the calling thread, until `stop` is set: every `poll`, the
// broker's stream list; each stream a peer opened is dispatched once, as soon as its
// first chunk arrived and the peer is under its cap. Fails when it cannot reach the
// broker or fetch the list. `wait`, when given, stands for the pause between polls: it
// may return early (the host it asks knows a stream has data), so a stream is taken as
// it arrives. `list`, when given, stands for the broker's stream list (the host it asks
// is the one the broker lists), so a stream that woke the loop costs no round trip to
// the broker before its thread has it; it may leave out the streams already read (they
// are never dispatched again). `peek`, when given, is handed to every stream's
// thread (see serve_stream); a first line the loop takes itself that no service claims
// is reported there and then, without a thread.
//
// With a `wait`, the loop waits for news rather than polling: `poll` is then only the
// longest pause, cut short by the nearest FIRST_LINE_WAIT of a stream still waiting (and
// SPARE_RETRY while spare connections are short). The host must then end the wait at
// every new chunk or end of a stream not yet read, and `wake` (called as each stream's
// thread ends, and by the caller after it sets `stop`) must end it too. `whole`, when
// given, serves the classes it names in this process whenever the host holds their
// stream whole (see Whole).
//
// `offer`, when given with a `list`, is handed a function the host calls on its own
// thread as a peer's stream brings news, instead of ending the wait: it runs the loop's
// look at the streams there and then when no look is running, and says whether the
// loop's thread may sleep on (false: end the wait as before). It does nothing once the
// loop has returned. The streams that look finds ended and served whole are then served
// on that thread too, up to WHOLE_IN_TURN of each look one after another (while each is
// quick, see WHOLE_TURN_MAX) and while fewer than WHOLE_ON_HOST_AT_ONCE host threads do
// so, instead of being handed to a thread of the dispatcher's: the hand-off cost a
// wake-up per message. The rest go to the dispatcher's threads, so the host keeps
// threads of its own however long a listener takes to answer.
using Wait = std::function<void(std::chrono::milliseconds max)>;
using List = std::function<std::vector<msg::NetStreamInfo>()>;
using Offer = std::function<void(std::function<bool()>)>;
IoResult<> run(const std::string& socket, std::shared_ptr<const Services> services, const std::atomic<bool>& stop,
               std::chrono::milliseconds poll = std::chrono::milliseconds(25), const Wait& wait = {},
               const List& list = {}, Peek peek = {}, std::function<void()> wake = {},
               std::shared_ptr<const Whole> whole = {}, const Offer& offer = {});

}  // namespace qiv::dispatch
