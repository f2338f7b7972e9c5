#include "daemon/broker/effect.h"

#include <fcntl.h>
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
    if (out.size() == 3) break;
  }
  return out;
}

}  // namespace

IoResult<std::pair<KeySet, KeySet>> EffectJournal::load(const std::filesystem::path& path) {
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
      if (!done.count(key)) pending.insert(key);
    } else if (t[0] == "DONE") {
      pending.erase(key);
      done.insert(key);
    }
  }
  return std::pair{std::move(done), std::move(pending)};
}

IoResult<std::unique_ptr<EffectJournal>> EffectJournal::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_error_from_errno(ec.value()));
  }
  auto sets = load(path);
  if (!sets) return std::unexpected(sets.error());
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  return std::unique_ptr<EffectJournal>(
      new EffectJournal(path, std::move(fd), std::move(sets->first), std::move(sets->second)));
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
      auto w = append_line(file_.get(), fmt::format("PENDING {} {} {}", key.scope, key.op_id, kind_name(kind)));
      if (!w) return std::unexpected(w.error());
    }
    pending_.insert(key);
  }
  auto r = effect();
  std::lock_guard lock(mu_);
  if (!r) return std::unexpected(r.error());
  if (is_durable(kind)) {
    auto w = append_line(file_.get(), fmt::format("DONE {} {}", key.scope, key.op_id));
    if (!w) return std::unexpected(w.error());
  }
  pending_.erase(key);
  done_.insert(key);
  return EffectOutcome::Applied;
}

void EffectJournal::forget_scope(uint64_t scope) {
  if (scope == 0) return;
  std::lock_guard lock(mu_);
  std::erase_if(done_, [&](const EffectKey& k) { return k.scope == scope; });
  std::erase_if(pending_, [&](const EffectKey& k) { return k.scope == scope; });
}

bool EffectJournal::is_done(EffectKey key) const {
  std::lock_guard lock(mu_);
  return done_.count(key) > 0;
}

bool EffectJournal::is_pending(EffectKey key) const {
  std::lock_guard lock(mu_);
  return pending_.count(key) > 0;
}

}  // namespace qiv::effect
