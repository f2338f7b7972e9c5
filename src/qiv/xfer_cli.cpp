/*
 * Runs one push or one fetch from start to exit code, with the local broker as the only way to the
 * other node. Both commands resolve the target, make sure the daemon is up, then use open_link for
 * a client and a subscribed stream. Records come back through next_record, which shares a receive
 * buffer and a queue of parsed records with pending_trouble, so one pair must serve a stream for
 * its whole life. A push wraps push_once in a retry loop driven by the Attempt it returns; a fetch
 * makes a single attempt into a temporary file.
 */
#include "qiv/xfer_cli.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "daemon/brain.h"
#include "daemon/daemon_start.h"
#include "daemon/serve/serveprobe.h"
#include "daemon/transport_names.h"
#include "net/ndjson.h"
#include "net/pair_crypto.h"
#include "net/transfer_records.h"
#include "platform/base64.h"
#include "platform/hex.h"
#include "platform/io.h"
#include "qiv/wansend.h"
#include "store/roster.h"
#include "store/subnet.h"
#include "store/xfer.h"

namespace qiv::xfercli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void err(const std::string& s) { (void)fd_write_all(STDERR_FILENO, s.data(), s.size()); }
void out(const std::string& s) { (void)fd_write_all(STDOUT_FILENO, s.data(), s.size()); }

// Raw bytes handed to the broker in one send: 16 chunk records.
constexpr size_t kChunksPerSend = 16;
// 8 MiB, measured from the last note and not from zero: a push resumed at 20 MiB reports after the
// first batch that reaches 28 MiB.
constexpr uint64_t kNoteEvery = uint64_t{8} << 20;

// A system clock set before 1970 gives 0; the cast alone would turn the negative count into a huge
// one.
uint64_t wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

IoResult<brain::BrainClient> connect() {
  return brain::BrainClient::connect_pumped(daemon::broker_socket_name(), wall_ms(), std::chrono::seconds(30));
}

// Keeps the first 12 of the digest's 32 bytes, so the result has 24 hex characters whatever the
// length of the text.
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
      err(fmt::format("NO_ENDPOINT:{}: no routable remote instance in any visible subnet\n", target));
    }
    void operator()(const wansend::sent::Failed& f) const { err(fmt::format("XFER_FAIL:{}: {}\n", target, f.error)); }
    // std::visit needs an overload for each alternative of the outcome, so this one exists
    // although it has nothing to print.
    void operator()(const wansend::sent::Sent&) const {}
  };
  std::visit(P{target}, std::get<wansend::WanSendOutcome>(r));
  return std::nullopt;
}

// One attempt's end.
struct Attempt {
  // Done and Retry speak for themselves in push_command's loop; Fatal ends the command with `why`,
  // and Refused ends it with the access gate line. Retry is the default, so an attempt is repeated
  // unless something marks it as final.
  enum class Kind { Done, Fatal, Refused, Retry } kind = Kind::Retry;
  std::string why;
  // Set once the attempt got as far as sending file data or the closing record; push_command then
  // starts its retry window afresh.
  bool progressed = false;
};

// The stream is reached only through this client, so the two travel together and the client must
// stay alive until the transfer ends.
struct Link {
  brain::BrainClient client;
  uint64_t stream = 0;
};

// Dials the node, checks that it serves a subnet the two share, opens the transfer's
// stream and subscribes to it.
std::expected<Link, Attempt> open_link(const wansend::Resolved& to) {
  auto client = connect();
  if (!client) return std::unexpected(Attempt{Attempt::Kind::Retry, "broker connect: " + client.error().message});
  auto dialed = client->net_dial(to.addr, std::nullopt);
  if (!dialed) return std::unexpected(Attempt{Attempt::Kind::Retry, dialed.error().message});
  const auto roster = roster::RosterStore::load();
  // Holds the last shared subnet the node declined, and is cleared as soon as one is served. With
  // shared subnets a and b, a declined and b served, the link goes ahead; with both declined the
  // attempt is Fatal and names b.
  std::optional<std::string> refused_subnet;
  for (const auto& s : subnet::SubnetStore::load().subnets) {
    if (!roster.is_member(s.name, to.node)) continue;
    auto serving = serveprobe::probe(*client, dialed->conn_id, s.name);
    // A probe that fails tells nothing about the subnet, so it is worth another attempt, while a
    // clear no is final.
    if (!serving) return std::unexpected(Attempt{Attempt::Kind::Retry, "serve probe: " + serving.error().message});
    if (*serving) {
      refused_subnet.reset();
      break;
    }
    refused_subnet = s.name;
  }
  if (refused_subnet)
    return std::unexpected(
        Attempt{Attempt::Kind::Fatal, fmt::format("{} does not serve subnet {}", to.node, *refused_subnet)});
  auto opened = client->net_stream_open(dialed->conn_id, std::nullopt);
  if (!opened) return std::unexpected(Attempt{Attempt::Kind::Retry, opened.error().message});
  // Subscribed before the caller sends its first record, so the answer cannot come ahead of the
  // subscription.
  if (auto s = client->subscribe_stream(opened->stream_id, 0); !s)
    return std::unexpected(Attempt{Attempt::Kind::Retry, s.error().message});
  return Link{std::move(*client), opened->stream_id};
}

// The next record from the peer within `bound`, or the attempt's end.
std::expected<wire::XferRecord, Attempt> next_record(Link& link, ndjson::RecvBuffer& buf,
                                                     std::vector<wire::XferRecord>& ready,
                                                     std::chrono::milliseconds bound, const std::string& node) {
  // The bound covers the whole call, not each event: with 30 s allowed, an unrelated event after
  // 10 s leaves 20 s. A record already waiting in `ready` is returned at once, without reading or
  // looking at the clock.
  const auto deadline = Clock::now() + bound;
  while (ready.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return std::unexpected(Attempt{Attempt::Kind::Retry, fmt::format("no answer from {} within {} ms", node, bound.count())});
    auto ev = link.client.read_event(left);
    if (!ev) {
      // Goes back to the deadline check, which alone decides that time is up and words the message
      // with the full bound.
      if (ev.error().kind == IoKind::TimedOut) continue;
      return std::unexpected(Attempt{Attempt::Kind::Retry, ev.error().message});
    }
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == link.stream) {
      // One event may complete several records. The first is returned and the others wait in
      // `ready` for later calls, in order of arrival.
      for (auto& r : wire::read_xfer_records(buf, ev->data)) ready.push_back(std::move(r));
    } else if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == link.stream) {
      // Says only that the stream ended while a record was awaited. What that means depends on the
      // moment: push_once turns it into Retry once its data is out.
      return std::unexpected(Attempt{Attempt::Kind::Refused, "stream ended"});
    } else if (auto* x = ev->as<msg::ErrorEvent>()) {
      return std::unexpected(Attempt{Attempt::Kind::Retry, x->message});
    }
  }
  auto r = std::move(ready.front());
  ready.erase(ready.begin());
  return r;
}

// Errors the broker reported for the sends so far, without waiting.
std::optional<Attempt> pending_trouble(Link& link, ndjson::RecvBuffer& buf, std::vector<wire::XferRecord>& ready) {
  // Takes events until a read with no wait times out, which is the normal way out and means no
  // trouble. Called after each batch, it lets a push stop early instead of sending the rest of the
  // file to a peer that has already reported an error.
  for (;;) {
    auto ev = link.client.read_event(std::chrono::milliseconds(0));
    if (!ev) {
      if (ev.error().kind == IoKind::TimedOut) return std::nullopt;
      return Attempt{Attempt::Kind::Retry, ev.error().message};
    }
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == link.stream) {
      for (auto& r : wire::read_xfer_records(buf, ev->data)) {
        if (auto* e = std::get_if<wire::XferErr>(&r)) return Attempt{Attempt::Kind::Fatal, e->message};
        // Not an error, so it is kept for next_record, which push_once calls after the last chunk.
        ready.push_back(std::move(r));
      }
    } else if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == link.stream) {
      // Retry and not Refused: the peer has already answered this push, so the end of the stream
      // is no sign of its access gate.
      return Attempt{Attempt::Kind::Retry, "the peer ended the stream"};
    } else if (auto* x = ev->as<msg::ErrorEvent>()) {
      return Attempt{Attempt::Kind::Retry, x->message};
    }
  }
}

struct Push {
  std::string target;
  wansend::Resolved to;
  // Borrowed from the Fd in push_command, which stays open over all the attempts.
  int fd = -1;
  std::string path;  // at the destination
  uint64_t total = 0;
  std::string id;
  uint64_t sent_bytes = 0;  // bytes this command put on the wire, over all attempts
};

// The result is dropped on purpose: a progress record that cannot be written does not stop the
// transfer.
void note_progress(const Push& p, uint64_t done, std::string_view state) {
  (void)xfer::write_progress(xfer::transfers_dir(), false, xfer::XferProgress{p.id, p.path, done, p.total, std::string(state)});
}

// One full pass over a new link: announce the file, learn the offset to start from, send chunks
// from there, send the closing record and wait for the peer to confirm it. Nothing of the position
// is carried over from an earlier attempt; the peer's answer sets it each time. Only a matching
// XferDone from the peer makes the attempt Done, since a send that succeeded does not show that
// the file was committed.
Attempt push_once(Push& p) {
  auto link = open_link(p.to);
  if (!link) return link.error();
  ndjson::RecvBuffer buf;
  std::vector<wire::XferRecord> ready;
  auto first = wire::to_line(wire::XferPush{p.path, p.total, p.id, p.to.id});
  if (auto s = link->client.net_stream_send(link->stream, first, std::nullopt, false); !s)
    return {Attempt::Kind::Retry, s.error().message};
  auto answer = next_record(*link, buf, ready, 30s, p.to.node);
  if (!answer) return answer.error();
  uint64_t offset = 0;
  if (auto* e = std::get_if<wire::XferErr>(&*answer)) return {Attempt::Kind::Fatal, e->message};
  // Clamped to the file's size, so an offset at the end or past it sends no chunk and goes
  // straight to the closing record. An answer that is neither an error nor a resume leaves 0, the
  // whole file.
  if (auto* r = std::get_if<wire::XferResume>(&*answer)) offset = std::min(r->offset, p.total);
  if (offset > 0) err(fmt::format("XFER_RESUMED:{} at {} of {}\n", p.id, offset, p.total));
  std::string block(ndjson::kChunkBytes, '\0');
  std::string batch;
  uint64_t last_note = offset;
  while (offset < p.total) {
    batch.clear();
    for (size_t i = 0; i < kChunksPerSend && offset < p.total; ++i) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), p.total - offset));
      // Reads at an explicit offset, so a new attempt can start anywhere without a seek. The
      // offset then moves by what was read, not by what was asked, so a short read leaves no gap.
      ssize_t n = ::pread(p.fd, block.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // `want` is at least 1 here, so a read of 0 means the file ends before the size taken at the
      // start. Another attempt would meet the same end, hence Fatal.
      if (n <= 0) return {Attempt::Kind::Fatal, fmt::format("read: {}", n < 0 ? io_error_from_errno(errno).message : "the file got shorter")};
      batch += wire::chunk_line(p.id, offset, std::string_view(block.data(), static_cast<size_t>(n)));
      offset += static_cast<uint64_t>(n);
      p.sent_bytes += static_cast<uint64_t>(n);
    }
    if (auto s = link->client.net_stream_send(link->stream, batch, std::nullopt, false); !s)
      return {Attempt::Kind::Retry, s.error().message, true};
    if (auto t = pending_trouble(*link, buf, ready)) {
      t->progressed = true;
      return *t;
    }
    if (offset - last_note >= kNoteEvery) {
      err(fmt::format("XFER_PROGRESS:{} {}/{}\n", p.id, offset, p.total));
      note_progress(p, offset, xfer::STATE_ACTIVE);
      last_note = offset;
    }
  }
  // Sent even when the loop had nothing to do, as for an empty file or one the peer already holds
  // in full.
  if (auto s = link->client.net_stream_send(link->stream, wire::to_line(wire::XferDone{p.id, p.total}), std::nullopt, false); !s)
    return {Attempt::Kind::Retry, s.error().message, true};
  // Committing flushes the whole file to disk on the other side: give it time.
  for (;;) {
    // The wait applies to each record: one that is neither an error nor this transfer's XferDone
    // is passed over and the 120 s start again.
    auto rec = next_record(*link, buf, ready, 120s, p.to.node);
    if (!rec) {
      auto a = rec.error();
      // Left as Refused, this would end the command with the access gate message, though the peer
      // had accepted the push. As Retry, the next attempt asks for the offset again and sends only
      // what is lacking.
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

// The bulk path allocates and frees buffers of a few MiB per MiB sent; served from the
// heap they are reused, mapped afresh each time every page faults in again.
void keep_big_buffers() {
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

}  // namespace

int push_command(std::string_view target, const std::string& file, const std::optional<std::string>& as) {
  keep_big_buffers();
  // Opened and checked before the target is resolved, so a bad file name ends the command without
  // any network work. Size and change time are taken from this descriptor, hence from the very
  // file that is read.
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
  // Made absolute for the id only: `a.bin` pushed from two directories gives two transfers. The
  // change time is part of the id too, so an edited file starts a new transfer and is not joined
  // to the old bytes. The error_code form reports failure without throwing.
  const std::string abs = fs::absolute(file, ec).string();
  // The same file pushed to the same place again is the same transfer, so a second run
  // continues where the first one stopped.
  p.id = "xf-" + short_hash(fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}.{}", resolved->second, p.to.node, p.to.id, p.path,
                                        abs, p.total, st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  if (!daemon::ensure_daemon()) {
    err(fmt::format("XFER_FAIL:{}: daemon did not come up\n", target));
    return 1;
  }
  note_progress(p, 0, xfer::STATE_ACTIVE);
  auto give_up = Clock::now() + kRetryFor;
  for (;;) {
    Attempt a = push_once(p);
    if (a.kind == Attempt::Kind::Done) break;
    if (a.kind == Attempt::Kind::Fatal) {
      note_progress(p, 0, xfer::STATE_ERROR);
      err(fmt::format("XFER_FAIL:{}: {}\n", target, a.why));
      return 1;
    }
    // Reaches here only from the wait for the first answer; later ends of the stream come back as
    // Retry.
    if (a.kind == Attempt::Kind::Refused) {
      note_progress(p, 0, xfer::STATE_ERROR);
      err(fmt::format("XFER_REFUSED:{}: {} ended the transfer without a reply (its access gate refused this node)\n",
                      target, p.to.node));
      return 1;
    }
    // Must come before the check below. A long push that loses its link every few minutes goes on
    // as long as each attempt sends data, while a node that cannot be dialed ends the command
    // after kRetryFor.
    if (a.progressed) give_up = Clock::now() + kRetryFor;
    if (Clock::now() >= give_up) {
      note_progress(p, 0, xfer::STATE_ERROR);
      err(fmt::format("XFER_FAIL:{}: {}\n", target, a.why));
      return 1;
    }
    err(fmt::format("XFER_RETRY:{}: {}\n", p.id, a.why));
    std::this_thread::sleep_for(500ms);
  }
  err(fmt::format("XFER_PROGRESS:{} {}/{}\n", p.id, p.total, p.total));
  note_progress(p, p.total, xfer::STATE_DONE);
  // `wire` counts the file bytes sent by this run, so it can differ from `bytes`: a 100 MiB file
  // resumed at 60 MiB shows 40 MiB, and chunks sent again after a lost link count twice.
  out(fmt::format("XFER_SENT:{} xfer-id={} bytes={} path={} wire={}\n", target, p.id, p.total, p.path, p.sent_bytes));
  return 0;
}

int fetch_command(std::string_view target, const std::string& path, const std::optional<std::string>& as) {
  keep_big_buffers();
  auto resolved = resolve(target);
  if (!resolved) return 1;
  const auto& to = resolved->first;
  const std::string dest = as ? *as : fs::path(path).filename().string();
  // A path ending in a slash, such as `logs/`, has an empty file name, and an empty --as ends here
  // as well.
  if (dest.empty()) {
    err(fmt::format("XFER_FAIL:{}: the path names no file; give --as\n", target));
    return 1;
  }
  // The clock is part of the id, so each run is a new transfer with its own temporary name; unlike
  // a push, a fetch is not resumed.
  const std::string id = fmt::format("xg-{}", short_hash(fmt::format("{}\n{}\n{}\n{}\n{}", resolved->second, to.node,
                                                                     to.id, path, wall_ms())));
  if (!daemon::ensure_daemon()) {
    err(fmt::format("XFER_FAIL:{}: daemon did not come up\n", target));
    return 1;
  }
  auto link = open_link(to);
  if (!link) {
    err(fmt::format("XFER_FAIL:{}: {}\n", target, link.error().why));
    return 1;
  }
  // Written beside the destination and renamed at the end, so a cut-off fetch never
  // leaves a partial file under the asked name.
  const std::string temp = fmt::format("{}.{}.part", dest, id);
  // O_EXCL makes the open fail if the name exists, so the file written, and removed on failure, is
  // one this run created.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) {
    err(fmt::format("XFER_FAIL:{}: open {}: {}\n", target, temp, io_error_from_errno(errno).message));
    return 1;
  }
  // For use only after the open above: it removes the temporary file. Earlier failures return
  // directly, as there is nothing to remove yet.
  auto fail = [&](const std::string& line) {
    ::unlink(temp.c_str());
    (void)xfer::write_progress(xfer::transfers_dir(), true, xfer::XferProgress{id, path, 0, 0, std::string(xfer::STATE_ERROR)});
    err(line);
    return 1;
  };
  if (auto s = link->client.net_stream_send(link->stream, wire::to_line(wire::XferFetch{path, id, to.id}), std::nullopt, true); !s)
    return fail(fmt::format("XFER_FAIL:{}: {}\n", target, s.error().message));
  ndjson::RecvBuffer buf;
  std::vector<wire::XferRecord> ready;
  uint64_t got = 0, last_note = 0;
  for (;;) {
    // 60 s for each record, not for the whole file, so a large fetch may take as long as it needs
    // while records keep coming.
    auto rec = next_record(*link, buf, ready, 60s, to.node);
    if (!rec) {
      if (rec.error().kind == Attempt::Kind::Refused)
        return fail(fmt::format("XFER_REFUSED:{}: {} ended the transfer without a reply (its access gate refused this node)\n",
                                target, to.node));
      return fail(fmt::format("XFER_FAIL:{}: {}\n", target, rec.error().why));
    }
    if (auto* e = std::get_if<wire::XferErr>(&*rec)) return fail(fmt::format("XFER_FAIL:{}: {}\n", target, e->message));
    if (auto* c = std::get_if<wire::XferChunk>(&*rec); c && c->xfer_id == id) {
      auto bytes = base64::decode(c->data_b64);
      if (!bytes) return fail(fmt::format("XFER_FAIL:{}: chunk at {}: {}\n", target, c->offset, bytes.error()));
      // Written as a subtraction because offset plus size could wrap around. It keeps each write
      // position within off_t, which is signed, and the sum used for `got` below exact.
      if (c->offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - bytes->size())
        return fail(fmt::format("XFER_FAIL:{}: chunk at {} lies past any file\n", target, c->offset));
      size_t done = 0;
      // pwrite may take fewer bytes than given; the loop writes the rest at the matching offset.
      while (done < bytes->size()) {
        ssize_t w = ::pwrite(fd.get(), bytes->data() + done, bytes->size() - done, static_cast<off_t>(c->offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(fmt::format("XFER_FAIL:{}: write {}: {}\n", target, temp, io_error_from_errno(errno).message));
        done += static_cast<size_t>(w);
      }
      // The highest end of any chunk, not a sum: a chunk of 50 bytes at 100 gives 150, and one of
      // 100 bytes at 0 after it leaves 150.
      got = std::max(got, c->offset + bytes->size());
      if (got - last_note >= kNoteEvery) {
        // The total is shown as `?` because it is first learned from the closing XferDone.
        err(fmt::format("XFER_PROGRESS:{} {}/?\n", id, got));
        last_note = got;
      }
    } else if (auto* d = std::get_if<wire::XferDone>(&*rec); d && d->xfer_id == id) {
      // A total below the highest byte written is refused rather than cut to fit. The flush comes
      // before the rename, so the asked name is not given to data that may still be unwritten on
      // disk.
      if (got > d->total || ::ftruncate(fd.get(), static_cast<off_t>(d->total)) != 0 || ::fsync(fd.get()) != 0)
        return fail(fmt::format("XFER_FAIL:{}: the file does not match the announced total {}\n", target, d->total));
      // Both names are in the same directory, so the rename replaces an existing file in one step:
      // a reader sees the old file or the new one.
      if (::rename(temp.c_str(), dest.c_str()) != 0)
        return fail(fmt::format("XFER_FAIL:{}: rename {}: {}\n", target, dest, io_error_from_errno(errno).message));
      (void)xfer::write_progress(xfer::transfers_dir(), true,
                                 xfer::XferProgress{id, path, d->total, d->total, std::string(xfer::STATE_DONE)});
      err(fmt::format("XFER_PROGRESS:{} {}/{}\n", id, d->total, d->total));
      out(fmt::format("XFER_FETCHED:{} xfer-id={} bytes={} file={}\n", target, id, d->total, dest));
      return 0;
    }
  }
}

}  // namespace qiv::xfercli
