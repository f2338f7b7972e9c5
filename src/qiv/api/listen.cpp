#include "qiv/api/listen.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "daemon/local/daemon_start.h"
#include "live/digest.h"
#include "msg/render.h"
#include "platform/io.h"
#include "proto/identity.h"
#include "qiv/api/api_auth.h"
#include "qiv/api/hint.h"
#include "qiv/api/listen_adapter.h"
#include "qiv/api/resurface.h"
#include "store/jsonfile.h"
#include "store/perch.h"
#include "store/proc.h"
#include "store/spool.h"

namespace qiv::api {

namespace fs = std::filesystem;

namespace {

bool print_rendered(std::string_view rendered) {
  std::string out;
  msg::append_delivery_lines(out, rendered);
  // Unbuffered: when write returns the lines have left this process.
  return fd_write_all(STDOUT_FILENO, out.data(), out.size()).has_value();
}

}  // namespace

bool print_envelope_lines(std::string_view sender, std::string_view body) {
  return print_rendered(msg::render_delivery_text(sender, body));
}

bool print_delivery(std::string_view id, std::string_view sender, std::string_view body) {
  const std::string rendered = msg::render_delivery_text(sender, body);
  if (!print_rendered(rendered)) return false;
  live::record_digest_event(id, "ulk_message", rendered);
  return true;
}

namespace {

constexpr uint32_t kForgetEveryCycles = 3000;
constexpr uint32_t kReapEveryBusyCycles = 64;
// A backlog is printed and finished this many rows (or about this many bytes) at a time.
constexpr size_t kDrainBatchRows = 1024;
constexpr size_t kDrainBatchBytes = 1 << 20;

std::optional<std::array<int64_t, 4>> journal_of(const fs::path& perch_dir) {
  struct stat st {};
  if (::stat((perch_dir / (std::string(spool::kDbFile) + "-wal")).c_str(), &st) != 0) return std::nullopt;
  return std::array<int64_t, 4>{static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                                static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

sqlite::Db* spool_of(Relay& relay) {
  if (!relay.spool)
    if (auto db = spool::open_consumer(relay.perch_dir)) {
      relay.spool.emplace(std::move(*db));
      relay.spool_set_aside = jsonfile::report_set_aside(relay.perch_dir / spool::kDbFile) || relay.spool_set_aside;
      // Ids printed long ago that no waiting copy carries are forgotten now and then.
      (void)spool::forget_ids(*relay.spool, spool::kKeepPrintedIds);
    }
  return relay.spool ? &*relay.spool : nullptr;
}

}  // namespace

bool deliver_incoming(Relay& relay, msg::Incoming& in) {
  std::vector<msg::Incoming> one;
  one.push_back(std::move(in));
  return deliver_burst(relay, one);
}

void finish_printed(Relay& relay) {
  if (relay.printed.empty() || !relay.spool) return;
  if (spool::finish_ids(*relay.spool, relay.printed)) relay.printed.clear();
}

namespace {

// Writes `out` to standard output, unbuffered; the bytes that left this process (all of
// them unless standard output failed on the way).
// A pipe holds 64 KiB unless told otherwise: a long burst written into one would wait
// on its reader for every 64 KiB. Standard output, when a pipe, is widened to hold the
// burst whole, up to what the machine lets a user have (fs.pipe-max-size, 1 MiB by
// default); a refusal leaves it as it was.
void widen_pipe_for(Relay& relay, size_t bytes) {
  constexpr size_t kPipeDefault = 64 * 1024, kPipeMost = 1024 * 1024;
  if (bytes <= std::max(kPipeDefault, relay.out_pipe_size) || relay.out_pipe_size >= kPipeMost) return;
  const size_t want = std::min(bytes, kPipeMost);
  const size_t got = fd_widen_pipe(STDOUT_FILENO, want);
  relay.out_pipe_size = got >= want ? got : kPipeMost;  // no pipe, or refused: never asked again
}

// A quarter of the widest pipe: the reader still takes the first slice while the next
// are cut and copied in, but is woken (and the pipe's lock passed between the two) a
// quarter as often as with slices of 64 KiB, which cost a megabyte's lines about 0.15 ms
// more. A burst's first slice is that short one, so its reader starts as soon as before.
constexpr size_t kWriteSlice = 256 * 1024;
constexpr size_t kFirstSlice = 64 * 1024;
constexpr size_t kWriteTail = 4 * msg::DELIVERY_LINE_BUDGET;

// Standard output made ready for a burst of `bytes`: whether it is a socket is known,
// and a pipe is widened for it.
void make_room_for(Relay& relay, size_t bytes) {
  if (!relay.out_is_socket) {
    struct stat st {};
    relay.out_is_socket = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
  }
  if (!*relay.out_is_socket) widen_pipe_for(relay, bytes);
}

size_t write_out(Relay& relay, std::string_view out) {
  make_room_for(relay, out.size());
  size_t at = 0;
  while (at < out.size()) {
    // A pipe's reader is woken when a write ends (or fills the pipe), not as its pages
    // fill: a long burst goes in slices, so the reader takes the first while the next
    // are copied in, instead of waiting for the whole megabyte. A slice's lines end past
    // the slice by up to a line: that rest goes with it, not as a write (and a wake-up of
    // the reader) of its own.
    const size_t left = out.size() - at;
    const size_t len = left <= kWriteSlice + kWriteTail ? left : kWriteSlice;
    ssize_t n = *relay.out_is_socket ? ::send(STDOUT_FILENO, out.data() + at, len, MSG_NOSIGNAL)
                                     : ::write(STDOUT_FILENO, out.data() + at, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  return at;
}

// The deliveries' records, handed to the writer of the perch's digest log.
void record_held(Relay& relay, std::vector<std::string> bodies) {
  if (!relay.digest) relay.digest = std::make_unique<live::DigestWriter>(relay.perch_dir);
  relay.digest->record("ulk_message", std::move(bodies));
}

}  // namespace

bool deliver_burst(Relay& relay, std::vector<msg::Incoming>& burst) {
  // A sender that hung up before its turn came has spooled the message: the drain prints
  // it, not this.
  const auto waiting = msg::Incoming::senders_waiting(burst);
  std::vector<msg::Incoming*> live;
  std::vector<std::string> ids;
  for (size_t i = 0; i < burst.size(); ++i) {
    auto& in = burst[i];
    if (in.wants_ack() && !waiting[i]) continue;
    live.push_back(&in);
    if (!in.msg_id().empty()) ids.push_back(in.msg_id());
  }
  sqlite::Db* db = ids.empty() ? nullptr : spool_of(relay);
  std::optional<std::vector<spool::IdClaim>> claims;
  // The last burst's ids are finished in the same transaction.
  if (db)
    if (auto c = spool::claim_ids(*db, ids, relay.printed)) {
      claims = std::move(*c);
      relay.printed.clear();
    }
  // A spool that cannot be written still lets the messages through, unclaimed.
  struct Out {
    msg::Incoming* in;
    bool claimed;
    size_t end;  // where its lines end in what is written
    std::string rendered;  // its envelope text, for the digest
  };
  std::vector<Out> outs;
  // The lines go out as they are cut, a slice at a time once there is a slice's worth (a
  // burst of short messages in one write): the reader takes a long message's first lines
  // while the rest are cut. Each message is whole, and out, before its answer.
  std::string out;
  size_t written = 0;  // bytes that left this process
  bool out_failed = false;
  auto send_out = [&] {
    if (out_failed || out.empty()) return;
    const size_t n = write_out(relay, out);
    written += n;
    out_failed = n < out.size();
    out.clear();
  };
  size_t k = 0;
  for (auto* in : live) {
    bool claimed = false;
    if (!in->msg_id().empty() && claims) {
      auto c = (*claims)[k++];
      // Printed already, or being printed by another consumer from a spooled copy: the
      // sender may count it delivered.
      if (c != spool::IdClaim::Claimed) {
        (void)in->ack();
        continue;
      }
      claimed = true;
    }
    if (out_failed) {  // standard output failed: this one is not printed
      outs.push_back(Out{in, claimed, SIZE_MAX, {}});
      continue;
    }
    // A long body's text was made while it came, as a rule.
    auto ahead = in->take_rendered();
    std::string rendered = ahead ? std::move(*ahead) : msg::render_delivery_text(in->frame.from, in->frame.body);
    auto lines = msg::delivery_line_runs(rendered);
    // Written in slices, but the pipe holds all of them: the writer does not wait for the
    // reader at every slice.
    make_room_for(relay, lines.size_hint());
    out.reserve(out.size() + std::min(lines.size_hint(), kWriteSlice + 2 * msg::DELIVERY_LINE_BUDGET));
    while (!out_failed) {
      const size_t slice = written == 0 ? kFirstSlice : kWriteSlice;
      if (!lines.append_next(out, slice)) break;
      if (out.size() >= slice) send_out();
    }
    outs.push_back(Out{in, claimed, written + out.size(), std::move(rendered)});
  }
  send_out();
  std::vector<std::string> unanswered, bodies;
  bool out_ok = true;
  for (auto& o : outs) {
    if (o.end > written) {
      out_ok = false;
      if (o.claimed) (void)spool::release_id(*db, o.in->msg_id());
      o.in->give_back(relay.perch_dir);
      continue;
    }
    // A sender that heard the answer keeps no copy, so its id may wait for the next
    // transaction; one that did not hear it spools a copy, which must find its id
    // finished at once.
    bool told = o.in->ack();
    if (o.claimed) (told ? relay.printed : unanswered).push_back(o.in->msg_id());
    bodies.push_back(std::move(o.rendered));
  }
  if (db) (void)spool::finish_ids(*db, unanswered);
  record_held(relay, std::move(bodies));
  return out_ok;
}

bool drain_backlog(Relay& relay) {
  sqlite::Db* db = spool_of(relay);
  if (!db) return true;  // a failing drain is an empty backlog
  // Every commit writes the journal: one that looks as it did after a drain that left
  // nothing means there is nothing to do, without asking the database.
  auto journal = journal_of(relay.perch_dir);
  if (journal && relay.drained_at && relay.journal_seen == journal) return true;
  // Nothing committed by anyone else since a drain that left nothing: nothing to do.
  auto version = spool::data_version(*db);
  if (version && relay.drained_at == *version) {
    relay.journal_seen = journal;
    return true;
  }
  // Ids printed live and not yet finished would look like this process's own claims.
  finish_printed(relay);
  spool::DrainScope scope(*db);
  size_t held = 0;
  auto rows = spool::claim(*db, false, &held);
  if (!rows) {
    relay.claim_failed = rows.error();
    return true;
  }
  relay.claim_failed.reset();
  relay.drained_at = held == 0 && version ? std::optional<int64_t>(*version) : std::nullopt;
  relay.journal_seen.reset();  // our own marks change it: looked at again next time
  // A batch of rows goes out in one write and is finished in one transaction; a crash
  // between the two prints that batch again, never loses it.
  std::span<const spool::ClaimedMsg> left(*rows);
  std::string out;
  std::vector<std::string> bodies;
  std::vector<size_t> ends;
  while (!left.empty()) {
    out.clear();
    bodies.clear();
    ends.clear();
    size_t n = 0;
    while (n < left.size() && n < kDrainBatchRows && out.size() < kDrainBatchBytes) {
      bodies.push_back(msg::render_delivery_text(left[n].from, left[n].body));
      msg::append_delivery_lines(out, bodies.back());
      ends.push_back(out.size());
      ++n;
    }
    const size_t written = write_out(relay, out);
    size_t whole = 0;  // rows whose lines all left this process
    while (whole < n && ends[whole] <= written) ++whole;
    relay.handed_out += whole;
    if (whole > 0) {
      (void)spool::finish(*db, left.first(whole));
      bodies.resize(whole);
      record_held(relay, std::move(bodies));
    }
    if (whole < n) {
      (void)spool::release(*db, left.subspan(whole));
      return false;
    }
    left = left.subspan(n);
  }
  // Spans printed are the daemon's to write back into their rows (spool_spans.h): a
  // listener that stays tells its keeper now; a one-shot drain's end tells it by
  // closing the spool (and its drain after the receive then finds the rows as it left
  // them, rather than being written back meanwhile).
  if (relay.watch && std::ranges::any_of(*rows, [](const spool::ClaimedMsg& m) { return m.by_span; }))
    spool::touch_marker(relay.perch_dir);
  // The journal such a drain grew is folded now, so the senders after it find it small
  // (one of a long backlog claimed as spans grows by little).
  if (rows->size() > kDrainBatchRows)
    if (auto j = journal_of(relay.perch_dir); j && (*j)[1] > spool::kFoldAboveBytes) (void)spool::fold_journal(*db);
  return true;
}

namespace {

// Children of roles started while listening must not pile up as zombies.
void reap_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

namespace {

// A watch on the perch directory for files closed after writing, created or moved in: a
// spooling (which closes its marker file there) wakes the listener at once.
Fd watch_perch(const fs::path& perch_dir) {
  Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return fd;
  if (::inotify_add_watch(fd.get(), perch_dir.c_str(), IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) return Fd();
  return fd;
}

// The watch's events say only that something changed: the drain looks for itself.
// Whether there were any.
bool clear_watch(const Fd& watch) {
  if (!watch) return false;
  bool any = false;
  alignas(inotify_event) char buf[4096];
  while (::read(watch.get(), buf, sizeof buf) > 0) any = true;
  return any;
}

}  // namespace

bool receive_cycle(Relay& relay) {
  auto in = relay.listener.recv_poll();
  if (!in) {
    clear_watch(relay.watch);  // woken by it, or the wait ran out
    finish_printed(relay);     // nothing else came to finish them with
  }
  if (in) {
    std::vector<msg::Incoming> burst;
    burst.push_back(std::move(*in));
    for (auto& more : relay.listener.take_ready()) burst.push_back(std::move(more));
    if (!deliver_burst(relay, burst)) return false;
    relay.handed_out += burst.size();
  }
  // Roles' children are reaped when the listener has nothing else to do, and every so
  // often under a flood.
  if (!in || relay.cycles % kReapEveryBusyCycles == 0) reap_children();
  // Every few thousand cycles (ten minutes to an hour when idle, by the wait), the ids
  // printed long ago go.
  if (++relay.cycles % kForgetEveryCycles == 0 && relay.spool)
    (void)spool::forget_ids(*relay.spool, spool::kKeepPrintedIds);
  // A listener whose watch tells it of every spooling looks at the spool after a burst
  // only when the watch fired, and under a flood at least as often as it would when idle
  // (rows another consumer released tell no watch); without a watch, after every receive.
  const auto now = std::chrono::steady_clock::now();
  if (in && relay.watch && !clear_watch(relay.watch) &&
      now - relay.drained_when < std::chrono::milliseconds(LISTEN_WATCHED_POLL_MS))
    return true;
  relay.drained_when = now;
  return drain_backlog(relay);
}

bool listen_loop(Relay& relay, const std::atomic<bool>& stop) {
  if (!drain_backlog(relay)) return false;
  while (!stop.load(std::memory_order_relaxed)) {
    if (!receive_cycle(relay)) return false;
    if (relay.after_wait) relay.after_wait();
  }
  return true;
}

namespace {

// Hands out the perch's undelivered, non-deferred messages without marking them (which
// writes nothing), for a one-shot drain whose claim the spool refused (no room for it on
// the disk, say): they reach the agent and are said to stay spooled, so the next drain
// hands them out again rather than losing them. The exit status.
int hand_out_unmarked(std::string_view id, const fs::path& perch_dir, std::string_view why) {
  auto pending = spool::pending_non_deferred_at(perch_dir);
  if (!pending) {
    print_err(fmt::format("SPOOL_UNREADABLE:{}: {}; the spool could not be read either: {}\n", id, why,
                          pending.error().text()));
    return 1;
  }
  for (const auto& m : *pending)
    if (!print_envelope_lines(m.from_id, m.body)) {
      print_err(fmt::format(
          "LISTEN_WRITE_FAIL:{}: standard output cannot be written; {} message(s) left in the spool\n", id,
          pending->size()));
      return 1;
    }
  if (!pending->empty())
    print_err(fmt::format("SPOOL_KEPT:{}: {} message(s) handed out and left in the spool (they could not "
                          "be marked delivered: {}); free space under {} or the next drain hands them out again\n",
                          id, pending->size(), why, perch::home_root().string()));
  return 0;
}

// `ready --once` on a disk with no room left: binding writes the perch record, its
// marker and its token, which that disk refuses, yet the spool that filled it is what
// the agent needs to read. The spooled messages are handed out without binding: each is
// claimed and finished as any drain does where those marks fit in the spool's journal,
// else handed out unmarked.
int drain_unbound(std::string_view id, const BindError& why, const fs::path& root) {
  std::string reason = bind_error_line(why);
  if (reason.starts_with("BIND_IO: ")) reason = reason.substr(9);
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  const fs::path perch_dir = perch::resolve_under(root, id, perch::ParentHint::Infer());
  print_err(fmt::format("UNBOUND_DRAIN:{}: cannot bind ({}); the spooled messages are handed out without binding\n",
                        id, reason));
  auto db = spool::open_consumer(perch_dir);
  if (!db) return hand_out_unmarked(id, perch_dir, db.error().text());
  auto rows = spool::claim(*db, false);
  if (!rows) return hand_out_unmarked(id, perch_dir, rows.error().text());
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& m = (*rows)[i];
    if (!print_envelope_lines(m.from, m.body)) {
      auto left = std::span<const spool::ClaimedMsg>(*rows).subspan(i);
      (void)spool::release(*db, left);
      print_err(fmt::format(
          "LISTEN_WRITE_FAIL:{}: standard output cannot be written; {} message(s) left in the spool\n", id,
          left.size()));
      return 1;
    }
    (void)spool::finish(*db, m);
  }
  return 0;
}

}  // namespace

int api_listen(const ListenRequest& req, const SeedLink& link, const fs::path& root) {
  if (auto v = validate_endpoint_id(req.id); !v) {
    print_err(fmt::format("INVALID_ID:{}: {}\n", shown_id(req.id), v.error().message()));
    return 1;
  }
  auto anchor = req.parent_pid ? req.parent_pid : proc::current_parent_pid();
  if (!anchor) {
    print_err("NO_PARENT_PID: could not resolve the parent pid anchor\n");
    return 1;
  }
  auto adapter = listen_adapter(req, *anchor);
  if (!adapter) return 1;
  auto token = bind_from_seed(req.id, *anchor, req.subnet, adapter->option, link, root);
  if (!token) {
    if (req.once && out_of_space(token.error())) return drain_unbound(req.id, token.error(), root);
    print_bind_error(token.error());
    return 1;
  }
  print_err(fmt::format("BOUND:{} token={}\n", req.id, *token));
  const fs::path perch_dir = perch::resolve_under(root, req.id, perch::ParentHint::Infer());
  Fd watch = req.once ? Fd() : watch_perch(perch_dir);
  auto listener = msg::MsgListener::bind_in(req.id, root, watch ? LISTEN_WATCHED_POLL_MS : LISTEN_POLL_MS);
  if (!listener) {
    print_err(fmt::format("LISTEN_FAIL:{}: {}\n", req.id, listener.error()));
    return 1;
  }
  Relay relay{req.id, perch_dir, std::move(*listener)};
  relay.watch = std::move(watch);
  // Every message is printed: a long one's lines are ready sooner once it is whole.
  relay.listener.render_ahead = true;
  // A long message passes through a few buffers of its size (received, rendered, cut
  // into lines): kept in the heap for the next one instead of mapped afresh for each,
  // every page faulted in and every unmap a flush of the other threads' address caches.
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
  relay.listener.set_wake_fd(relay.watch ? relay.watch.get() : -1);
  mark_online_for_psyche(req.id, adapter->manifest.get(), relay.perch_dir);
  print_err(fmt::format("READY:{}\n", req.id));
  // Into its own spool: the relay is this thread, so a live send to it would wait on itself.
  auto notif_role = notif_role_runner(adapter->manifest.get(), adapter->adapter_dir);
  queue_shell_context(req.id, root);
  (void)resurface_notifs(req.id, ResurfaceRoute::SpoolOnly, root, notif_role ? &*notif_role : nullptr);
  bool out_ok = true;
  if (!req.once) {
    std::atomic<bool> stop{false};
    // The node stays on the mesh for this endpoint while it listens: a daemon that died
    // under it is started again. One stopped on purpose is left stopped, and the agent
    // told once that its messages from other nodes wait for it, and again once it serves.
    // A start that fails is said once and tried again later and later, up to once a minute.
    auto next_look = std::chrono::steady_clock::now() + LISTEN_DAEMON_LOOK_EVERY;
    int failed = 0;
    bool said_stopped = false;
    relay.after_wait = [&] {
      if (std::chrono::steady_clock::now() < next_look) return;
      auto started = daemon::restart_if_died();
      if (!started && failed == 0) print_err(fmt::format("DAEMON_START_WARN: {}\n", started.error().message));
      if (started && *started != daemon::DaemonLook::HomeGone) {
        const bool stopped = *started == daemon::DaemonLook::Stopped;
        if (stopped != said_stopped)
          print_err(stopped ? fmt::format("DAEMON_STOPPED:{0}: this node's daemon was stopped and is left stopped: "
                                          "messages from other nodes cannot reach {0} until it runs again (`qiv "
                                          "daemon start`); this node's own still arrive\n",
                                          req.id)
                            : fmt::format("DAEMON_SERVING:{0}: this node's daemon runs again: messages from other "
                                          "nodes reach {0} again\n",
                                          req.id));
        said_stopped = stopped;
      }
      failed = started ? 0 : std::min(failed + 1, 5);
      next_look = std::chrono::steady_clock::now() + LISTEN_DAEMON_LOOK_EVERY * (1 << failed);
    };
    out_ok = listen_loop(relay, stop);
  } else {
    out_ok = drain_backlog(relay) && receive_cycle(relay);
    // A spool whose rows could not be claimed still has its messages handed out,
    // unmarked, when only the disk's room for the marks is missing; otherwise the drain
    // says it read nothing rather than succeed empty.
    if (out_ok && relay.claim_failed) {
      finish_printed(relay);
      if (relay.claim_failed->primary() == SQLITE_FULL)
        return hand_out_unmarked(req.id, perch_dir, relay.claim_failed->text());
      auto left = spool::pending_count(perch_dir);
      print_err(fmt::format("SPOOL_UNREADABLE:{}: {}; {} message(s) wait in the spool\n", req.id,
                            relay.claim_failed->text(), left ? fmt::format("{}", *left) : std::string("the")));
      return 1;
    }
    // The spool broke and was set aside (its line said above): an empty drain is then
    // no answer that all was read.
    if (out_ok && relay.spool_set_aside && relay.handed_out == 0) {
      finish_printed(relay);
      if (relay.spool) (void)spool::fold_journal(*relay.spool);
      return 1;
    }
  }
  finish_printed(relay);
  // The senders that spool while this endpoint is away find a small journal. One that is
  // small already is left as it is: a fold costs syncs of its own, and the daemon folds
  // any that grows past the same bound.
  if (relay.spool)
    if (auto journal = journal_of(relay.perch_dir); journal && (*journal)[1] > spool::kFoldAboveBytes)
      (void)spool::fold_journal(*relay.spool);
  if (!out_ok) {
    // Exiting 0 here would tell the agent its mail was handed over; it is still spooled.
    auto left = spool::pending_count(perch_dir);
    print_err(fmt::format("LISTEN_WRITE_FAIL:{}: standard output cannot be written; {} message(s) left in the "
                          "spool\n",
                          req.id, left ? fmt::format("{}", *left) : std::string("the undelivered")));
    return 1;
  }
  return 0;
}

void install_bind_handlers(Services& s) {
  using namespace cli::api_verb;
  s.handler<Seed>() = [](const Call& c) {
    const auto& v = std::get<Seed>(c.args.cmd);
    return api_seed(v.pid, v.session_id, default_seed_link());
  };
  s.handler<Bind>() = [root = s.root](const Call& c) {
    return api_bind(std::get<Bind>(c.args.cmd), c.args.adapter, default_seed_link(), root, c.ctx.manifest.get());
  };
  s.handler<Hint>() = [](const Call& c) { return api_hint(c.ctx, std::get<Hint>(c.args.cmd).session); };
  s.handler<Listen>() = [root = s.root](const Call& c) {
    const auto& v = std::get<Listen>(c.args.cmd);
    ListenRequest req{v.id, v.parent_pid, v.once, v.subnet, c.args.adapter, c.ctx.manifest, c.ctx.install_dir};
    return api_listen(req, default_seed_link(), root);
  };
}

}  // namespace qiv::api
