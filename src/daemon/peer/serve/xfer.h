// Serving the file transfers that peers open on a net stream: a fetch (this node sends
// a file) or a push (the peer sends one, this node commits it under its final name).
//
// Where files lie. Every endpoint has its own transfer directory, transfers/<endpoint>
// under the home root; a peer reads and writes only inside the directory of the
// endpoint its first record names, so one endpoint's files are never another's. The
// requested path is read by the same rules on every platform: "/" and "\" both
// separate components, "." components are dropped, and a root, a drive or share
// prefix, a ":" anywhere, a NUL or control character or a ".." component refuse the
// whole path ("refused path {}: must be root-relative"); nothing left is "refused
// empty path". Directories are walked one component at a time with O_NOFOLLOW, so a
// symbolic link anywhere below the endpoint's directory is refused rather than
// followed ("open {}: {}"), and the opened directory is checked once more to lie
// inside the transfer directory by its canonical path.
//
// A push writes a temporary file of its own beside the target, named after the target,
// the transfer id made safe and a digest of the exact id, path and total, so pushes
// whose ids differ only in replaced characters never share one. It is locked while a
// stream writes it, sized to the announced total at the start, and every chunk is
// checked to lie inside that total (offset plus length, without overflow). The bytes
// that arrived in order from the start are flushed to disk every 32 MiB and that
// count is recorded beside the temporary file; the server answers every push with a
// resume record naming it, so a push interrupted by either side (the daemon killed
// included) continues where the committed bytes end. The resume record also asks for
// raw chunks, and, when nothing of the push is durable yet but the target holds a
// committed file of its total, names that file's SHA-256 so an unchanged file need
// not be sent again. At the done record the file is
// flushed to disk and renamed over the target only when every byte of the total was
// written; the directory is flushed after the rename. A write, flush or rename the disk
// refuses (full, say) ends the push with an err record naming the system's reason, so
// the sender stops and says why instead of retrying a node that looks unresponsive; the
// temporary file is then cut back to its recorded durable prefix, which the next push of
// the same transfer continues from, or removed with its record when there is none, so a
// full disk is not left holding a file of the whole announced size.
//
// A fetch whose requester takes raw chunks is answered with a resume record first
// (start offset, total, the file's version tag) and then raw chunks read by the broker
// from the open file; one that names a durable prefix of the same version of the file
// continues there. Older requesters get chunk records from 0.
//
// Progress records (transfers/<id>.recv.json for a push, .send.json for a fetch) are
// written at the start, every few MiB and at the end; a failed write is ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "daemon/broker/broker_net.h"
#include "daemon/local/brain.h"
#include "platform/io.h"

namespace qiv::xfer {

namespace outcome {
struct Refused {};
struct Sent {
  uint64_t bytes = 0;
};
struct Received {
  uint64_t bytes = 0;
};
struct Failed {
  std::string message;
};
struct Detached {};
struct NoEndpoint {};  // the request named no endpoint: refused unanswered
}  // namespace outcome
using XferOutcome = std::variant<outcome::Refused, outcome::Sent, outcome::Received, outcome::Failed,
                                 outcome::Detached, outcome::NoEndpoint>;
// `Refused`, `Sent { bytes: 7 }`, `Received { bytes: 7 }`, `Failed("...")`, `Detached`,
// "xfer refused: no endpoint named".
std::string debug(const XferOutcome& o);

// Bytes between two progress records.
inline constexpr uint64_t kCheckpointBytes = uint64_t{8} << 20;
// Bytes between two flushes to disk of a transfer's in-order prefix.
inline constexpr uint64_t kDurableBytes = uint64_t{32} << 20;

// Flushes a file's written prefix to disk on a thread of its own and then records it,
// so the writer goes on receiving while the disk catches up (a flush on the writer's
// thread stalled it, and through flow control the sender). One flush at a time; the
// owner waits for it before it closes, renames or records anything itself.
class PrefixFlusher {
 public:
  PrefixFlusher() = default;
  PrefixFlusher(PrefixFlusher&&) = default;
  PrefixFlusher& operator=(PrefixFlusher&& other);
  ~PrefixFlusher() { wait(); }
  // Starts: fdatasync(fd), then record(upto) when it succeeded; false (nothing started)
  // while the last flush still runs. `fd` and what `record` uses must stay open until
  // the flush is waited for.
  bool start(int fd, uint64_t upto, std::function<bool(uint64_t)> record);
  // Waits for the flush in progress, if any.
  void wait();
  // The prefix the last finished flush recorded (0 before any).
  uint64_t durable() const { return state_ ? state_->durable.load() : 0; }

 private:
  struct State {
    std::atomic<bool> running{false};
    std::atomic<uint64_t> durable{0};
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The path below `root`/`endpoint` that `requested` names, as its components; or the
// refusal text. `endpoint` must be an endpoint id ("refused endpoint {}: not an
// endpoint id" otherwise).
std::expected<std::vector<std::string>, std::string> confine_path(std::string_view endpoint,
                                                                  std::string_view requested);

// The temporary file's name for a target file name and a push:
// "{name}.{safe id}-{16 hex digits}.part".
std::string temp_name(std::string_view final_name, std::string_view xfer_id, std::string_view path, uint64_t total);

// Opens (create: makes missing ones) the directories `components` below `base`, never
// following a symbolic link; the error names the system's reason.
IoResult<Fd> open_beneath(const std::filesystem::path& base, const std::vector<std::string>& components, bool create);

// The one push in progress on a stream.
class InboundTransfer {
 public:
  // Creates the target's directories, opens and locks the temporary file, sizes it to
  // `total` and takes over the committed prefix of an earlier push of the same
  // transfer. The error text is the system's reason.
  static std::expected<InboundTransfer, std::string> begin(const std::filesystem::path& endpoint_dir,
                                                           const std::vector<std::string>& components,
                                                           std::string xfer_id, std::string path, uint64_t total);

  // Where the requester continues: the committed prefix.
  uint64_t resume_offset() const { return durable_; }
  uint64_t written() const { return written_; }
  uint64_t total() const { return total_; }
  const std::string& xfer_id() const { return xfer_id_; }
  const std::string& path() const { return path_; }

  // "chunk after commit" once committed; a chunk past the total is refused with
  // "chunk at {} with {} bytes runs past the total {}".
  IoResult<> write_chunk(uint64_t offset, std::string_view bytes);
  // Flushes the in-order prefix and records it (a push ending early keeps it).
  void checkpoint();
  // Commits under the final name; "incomplete transfer {}: temp holds neither {} bytes
  // nor a committed final" when the bytes are not all there.
  std::expected<void, std::string> finish(uint64_t total);
  // Whether the last finish failed because the disk refused the flush or the rename
  // (rather than because bytes are missing).
  bool disk_failed() const { return disk_failed_; }
  // After the disk refused a write, flush or rename: the temporary file keeps only the
  // durable prefix its record names (what the next push continues from), or goes with
  // the record when that is nothing. The push cannot go on afterwards.
  void keep_only_durable();

 private:
  InboundTransfer() = default;
  uint64_t in_order() const;

  std::string xfer_id_;
  std::string path_;
  Fd dir_;
  std::string final_name_;
  std::string temp_name_;
  Fd file_;
  bool committed_ = false;
  bool disk_failed_ = false;
  uint64_t total_ = 0;
  uint64_t written_ = 0;
  uint64_t durable_ = 0;
  uint64_t flushing_from_ = 0;  // the in-order prefix last handed to the flusher
  std::map<uint64_t, uint64_t> have_;  // written ranges [start, end), merged
  // Last, so that it is gone (its flush waited for) before the files close.
  PrefixFlusher flusher_;
};

struct ServeOptions {
  std::filesystem::path transfer_root;  // transfers/ under the home root
  std::filesystem::path progress_dir;   // where the progress records go
  // The access gate: true refuses the peer for the endpoint.
  std::function<bool(std::string_view endpoint, std::string_view peer)> refused;
  // The network host of this process, when the service runs beside it: the stream is
  // then read from the host in memory, the client serving only to send. None: read over
  // the client as well.
  std::shared_ptr<broker::NetHostOps> host;
};

// Serves one inbound transfer stream to its end over the service's own broker client
// (its reading from the host itself when the options name one).
// Each fetch or push acts for the endpoint its record names; a request naming none ends
// the stream unanswered.
IoResult<XferOutcome> serve_xfer_stream(brain::BrainClient& client, uint64_t stream_id, std::string_view peer,
                                        const ServeOptions& options);

// Sends ranges of an open file on a stream as raw chunks: the broker reads the file
// itself when it takes a descriptor (`broker_reads`), otherwise the bytes go through
// ordinary sends.
struct FileSender {
  brain::BrainClient& client;
  uint64_t stream_id = 0;
  int fd = -1;
  std::string xfer_id;
  bool broker_reads = true;
  uint64_t next_op = 1;
};
// Sends [from, to). While the broker reads, other events go to `other` (an error from
// it ends the send with that error); `bound` limits each wait for the broker.
IoResult<> send_range(FileSender& sender, uint64_t from, uint64_t to,
                      const std::function<std::optional<IoError>(const brain::Event&)>& other,
                      std::optional<brain::Duration> bound);
// Sends [from, to) in steps of `step` bytes, calling `sent(at)` as each step is through
// (an error from it ends the send with that error); `other` and `bound` as above. Once
// the broker has read one step itself, the request for the next step is queued before
// the last one's answer is waited for, so the broker goes from one to the next without
// waiting for this side to wake between them (on a busy machine that wait outlasted
// what the stream's send buffer held, and the transfer stood still meanwhile).
IoResult<> send_steps(FileSender& sender, uint64_t from, uint64_t to, uint64_t step,
                      const std::function<std::optional<IoError>(uint64_t at)>& sent,
                      const std::function<std::optional<IoError>(const brain::Event&)>& other,
                      std::optional<brain::Duration> bound);

// Sends the err record with the finish flag and gives Failed(message), or the send's
// error.
IoResult<XferOutcome> fail_stream(brain::BrainClient& client, uint64_t stream_id, std::string_view xfer_id,
                                  std::string message);

}  // namespace qiv::xfer
