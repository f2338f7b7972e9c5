#include "daemon/session/resting.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "net/subreg_host.h"
#include "platform/file.h"
#include "platform/stderr_stream.h"
#include "proto/identity.h"
#include "store/info.h"
#include "store/perch.h"
#include "store/perch_watch.h"

namespace qiv::resting {
namespace {

using Kind = RestEvent::Kind;

bool auto_suspend_due(std::optional<uint64_t> since, uint64_t now, std::optional<uint64_t> threshold) {
  if (!threshold || !since) return false;
  const uint64_t elapsed = now > *since ? now - *since : 0;
  return elapsed >= *threshold;
}

// Only Dormant remembers when it began.
void record_state(info::InfoJson& r, RestState state, uint64_t now) {
  r.rest_state = std::string(as_str(state));
  r.dormant_since_ms = state == RestState::Dormant ? std::optional<uint64_t>(now) : std::nullopt;
}

}  // namespace

std::string_view as_str(RestState s) {
  switch (s) {
    case RestState::Active: return "active";
    case RestState::Dormant: return "dormant";
    case RestState::Suspended: return "suspended";
  }
  return "active";
}

std::optional<RestState> parse_state(std::string_view text) {
  if (text == "active") return RestState::Active;
  if (text == "dormant") return RestState::Dormant;
  if (text == "suspended") return RestState::Suspended;
  return std::nullopt;
}

std::string_view debug_name(RestState s) {
  switch (s) {
    case RestState::Active: return "Active";
    case RestState::Dormant: return "Dormant";
    case RestState::Suspended: return "Suspended";
  }
  return "Active";
}

std::optional<RestState> next_state(RestState from, std::optional<uint64_t> dormant_since_ms, const RestEvent& event,
                                    std::optional<uint64_t> threshold) {
  switch (from) {
    case RestState::Active:
      switch (event.kind) {
        case Kind::AttachEnded:
        case Kind::RegistryShift: return RestState::Dormant;
        case Kind::Suspend: return RestState::Suspended;
        case Kind::AutoSuspendCheck:
        case Kind::Wake: return std::nullopt;
      }
      break;
    case RestState::Dormant:
      switch (event.kind) {
        case Kind::Suspend: return RestState::Suspended;
        case Kind::AutoSuspendCheck:
          if (auto_suspend_due(dormant_since_ms, event.now_ms, threshold)) return RestState::Suspended;
          return std::nullopt;
        case Kind::Wake: return RestState::Active;
        case Kind::AttachEnded:
        case Kind::RegistryShift: return std::nullopt;
      }
      break;
    case RestState::Suspended:
      if (event.kind == Kind::Wake) return RestState::Active;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> auto_suspend_threshold(std::optional<uint64_t> caller_default,
                                               std::optional<uint64_t> perch_value) {
  std::optional<uint64_t> t = perch_value ? perch_value : caller_default;
  if (t && *t == 0) return std::nullopt;
  return t;
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

IoResult<> persist_state(const Path& perch_dir, RestState state, uint64_t now) {
  return info::update_info(perch_dir, [&](info::InfoJson& r) { record_state(r, state, now); });
}

std::optional<RestInfo> read_state(const Path& perch_dir) {
  auto rec = info::read_info(perch_dir);
  if (!rec || !rec->rest_state) return std::nullopt;
  auto state = parse_state(*rec->rest_state);
  if (!state) return std::nullopt;
  return RestInfo{*state, rec->dormant_since_ms, rec->auto_suspend_after_ms};
}

bool is_resting(const Path& perch_dir) {
  auto info = read_state(perch_dir);
  return info && info->state != RestState::Active;
}

IoResult<> touch_trigger(const Path& path) {
  if (path.has_parent_path())
    if (auto made = file::create_dirs(path.parent_path()); !made) return made;
  return file::touch(path);
}

void mark_more_done(std::string_view id) {
  (void)touch_trigger(perch::more_done_file(id, perch::ParentHint::Infer()));
}

Path sync_pull_trigger_path() { return perch::identity_dir() / "sync-pull-now"; }

void on_wake(std::string_view id, const Effects& fx) {
  if (fx.resurface) fx.resurface(id);
  (void)touch_trigger(sync_pull_trigger_path());
}

void cascade_shells(std::string_view owner, const RestTransition& move, const Effects& fx) {
  const bool suspend = move.to == RestState::Suspended;
  const bool wake = move.to == RestState::Active && move.from != RestState::Active;
  if ((!suspend && !wake) || !fx.cascade) return;
  std::ostream& diag = fx.diag ? *fx.diag : stderr_stream();
  for (const auto& warning : fx.cascade(owner, suspend, wake))
    diag << fmt::format("SHELL_CASCADE_WARN:{}: {}\n", owner, warning);
  diag.flush();
}

std::expected<std::optional<RestTransition>, std::string> transition(std::string_view id, const RestEvent& event,
                                                                     std::optional<uint64_t> default_threshold,
                                                                     const Effects& fx) {
  // The id becomes a path component, and peers send ids too: one that could leave the
  // data root is refused before anything is read.
  if (auto valid = validate_endpoint_id(id); !valid) return std::unexpected(valid.error().message());
  const Path dir = perch::resolve_perch_path(id, perch::ParentHint::Infer());
  const uint64_t now = now_ms();
  auto rec = info::read_info(dir);
  if (!rec) return std::unexpected(std::string("info.json absent or unreadable — not a hosted perch"));

  auto decide = [&](const info::InfoJson& r) -> std::optional<RestTransition> {
    const RestState from = r.rest_state ? parse_state(*r.rest_state).value_or(RestState::Active) : RestState::Active;
    auto to = next_state(from, r.dormant_since_ms, event,
                         auto_suspend_threshold(default_threshold, r.auto_suspend_after_ms));
    if (!to) return std::nullopt;
    return RestTransition{from, *to};
  };
  auto planned = decide(*rec);
  if (!planned) return std::optional<RestTransition>{};

  // Armed before the write: a crash between the two must still leave the final save due.
  if (planned->from == RestState::Active) mark_more_done(id);
  // The edge is decided again under the perch lock: of two processes moving one perch at
  // once, only the one whose write takes the edge reports it and runs its effects.
  std::optional<RestTransition> taken;
  auto w = info::update_info(dir, [&](info::InfoJson& r) {
    taken = decide(r);
    if (taken) record_state(r, taken->to, now);
  });
  if (!w) return std::unexpected(fmt::format("persist rest state: {}", w.error().message));
  if (!taken) return std::optional<RestTransition>{};

  const RestTransition move = *taken;
  if (move.to == RestState::Active) on_wake(id, fx);
  cascade_shells(id, move, fx);
  registryhost::advertise_now();
  return move;
}

std::vector<SweepMove> auto_suspend_sweep(uint64_t now, std::optional<uint64_t> default_threshold,
                                          const Effects& fx) {
  SweepMemo none;
  return auto_suspend_sweep(now, default_threshold, fx, none);
}

// The perch tree's change events, and when the sweep last looked at every perch.
struct SweepMemo::Changes {
  PerchWatch watch;
  std::chrono::steady_clock::time_point last_full{};
};

namespace {

constexpr uint64_t kNever = UINT64_MAX;

// The sweep clock at which the remembered perch becomes due; kNever when it cannot.
uint64_t due_at(const SweepMemo::Seen& seen, std::optional<uint64_t> default_threshold) {
  if (!seen.readable || seen.state != RestState::Dormant || !seen.dormant_since_ms) return kNever;
  const auto t = auto_suspend_threshold(default_threshold, seen.auto_suspend_after_ms);
  if (!t) return kNever;
  const uint64_t since = *seen.dormant_since_ms;
  return since > kNever - *t ? kNever : since + *t;
}

// What info.json in dir holds now, from `was` when its stamp is the same; none when the
// directory holds no info.json (not a hosted perch).
std::optional<SweepMemo::Seen> look_at(const Path& dir, const SweepMemo::Seen* was) {
  struct stat st {};
  if (::stat((dir / "info.json").c_str(), &st) != 0) return std::nullopt;
  if (was && was->ino == st.st_ino && was->size == st.st_size && was->mtime.tv_sec == st.st_mtim.tv_sec &&
      was->mtime.tv_nsec == st.st_mtim.tv_nsec)
    return *was;
  SweepMemo::Seen seen;
  seen.ino = st.st_ino;
  seen.size = st.st_size;
  seen.mtime = st.st_mtim;
  if (auto rec = info::read_info(dir)) {
    seen.readable = true;
    seen.state = rec->rest_state ? parse_state(*rec->rest_state).value_or(RestState::Active) : RestState::Active;
    seen.dormant_since_ms = rec->dormant_since_ms;
    seen.auto_suspend_after_ms = rec->auto_suspend_after_ms;
  }
  return seen;
}

}  // namespace

std::vector<SweepMove> auto_suspend_sweep(uint64_t now, std::optional<uint64_t> default_threshold,
                                          const Effects& fx, SweepMemo& memo) {
  const Path root = perch::ulkery_root();
  SweepMemo::Changes* ch = nullptr;
  if (memo.watch) {
    if (!memo.changes) {
      if (auto w = PerchWatch::open()) memo.changes = std::make_shared<SweepMemo::Changes>(std::move(*w));
      else memo.watch = false;  // no change events: every sweep looks at every perch
    }
    ch = memo.changes.get();
  }
  const auto at = std::chrono::steady_clock::now();
  bool full = true;
  if (ch) {
    ch->watch.drain();
    full = ch->watch.relist || at - ch->last_full >= memo.full_every;
    for (const auto& d : ch->watch.dirty)
      if (!memo.seen.contains(d)) full = true;  // a record where none was read
  }
  std::vector<SweepMove> moved;
  const RestEvent check = RestEvent::auto_suspend_check(now);
  // Only a perch whose record says it is due is moved, under its lock, by transition.
  auto move_if_due = [&](const std::string& id, const SweepMemo::Seen& seen) {
    if (now < due_at(seen, default_threshold)) return;
    auto r = transition(id, check, default_threshold, fx);
    if (r && *r) moved.push_back({id, **r});
  };

  if (!full) {
    // Between full looks only what the kernel said changed is read again, and the perches
    // are looked at only once one can be due: an idle sweep touches no perch. Nothing is
    // copied, so a thousand perches cost nothing while none is due.
    const bool reckon = memo.reckoned_with != default_threshold || now >= memo.next_due;
    std::vector<Path> changed(ch->watch.dirty.begin(), ch->watch.dirty.end());
    for (const auto& d : ch->watch.unwatched)
      if (!ch->watch.dirty.contains(d)) changed.push_back(d);
    uint64_t next = reckon ? kNever : memo.next_due;
    for (const auto& dir : changed) {
      auto it = memo.seen.find(dir);
      if (it == memo.seen.end()) continue;  // an unwatched directory with no record yet
      auto seen = look_at(dir, &it->second);
      if (!seen) {
        memo.seen.erase(it);
        continue;
      }
      it->second = *seen;
      if (!reckon) {
        move_if_due(dir.filename().string(), it->second);
        next = std::min(next, due_at(it->second, default_threshold));
      }
    }
    if (reckon) {
      for (const auto& [dir, seen] : memo.seen) {
        const uint64_t due = due_at(seen, default_threshold);
        if (now >= due) move_if_due(dir.filename().string(), seen);
        // A perch moved now is read again once its write rings; till then it counts as
        // due, which costs a look at the memory, never at its file.
        next = std::min(next, due);
      }
    }
    memo.next_due = next;
    memo.reckoned_with = default_threshold;
    // Every change noted so far was looked at; the records this sweep's moves wrote ring
    // on the next drain and are read again then.
    ch->watch.dirty.clear();
    return moved;
  }

  std::vector<std::pair<std::string, Path>> found;  // id, the directory it was found in
  if (ch) (void)ch->watch.watch_tree(root);  // before anything under it is read
  for (const auto& top : perch::list_perches(root)) {
    found.emplace_back(top, root / top);
    for (const auto& n : perch::list_perches(root / top / "nested")) found.emplace_back(n, root / top / "nested" / n);
  }
  std::map<Path, SweepMemo::Seen> kept;  // perches gone since the last sweep are forgotten
  uint64_t next = kNever;
  for (const auto& [id, dir] : found) {
    // A directory whose name resolves elsewhere is not the perch of that id: left alone.
    if (perch::resolve_perch_path(id, perch::ParentHint::Infer()) != dir) continue;
    auto it = memo.seen.find(dir);
    auto seen = look_at(dir, it == memo.seen.end() ? nullptr : &it->second);
    if (!seen) continue;  // not a hosted perch
    const SweepMemo::Seen& kept_seen = kept[dir] = *seen;
    move_if_due(id, kept_seen);
    next = std::min(next, due_at(kept_seen, default_threshold));
  }
  memo.seen = std::move(kept);
  memo.next_due = next;
  memo.reckoned_with = default_threshold;
  if (ch) {
    ch->watch.dirty.clear();
    ch->last_full = at;
  }
  return moved;
}

}  // namespace qiv::resting
