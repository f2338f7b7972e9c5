// The broker: the daemon's session host on the broker socket.
//
// One thread accepts; every accepted connection gets a thread of its own that checks
// the hello (role brain; anything else closes the connection with nothing sent) and
// then serves its requests one after the other, each to completion. A request ends in
// its reply or in one "error" event {message}; the connection stays open either way.
// A frame that cannot be read ends the connection; what it subscribed to is dropped,
// sessions it spawned keep running.
//
// Sessions are PTY programs (broker_session.cpp), their output goes to subscribers
// through bounded queues (broker_live.h), their input through a bounded queue
// (broker_input.h). The network requests go to the network host when one is attached
// (broker_net.h). Side effects that carry an op id run through the effect journal.
//
// Locks, in order: the session table, then one session's lock, then a perch's info
// lock. No connection's send lock is taken under the table lock or a session lock;
// the journal's lock is taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/broker/broker_conn.h"
#include "daemon/broker/broker_input.h"
#include "daemon/broker/broker_live.h"
#include "daemon/broker/broker_net.h"
#include "daemon/broker/broker_translate.h"
#include "daemon/broker/effect.h"
#include "daemon/broker/file_receiver.h"
#include "daemon/broker/net_hold.h"
#include "daemon/local/msg.h"
#include "daemon/local/transport.h"
#include "platform/json.h"
#include "store/spool_writers.h"
#include "term/pty.h"
#include "term/reader.h"

namespace qiv::broker {

class DropWatch;

inline constexpr std::string_view kNetDisabledBound = "net disabled: this broker was bound without a network host";
inline constexpr std::string_view kNetDisabled = "net disabled";

// The requests named (by kind, comma-separated) in QIV_BROKER_WITHOUT are answered as a
// broker of a build before them answers them, "unknown command kind ...", so that a
// client's way with an older daemon can be tried against this one; "daemon.stopped"
// there has the daemon stop without writing its stop marker and start without removing
// one, as one before it did.
bool acts_older_for(std::string_view kind);

struct BrokerOptions {
  size_t ring_limit = kRingLimit;
  // The monotonic clock of the stale-controller rule.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  PerchSink perch;
  // How long an exiting session waits for the rest of its output before "exit" goes
  // out, so an attached terminal sees the program's last output first.
  std::chrono::milliseconds exit_drain_bound{2000};
  // The network host, when the daemon has one; without it every network request but
  // net-status is refused.
  std::shared_ptr<NetHostOps> net_host;
  // A host that comes after the bind, in place of `net_host`: a network request made
  // before it is kept waits for it (net_hold.h).
  std::shared_ptr<NetHostPromise> net_host_promised;
  // Asks the brain supervisor for a restart, when the daemon supervises a brain;
  // without it brain-restart is not honored.
  std::function<void()> brain_restart;
  // The ulkery directory whose perch spools spool-enqueue writes into; empty: the
  // request is refused (the sender then spools the message itself).
  std::filesystem::path spool_root;
  // How long a dial-send's answer is held for the stream's first event, when its client
  // asks (NetDialSendReq::hold_sent).
  std::chrono::milliseconds hold_sent_for = msg::kHoldSentFor;
  // Called once a session of an endpoint has joined the table or left it (outside the
  // table's lock): the registry then says at once which endpoints have one.
  std::function<void()> hosted_changed;
};

// One hosted session's entry in the table.
struct BrokerSession {
  std::shared_ptr<term::PtySurface> surface;
  std::shared_ptr<InputWriter> input;
  LiveRef live;
  std::string endpoint;
  std::shared_ptr<TranslationLink> translation;  // none without a working helper at spawn
};

struct SessionTable {
  std::mutex mu;
  std::map<uint64_t, BrokerSession> map;
};

// A handler's answer: success (spawn and subscribe: the session id; net-stream-subscribe,
// net-stream-open and net-dial-send: the stream id; net-stream-send: the stream id when
// the send finished the stream) or the error text.
using HandlerResult = std::expected<std::optional<uint64_t>, std::string>;

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // Binds the socket, then opens the journal (a journal failure releases the socket).
  static IoResult<std::shared_ptr<Broker>> bind(std::string_view socket_name, const std::filesystem::path& journal,
                                                std::shared_ptr<NetHostOps> net_host = nullptr);
  static IoResult<std::shared_ptr<Broker>> bind_with(std::string_view socket_name, const std::filesystem::path& journal,
                                                     BrokerOptions options);

  // The accept loop on the calling thread; returns only when accepting fails.
  IoResult<> serve();
  // Serves one accepted connection until a frame read fails.
  IoResult<> handle_connection(transport::LocalStream stream);

  // Ends the broker: no more accepts, every hosted child killed (bounded wait for its
  // exit event), every connection closed. For the daemon's stop and for tests.
  void shutdown(std::chrono::milliseconds bound = std::chrono::milliseconds(3000));
  // The sessions' part of it alone: every hosted child killed, and a bounded wait for
  // each subscriber's writer to have written the exit (onto its stream, for a terminal
  // reading attach records). The broker serves on; a stop that ends its sessions first
  // can let those records reach remote terminals before the network goes.
  void end_sessions(std::chrono::milliseconds bound);
  // Closes the listening socket, freeing its name for the next daemon while the broker
  // object lives on in its connections' threads. Only once serve() has returned.
  void release_listener();

  static void send_to_conn(const Conn& conn, const frame::Envelope& env);
  static void send_error(const Conn& conn, std::string_view message);

  // One request, as the connection loop runs it (exposed for tests and benchmarks).
  HandlerResult dispatch(std::string_view kind, const Json& payload, const Conn& conn);

  // The live state of a running session, or none.
  LiveRef session_live(uint64_t session_id);
  size_t session_count();
  effect::EffectJournal& journal() { return *journal_; }
  // A controller's keys handed over in this process, as an "input" request with an op id
  // and no ack is applied (the same op id is applied once), but without the hop through
  // a broker connection and its reading thread, and waiting for room while the session's
  // queue is full (InputWriter::offer_waiting): the keys push back on the thread that
  // hands them over, and through it on the terminal. With `left`, the keys are dropped
  // wherever they wait once their terminal has left (InputWriter, KeysLeft). False when
  // there is no such session or its queue refused them. They wait for room until
  // `room_until`; none: for kKeysWaitForRoom from now.
  bool deliver_input(uint64_t session_id, uint64_t op_id, std::string bytes, KeysLeft left = {},
                     std::optional<std::chrono::steady_clock::time_point> room_until = std::nullopt);
  // The endpoints of the sessions it holds, each once, in byte order.
  std::vector<std::string> hosted_endpoints() const;
  const std::string& socket_name() const { return socket_name_; }

  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

 private:
  Broker(std::string socket_name, transport::LocalListener listener, std::unique_ptr<effect::EffectJournal> journal,
         BrokerOptions options);

  // Sessions.
  HandlerResult on_spawn(const Json& payload, const Conn& conn);
  HandlerResult on_kill(const Json& payload);
  HandlerResult list_sessions(const Conn& conn);
  static void watch_exit(std::weak_ptr<Broker> self, std::shared_ptr<term::PtySurface> surface, uint64_t session_id,
                         LiveRef live, std::shared_ptr<SessionTable> table, term::ReaderHandle reader,
                         std::chrono::milliseconds drain_bound);

  // Live output and subscribers.
  HandlerResult on_subscribe(const Json& payload, const Conn& conn);
  // The session's output ring, made at the first ask, its descriptor sent with the reply.
  HandlerResult on_session_ring(const Json& payload, const Conn& conn);
  // The stream a subscribe request asks its output written onto, if any.
  std::expected<std::optional<StreamSink>, std::string> stream_sink(const Json& payload);
  HandlerResult on_unsubscribe(const Json& payload, const Conn& conn);
  HandlerResult on_resize(const Json& payload, const Conn& conn);

  // Input.
  HandlerResult on_input(const Json& payload, const Conn& conn);
  // The session's input queue and translation link; false when there is no such session.
  bool session_input(uint64_t session_id, std::shared_ptr<InputWriter>& input,
                     std::shared_ptr<TranslationLink>& link) const;
  HandlerResult on_endpoint_input(const Json& payload, const Conn& conn);

  // Network requests and the brain supervisor. Net-stream-subscribe answers the
  // stream id.
  HandlerResult on_net_status(const Conn& conn);
  HandlerResult on_net_dial(const Json& payload, const Conn& conn);
  HandlerResult on_net_dial_loopback(const Conn& conn);
  HandlerResult on_pair_join(const Json& payload, const Conn& conn);
  HandlerResult on_net_stream_open(const Json& payload, const Conn& conn);
  // With `drop` (a body just read from the connection): a send on a stream it watches
  // stops waiting for the far end's room once the client has hung up, and what the
  // stream did not take is held back as what follows it is (DropWatch::hold_rest).
  HandlerResult on_net_stream_send(const Json& payload, const Conn& conn, DropWatch* drop = nullptr);
  // Dial (or take the held connection), open, subscribe and send with finish in one
  // request; answers the stream id, which the connection is subscribed to.
  HandlerResult on_net_dial_send(const Json& payload, const Conn& conn);
  // What a connection's last raw dial-send named. A sender that stays up names the same
  // node in request after request, each written the same way: the next request that
  // begins with the same text is read past it, its address the one checked then.
  struct DialSendMemo {
    std::string prefix;  // the request's text up to the address's end: `{"addr":{…},`
    Json addr;
    std::string rest;  // the request read past it, as `{"addr":null,…}`: its room kept
  };
  // The same from a raw frame's body (msg::kRawDialSendMark): the request's JSON, then
  // the bytes as they are, with no base64 to undo.
  HandlerResult on_net_dial_send_raw(std::string& body, const Conn& conn, DialSendMemo& memo);
  // To `addr` (the request's own, or the one a memo holds). `addr_checked`: the address
  // is one check_addr passed before.
  HandlerResult dial_send(const msg::NetDialSendReq& req, const Json& addr, SharedBytes bytes, const Conn& conn,
                          bool addr_checked = false);
  // The descriptor that came with the request (none: refused).
  HandlerResult on_net_stream_send_file(const Json& payload, std::optional<Fd> file, const Conn& conn);
  // Starts writing a stream into the file that came with the request (none: refused);
  // the stream and its receiver, which the connection holds until its end.
  std::expected<std::pair<uint64_t, std::unique_ptr<FileReceiver>>, std::string> on_net_stream_recv_file(
      const Json& payload, std::optional<Fd> file, const Conn& conn);
  HandlerResult on_net_streams(const Conn& conn);
  HandlerResult on_net_stream_subscribe(const Json& payload, const Conn& conn);
  HandlerResult on_net_stream_release(const Json& payload, const Conn& conn);
  HandlerResult on_net_stream_abandon(const Json& payload, const Conn& conn);
  HandlerResult on_net_stream_probe(const Json& payload, const Conn& conn);
  HandlerResult on_net_stream_withdraw(const Json& payload, const Conn& conn);
  HandlerResult on_net_presence_subscribe(const Json& payload, const Conn& conn);
  HandlerResult on_brain_restart(const Conn& conn);
  // Spools a sender's message over a kept connection; answers "spool-enqueued" once it
  // is committed and synced. Refused for a caller that is neither this process's user
  // nor root (`caller_allowed`), and for a target without a perch under spool_root.
  HandlerResult on_spool_enqueue(const Json& payload, bool caller_allowed, const Conn& conn);

  void register_conn(const Conn& conn);

  std::string socket_name_;
  transport::LocalListener listener_;
  std::shared_ptr<SessionTable> table_ = std::make_shared<SessionTable>();
  std::shared_ptr<effect::EffectJournal> journal_;
  std::atomic<uint64_t> next_session_id_{1};
  std::shared_ptr<const SessionContext> ctx_;
  NetHostHold net_;
  std::chrono::milliseconds exit_drain_bound_;
  std::chrono::milliseconds hold_sent_for_;
  // The brain supervisor's restart request (BrokerOptions::brain_restart); none without one.
  std::function<void()> brain_restart_;
  std::function<void()> hosted_changed_;
  std::filesystem::path spool_root_;
  std::unique_ptr<spool::HeldWriters> spool_writers_;

  std::atomic<bool> stopping_{false};
  std::mutex conns_mu_;
  std::vector<std::weak_ptr<ConnWriter>> conns_;
};

}  // namespace qiv::broker
