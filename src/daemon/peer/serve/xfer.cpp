/*
 * Serves file transfers between this node's transfer directory and a peer, one stream at a time.
 * serve_xfer_stream feeds the stream's bytes to a reader whose callbacks act on the records: a
 * fetch goes out through serve_fetch and send_steps, while a push opens an InboundTransfer that
 * takes chunks until a done record commits it. Requested paths pass confine_path before
 * open_beneath walks them. A push is written to a locked temporary file beside its target, with a
 * mark file that says how much of it is on disk; the data must be synced before the mark is
 * written, since a later attempt resumes from it.
 */
#include "daemon/peer/serve/xfer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <system_error>

#include "daemon/broker/stream_inbox.h"
#include "net/ndjson.h"
#include "net/pair_crypto.h"
#include "net/transfer_records.h"
#include "platform/base64.h"
#include "platform/hex.h"
#include "platform/io.h"
#include "platform/record.h"
#include "proto/identity.h"
#include "store/xfer.h"

namespace qiv::xfer {

namespace fs = std::filesystem;

std::string debug(const XferOutcome& o) {
  struct V {
    std::string operator()(const outcome::Refused&) const { return "Refused"; }
    std::string operator()(const outcome::Sent& s) const { return fmt::format("Sent {{ bytes: {} }}", s.bytes); }
    std::string operator()(const outcome::Received& r) const {
      return fmt::format("Received {{ bytes: {} }}", r.bytes);
    }
    std::string operator()(const outcome::Failed& f) const { return "Failed(" + rec::debug_quote(f.message) + ")"; }
    std::string operator()(const outcome::Detached&) const { return "Detached"; }
    std::string operator()(const outcome::NoEndpoint&) const { return "xfer refused: no endpoint named"; }
  };
  return std::visit(V{}, o);
}

namespace {

std::string sys_text(int err) { return std::system_category().message(err); }

std::string root_relative(std::string_view requested) {
  return fmt::format("refused path {}: must be root-relative", requested);
}

// Looks at the first two characters only, so both C: and C:notes count as a drive prefix.
bool is_drive_prefix(std::string_view c) {
  return c.size() >= 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

}  // namespace

// Turns a path another node chose into plain components, splitting at both kinds of slash. For
// example docs//./a.txt gives docs and a.txt. A successful result is never empty, and the callers
// rely on that when they take the last component as the file name and the rest as directories.
std::expected<std::vector<std::string>, std::string> confine_path(std::string_view endpoint,
                                                                  std::string_view requested) {
  if (!validate_endpoint_id(endpoint)) return std::unexpected(fmt::format("refused endpoint {}: not an endpoint id", endpoint));
  // A NUL would cut the name short at the system call; control characters have no
  // place in a file name another node chose.
  for (char ch : requested)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return std::unexpected(root_relative(requested));
  if (!requested.empty() && (requested[0] == '/' || requested[0] == '\\')) return std::unexpected(root_relative(requested));
  std::vector<std::string> out;
  size_t at = 0;
  bool first = true;
  // The bound is inclusive so that the piece after a trailing slash is looked at too; it is empty
  // and skipped, so docs/ yields docs. An empty request goes through the loop once and ends as an
  // empty path.
  while (at <= requested.size()) {
    size_t end = requested.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = requested.size();
    std::string_view c = requested.substr(at, end - at);
    at = end + 1;
    if (first && is_drive_prefix(c)) return std::unexpected(root_relative(requested));
    first = false;
    if (c.empty() || c == ".") continue;
    // Parent steps are refused rather than folded, so a/../b fails even though it would end inside
    // the directory. A colon is refused in whichever component it stands.
    if (c == ".." || c.find(':') != std::string_view::npos) return std::unexpected(root_relative(requested));
    out.emplace_back(c);
  }
  if (out.empty()) return std::unexpected(std::string("refused empty path"));
  return out;
}

// The same transfer gets the same name at each attempt, which is how a retry finds the bytes
// already held. Id, path and total are hashed together and the first 8 bytes give 16 hex digits,
// so a push of the same file with another total gets a temporary file of its own.
std::string temp_name(std::string_view final_name, std::string_view xfer_id, std::string_view path, uint64_t total) {
  std::string key = fmt::format("{}\n{}\n{}", xfer_id, path, total);
  auto d = paircrypto::sha256(key);
  std::string h = hex::encode(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
  return fmt::format("{}.{}-{}.part", final_name, safe_id(xfer_id), h);
}

// Opens one directory at a time, each relative to the one before and with O_NOFOLLOW, so a
// symbolic link below the base ends the walk instead of leading out of it. The base itself is
// opened normally and may be reached through links. The caller owns the descriptor returned and
// names files relative to it, so a later rename of a directory on the way does not redirect them.
IoResult<Fd> open_beneath(const fs::path& base, const std::vector<std::string>& components, bool create) {
  std::error_code ec;
  if (create) fs::create_directories(base, ec);
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(io_error_from_errno(errno));
  for (const auto& c : components) {
    int fd = ::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is no failure: the directory was made by someone else between the two calls. The
      // second open has the same flags, so what now bears the name must still be a real directory.
      if (::mkdirat(dir.get(), c.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(io_error_from_errno(errno));
      fd = ::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // Copied first, because the fstatat below may overwrite errno.
      int err = errno;
      // O_NOFOLLOW|O_DIRECTORY on a link reads as "not a directory": name it for what it is.
      struct stat st {};
      if (::fstatat(dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
      return std::unexpected(IoError{IoKind::Other, sys_text(err), err});
    }
    dir.reset(fd);
  }
  // Belt and braces: the directory reached lies inside the base by its canonical path.
  auto real_base = fs::canonical(base, ec);
  if (ec) return std::unexpected(IoError{IoKind::Other, ec.message(), ec.value()});
  auto reached = fs::read_symlink(fmt::format("/proc/self/fd/{}", dir.get()), ec);
  if (!ec) {
    // With a base of /x, a reached /x/a gives a and /x itself gives a single dot, while /y gives
    // ../y and is refused.
    auto rel = reached.lexically_relative(real_base);
    if (rel.empty() || *rel.begin() == "..")
      return std::unexpected(IoError{IoKind::PermissionDenied, "the directory reached lies outside the transfer directory", 0});
  }
  return dir;
}

// ---- the inbound transfer ----

namespace {

std::string mark_name_of(const std::string& temp) { return temp + ".have"; }

// Reads how many leading bytes of the temporary file are known to be on disk. A mark that is
// missing, empty, too large or not all digits counts as 0, which costs no more than sending those
// bytes again.
uint64_t read_mark(int dir, const std::string& name) {
  Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return 0;
  char buf[32] = {};
  ssize_t n = ::read(f.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  uint64_t v = 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] < '0' || buf[i] > '9') return 0;
    // Tested before the multiplication, with room left for a digit of 9, so the next line cannot
    // wrap around.
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return 0;
    v = v * 10 + static_cast<uint64_t>(buf[i] - '0');
  }
  return v;
}

// The number goes to a side file that is then renamed over the mark, so a reader finds the former
// number or the new one, not part of one. A failure is not reported; a mark already there then
// stays as it was.
void write_mark(int dir, const std::string& name, uint64_t value) {
  const std::string tmp = name + ".new";
  Fd f(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return;
  std::string text = std::to_string(value);
  if (!fd_write_all(f.get(), text.data(), text.size())) return;
  f.reset();
  (void)::renameat(dir, tmp.c_str(), dir, name.c_str());
}

bool regular_of_size(int dir, const std::string& name, uint64_t size) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) == size;
}

}  // namespace

// Opens the temporary file of a push, new or left by an earlier attempt, and works out how much of
// it can be kept. components must not be empty. On success the returned object owns the directory
// and the file, and with the file its lock. On failure the descriptors close by themselves, while
// a temporary file already created stays in place.
std::expected<InboundTransfer, std::string> InboundTransfer::begin(const fs::path& endpoint_dir,
                                                                   const std::vector<std::string>& components,
                                                                   std::string xfer_id, std::string path,
                                                                   uint64_t total) {
  // The total is cast to off_t for ftruncate below, where a larger value would turn negative.
  if (total > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(std::string("the total is too large for a file"));
  // The endpoint's own directory is made the first component below its parent, so the rule against
  // links covers it too. For root/ep and the components a and b.txt, the walk is ep, then a, and
  // b.txt remains as the file name.
  std::vector<std::string> dirs{endpoint_dir.filename().string()};
  dirs.insert(dirs.end(), components.begin(), components.end() - 1);
  auto dir = open_beneath(endpoint_dir.parent_path(), dirs, true);
  if (!dir) return std::unexpected(dir.error().message);
  InboundTransfer t;
  t.final_name_ = components.back();
  struct stat st {};
  // A link or a directory in the target's place is refused before any chunk is taken. A missing
  // target is normal, and a regular file is replaced by the rename in finish.
  if (::fstatat(dir->get(), t.final_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(sys_text(ELOOP));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  }
  t.temp_name_ = temp_name(t.final_name_, xfer_id, path, total);
  Fd f(::openat(dir->get(), t.temp_name_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return std::unexpected(sys_text(errno));
  // The lock goes with this open descriptor and is released when it closes. It keeps two streams
  // from writing one temporary file and its mark; with LOCK_NB the second sender is told at once
  // that the push is busy, where this thread would otherwise wait.
  if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(wire::busy_push_text(xfer_id));
  if (::fstat(f.get(), &st) != 0) return std::unexpected(sys_text(errno));
  uint64_t durable = 0;
  // The file is stretched to its full size before the first chunk, so its size does not tell how
  // much data it holds: a push of 100 bytes that has received 40 still measures 100, and only the
  // mark says 40. A file of another size was not prepared for this total, so nothing in it is
  // counted.
  if (static_cast<uint64_t>(st.st_size) == total) {
    durable = read_mark(dir->get(), mark_name_of(t.temp_name_));
    if (durable > total) durable = 0;
  } else if (::ftruncate(f.get(), static_cast<off_t>(total)) != 0) {
    return std::unexpected(sys_text(errno));
  }
  t.xfer_id_ = std::move(xfer_id);
  t.path_ = std::move(path);
  t.dir_ = std::move(*dir);
  t.file_ = std::move(f);
  t.total_ = total;
  t.durable_ = durable;
  t.written_ = durable;
  t.flushing_from_ = durable;
  // The kept prefix enters the ranges as if it had just been received, so a chunk that continues
  // there joins it. With nothing kept the map must stay empty, since it holds no empty ranges.
  if (durable > 0) t.have_[0] = durable;
  return t;
}

// The flush this object runs is waited for first, because assigning over a joinable std::thread
// ends the program. A flush running in the other object goes on undisturbed, as its thread holds
// its own share of the state.
PrefixFlusher& PrefixFlusher::operator=(PrefixFlusher&& other) {
  wait();
  state_ = std::move(other.state_);
  thread_ = std::move(other.thread_);
  return *this;
}

// Syncs the file on a thread of its own, then records upto. While an earlier flush is running it
// starts nothing and returns false, and the caller can try again later. The descriptor is only
// borrowed, so it must stay open until wait has returned.
bool PrefixFlusher::start(int fd, uint64_t upto, std::function<bool(uint64_t)> record) {
  if (!state_) state_ = std::make_shared<State>();
  if (state_->running.load()) return false;
  // A thread that has finished its work is still joinable, and has to be joined before thread_ is
  // assigned again.
  if (thread_.joinable()) thread_.join();
  state_->running = true;
  thread_ = std::thread([state = state_, fd, upto, record = std::move(record)] {
    // The sync comes first, so the record does not name bytes that a crash could still lose; when
    // the sync fails nothing is recorded. running is cleared only after durable is set.
    if (::fdatasync(fd) == 0 && record(upto)) state->durable = upto;
    state->running = false;
  });
  return true;
}

void PrefixFlusher::wait() {
  if (thread_.joinable()) thread_.join();
}

// How far the file is filled without a hole: with 0 to 40 and 60 to 80 held, the result is 40.
// Only this part can be resumed, because the mark is a single number.
uint64_t InboundTransfer::in_order() const {
  auto it = have_.find(0);
  return it == have_.end() ? 0 : it->second;
}

// Writes a chunk at its own offset and notes the range; chunks may arrive out of order, overlap or
// repeat. A chunk that does not fit the total gives InvalidData, and serve_xfer_stream uses that
// kind to tell a sender's mistake from a failed write.
IoResult<> InboundTransfer::write_chunk(uint64_t offset, std::string_view bytes) {
  if (committed_ || !file_) return io_fail(IoKind::Other, "chunk after commit");
  const uint64_t n = bytes.size();
  if (auto misfit = wire::chunk_misfit(offset, n, total_)) return io_fail(IoKind::InvalidData, std::move(*misfit));
  const std::string_view parts[] = {bytes};
  if (auto w = fd_pwrite_parts(file_.get(), parts, offset); !w) return w;
  if (n == 0) return {};
  const uint64_t end = offset + n;
  // The furthest byte reached, holes ignored. It serves progress notes; whether the file is
  // complete is judged by in_order.
  written_ = std::max(written_, end);
  // Merge [offset, end) into the ranges held.
  uint64_t s = offset, e = end;
  // upper_bound finds the first range starting after s, so only the one before it can cover or
  // touch s. With 0 to 4 and 8 to 12 held, a chunk of 4 to 8 first joins the left range, then
  // swallows the right one, and leaves 0 to 12.
  auto it = have_.upper_bound(s);
  if (it != have_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= s) {
      s = prev->first;
      e = std::max(e, prev->second);
      it = have_.erase(prev);
    }
  }
  while (it != have_.end() && it->first <= e) {
    e = std::max(e, it->second);
    it = have_.erase(it);
  }
  // The ranges stay apart from each other, with a gap between neighbours; the single look back
  // above depends on that.
  have_[s] = e;
  // Off this thread: the next chunks are written while the disk takes the last ones.
  if (const uint64_t upto = in_order(); upto >= flushing_from_ + kDurableBytes)
    if (flusher_.start(file_.get(), upto, [dir = dir_.get(), mark = mark_name_of(temp_name_)](uint64_t n) {
          write_mark(dir, mark, n);
          return true;
        }))
      flushing_from_ = upto;
  return {};
}

// Makes the prefix held so far resumable, before a push is given up or replaced. The background
// flush is waited for first, so the two do not write the mark's side file at once and its smaller
// number cannot land after this one. If the sync fails, the former mark stays.
void InboundTransfer::checkpoint() {
  flusher_.wait();
  durable_ = std::max(durable_, flusher_.durable());
  if (!file_ || committed_) return;
  const uint64_t upto = in_order();
  if (upto <= durable_) return;
  if (::fdatasync(file_.get()) != 0) return;
  write_mark(dir_.get(), mark_name_of(temp_name_), upto);
  durable_ = upto;
}

// Commits by syncing the data, renaming the temporary file over the target, syncing the directory
// and removing the mark. In this order the final name leads to the former file or to the whole new
// one, and does not appear before its data is on disk. An incomplete push returns an error and
// leaves the temporary file and mark for another attempt.
std::expected<void, std::string> InboundTransfer::finish(uint64_t total) {
  flusher_.wait();  // its mark must not come back after the commit removed it
  const std::string mark = mark_name_of(temp_name_);
  if (file_ && !committed_) {
    if (::fsync(file_.get()) != 0) {
      // Lets the caller tell a failure of this node's disk from an incomplete transfer, since both
      // come back as an error text.
      disk_failed_ = true;
      return std::unexpected(fmt::format("flush {}: {}", path_, sys_text(errno)));
    }
    struct stat st {};
    // The size alone would also pass a file with holes, because begin stretched it, so in_order
    // has to reach the total as well. The total in the done record must also be the one the push
    // was opened with.
    const bool whole = total == total_ && in_order() >= total && ::fstat(file_.get(), &st) == 0 &&
                       static_cast<uint64_t>(st.st_size) == total;
    if (whole) {
      if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), final_name_.c_str()) != 0) {
        disk_failed_ = true;
        return std::unexpected(fmt::format("rename {}: {}", path_, sys_text(errno)));
      }
      (void)::fsync(dir_.get());
      (void)::unlinkat(dir_.get(), mark.c_str(), 0);
      committed_ = true;
      file_.reset();
      written_ = total;
      return {};
    }
    // Closing the file gives up its lock, so another attempt can take the push over.
    file_.reset();
  }
  // Not (or no longer) whole here: an earlier stream may have committed it.
  if (regular_of_size(dir_.get(), final_name_, total)) {
    (void)::unlinkat(dir_.get(), temp_name_.c_str(), 0);
    (void)::unlinkat(dir_.get(), mark.c_str(), 0);
    committed_ = true;
    written_ = total;
    return {};
  }
  return std::unexpected(
      fmt::format("incomplete transfer {}: temp holds neither {} bytes nor a committed final", xfer_id_, total));
}

// ---- serving ----

IoResult<XferOutcome> fail_stream(brain::BrainClient& client, uint64_t stream_id, std::string_view xfer_id,
                                  std::string message) {
  // The error line also finishes this side's direction. Failed is returned as an outcome, because
  // the stream was answered; an I/O error is returned only when the answer could not be sent.
  auto line = wire::to_line(wire::XferErr{std::string(xfer_id), message});
  if (auto r = client.net_stream_send(stream_id, line, std::nullopt, true); !r) return std::unexpected(r.error());
  return XferOutcome{outcome::Failed{std::move(message)}};
}

namespace {

IoResult<> finish_empty(brain::BrainClient& client, uint64_t stream_id) {
  if (auto r = client.net_stream_send(stream_id, "", std::nullopt, true); !r) return std::unexpected(r.error());
  return {};
}

void progress(const ServeOptions& o, bool receiving, const std::string& id, const std::string& path, uint64_t done,
              uint64_t total, std::string_view state) {
  (void)write_progress(o.progress_dir, receiving, XferProgress{id, path, done, total, std::string(state)});
}

// Chunk lines gathered into one broker send: fewer, larger local frames.
constexpr size_t kLinesPerSend = 8;

// What names a file's version for a resumed fetch: size, change time and inode.
std::string file_tag(const struct stat& st) {
  // The nanoseconds tell apart two writes of equal size within one second, and the inode tells a
  // file renamed into place from the one it replaced.
  return fmt::format("{}-{}.{}-{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino);
}

// The old form, for a requester that did not ask for raw chunks: chunk records from 0.
IoResult<XferOutcome> send_chunk_records(brain::BrainClient& client, uint64_t stream_id, int fd,
                                         const wire::XferFetch& f, uint64_t length, const ServeOptions& o) {
  std::string buf(ndjson::kChunkBytes, '\0');
  std::string batch;
  size_t lines = 0;
  uint64_t offset = 0, last_note = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) break;
    batch += wire::chunk_line(f.xfer_id, offset, std::string_view(buf.data(), static_cast<size_t>(n)));
    offset += static_cast<uint64_t>(n);
    // With 20 chunks, two sends of 8 lines go out here and the last 4 lines leave together with
    // the done record after the loop.
    if (++lines == kLinesPerSend) {
      if (auto r = client.net_stream_send(stream_id, batch, std::nullopt, false); !r) return std::unexpected(r.error());
      batch.clear();
      lines = 0;
    }
    if (offset - last_note >= kCheckpointBytes) {
      progress(o, false, f.xfer_id, f.path, offset, length, STATE_ACTIVE);
      last_note = offset;
    }
  }
  batch += wire::to_line(wire::XferDone{f.xfer_id, length});
  if (auto r = client.net_stream_send(stream_id, batch, std::nullopt, true); !r) return std::unexpected(r.error());
  progress(o, false, f.xfer_id, f.path, length, length, STATE_DONE);
  return XferOutcome{outcome::Sent{length}};
}

// Answers a fetch with a resume line, the raw chunks and a done line, or hands over to
// send_chunk_records when raw chunks were not asked for. The directories are opened without
// creating them, so a fetch of an unknown path leaves nothing behind and gets an error line.
IoResult<XferOutcome> serve_fetch(brain::BrainClient& client, uint64_t stream_id, const fs::path& endpoint_dir,
                                  const std::vector<std::string>& components, const wire::XferFetch& f,
                                  const ServeOptions& o) {
  std::vector<std::string> dirs{endpoint_dir.filename().string()};
  dirs.insert(dirs.end(), components.begin(), components.end() - 1);
  auto dir = open_beneath(endpoint_dir.parent_path(), dirs, false);
  if (!dir) return fail_stream(client, stream_id, f.xfer_id, fmt::format("open {}: {}", f.path, dir.error().message));
  Fd file(::openat(dir->get(), components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return fail_stream(client, stream_id, f.xfer_id, fmt::format("open {}: {}", f.path, sys_text(errno)));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  // Checked on the open descriptor, so the file examined is the file sent, even if its name comes
  // to mean another one meanwhile.
  if (!S_ISREG(st.st_mode))
    return fail_stream(client, stream_id, f.xfer_id, fmt::format("open {}: not a regular file", f.path));
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (!f.raw) {
    progress(o, false, f.xfer_id, f.path, 0, length, STATE_ACTIVE);
    return send_chunk_records(client, stream_id, file.get(), f, length, o);
  }
  // A requester that holds a prefix of this very version of the file continues there.
  const std::string tag = file_tag(st);
  // In a file of 100 bytes, offset 40 with the matching tag continues at 40; with another tag it
  // starts at 0, because an old prefix and a new rest would not make one file. An offset equal to
  // the length is accepted and leaves only the done record to send.
  const uint64_t from = f.offset > 0 && f.offset <= length && f.tag == tag ? f.offset : 0;
  if (auto r = client.net_stream_send(stream_id, wire::to_line(wire::XferResume{f.xfer_id, from, true, length, tag, {}}),
                                      std::nullopt, false);
      !r)
    return std::unexpected(r.error());
  progress(o, false, f.xfer_id, f.path, from, length, STATE_ACTIVE);
  FileSender sender{client, stream_id, file.get(), f.xfer_id};
  auto sent = [&](uint64_t at) -> std::optional<IoError> {
    progress(o, false, f.xfer_id, f.path, at, length, STATE_ACTIVE);
    return std::nullopt;
  };
  if (auto r = send_steps(sender, from, length, kCheckpointBytes, sent, nullptr, std::nullopt); !r) {
    // A file cut short (or unreadable) mid-way: ended here, the stream tells the requester
    // at once that the transfer was cut off, rather than after its silence bound, and its
    // next attempt starts on the file as it is then.
    (void)client.net_stream_send(stream_id, "", std::nullopt, true);
    return std::unexpected(r.error());
  }
  if (auto r = client.net_stream_send(stream_id, wire::to_line(wire::XferDone{f.xfer_id, length}), std::nullopt, true); !r)
    return std::unexpected(r.error());
  progress(o, false, f.xfer_id, f.path, length, length, STATE_DONE);
  return XferOutcome{outcome::Sent{length}};
}

// The digest of the committed target of a push, when one of the push's total is there.
std::string committed_digest(const fs::path& endpoint_dir, const std::vector<std::string>& components, uint64_t total) {
  // An empty digest means there is nothing to offer, and any failure below gives the same result,
  // so the push goes on as usual.
  if (total == 0) return {};
  std::vector<std::string> dirs{endpoint_dir.filename().string()};
  dirs.insert(dirs.end(), components.begin(), components.end() - 1);
  auto dir = open_beneath(endpoint_dir.parent_path(), dirs, false);
  if (!dir) return {};
  Fd f(::openat(dir->get(), components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The size is compared before hashing, so a file that cannot be the pushed one is not read
  // through.
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != total) return {};
  auto d = paircrypto::sha256_file(f.get());
  if (!d) return {};
  return hex::encode(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
}

}  // namespace

// Sends the bytes from `from` up to `to` as raw chunks. The broker is first asked to read the file
// itself. If it cannot, broker_reads is cleared, so later calls with this sender do not ask again,
// and the bytes are read here from the start of the range. The bound limits each wait for an
// event, not the range as a whole.
IoResult<> send_range(FileSender& s, uint64_t from, uint64_t to, const std::function<std::optional<IoError>(const brain::Event&)>& other,
                      std::optional<brain::Duration> bound) {
  if (from >= to) return {};
  if (s.broker_reads) {
    const uint64_t op = s.next_op++;
    if (auto r = s.client.send_file(s.stream_id, s.fd, s.xfer_id, from, to - from, op); !r) {
      if (r.error().kind != IoKind::InvalidInput) return r;
      s.broker_reads = false;
    } else {
      for (;;) {
        auto ev = s.client.read_event(bound);
        if (!ev) return std::unexpected(ev.error());
        // Only the confirmation with this request's number ends the wait; events that are neither
        // this nor an error go to `other`, which can stop the sending by returning an error.
        if (auto* sent = ev->as<msg::NetSent>(); sent && sent->op_id == op) return {};
        if (auto* e = ev->as<msg::ErrorEvent>()) {
          // A broker from before files could be handed over: send the bytes through it.
          if (e->message.starts_with("unknown command kind")) {
            s.broker_reads = false;
            break;
          }
          return io_fail(IoKind::Other, e->message);
        }
        if (other)
          if (auto stop = other(*ev)) return std::unexpected(*stop);
      }
    }
  }
  std::string buf(wire::kRawChunkBytes, '\0');
  for (uint64_t at = from; at < to;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - at));
    ssize_t n = ::pread(s.fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error_from_errno(errno));
    // Zero bytes before `to` means the file has become shorter; without this test the loop would
    // read the same offset for ever.
    if (n == 0) return io_fail(IoKind::UnexpectedEof, fmt::format("the file ends at {}, before {}", at, to));
    std::string frame = wire::raw_head(s.xfer_id, at, static_cast<uint64_t>(n));
    frame.append(buf.data(), static_cast<size_t>(n));
    if (auto r = s.client.net_stream_send(s.stream_id, frame, std::nullopt, false); !r) return std::unexpected(r.error());
    // pread may give less than was asked for, so both the frame's head and this step use the count
    // it returned.
    at += static_cast<uint64_t>(n);
  }
  return {};
}

// Sends a range in steps and calls sent with the offset reached after each one. For 0 to 10 in
// steps of 4, the bytes 0 to 4 go alone, then 4 to 8 and 8 to 10 are requested together, and sent
// is called with 4, 8 and 10. An error returned by either callback ends the sending.
IoResult<> send_steps(FileSender& s, uint64_t from, uint64_t to, uint64_t step,
                      const std::function<std::optional<IoError>(uint64_t at)>& sent,
                      const std::function<std::optional<IoError>(const brain::Event&)>& other,
                      std::optional<brain::Duration> bound) {
  // A step of 0 would never move the offset forward.
  step = std::max<uint64_t>(step, 1);
  uint64_t at = from;
  // The first step alone: it tells whether the broker reads files at all (an older one
  // refuses the request, and a second request queued behind it would be refused too).
  while (at < to && !(s.broker_reads && s.next_op > 1)) {
    // The step is cut to what remains before it is added, so a very large step cannot overflow.
    // This loop ends once the broker has taken a request; if the broker does not read files, it
    // carries the whole range.
    const uint64_t end = std::min(to, at + std::min(step, to - at));
    if (auto r = send_range(s, at, end, other, bound); !r) return r;
    at = end;
    if (auto stop = sent ? sent(at) : std::nullopt) return std::unexpected(*stop);
  }
  // Then one request ahead: the broker answers them in order, each once its bytes are
  // queued on the stream.
  struct Asked {
    uint64_t op = 0, end = 0;
  };
  std::deque<Asked> asked;
  uint64_t next = at;
  auto ask = [&]() -> IoResult<> {
    const uint64_t end = std::min(to, next + std::min(step, to - next));
    const uint64_t op = s.next_op++;
    if (auto r = s.client.send_file(s.stream_id, s.fd, s.xfer_id, next, end - next, op); !r) return r;
    asked.push_back({op, end});
    next = end;
    return {};
  };
  // at is the end of what was confirmed, next the end of what was requested. As long as at is
  // short of to, a request is outstanding after the inner loop, so asked.front() below is valid.
  while (at < to) {
    while (asked.size() < 2 && next < to)
      if (auto r = ask(); !r) return r;
    auto ev = s.client.read_event(bound);
    if (!ev) return std::unexpected(ev.error());
    if (auto* done = ev->as<msg::NetSent>(); done && done->op_id == asked.front().op) {
      at = asked.front().end;
      asked.pop_front();
      if (auto stop = sent ? sent(at) : std::nullopt) return std::unexpected(*stop);
      continue;
    }
    if (auto* e = ev->as<msg::ErrorEvent>()) return io_fail(IoKind::Other, e->message);
    if (other)
      if (auto stop = other(*ev)) return std::unexpected(*stop);
  }
  return {};
}

// Serves one stream up to its outcome. The bytes come from the inbox when a host is given and
// accepts the subscription, otherwise as broker events, and both ways lead into on_data. The
// record and byte callbacks return true to read on, or store the outcome in end and return false.
IoResult<XferOutcome> serve_xfer_stream(brain::BrainClient& client, uint64_t stream_id, std::string_view peer,
                                        const ServeOptions& o) {
  // Read from the host beside this service when it runs in this process: the chunks
  // come from memory, not through a broker connection.
  std::shared_ptr<broker::StreamInbox> inbox;
  broker::Conn inbox_conn;
  if (o.host) {
    inbox = std::make_shared<broker::StreamInbox>();
    inbox_conn = broker::StreamInbox::conn(inbox);
    // Clearing both after a failed subscription selects the broker path below and leaves Release
    // with nothing to do.
    if (!o.host->subscribe_stream_raw(stream_id, inbox_conn, 0)) inbox.reset(), inbox_conn.reset();
  }
  // Closed before the subscription goes, so a host reader waiting for room returns. The
  // stream is done with for good: what the peer still sends (the rest of a push this side
  // refused, its disk full) is dropped as it comes rather than held, so it does not keep
  // the connection's credit from the streams that follow.
  struct Release {
    broker::NetHostOps* host;
    broker::StreamInbox* inbox;
    const broker::Conn& conn;
    uint64_t stream_id;
    ~Release() {
      if (!inbox) return;
      inbox->close();
      host->release_stream(stream_id, conn);
    }
  } release{o.host.get(), inbox.get(), inbox_conn, stream_id};
  if (!inbox)
    if (auto s = client.subscribe_stream(stream_id, 0, true); !s) return std::unexpected(s.error());
  wire::XferReader reader;
  std::optional<InboundTransfer> push;
  uint64_t last_note = 0;
  // Before anything else: a request naming no endpoint is refused unanswered, one the
  // access gate refuses likewise.
  auto turned_away = [&](const std::string& endpoint) -> std::optional<IoResult<XferOutcome>> {
    // An empty optional lets the request go on. Both refusals finish the stream without a word, so
    // the peer cannot tell them apart; only the outcome returned here does.
    const bool none = endpoint.empty();
    if (!none && !(o.refused && o.refused(endpoint, peer))) return std::nullopt;
    auto r = finish_empty(client, stream_id);
    if (!r) return IoResult<XferOutcome>(std::unexpected(r.error()));
    if (none) return IoResult<XferOutcome>(outcome::NoEndpoint{});
    return IoResult<XferOutcome>(outcome::Refused{});
  };
  std::optional<IoResult<XferOutcome>> end;
  // One chunk's bytes, whichever form they came in.
  auto take_bytes = [&](const std::string& xfer_id, uint64_t offset, std::string_view bytes) -> bool {
    // Bytes that belong to no open push, or to another transfer, are passed over without ending
    // the stream.
    if (!push || push->xfer_id() != xfer_id) return true;
    if (auto w = push->write_chunk(offset, bytes); !w) {
      // What has arrived in order is made resumable before the stream ends, so a later attempt
      // need not send it again.
      push->checkpoint();
      // A chunk out of bounds is the sender's fault; a write the disk refused (full,
      // over quota, failing) is this node's, and no retry of the sender mends it: both
      // are told to the sender, which stops, rather than left to look unresponsive.
      std::string why = w.error().kind == IoKind::InvalidData
                            ? w.error().message
                            : fmt::format("write {}: {}", push->path(), w.error().message);
      end = fail_stream(client, stream_id, xfer_id, std::move(why));
      return false;
    }
    if (push->written() - last_note >= kCheckpointBytes) {
      last_note = push->written();
      progress(o, true, push->xfer_id(), push->path(), last_note, push->total(), STATE_ACTIVE);
    }
    return true;
  };
  auto on_record = [&](wire::XferRecord&& rec) -> bool {
    if (auto* f = std::get_if<wire::XferFetch>(&rec)) {
      // The assignment is also the test: end is filled when the request is turned away and stays
      // empty when it may go on.
      if ((end = turned_away(f->endpoint))) return false;
      auto comps = confine_path(f->endpoint, f->path);
      if (!comps) {
        end = fail_stream(client, stream_id, f->xfer_id, comps.error());
        return false;
      }
      end = serve_fetch(client, stream_id, o.transfer_root / f->endpoint, *comps, *f, o);
      return false;
    }
    if (auto* p = std::get_if<wire::XferPush>(&rec)) {
      if ((end = turned_away(p->endpoint))) return false;
      auto comps = confine_path(p->endpoint, p->path);
      if (!comps) {
        end = fail_stream(client, stream_id, p->xfer_id, comps.error());
        return false;
      }
      if (push) push->checkpoint();
      // The former push has to let go of its file before begin runs. The lock belongs to the open
      // file, not to the process, so a repeated request for the same transfer would otherwise find
      // it busy with itself.
      push.reset();
      auto t = InboundTransfer::begin(o.transfer_root / p->endpoint, *comps, p->xfer_id, p->path, p->total);
      if (!t) {
        end = fail_stream(client, stream_id, p->xfer_id, fmt::format("open {}: {}", p->path, t.error()));
        return false;
      }
      push = std::move(*t);
      // Nothing durable yet: the target may already hold this very file.
      std::string have = push->resume_offset() == 0 ? committed_digest(o.transfer_root / p->endpoint, *comps, p->total)
                                                     : std::string();
      auto r = client.net_stream_send(
          stream_id, wire::to_line(wire::XferResume{p->xfer_id, push->resume_offset(), true, 0, {}, std::move(have)}),
          std::nullopt, false);
      if (!r) {
        end = std::unexpected(r.error());
        return false;
      }
      last_note = push->resume_offset();
      progress(o, true, p->xfer_id, p->path, last_note, p->total, STATE_ACTIVE);
      return true;
    }
    if (auto* c = std::get_if<wire::XferChunk>(&rec)) {
      if (!push || push->xfer_id() != c->xfer_id) return true;
      auto bytes = base64::decode(c->data_b64);
      if (!bytes) {
        push->checkpoint();
        end = io_fail(IoKind::InvalidData, bytes.error());
        return false;
      }
      return take_bytes(c->xfer_id, c->offset, *bytes);
    }
    if (auto* dn = std::get_if<wire::XferDone>(&rec)) {
      if (!push || push->xfer_id() != dn->xfer_id) return true;
      if (auto f = push->finish(dn->total); !f) {
        // A flush or rename the disk refused is told to the sender; an incomplete file is
        // left for its next attempt to complete.
        end = push->disk_failed() ? fail_stream(client, stream_id, dn->xfer_id, f.error())
                                  : io_fail(IoKind::Other, f.error());
        return false;
      }
      // Reached only after finish has succeeded, so the done line below tells the sender that the
      // file stands under its final name.
      progress(o, true, push->xfer_id(), push->path(), dn->total, dn->total, STATE_DONE);
      auto r = client.net_stream_send(stream_id, wire::to_line(wire::XferDone{dn->xfer_id, dn->total}), std::nullopt, true);
      end = r ? IoResult<XferOutcome>(outcome::Received{dn->total}) : std::unexpected(r.error());
      return false;
    }
    if (auto* er = std::get_if<wire::XferErr>(&rec)) {
      // The sender has given up; the part received is kept for another attempt and its message
      // becomes the outcome.
      if (push) push->checkpoint();
      end = XferOutcome{outcome::Failed{er->message}};
      return false;
    }
    return true;
  };
  auto on_raw = [&](const wire::XferRaw& head, uint64_t at, std::string_view piece) {
    return take_bytes(head.xfer_id, at, piece);
  };
  auto on_eof = [&]() -> IoResult<XferOutcome> {
    // An end without a done record is an interruption rather than a failure: the prefix is kept,
    // this side finishes too, and the outcome is Detached.
    if (push) push->checkpoint();
    if (auto r = finish_empty(client, stream_id); !r) return std::unexpected(r.error());
    return XferOutcome{outcome::Detached{}};
  };
  // The stream's bytes; the outcome once the stream is served.
  auto on_data = [&](std::string_view data) -> std::optional<IoResult<XferOutcome>> {
    // feed stops for one of two reasons: a callback has stored an outcome, or the reader itself
    // failed on the bytes. end is therefore looked at first, and reader.error() is used only when
    // it is empty.
    if (reader.feed(data, on_record, on_raw)) return std::nullopt;
    if (end) return std::move(*end);
    if (push) push->checkpoint();
    return fail_stream(client, stream_id, push ? push->xfer_id() : std::string(), reader.error());
  };
  if (inbox) {
    std::deque<broker::StreamInbox::Item> items;
    for (;;) {
      if (auto r = inbox->take(items); !r) {
        if (push) push->checkpoint();
        return std::unexpected(r.error());
      }
      for (auto& item : items) {
        if (item.event) {
          auto ev = msg::decode_event(std::move(*item.event));
          // An event that cannot be decoded, or that is not the end of this stream, is passed
          // over.
          if (auto* e = ev ? std::get_if<msg::NetStreamEof>(&*ev) : nullptr; e && e->stream_id == stream_id)
            return on_eof();
          continue;
        }
        std::optional<IoResult<XferOutcome>> done;
        // Once one part has brought the outcome, the parts behind it are not fed to the reader any
        // more.
        item.data.each_part([&](std::string_view part) {
          if (!done) done = on_data(part);
        });
        if (done) return std::move(*done);
      }
      items.clear();
    }
  }
  for (;;) {
    auto ev = client.next_event();
    if (!ev) return std::unexpected(ev.error());
    if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream_id) return on_eof();
    if (auto* err = ev->as<msg::ErrorEvent>()) {
      if (push) push->checkpoint();
      return io_fail(IoKind::Other, err->message);
    }
    auto* d = ev->as<msg::NetStreamData>();
    // Events of other kinds or other streams can arrive here as well and are skipped.
    if (!d || d->stream_id != stream_id) continue;
    if (auto done = on_data(ev->data)) return std::move(*done);
  }
}

}  // namespace qiv::xfer
