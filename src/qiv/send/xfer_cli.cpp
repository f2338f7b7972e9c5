#include "qiv/send/xfer_cli.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "daemon/local/brain.h"
#include "daemon/local/daemon_start.h"
#include "daemon/peer/serve/serveprobe.h"
#include "daemon/peer/serve/xfer.h"
#include "daemon/local/transport_names.h"
#include "platform/clock.h"
#include "net/endpoint.h"
#include "net/ndjson.h"
#include "net/pair_crypto.h"
#include "net/transfer_records.h"
#include "platform/base64.h"
#include "platform/hex.h"
#include "platform/io.h"
#include "qiv/send/wansend.h"
#include "store/roster.h"
#include "store/subnet.h"
#include "store/xfer.h"
#include "qiv/send/xfer_progress.h"

namespace qiv::xfercli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The command's one progress line; every other line on standard error ends it first.
ProgressLine& progress_line() {
  static ProgressLine line = ProgressLine::for_stderr();
  return line;
}

void err(const std::string& s) {
  progress_line().break_line();
  (void)fd_write_all(STDERR_FILENO, s.data(), s.size());
}
void out(const std::string& s) { (void)fd_write_all(STDOUT_FILENO, s.data(), s.size()); }

// Raw bytes handed to the broker in one send: 16 chunk records.
constexpr size_t kChunksPerSend = 16;
constexpr uint64_t kNoteEvery = kProgressEvery;

using clock::wall_ms;

IoResult<brain::BrainClient> connect() {
  return brain::BrainClient::connect_bounded(daemon::broker_socket_name(), wall_ms(), std::chrono::seconds(30));
}

std::string short_hash(std::string_view text) {
  auto d = paircrypto::sha256(text);
  return hex::encode(std::string_view(reinterpret_cast<const char*>(d.data()), 12));
}

// The target resolved, or the line that ends the command.
std::optional<std::pair<wansend::Resolved, std::string>> resolve(std::string_view target) {
  auto r = wansend::resolve_op(target);
  if (auto* ok = std::get_if<std::pair<wansend::Resolved, std::string>>(&r)) return std::move(*ok);
  struct P {
    std::string_view target;
    void operator()(const wansend::sent::Ambiguous& a) const { err(fmt::format("AMBIGUOUS:{} — {}\n", target, a.detail)); }
    void operator()(const wansend::sent::NotFound&) const {
      err(wansend::no_endpoint_line(target));
    }
    void operator()(const wansend::sent::Failed& f) const { err(fmt::format("XFER_FAIL:{}: {}\n", target, f.error)); }
    void operator()(const wansend::sent::Sent&) const {}
  };
  std::visit(P{target}, std::get<wansend::WanSendOutcome>(r));
  return std::nullopt;
}

// One attempt's end.
struct Attempt {
  enum class Kind { Done, Fatal, Refused, Retry } kind = Kind::Retry;
  std::string why;
  bool progressed = false;
};

struct Link {
  brain::BrainClient client;
  uint64_t conn = 0;
  uint64_t stream = 0;
  wire::XferReader reader;
  std::vector<wire::XferRecord> ready;
  // Raw chunk bytes that came in, for a fetch; a push gets none.
  std::function<bool(const wire::XferRaw&, uint64_t, std::string_view)> on_raw;
  // Sees each record where it lies among the raw chunks, before it is queued: what it
  // sets up must hold for the chunks read right after it in the same piece of data.
  std::function<bool(const wire::XferRecord&)> on_record;
  // Where the file the broker writes stands (a fetch whose broker writes it); an attempt
  // it returns ends the attempt.
  std::function<std::optional<Attempt>(const msg::NetRecvFileNote&)> on_note;
  bool ended = false;  // the broker's note said the stream ended
};

// Feeds stream data to the link's reader; false with the reason when the stream broke
// the rules.
std::optional<std::string> feed(Link& link, std::string_view data) {
  auto keep = [&](wire::XferRecord&& r) {
    if (link.on_record && !link.on_record(r)) return false;
    link.ready.push_back(std::move(r));
    return true;
  };
  auto raw = [&](const wire::XferRaw& h, uint64_t at, std::string_view piece) {
    return link.on_raw ? link.on_raw(h, at, piece) : true;
  };
  if (!link.reader.feed(data, keep, raw)) return link.reader.error().empty() ? std::string("stopped") : link.reader.error();
  return std::nullopt;
}

// Where a transfer stands towards its node across attempts.
struct Reach {
  // Until the node has shown itself once (a connection made to it, any answer), it has
  // until then to do so; past it the transfer fails as offline instead of retrying.
  Clock::time_point offline_by = Clock::now() + wansend::kOfflineAfter;
  bool seen = false;
  // The connection the last attempt failed on: a retry takes the connection the host
  // holds to the node now (one the peer pump made to its new run, say), but not that one.
  std::optional<uint64_t> failed_conn;
};

std::string offline(const wansend::Resolved& to, const std::string& last) {
  return wansend::offline_text(to, wansend::kOfflineAfter, last);
}

std::chrono::milliseconds reach_left(const Reach& r) {
  return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(r.offline_by - Clock::now()));
}

// How long a node not yet seen by this transfer has to answer its first serve probe on a
// connection the host already held: one round trip on any live path, and the node's
// handling of a probe on a loaded machine, are far shorter.
constexpr std::chrono::milliseconds kHeldProbe{800};

// Reaches the node, checks that it serves a subnet the two share, opens the transfer's
// stream and subscribes to it. It goes over the connection the host already holds to
// the node (the peer pump keeps one to every live member), which saves a handshake and a
// seed proof per command, unless that is the one the last attempt failed on; then it
// dials afresh, at the address the stores give the node now.
std::expected<Link, Attempt> open_link(wansend::Resolved& to, Reach& reach, bool subscribe = true) {
  auto client = connect();
  if (!client) return std::unexpected(Attempt{Attempt::Kind::Retry, "broker connect: " + client.error().message});
  // An address told of another node would push the file to that node, or fetch its file.
  auto addr = wansend::node_dial_addr(to.node);
  if (!addr) return std::unexpected(Attempt{Attempt::Kind::Fatal, "dial: " + addr.error()});
  to.addr = std::move(*addr);
  const auto bounded = client->read_deadline();
  if (!reach.seen) client->set_read_deadline(reach_left(reach));
  auto dialed = client->net_dial_held(to.addr);
  if (dialed && !dialed->applied_now && dialed->conn_id == reach.failed_conn)
    dialed = client->net_dial_after(to.addr, reach.failed_conn);
  if (!dialed) return std::unexpected(Attempt{Attempt::Kind::Retry, dialed.error().message});
  client->set_read_deadline(bounded);
  if (dialed->applied_now) reach.seen = true;  // a connection was made to it: it is there
  uint64_t conn = dialed->conn_id;
  // A held connection may be to the node's run before this one (killed and started again
  // on the same port: its reset of a connection this node accepted carries no token this
  // node can check, so the connection stands until its idle limit). A node that has not
  // shown itself yet answers its first probe there within kHeldProbe, or is dialled
  // afresh at once with the rest of its time.
  bool on_held = !dialed->applied_now && !reach.seen;
  auto failed = [&](Attempt a) {
    reach.failed_conn = conn;
    return std::unexpected(std::move(a));
  };
  const auto roster = roster::RosterStore::load();
  std::optional<std::string> refused_subnet;
  for (const auto& s : subnet::SubnetStore::load().subnets) {
    if (!roster.is_member(s.name, to.node)) continue;
    auto serving = serveprobe::probe(*client, conn, s.name,
                                     reach.seen ? 10'000ms : on_held ? std::min(kHeldProbe, reach_left(reach)) : reach_left(reach));
    if (!serving && on_held && Clock::now() < reach.offline_by) {
      on_held = false;
      client->set_read_deadline(reach_left(reach));
      dialed = client->net_dial_after(to.addr, conn);
      client->set_read_deadline(bounded);
      // A dial the broker refused (the client still good) leaves the held connection: it
      // may be to a live node that answers slowly (a loaded machine, a long round trip),
      // asked again there with the time left, as a connection the dial handed back is.
      if (!dialed && !(dialed.error().kind == IoKind::Other && Clock::now() < reach.offline_by))
        return failed(Attempt{Attempt::Kind::Retry, dialed.error().message});
      if (dialed && dialed->applied_now) reach.seen = true;
      if (dialed) conn = dialed->conn_id;
      serving = serveprobe::probe(*client, conn, s.name, reach.seen ? 10'000ms : reach_left(reach));
    }
    on_held = false;
    if (!serving) return failed(Attempt{Attempt::Kind::Retry, "serve probe: " + serving.error().message});
    reach.seen = true;
    if (*serving) {
      refused_subnet.reset();
      break;
    }
    refused_subnet = s.name;
  }
  if (refused_subnet)
    return std::unexpected(
        Attempt{Attempt::Kind::Fatal, fmt::format("{} does not serve subnet {}", to.node, *refused_subnet)});
  auto opened = client->net_stream_open(conn, std::nullopt);
  if (!opened) return failed(Attempt{Attempt::Kind::Retry, opened.error().message});
  if (subscribe)
    if (auto s = client->subscribe_stream(opened->stream_id, 0, true); !s)
      return failed(Attempt{Attempt::Kind::Retry, s.error().message});
  return Link{std::move(*client), conn, opened->stream_id, {}, {}, {}, {}, {}, false};
}

// The next record from the peer within `bound`, or the attempt's end.
std::expected<wire::XferRecord, Attempt> next_record(Link& link, std::chrono::milliseconds bound, const std::string& node) {
  const auto deadline = Clock::now() + bound;
  while (link.ready.empty()) {
    if (link.ended) return std::unexpected(Attempt{Attempt::Kind::Refused, "stream ended"});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return std::unexpected(Attempt{Attempt::Kind::Retry, fmt::format("no answer from {} within {} ms", node, bound.count())});
    auto ev = link.client.read_event(left);
    if (!ev) {
      if (ev.error().kind == IoKind::TimedOut) continue;
      return std::unexpected(Attempt{Attempt::Kind::Retry, ev.error().message});
    }
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == link.stream) {
      if (auto bad = feed(link, ev->data)) return std::unexpected(Attempt{Attempt::Kind::Fatal, *bad});
    } else if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == link.stream) {
      return std::unexpected(Attempt{Attempt::Kind::Refused, "stream ended"});
    } else if (auto* x = ev->as<msg::ErrorEvent>()) {
      return std::unexpected(Attempt{Attempt::Kind::Retry, x->message});
    } else if (auto* env = ev->as<frame::Envelope>(); env && env->kind == msg::kRecvFileNote && link.on_note) {
      auto note = rec::from_json<msg::NetRecvFileNote>(env->payload);
      if (!note) return std::unexpected(Attempt{Attempt::Kind::Fatal, "bad note from the broker: " + note.error()});
      if (note->stream_id != link.stream) continue;
      if (auto stop = link.on_note(*note)) return std::unexpected(std::move(*stop));
      if (auto bad = feed(link, note->records)) return std::unexpected(Attempt{Attempt::Kind::Fatal, *bad});
      link.ended = note->ended;
    }
  }
  auto r = std::move(link.ready.front());
  link.ready.erase(link.ready.begin());
  return r;
}

// What one event read while sending means for a push: nothing, or the attempt's end.
std::optional<Attempt> trouble_in(Link& link, const brain::Event& ev) {
  if (auto* d = ev.as<msg::NetStreamData>(); d && d->stream_id == link.stream) {
    if (auto bad = feed(link, ev.data)) return Attempt{Attempt::Kind::Fatal, *bad};
    for (auto& r : link.ready)
      if (auto* e = std::get_if<wire::XferErr>(&r)) return Attempt{Attempt::Kind::Fatal, e->message};
  } else if (auto* e = ev.as<msg::NetStreamEof>(); e && e->stream_id == link.stream) {
    return Attempt{Attempt::Kind::Retry, "the peer ended the stream"};
  } else if (auto* x = ev.as<msg::ErrorEvent>()) {
    return Attempt{Attempt::Kind::Retry, x->message};
  }
  return std::nullopt;
}

// Errors the broker reported for the sends so far, without waiting.
std::optional<Attempt> pending_trouble(Link& link) {
  for (;;) {
    auto ev = link.client.read_event(std::chrono::milliseconds(0));
    if (!ev) {
      if (ev.error().kind == IoKind::TimedOut) return std::nullopt;
      return Attempt{Attempt::Kind::Retry, ev.error().message};
    }
    if (auto t = trouble_in(link, *ev)) return t;
  }
}

std::string sha256_hex_of(int fd) {
  auto d = paircrypto::sha256_file(fd);
  if (!d) return {};
  return hex::encode(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
}

struct Push {
  std::string target;
  wansend::Resolved to;
  int fd = -1;
  std::string path;  // at the destination
  uint64_t total = 0;
  std::string id;
  uint64_t sent_bytes = 0;  // bytes this command put on the wire, over all attempts
  Reach reach;
};

void note_progress(const Push& p, uint64_t done, std::string_view state) {
  (void)xfer::write_progress(xfer::transfers_dir(), false, xfer::XferProgress{p.id, p.path, done, p.total, std::string(state)});
}

Attempt push_once(Push& p) {
  auto link = open_link(p.to, p.reach);
  if (!link) return link.error();
  // Whatever ends this attempt short of done, the next one does not take this connection.
  p.reach.failed_conn = link->conn;
  auto first = wire::to_line(wire::XferPush{p.path, p.total, p.id, p.to.id});
  if (auto s = link->client.net_stream_send(link->stream, first, std::nullopt, false); !s)
    return {Attempt::Kind::Retry, s.error().message};
  auto answer = next_record(*link, p.reach.seen ? 30'000ms : reach_left(p.reach), p.to.node);
  if (!answer) return answer.error();
  p.reach.seen = true;
  uint64_t offset = 0;
  bool raw = false;
  if (auto* e = std::get_if<wire::XferErr>(&*answer)) {
    // The node still serves an earlier stream of this very transfer: most often this
    // command's own attempt cut off on this side (its daemon died, say), which the node
    // lets go of once it finds that connection gone. Tried again until then.
    if (e->message.find(wire::busy_push_text(p.id)) != std::string::npos)
      return {Attempt::Kind::Retry, e->message};
    return {Attempt::Kind::Fatal, e->message};
  }
  if (auto* r = std::get_if<wire::XferResume>(&*answer)) {
    offset = std::min(r->offset, p.total);
    raw = r->raw;
    // The node already holds a committed file of this size: the same bytes need no sending.
    if (!r->have_sha256.empty() && offset == 0 && sha256_hex_of(p.fd) == r->have_sha256) {
      err(fmt::format("XFER_UNCHANGED:{} {} already holds these {} bytes (sha256 {})\n", p.id, p.to.node, p.total,
                      r->have_sha256));
      offset = p.total;
    }
  }
  if (offset > 0 && offset < p.total) err(fmt::format("XFER_RESUMED:{} at {} of {}\n", p.id, offset, p.total));
  uint64_t last_note = offset;
  auto note = [&] {
    progress_line().update(p.id, offset, p.total);
    if (offset - last_note >= kNoteEvery) {
      note_progress(p, offset, xfer::STATE_ACTIVE);
      last_note = offset;
    }
  };
  if (raw) {
    // Raw chunks, read from the file by the broker itself where it can.
    xfer::FileSender sender{link->client, link->stream, p.fd, p.id};
    std::optional<Attempt> stopped;
    auto other = [&](const brain::Event& ev) -> std::optional<IoError> {
      if ((stopped = trouble_in(*link, ev))) return IoError{IoKind::Other, stopped->why, 0};
      return std::nullopt;
    };
    // Every event that comes meanwhile goes through `other`, so trouble is seen as it
    // comes; a look of its own between the steps would take the answer to the step
    // asked ahead.
    auto sent = [&](uint64_t at) -> std::optional<IoError> {
      p.sent_bytes += at - offset;
      offset = at;
      note();
      return std::nullopt;
    };
    if (auto r = xfer::send_steps(sender, offset, p.total, kNoteEvery, sent, other, 120s); !r) {
      Attempt a = stopped ? *stopped : Attempt{Attempt::Kind::Retry, r.error().message};
      a.progressed = true;
      return a;
    }
    if (auto t = pending_trouble(*link)) {
      t->progressed = true;
      return *t;
    }
  } else {
    std::string block(ndjson::kChunkBytes, '\0');
    std::string batch;
    while (offset < p.total) {
      batch.clear();
      for (size_t i = 0; i < kChunksPerSend && offset < p.total; ++i) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), p.total - offset));
        ssize_t n = ::pread(p.fd, block.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {Attempt::Kind::Fatal, fmt::format("read: {}", n < 0 ? io_error_from_errno(errno).message : "the file got shorter")};
        batch += wire::chunk_line(p.id, offset, std::string_view(block.data(), static_cast<size_t>(n)));
        offset += static_cast<uint64_t>(n);
        p.sent_bytes += static_cast<uint64_t>(n);
      }
      if (auto s = link->client.net_stream_send(link->stream, batch, std::nullopt, false); !s)
        return {Attempt::Kind::Retry, s.error().message, true};
      if (auto t = pending_trouble(*link)) {
        t->progressed = true;
        return *t;
      }
      note();
    }
  }
  if (auto s = link->client.net_stream_send(link->stream, wire::to_line(wire::XferDone{p.id, p.total}), std::nullopt, false); !s)
    return {Attempt::Kind::Retry, s.error().message, true};
  // Committing flushes the whole file to disk on the other side: give it time.
  for (;;) {
    auto rec = next_record(*link, 120s, p.to.node);
    if (!rec) {
      auto a = rec.error();
      if (a.kind == Attempt::Kind::Refused) a = {Attempt::Kind::Retry, "the peer ended the stream before confirming"};
      a.progressed = true;
      return a;
    }
    if (auto* e = std::get_if<wire::XferErr>(&*rec)) return {Attempt::Kind::Fatal, e->message};
    if (auto* d = std::get_if<wire::XferDone>(&*rec); d && d->xfer_id == p.id) {
      (void)link->client.net_stream_send(link->stream, "", std::nullopt, true);
      return {Attempt::Kind::Done, {}, true};
    }
  }
}

// How long a transfer goes on trying: kRetryFor after its last progress, but only
// kRefusedFor while every try finds nothing listening at the node's address (its daemon
// is not running: a restart is back well within it, and nothing else will come).
struct Patience {
  Clock::time_point give_up = Clock::now() + kRetryFor;
  std::optional<Clock::time_point> refused_since;
  std::string said;  // the last retry line's reason, and when it was printed
  Clock::time_point said_at{};

  // After a try that did not finish: the failure's text once the time is up.
  std::optional<std::string> after(const Attempt& a, const wansend::Resolved& to) {
    const auto now = Clock::now();
    if (a.progressed) give_up = now + kRetryFor;
    if (!a.progressed && a.why.find(endpoint::kPortUnreachable) != std::string::npos) {
      if (!refused_since) refused_since = now;
    } else {
      refused_since.reset();
    }
    if (refused_since && now - *refused_since >= kRefusedFor)
      return fmt::format("node {} is offline: its daemon is not running (every try for {} s found nothing listening "
                         "at its address; last try: {}); the same command run again continues where this one stopped",
                         wansend::node_shown(to), kRefusedFor.count(), a.why);
    if (now >= give_up) return a.why;
    return std::nullopt;
  }
  // "XFER_RETRY:{id}: {why} (gives up in {n} s without progress)", once per reason every
  // few seconds: tries that fail at once come twice a second.
  void retrying(const std::string& id, const std::string& why) {
    const auto now = Clock::now();
    if (why == said && now - said_at < 5s) return;
    said = why;
    said_at = now;
    auto until = refused_since ? std::min(give_up, *refused_since + kRefusedFor) : give_up;
    err(fmt::format("XFER_RETRY:{}: {} (gives up in {} s without progress)\n", id, why,
                    std::chrono::duration_cast<std::chrono::seconds>(until - now).count()));
  }
};

// A daemon that died under the transfer is started again before the next attempt, as any
// command that finds none starts it (one that runs answers its seed socket at once);
// without it every attempt would fail to connect until the retries ran out.
void restart_lost_daemon() { (void)daemon::ensure_daemon(); }

// The bulk path allocates and frees buffers of a few MiB per MiB sent; served from the
// heap they are reused, mapped afresh each time every page faults in again.
void keep_big_buffers() {
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

}  // namespace

int push_command(std::string_view target, const std::string& file, const std::optional<std::string>& as) {
  keep_big_buffers();
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err(fmt::format("XFER_FAIL:{}: read {}: {}\n", target, file,
                    fd ? std::string("not a regular file") : io_error_from_errno(errno).message));
    return 1;
  }
  auto resolved = resolve(target);
  if (!resolved) return 1;
  Push p;
  p.target = std::string(target);
  p.to = std::move(resolved->first);
  p.fd = fd.get();
  p.path = as ? *as : fs::path(file).filename().string();
  p.total = static_cast<uint64_t>(st.st_size);
  std::error_code ec;
  const std::string abs = fs::absolute(file, ec).string();
  // The same file pushed to the same place again is the same transfer, so a second run
  // continues where the first one stopped.
  p.id = "xf-" + short_hash(fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}.{}", resolved->second, p.to.node, p.to.id, p.path,
                                        abs, p.total, st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  if (auto up = daemon::ensure_daemon(); !up) {
    err(fmt::format("XFER_FAIL:{}: {}\n", target, daemon::not_up_text(up.error())));
    return 1;
  }
  note_progress(p, 0, xfer::STATE_ACTIVE);
  p.reach = Reach{};
  Patience patience;
  for (;;) {
    Attempt a = push_once(p);
    if (a.kind == Attempt::Kind::Done) break;
    // A file cut short since the push began cannot be sent whole: trying again would stop
    // at the same place every time, and the push would never end.
    if (struct stat now {}; ::fstat(p.fd, &now) == 0 && static_cast<uint64_t>(now.st_size) < p.total)
      a = {Attempt::Kind::Fatal, fmt::format("read: the file got shorter ({} of the {} bytes it had)", now.st_size, p.total)};
    if (!p.reach.seen && Clock::now() >= p.reach.offline_by) a = {Attempt::Kind::Fatal, offline(p.to, a.why)};
    if (a.kind == Attempt::Kind::Retry)
      if (auto why = wansend::no_longer_served(target)) a = {Attempt::Kind::Fatal, std::move(*why)};
    if (a.kind == Attempt::Kind::Fatal) {
      note_progress(p, 0, xfer::STATE_ERROR);
      err(fmt::format("XFER_FAIL:{}: {}\n", target, a.why));
      return 1;
    }
    if (a.kind == Attempt::Kind::Refused) {
      note_progress(p, 0, xfer::STATE_ERROR);
      err(fmt::format("XFER_REFUSED:{}: {} ended the transfer without a reply (its access gate refused this node)\n",
                      target, p.to.node));
      return 1;
    }
    if (auto why = patience.after(a, p.to)) {
      note_progress(p, 0, xfer::STATE_ERROR);
      err(fmt::format("XFER_FAIL:{}: {}\n", target, *why));
      return 1;
    }
    patience.retrying(p.id, a.why);
    std::this_thread::sleep_for(500ms);
    restart_lost_daemon();
  }
  progress_line().finish(p.id, p.total);
  note_progress(p, p.total, xfer::STATE_DONE);
  out(fmt::format("XFER_SENT:{} xfer-id={} bytes={} path={} wire={}\n", target, p.id, p.total, p.path, p.sent_bytes));
  return 0;
}

namespace {

// A fetch in progress: its temporary file beside the destination, and the mark beside
// that ("{offset} {tag}": the durable prefix and the version of the file it is of).
struct Fetch {
  std::string target;
  wansend::Resolved to;
  std::string path;  // on the serving node
  std::string dest;
  std::string id;
  std::string temp;
  Fd fd;
  uint64_t have = 0;  // durable in the temporary file
  std::string tag;
  uint64_t got = 0;  // written in order this attempt
  uint64_t total = 0;
  bool known_total = false;
  uint64_t received = 0;  // bytes that came over the wire, over all attempts
  Reach reach;
  uint64_t flushing_from = 0;  // the prefix last handed to the flusher
  // The broker writes the bytes into the file itself; false once it turned out not to
  // know how (an older daemon): the bytes then come through this command.
  bool broker_writes = true;
  // Last, so that its flush is waited for before the file closes.
  xfer::PrefixFlusher flusher;
  std::string mark() const { return temp + ".have"; }
};

bool write_mark(const std::string& mark, uint64_t upto, const std::string& tag) {
  const std::string tmp = mark + ".new";
  {
    std::ofstream o(tmp, std::ios::trunc);
    o << upto << ' ' << tag << '\n';
    if (!o) return false;
  }
  return ::rename(tmp.c_str(), mark.c_str()) == 0;
}

// Waits for a flush in progress and records what it made durable.
void settle_flush(Fetch& f) {
  f.flusher.wait();
  f.have = std::max(f.have, f.flusher.durable());
}

void save_mark(Fetch& f) {
  settle_flush(f);
  if (f.got <= f.have || ::fdatasync(f.fd.get()) != 0) return;
  if (write_mark(f.mark(), f.got, f.tag)) f.have = f.got;
}

// Mid-transfer: the flush runs beside the writes.
void save_mark_async(Fetch& f) {
  if (f.flusher.start(f.fd.get(), f.got,
                      [mark = f.mark(), tag = f.tag](uint64_t upto) { return write_mark(mark, upto, tag); }))
    f.flushing_from = f.got;
}

void load_mark(Fetch& f) {
  std::ifstream in(f.mark());
  uint64_t off = 0;
  std::string tag;
  struct stat st {};
  if (in >> off >> tag && ::fstat(f.fd.get(), &st) == 0 && off <= static_cast<uint64_t>(st.st_size)) {
    f.have = off;
    f.tag = tag;
  }
}

Attempt fetch_once(Fetch& f) {
  auto link = open_link(f.to, f.reach, !f.broker_writes);
  if (!link) return link.error();
  f.reach.failed_conn = link->conn;
  f.got = f.have;
  f.flushing_from = f.have;
  f.known_total = false;
  const uint64_t received_before = f.received;
  std::optional<std::string> broken;
  auto write_at = [&](uint64_t at, std::string_view bytes) -> bool {
    if (auto misfit = wire::chunk_misfit(at, bytes.size(), f.known_total ? std::optional(f.total) : std::nullopt)) {
      broken = std::move(*misfit);
      return false;
    }
    const std::string_view parts[] = {bytes};
    if (auto w = fd_pwrite_parts(f.fd.get(), parts, at); !w) {
      broken = fmt::format("write {}: {}", f.temp, w.error().message);
      return false;
    }
    f.received += bytes.size();
    if (at <= f.got) f.got = std::max(f.got, at + bytes.size());
    if (f.got >= std::max(f.have, f.flushing_from) + xfer::kDurableBytes) save_mark_async(f);
    progress_line().update(f.id, f.got, f.known_total ? std::optional<uint64_t>(f.total) : std::nullopt);
    return true;
  };
  link->on_raw = [&](const wire::XferRaw& h, uint64_t at, std::string_view piece) {
    return h.xfer_id == f.id ? write_at(at, piece) : true;
  };
  // The node's answer comes just before the first raw chunk, often in the same piece of
  // data: it is taken before that chunk is written (taken only once the record loop
  // reached it, it reset the in-order count after chunks had been counted).
  link->on_record = [&](const wire::XferRecord& rec) {
    auto* r = std::get_if<wire::XferResume>(&rec);
    if (!r || r->xfer_id != f.id) return true;
    f.total = r->total;
    f.known_total = true;
    if (r->offset > f.have || r->offset > r->total) {
      broken = "the node offered to continue past what this side holds";
      return false;
    }
    // Where the broker writes, it truncated the file itself before the chunks after it.
    if (!f.broker_writes && r->offset == 0 && f.have > 0 && ::ftruncate(f.fd.get(), 0) != 0) {
      broken = fmt::format("truncate {}: {}", f.temp, io_error_from_errno(errno).message);
      return false;
    }
    f.have = f.got = f.flushing_from = r->offset;
    f.tag = r->tag;
    if (r->offset > 0) err(fmt::format("XFER_RESUMED:{} at {} of {}\n", f.id, r->offset, r->total));
    return true;
  };
  link->on_note = [&](const msg::NetRecvFileNote& n) -> std::optional<Attempt> {
    if (!n.error.empty())
      return Attempt{Attempt::Kind::Fatal, n.error_op.empty() ? n.error : fmt::format("{} {}: {}", n.error_op, f.temp, n.error)};
    f.received = received_before + n.received;
    f.got = n.upto;
    if (f.got >= std::max(f.have, f.flushing_from) + xfer::kDurableBytes) save_mark_async(f);
    progress_line().update(f.id, f.got, f.known_total ? std::optional<uint64_t>(f.total) : std::nullopt);
    return std::nullopt;
  };
  wire::XferFetch req{f.path, f.id, f.to.id, true, f.have, f.have > 0 ? f.tag : std::string()};
  const std::string first = wire::to_line(req);
  // The bytes as they come through this command's socket: an older broker's way.
  auto through_here = [&]() -> std::optional<Attempt> {
    if (auto s = link->client.subscribe_stream(link->stream, 0, true); !s) return Attempt{Attempt::Kind::Retry, s.error().message};
    if (auto s = link->client.net_stream_send(link->stream, first, std::nullopt, true); !s)
      return Attempt{Attempt::Kind::Retry, s.error().message};
    return std::nullopt;
  };
  if (f.broker_writes) {
    if (auto s = link->client.recv_file(msg::NetStreamRecvFileReq{link->stream, f.id, f.have, first}, f.fd.get()); !s)
      return {Attempt::Kind::Retry, s.error().message};
  } else if (auto a = through_here()) {
    return *a;
  }
  static const std::string lacks_recv_file = msg::unknown_command(rec::debug_quote("net-stream-recv-file"));
  for (;;) {
    auto rec = next_record(*link, f.reach.seen ? 60'000ms : reach_left(f.reach), f.to.node);
    if (broken) return {Attempt::Kind::Fatal, *broken};
    // An older broker refused the request before sending anything: this command takes
    // the bytes itself, on the same stream.
    if (!rec && f.broker_writes && rec.error().why == lacks_recv_file) {
      f.broker_writes = false;
      link->on_note = nullptr;
      if (auto a = through_here()) return *a;
      continue;
    }
    if (rec) f.reach.seen = true;
    if (!rec) {
      Attempt a = rec.error();
      // Once the node answered, an ended stream is a cut-off transfer (a refusal sends
      // nothing at all).
      const bool answered = f.known_total || f.received > received_before;
      if (a.kind == Attempt::Kind::Refused && answered) a = {Attempt::Kind::Retry, "the stream ended early"};
      a.progressed = answered;
      save_mark(f);
      return a;
    }
    if (auto* e = std::get_if<wire::XferErr>(&*rec)) {
      settle_flush(f);
      return {Attempt::Kind::Fatal, e->message};
    }
    if (std::holds_alternative<wire::XferResume>(*rec)) continue;  // taken in stream order above
    if (auto* c = std::get_if<wire::XferChunk>(&*rec); c && c->xfer_id == f.id) {
      auto bytes = base64::decode(c->data_b64);
      if (!bytes) return {Attempt::Kind::Fatal, fmt::format("chunk at {}: {}", c->offset, bytes.error())};
      if (!write_at(c->offset, *bytes)) return {Attempt::Kind::Fatal, *broken};
      continue;
    }
    if (auto* d = std::get_if<wire::XferDone>(&*rec); d && d->xfer_id == f.id) {
      settle_flush(f);  // its mark must not come back after the rename removed it
      if (f.got != d->total || (f.known_total && d->total != f.total) ||
          ::ftruncate(f.fd.get(), static_cast<off_t>(d->total)) != 0 || ::fsync(f.fd.get()) != 0)
        return {Attempt::Kind::Fatal, fmt::format("the file does not match the announced total {}", d->total)};
      f.total = d->total;
      return {Attempt::Kind::Done, {}, true};
    }
  }
}

}  // namespace

int fetch_command(std::string_view target, const std::string& path, const std::optional<std::string>& as) {
  keep_big_buffers();
  auto resolved = resolve(target);
  if (!resolved) return 1;
  Fetch f;
  f.target = std::string(target);
  f.to = std::move(resolved->first);
  f.path = path;
  f.dest = as ? *as : fs::path(path).filename().string();
  if (f.dest.empty()) {
    err(fmt::format("XFER_FAIL:{}: the path names no file; give --as\n", target));
    return 1;
  }
  std::error_code ec;
  const std::string abs = fs::absolute(f.dest, ec).string();
  // The same file fetched to the same place again is the same transfer, so a second
  // run continues where the first one stopped.
  f.id = "xg-" + short_hash(fmt::format("{}\n{}\n{}\n{}\n{}", resolved->second, f.to.node, f.to.id, path, abs));
  if (auto up = daemon::ensure_daemon(); !up) {
    err(fmt::format("XFER_FAIL:{}: {}\n", target, daemon::not_up_text(up.error())));
    return 1;
  }
  // Written beside the destination and renamed at the end, so a cut-off fetch never
  // leaves a partial file under the asked name.
  f.temp = fmt::format("{}.{}.part", f.dest, f.id);
  f.fd = Fd(::open(f.temp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!f.fd) {
    err(fmt::format("XFER_FAIL:{}: open {}: {}\n", target, f.temp, io_error_from_errno(errno).message));
    return 1;
  }
  load_mark(f);
  auto progress = [&](uint64_t done, uint64_t total, std::string_view state) {
    (void)xfer::write_progress(xfer::transfers_dir(), true, xfer::XferProgress{f.id, path, done, total, std::string(state)});
  };
  // A refusal or an error of the serving node leaves nothing behind; a transfer cut off
  // keeps what it holds for the next run.
  auto fail = [&](const std::string& line, bool keep) {
    settle_flush(f);
    if (!keep || f.have == 0) {
      ::unlink(f.temp.c_str());
      ::unlink(f.mark().c_str());
    }
    progress(f.have, f.total, xfer::STATE_ERROR);
    err(line);
    return 1;
  };
  progress(f.have, 0, xfer::STATE_ACTIVE);
  f.reach = Reach{};
  Patience patience;
  for (;;) {
    Attempt a = fetch_once(f);
    if (a.kind == Attempt::Kind::Done) break;
    // What a run before this one fetched stays for the next.
    if (!f.reach.seen && Clock::now() >= f.reach.offline_by)
      return fail(fmt::format("XFER_FAIL:{}: {}\n", target, offline(f.to, a.why)), true);
    if (a.kind == Attempt::Kind::Retry)
      if (auto why = wansend::no_longer_served(target)) return fail(fmt::format("XFER_FAIL:{}: {}\n", target, *why), true);
    if (a.kind == Attempt::Kind::Fatal) return fail(fmt::format("XFER_FAIL:{}: {}\n", target, a.why), false);
    if (a.kind == Attempt::Kind::Refused)
      return fail(fmt::format("XFER_REFUSED:{}: {} ended the transfer without a reply (its access gate refused this node)\n",
                              target, f.to.node),
                  false);
    if (auto why = patience.after(a, f.to)) return fail(fmt::format("XFER_FAIL:{}: {}\n", target, *why), true);
    patience.retrying(f.id, a.why);
    std::this_thread::sleep_for(500ms);
    restart_lost_daemon();
  }
  if (::rename(f.temp.c_str(), f.dest.c_str()) != 0)
    return fail(fmt::format("XFER_FAIL:{}: rename {}: {}\n", target, f.dest, io_error_from_errno(errno).message), true);
  ::unlink(f.mark().c_str());
  progress(f.total, f.total, xfer::STATE_DONE);
  progress_line().finish(f.id, f.total);
  out(fmt::format("XFER_FETCHED:{} xfer-id={} bytes={} file={} wire={}\n", target, f.id, f.total, f.dest, f.received));
  return 0;
}

}  // namespace qiv::xfercli
