/*
 * Runs a side effect between two records of its key, so a repeat of a completed request is
 * answered without acting again. Opening replays the file's lines into completed and pending keys.
 * A run then checks the completed set, marks the key pending, calls the effect with the lock
 * released, and locks again to record success. Completed keys sit both in a set for lookup and in
 * a queue per scope for age, and the two must change together.
 */
#include "daemon/broker/effect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/utf8.h"

namespace qiv::effect {

std::string_view kind_name(EffectKind kind) {
  switch (kind) {
    case EffectKind::Pty: return "pty";
    case EffectKind::Spool: return "spool";
    case EffectKind::Registry: return "registry";
    case EffectKind::NetDial: return "net-dial";
    case EffectKind::NetSend: return "net-send";
  }
  return "pty";
}

namespace {

// The whole token must be a number: "12x" stops short of the end and is refused, as are a sign and
// a value past 64 bits.
bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
    // Three words are all load reads, so the kind that ends a PENDING line is never looked at.
    if (out.size() == 3) break;
  }
  return out;
}

}  // namespace

IoResult<std::pair<KeySet, KeySet>> EffectJournal::load(const std::filesystem::path& path,
                                                        std::vector<EffectKey>* done_order) {
  KeySet done, pending;
  auto text = file::read_all(path);
  if (!text) {
    if (text.error().kind == IoKind::NotFound) return std::pair{std::move(done), std::move(pending)};
    return std::unexpected(text.error());
  }
  if (!utf8::valid(*text)) return io_fail(IoKind::InvalidData, "stream did not contain valid UTF-8");
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto t = tokens(line);
    EffectKey key;
    if (t.size() < 3 || !parse_u64(t[1], key.scope) || !parse_u64(t[2], key.op_id)) continue;
    if (t[0] == "PENDING") {
      // Lines are replayed in file order and DONE wins: a PENDING for a key already done is
      // ignored, and a DONE removes the key from pending, so no key comes back in both sets.
      if (!done.count(key)) pending.insert(key);
    } else if (t[0] == "DONE") {
      pending.erase(key);
      if (done.insert(key).second && done_order) done_order->push_back(key);
    }
  }
  return std::pair{std::move(done), std::move(pending)};
}

IoResult<std::unique_ptr<EffectJournal>> EffectJournal::open(const std::filesystem::path& path, JournalLimits limits) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_error_from_errno(ec.value()));
  }
  std::vector<EffectKey> order;
  auto sets = load(path, &order);
  if (!sets) return std::unexpected(sets.error());
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  // The done set starts empty on purpose. remember() returns early for a key it already finds
  // there, so handing over the loaded set would leave order_ unfilled and nothing would ever age
  // out.
  std::unique_ptr<EffectJournal> j(
      new EffectJournal(path, limits, std::move(fd), KeySet{}, std::move(sets->second)));
  struct stat st{};
  // Counting starts from what the file already holds, so one that is over the bound at opening is
  // rewritten by the first run that gets past the done check.
  if (::fstat(j->file_.get(), &st) == 0) j->file_bytes_ = static_cast<uint64_t>(st.st_size);
  std::lock_guard lock(j->mu_);
  for (const auto& key : order) j->remember(key);
  for (const auto& key : j->pending_) j->left_pending_.push_back(key);
  return j;
}

void EffectJournal::remember(EffectKey key) {
  if (!done_.insert(key).second) return;  // a concurrent copy of the request completed it too
  auto& order = order_[key.scope];
  order.push_back(key.op_id);
  const size_t kept = key.scope == 0 ? limits_.network_keys : limits_.keys_per_session;
  // With the default 4096 keys per session, the 4097th completed key pushes out the first, and a
  // repeat of that first one would run again.
  for (; order.size() > kept; order.pop_front()) done_.erase(EffectKey{key.scope, order.front()});
}

IoResult<> EffectJournal::compact() {
  std::string text;
  for (const auto& key : pending_)
    if (key.scope == 0) text += fmt::format("PENDING 0 {}\n", key.op_id);  // kind: read by no build
  // Written oldest first, since load rebuilds the order of completion from the order of the lines.
  if (auto it = order_.find(0); it != order_.end())
    for (uint64_t op : it->second) text += fmt::format("DONE 0 {}\n", op);
  // Written beside it and renamed over it, so a crash leaves the old file or the new
  // whole; the new one's descriptor goes on as the journal's, with no reopening to fail.
  const auto temp = path_.string() + ".compact";
  Fd fd(::open(temp.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  auto w = fd_write_all(fd.get(), text.data(), text.size());
  // Synced before the rename, so the journal's name never comes to stand for contents that are not
  // yet on disk.
  if (w && ::fsync(fd.get()) != 0) w = std::unexpected(io_error_from_errno(errno));
  if (w && ::rename(temp.c_str(), path_.c_str()) != 0) w = std::unexpected(io_error_from_errno(errno));
  if (!w) {
    (void)::unlink(temp.c_str());
    return w;
  }
  // The rename made durable before lines go to the new file, which a crash must not undo.
  const auto dir = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
  if (Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) (void)::fsync(d.get());
  // The old descriptor still refers to the replaced file, where further lines would be lost to the
  // next load. Callers hold mu_, so no append falls between the rename and this switch.
  file_ = std::move(fd);
  file_bytes_ = text.size();
  return {};
}

IoResult<> EffectJournal::append_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  if (auto r = fd_write_all(fd, line.data(), line.size()); !r) return r;
  if (::fsync(fd) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

IoResult<EffectOutcome> EffectJournal::run(EffectKey key, EffectKind kind, const std::function<IoResult<>()>& effect) {
  {
    std::lock_guard lock(mu_);
    if (done_.count(key)) return EffectOutcome::AlreadyApplied;
    if (is_durable(kind)) {
      // For key (0, 7) and a dial this gives "PENDING 0 7 net-dial", and success later adds "DONE
      // 0 7". If the line cannot be written, the effect does not run.
      const auto line = fmt::format("PENDING {} {} {}", key.scope, key.op_id, kind_name(kind));
      auto w = append_line(file_.get(), line);
      if (!w) return std::unexpected(w.error());
      file_bytes_ += line.size() + 1;
    }
    // Inserted before the size check, because a rewrite takes its PENDING lines from this set and
    // would otherwise drop the one just appended.
    pending_.insert(key);
    keep_file_bounded();
  }
  auto r = effect();
  std::lock_guard lock(mu_);
  if (r && is_durable(kind)) {
    const auto line = fmt::format("DONE {} {}", key.scope, key.op_id);
    r = append_line(file_.get(), line);
    if (r) file_bytes_ += line.size() + 1;
  }
  // Reached when the effect failed or its DONE line could not be written. Either way the key is
  // not remembered as done, so a retry runs the effect again.
  if (!r) {
    if (is_durable(kind)) leave_pending(key);
    return std::unexpected(r.error());
  }
  pending_.erase(key);
  remember(key);
  keep_file_bounded();
  return EffectOutcome::Applied;
}

void EffectJournal::leave_pending(EffectKey key) {
  // Nothing decides by a pending key (a retry runs again either way): the oldest of those
  // left by failures are let go past the window, as done keys are.
  left_pending_.push_back(key);
  for (; left_pending_.size() > limits_.network_keys; left_pending_.pop_front()) pending_.erase(left_pending_.front());
}

void EffectJournal::keep_file_bounded() {
  // A rewrite that fails leaves the whole file as it was; it is tried again a bound later.
  if (file_bytes_ > limits_.file_bytes && !compact()) file_bytes_ = 0;
}

void EffectJournal::forget_scope(uint64_t scope) {
  // Scope 0 is shared by all network requests and belongs to no session, so its keys leave only by
  // age.
  if (scope == 0) return;
  std::lock_guard lock(mu_);
  std::erase_if(done_, [&](const EffectKey& k) { return k.scope == scope; });
  order_.erase(scope);
  std::erase_if(pending_, [&](const EffectKey& k) { return k.scope == scope; });
}

bool EffectJournal::is_done(EffectKey key) const {
  std::lock_guard lock(mu_);
  return done_.count(key) > 0;
}

size_t EffectJournal::done_count() const {
  std::lock_guard lock(mu_);
  return done_.size();
}

bool EffectJournal::is_pending(EffectKey key) const {
  std::lock_guard lock(mu_);
  return pending_.count(key) > 0;
}

}  // namespace qiv::effect
