#include "daemon/broker/file_receiver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <deque>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "daemon/local/msg.h"
#include "net/transfer_records.h"
#include "platform/base64.h"
#include "platform/thread_name.h"

namespace qiv::broker {

namespace {

// Small pieces are gathered into one write, up to kGatherPieces of them or kGatherBytes:
// one system call per datagram-sized piece cost more than the copy. Larger pieces (the
// host's chunks of a bulk stream run to 256 KiB) are written as they come. Gathered to
// the end of what one take of the inbox brought, the same writes spent 35-65 % of the
// writer's time in the kernel's copy into the page cache in a 1 GiB fetch, against 16-18 %
// (once 33 %) written as they come and 13 % for a push's receiver, which writes each piece
// as it comes; the fetch trailed the push.
constexpr size_t kGatherPieces = 64;
constexpr uint64_t kGatherBytes = uint64_t{64} << 10;

// Where the file stands, and the pieces read but not yet written.
struct Writing {
  int fd = -1;
  uint64_t total = 0;
  bool known_total = false;
  uint64_t have = 0;
  uint64_t got = 0;       // in order from the start
  uint64_t received = 0;  // chunk bytes taken
  uint64_t gathered_at = 0;
  uint64_t gathered_bytes = 0;
  std::vector<std::string_view> gathered;
  msg::NetRecvFileNote failure;  // error set once the transfer failed

  void fail(std::string why, std::string op = {}) {
    if (!failure.error.empty()) return;
    failure.error = std::move(why);
    failure.error_op = std::move(op);
  }
  bool failed() const { return !failure.error.empty(); }

  // Writes what is gathered; false (the failure set) when the file refused it.
  bool flush() {
    auto w = fd_pwrite_parts(fd, gathered, gathered_at);
    gathered.clear();
    gathered_bytes = 0;
    if (!w) fail(w.error().message, "write");
    return w.has_value();
  }

  // Takes the bytes of a chunk at `at`, gathered when `stays` (they live until the
  // next flush) and what is gathered stays under kGatherBytes, written at once otherwise.
  bool take(uint64_t at, std::string_view bytes, bool stays) {
    // A refused piece leaves the file as the pieces before it made it.
    if (auto misfit = wire::chunk_misfit(at, bytes.size(), known_total ? std::optional(total) : std::nullopt)) {
      (void)flush();
      fail(std::move(*misfit));
      return false;
    }
    if (bytes.empty()) return true;
    if (!gathered.empty() && (at != gathered_at + gathered_bytes || gathered.size() >= kGatherPieces) && !flush())
      return false;
    if (gathered.empty()) gathered_at = at;
    gathered.push_back(bytes);
    gathered_bytes += bytes.size();
    received += bytes.size();
    if (at <= got) got = std::max(got, at + bytes.size());
    return (stays && gathered_bytes < kGatherBytes) || flush();
  }
};

}  // namespace

std::expected<std::unique_ptr<FileReceiver>, std::string> FileReceiver::start(NetHostOps& host,
                                                                              const msg::NetStreamRecvFileReq& req,
                                                                              Fd file, Conn client) {
  struct stat st {};
  const int mode = file ? ::fcntl(file.get(), F_GETFL) : -1;
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || mode < 0 ||
      ((mode & O_ACCMODE) != O_WRONLY && (mode & O_ACCMODE) != O_RDWR) || (mode & O_APPEND))
    return std::unexpected(std::string("net-stream-recv-file: the descriptor is not a regular file open for writing"));
  std::unique_ptr<FileReceiver> r(new FileReceiver());
  r->host_ = &host;
  r->stream_id_ = req.stream_id;
  r->xfer_id_ = req.xfer_id;
  r->have_ = req.have;
  r->file_ = std::move(file);
  r->client_ = std::move(client);
  r->inbox_ = std::make_shared<StreamInbox>();
  r->inbox_conn_ = StreamInbox::conn(r->inbox_);
  if (auto s = host.subscribe_stream_raw(req.stream_id, r->inbox_conn_, 0); !s) return std::unexpected(s.error().message);
  if (auto s = host.send(req.stream_id, req.first, true); !s) {
    host.unsubscribe_stream(req.stream_id, r->inbox_conn_);
    return std::unexpected(s.error().message);
  }
  try {
    r->thread_ = std::thread([self = r.get()] {
      name_this_thread("qiv-recv-file");
      const bool released = self->run();
      // Closed as the reading ends, whyever it ends: the host puts a stream's chunks
      // while it holds the stream, and a put into an inbox nobody takes from would wait
      // (and hold the stream) until the client's connection ended.
      self->inbox_->close();
      if (released) self->host_->release_stream(self->stream_id_, self->inbox_conn_);
    });
  } catch (const std::system_error& e) {
    host.unsubscribe_stream(req.stream_id, r->inbox_conn_);
    return std::unexpected(fmt::format("net-stream-recv-file: no thread: {}", e.what()));
  }
  return r;
}

FileReceiver::~FileReceiver() {
  // Closed before the subscription goes, so a host reader waiting for room returns.
  inbox_closed_.store(true, std::memory_order_release);
  if (inbox_) inbox_->close();
  if (thread_.joinable()) thread_.join();
  // Let go of for good (a no-op once the reading released it): nobody reads the rest, and
  // a stream only unsubscribed would keep the peer's bytes, unread, holding the
  // connection's credit from every other stream.
  if (host_ && inbox_conn_) host_->release_stream(stream_id_, inbox_conn_);
}

bool FileReceiver::run() {
  Writing w;
  w.fd = file_.get();
  w.have = w.got = have_;
  wire::XferReader reader;
  std::string records;  // lines for the next note
  uint64_t noted = w.got;
  bool finished = false;
  // False once the client is gone.
  auto note = [&](bool ended) {
    msg::NetRecvFileNote n{stream_id_, w.got, w.received, std::move(records), ended, {}, {}};
    records.clear();
    noted = w.got;
    return client_->write(msg::envelope(msg::kRecvFileNote, n)).has_value();
  };
  auto on_raw = [&](const wire::XferRaw& head, uint64_t at, std::string_view piece) {
    return head.xfer_id != xfer_id_ || w.take(at, piece, true);
  };
  // Records go to the client in stream order: every byte before one is written first.
  auto pass_on = [&](const wire::XferRecord& rec) {
    if (!w.flush()) return false;
    records += wire::to_line(rec);
    return note(false);
  };
  auto on_record = [&](wire::XferRecord&& rec) -> bool {
    if (auto* c = std::get_if<wire::XferChunk>(&rec)) {
      if (c->xfer_id != xfer_id_) return true;
      auto bytes = base64::decode(c->data_b64);
      if (!bytes) {
        w.fail(fmt::format("chunk at {}: {}", c->offset, bytes.error()));
        return false;
      }
      return w.take(c->offset, *bytes, false);
    }
    if (auto* r = std::get_if<wire::XferResume>(&rec); r && r->xfer_id == xfer_id_) {
      if (!w.flush()) return false;
      if (r->offset > w.have || r->offset > r->total) {
        w.fail("the node offered to continue past what this side holds");
        return false;
      }
      if (r->offset == 0 && w.have > 0 && ::ftruncate(w.fd, 0) != 0) {
        w.fail(io_error_from_errno(errno).message, "truncate");
        return false;
      }
      // Sized to the total at once, as a push's receiver sizes its file: a write inside
      // the file's size changes no inode on disk, one past it did on every write.
      struct stat st {};
      if (::fstat(w.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < r->total &&
          r->total <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
          ::ftruncate(w.fd, static_cast<off_t>(r->total)) != 0) {
        w.fail(io_error_from_errno(errno).message, "truncate");
        return false;
      }
      w.total = r->total;
      w.known_total = true;
      w.have = w.got = r->offset;
    }
    // The transfer's last word: nothing after it is written (the client renames the
    // file at a done record).
    if (auto* d = std::get_if<wire::XferDone>(&rec); d && d->xfer_id == xfer_id_) finished = true;
    if (auto* e = std::get_if<wire::XferErr>(&rec); e && e->xfer_id == xfer_id_) finished = true;
    return pass_on(rec) && !finished;
  };
  std::deque<StreamInbox::Item> items;
  for (;;) {
    if (!inbox_->take(items)) return false;  // closed: the client's connection ended
    bool ended = false;
    for (auto& item : items) {
      if (item.event) {
        auto ev = msg::decode_event(std::move(*item.event));
        if (auto* e = ev ? std::get_if<msg::NetStreamEof>(&*ev) : nullptr; e && e->stream_id == stream_id_) {
          ended = true;
          break;
        }
        continue;
      }
      bool ok = true;
      item.data.each_part([&](std::string_view part) {
        if (ok) ok = reader.feed(part, on_record, on_raw);
      });
      if (finished) break;
      if (!ok) {
        if (!w.failed()) w.fail(reader.error().empty() ? std::string("stopped") : reader.error());
        break;
      }
      // Stopped (the client's connection ended): what is left goes unwritten, so
      // nothing is written into the file once its client may have moved on.
      if (inbox_closed_.load(std::memory_order_acquire)) return false;
    }
    if (!w.failed()) (void)w.flush();
    items.clear();
    if (w.failed()) {
      w.failure.stream_id = stream_id_;
      w.failure.upto = w.got;
      w.failure.received = w.received;
      (void)client_->write(msg::envelope(msg::kRecvFileNote, w.failure));
      return false;
    }
    if (finished) return true;
    if (ended) {
      (void)note(true);
      return true;
    }
    if (w.got - noted >= msg::kRecvFileNoteEvery && !note(false)) return false;
  }
}

}  // namespace qiv::broker
