#include "daemon/peer/feeds.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "daemon/peer/access_gate.h"
#include "daemon/peer/feed_read.h"
#include "daemon/peer/perch_there.h"
#include "daemon/peer/seen_filter.h"
#include "daemon/session/resting.h"
#include "daemon/shell/notif_surface.h"
#include "msg/frame.h"
#include "msg/send.h"
#include "net/subreg_replicate.h"
#include "platform/file_changes.h"
#include "platform/json.h"
#include "platform/thread_name.h"
#include "proto/event.h"
#include "proto/identity.h"
#include "store/attachment.h"
#include "store/info.h"
#include "store/jsonfile.h"
#include "store/liveness.h"
#include "store/perch.h"
#include "store/spool.h"

namespace qiv::peer {

namespace {

using subnet_registry::Instance;

uint64_t now_ms() { return registryhost::now_ms(); }

// One (perch, op id) at a time: the duplicate check, the delivery and the recording of
// a message are separate steps, so two feeds carrying the same retried message must
// not interleave them.
class OpLocks {
 public:
  class Held {
   public:
    Held(OpLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {}
    ~Held() {
      std::lock_guard l(locks_.mu_);
      locks_.held_.erase(key_);
      locks_.cv_.notify_all();
    }

   private:
    OpLocks& locks_;
    std::string key_;
  };
  Held take(std::string key) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_.contains(key); });
    held_.insert(key);
    return Held(*this, std::move(key));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
};

OpLocks& op_locks() {
  static OpLocks locks;
  return locks;
}

// What this daemon keeps of each target perch's spool between messages: opening a
// connection, with its schema check, cost 1-2 ms a message. The duplicate checks read
// on connections of their own (a reader runs beside the one writer of a journalled
// spool), so messages to one perch do not queue behind each other's SQL. The marks of
// messages already handed off are written together: a mark joins the batch that the
// delivery finding no write under way commits, in one transaction, while every other
// delivery goes on at once. A mark not yet written counts as seen all the same. A spool
// file replaced since it was opened (the perch removed and made again, a damaged file
// set aside) has another inode, and its connections are made again. The commits do not
// wait for the disk (see deliver_wan_message) and nothing checkpoints on closing.
// A new op id, most messages' case, is told new from memory: each perch keeps a filter
// of the ids its spool has seen, read from the spool once (again when the file is
// replaced or the filter is crowded) and told of every id this process marks or spools
// since; only an id it may have seen is looked up in the spool. The spool stays the
// record: a restarted daemon reads its filter from there.
class SpoolConns {
 public:
  std::expected<bool, std::string> seen(const Path& perch_dir, std::string_view op_id) {
    auto e = entry(perch_dir);
    std::optional<sqlite::Db> db;
    uint64_t generation = 0;
    {
      std::lock_guard l(e->mu);
      if (e->marking.contains(op_id)) return true;
      // Sure without the spool: only this process writes a perch's seen ids.
      if (e->known && !e->known->crowded() && !e->known->maybe(op_id)) return false;
      refresh(*e, perch_dir);
      generation = e->generation;
      if (!e->readers.empty()) {
        db.emplace(std::move(e->readers.back()));
        e->readers.pop_back();
      }
      if (!e->known || e->known->crowded()) {
        // Made once per spool file, under the lock, so no id marked meanwhile is missed.
        if (!db) db = open_one(perch_dir);
        if (!db) return std::unexpected(std::string("the spool could not be opened"));
        if (load_known(*e, *db) && !e->known->maybe(op_id)) {
          if (e->readers.size() < kReadersKept) e->readers.push_back(std::move(*db));
          return false;
        }
      }
    }
    if (!db) {
      db = open_one(perch_dir);
      if (!db) return std::unexpected(std::string("the spool could not be opened"));
    }
    auto r = spool::wan_seen(*db, op_id);
    {
      std::lock_guard l(e->mu);
      if (r && e->generation == generation && e->readers.size() < kReadersKept) e->readers.push_back(std::move(*db));
    }
    if (!r) return std::unexpected(r.error().text());
    return *r;
  }

  // Records op_id as seen: now, with whatever else waits, or by the delivery already
  // writing, which takes it into its next batch.
  void mark(const Path& perch_dir, std::string op_id) {
    note(perch_dir, std::move(op_id));
    write(perch_dir);
  }

  // Counts op_id as seen from now on, in memory; its mark waits for the next write.
  void note(const Path& perch_dir, std::string op_id) {
    auto e = entry(perch_dir);
    std::lock_guard l(e->mu);
    if (e->known) e->known->add(op_id);
    if (e->marking.insert(op_id).second) e->pending.push_back(std::move(op_id));
  }

  // Writes the perch's noted marks soon, on the marks' own thread: at once when
  // MARKS_AT_ONCE wait, else with every other noted within MARK_DELAY, so a steady flow
  // of messages writes one transaction per batch instead of one each. Never on the
  // caller's thread: that one answers messages (the hand-off pipe's thread answers every
  // live message of the node), and a transaction there (about 0.3 ms) held every answer
  // queued behind it.
  void write_soon(const Path& perch_dir) {
    bool now = false;
    {
      auto e = entry(perch_dir);
      std::lock_guard l(e->mu);
      if (e->pending.empty()) return;
      now = e->pending.size() >= kMarksAtOnce;
    }
    later(perch_dir, now);
  }

  ~SpoolConns() {
    // What waits is written before the process ends.
    std::thread t;
    {
      std::lock_guard l(later_mu_);
      stopping_ = true;
      t = std::move(later_thread_);
    }
    later_cv_.notify_all();
    if (!t.joinable()) return;
    // A forked child holds the parent's handle of a thread it does not have.
    if (::getpid() == later_pid_) t.join();
    else t.detach();
  }

  // Writes the marks noted for the perch, unless a delivery is writing already, which
  // takes them into its next batch, in at most `rounds` transactions (each takes what
  // was noted while the one before was written); what is noted after those is queued
  // for the marks' thread.
  void write(const Path& perch_dir, int rounds = kRoundsPerWriter) {
    auto e = entry(perch_dir);
    std::unique_lock l(e->mu);
    if (e->writing || e->pending.empty()) return;
    e->writing = true;
    // A bounded number of rounds: the delivery that writes has its own answer to give.
    for (int round = 0; round < rounds && !e->pending.empty(); ++round) {
      refresh(*e, perch_dir);
      std::vector<std::string> batch = std::exchange(e->pending, {});
      std::optional<sqlite::Db> db = std::exchange(e->writer, std::nullopt);
      const uint64_t generation = e->generation;
      l.unlock();
      if (!db) db = open_one(perch_dir);
      std::string failed;
      if (!db) failed = "the spool could not be opened";
      else if (auto w = write_marks(*db, batch); !w) failed = w.error();
      if (!failed.empty())
        for (const auto& op : batch) fmt::print(stderr, "WAN_SEEN_MARK_FAIL:{}: {}\n", op, failed);
      l.lock();
      // Written (or given up on: the listener's own record of printed ids covers a
      // retry then): the spool answers for them from now on.
      for (const auto& op : batch) e->marking.erase(op);
      if (db && failed.empty() && e->generation == generation) e->writer = std::move(db);
    }
    e->writing = false;
    const bool left = !e->pending.empty();
    l.unlock();
    if (left) later(perch_dir);
  }

  // The marks noted for the perch that are not written yet (nor given up on): ids this
  // process counts as seen from memory, whatever the spool says.
  size_t unwritten(const Path& perch_dir) {
    auto e = entry(perch_dir);
    std::lock_guard l(e->mu);
    return e->marking.size();
  }

  // Spools a message nobody listens for: durably, before its answer. Messages to one
  // perch that arrive while a batch is being written wait together, and the first of
  // them writes them all in one transaction, whose one synced commit stores each
  // (exactly once: each op id is recorded with its message). False: its op id was seen.
  std::expected<bool, std::string> spool(const Path& perch_dir, const spool::WanIntake& item) {
    auto e = entry(perch_dir);
    Spooling mine{item, std::nullopt};
    std::unique_lock l(e->mu);
    e->to_spool.push_back(&mine);
    e->spooled.wait(l, [&] { return mine.result || !e->spooling; });
    if (mine.result) return *mine.result;
    // No batch is being written: this delivery writes the one it is in.
    e->spooling = true;
    refresh(*e, perch_dir);
    std::vector<Spooling*> batch = std::exchange(e->to_spool, {});
    std::optional<sqlite::Db> db = std::exchange(e->spooler, std::nullopt);
    const uint64_t generation = e->generation;
    l.unlock();
    if (!db) {
      auto opened = spool::open_passing(perch_dir);
      if (opened) db.emplace(std::move(*opened));
    }
    std::vector<std::expected<bool, std::string>> results;
    if (!db) {
      results.assign(batch.size(), std::unexpected(std::string("the spool could not be opened")));
    } else {
      std::vector<spool::WanIntake> items;
      for (const auto* s : batch) items.push_back(s->item);
      if (auto r = spool::enqueue_wan_batch(*db, perch_dir, items)) {
        for (bool b : *r) results.emplace_back(b);
      } else {
        // One that cannot be stored does not fail the others: each alone, as it came.
        for (const auto& one : items) {
          auto r1 = spool::enqueue_wan_batch(*db, perch_dir, std::span(&one, 1));
          if (r1) results.emplace_back(r1->front());
          else results.emplace_back(std::unexpected(r1.error().text()));
        }
      }
    }
    l.lock();
    for (size_t i = 0; i < batch.size(); ++i) {
      // Stored (or found stored): the spool has its op id now.
      if (e->known && results[i]) e->known->add(batch[i]->item.op_id);
      batch[i]->result = std::move(results[i]);
    }
    if (db && e->generation == generation) e->spooler = std::move(db);
    e->spooling = false;
    e->spooled.notify_all();
    return *mine.result;
  }

 private:
  static constexpr size_t kLimit = 256;
  static constexpr size_t kReadersKept = 8;
  static constexpr size_t kMarksAtOnce = 64;
  static constexpr std::chrono::milliseconds kMarkDelay{10};

  // Queues the perch for the marks' thread, started at the first need: due after
  // MARK_DELAY, or at once (`now`, ahead of the others, a perch already queued brought
  // forward).
  void later(const Path& perch_dir, bool now = false) {
    std::lock_guard l(later_mu_);
    if (stopping_) return;
    const auto at = std::chrono::steady_clock::now();
    if (!due_set_.insert(perch_dir.string()).second) {  // already queued
      if (!now) return;
      auto it = std::find_if(due_.begin(), due_.end(), [&](const Due& d) { return d.perch_dir == perch_dir; });
      if (it == due_.end() || it->at <= at) return;
      due_.erase(it);
      due_.push_front(Due{at, perch_dir});
      later_cv_.notify_one();
      return;
    }
    const bool wake = due_.empty() || now;
    if (now)
      due_.push_front(Due{at, perch_dir});
    else
      due_.push_back(Due{at + kMarkDelay, perch_dir});
    if (!later_thread_.joinable()) {
      later_pid_ = ::getpid();
      later_thread_ = std::thread([this] { later_loop(); });
      return;
    }
    if (wake) later_cv_.notify_one();
  }

  void later_loop() {
    // Named for itself: a thread takes its creator's name, which may be the host's.
    name_this_thread("qiv-marks");
    // Background work: woken by an answering thread (a batch that cannot wait), it must
    // not take that thread's processor from it, as a thread of the ordinary class that
    // has slept does on waking; a batch-class thread waits for its turn instead.
    sched_param batch{};
    (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
    std::unique_lock l(later_mu_);
    for (;;) {
      if (due_.empty()) {
        if (stopping_) return;
        later_cv_.wait(l);
        continue;
      }
      // One delay for all: the queue is in the order its perches come due.
      if (!stopping_ && std::chrono::steady_clock::now() < due_.front().at) {
        later_cv_.wait_until(l, due_.front().at);
        continue;
      }
      Path p = std::move(due_.front().perch_dir);
      due_.pop_front();
      due_set_.erase(p.string());
      // One transaction: what a steady flow notes while it is written waits for the
      // next delay with the rest, not a transaction of its own right after (with one
      // round per mark or two, a flow of a few thousand messages a second wrote some
      // 700 transactions a second instead of about 100).
      l.unlock();
      write(p, 1);
      l.lock();
    }
  }

  struct Due {
    std::chrono::steady_clock::time_point at;
    Path perch_dir;
  };
  std::mutex later_mu_;
  std::condition_variable later_cv_;
  std::deque<Due> due_;
  std::set<std::string> due_set_;
  std::thread later_thread_;
  pid_t later_pid_ = 0;
  bool stopping_ = false;
  static constexpr int kRoundsPerWriter = 8;
  // A message waiting in a perch's batch, on its delivery's stack.
  struct Spooling {
    spool::WanIntake item;
    std::optional<std::expected<bool, std::string>> result;  // once its batch is written
  };
  struct Entry {
    std::mutex mu;
    uint64_t generation = 0;
    ino_t ino = 0;
    dev_t dev = 0;
    std::vector<sqlite::Db> readers;
    std::optional<sqlite::Db> writer;
    bool writing = false;
    std::vector<std::string> pending;               // marks waiting for the writer
    std::set<std::string, std::less<>> marking;     // marks not yet written
    std::optional<SeenFilter> known;                // the ids the spool has, or may have
    // The spooled messages' writer: synced commits, unlike the marks'.
    std::optional<sqlite::Db> spooler;
    bool spooling = false;
    std::vector<Spooling*> to_spool;  // waiting for the next batch
    std::condition_variable spooled;
  };

  std::shared_ptr<Entry> entry(const Path& perch_dir) {
    std::lock_guard l(mu_);
    // Looked up by the path's own text: a message's three looks copy no path.
    auto it = entries_.find(perch_dir.native());
    if (it == entries_.end()) it = entries_.emplace(perch_dir.native(), std::make_shared<Entry>()).first;
    auto e = it->second;
    // Bounded: past the limit, the perches nobody is using are let go.
    if (entries_.size() > kLimit)
      std::erase_if(entries_, [&](auto& kv) {
        if (kv.second == e || kv.second.use_count() != 1) return false;
        std::lock_guard el(kv.second->mu);
        return !kv.second->writing && kv.second->marking.empty() && !kv.second->spooling;
      });
    return e;
  }

  // Under the entry's lock: a spool file that is not the one the kept connections
  // opened lets them go.
  static void refresh(Entry& e, const Path& perch_dir) {
    struct stat st {};
    const bool there = ::stat((perch_dir / spool::kDbFile).c_str(), &st) == 0;
    if (there && st.st_ino == e.ino && st.st_dev == e.dev) return;
    ++e.generation;
    e.known.reset();
    e.readers.clear();
    e.writer.reset();
    e.spooler.reset();
    if (there) {
      e.ino = st.st_ino;
      e.dev = st.st_dev;
    } else {
      e.ino = 0;
      e.dev = 0;
    }
  }

  // Under the entry's lock: the filter made from every id the spool has, and those
  // marked here and not yet written. False (and none kept) when the spool cannot tell.
  static bool load_known(Entry& e, sqlite::Db& db) {
    e.known.reset();
    auto n = spool::count_wan_seen(db);
    if (!n) return false;
    SeenFilter f(static_cast<size_t>(*n) * 2 + e.marking.size());
    if (!spool::each_wan_seen(db, [&](std::string_view op) { f.add(op); })) return false;
    for (const auto& op : e.marking) f.add(op);
    e.known.emplace(std::move(f));
    return true;
  }

  static std::optional<sqlite::Db> open_one(const Path& perch_dir) {
    auto db = spool::open_passing(perch_dir);
    if (!db || !db->exec("PRAGMA synchronous = NORMAL")) return std::nullopt;
    return std::move(*db);
  }

  static std::expected<void, std::string> write_marks(sqlite::Db& db, const std::vector<std::string>& ops) {
    auto tx = db.begin_immediate();
    if (!tx) return std::unexpected(tx.error().text());
    for (const auto& op : ops)
      if (auto m = spool::mark_wan_seen(db, op); !m) return std::unexpected(m.error().text());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error().text());
    return {};
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

SpoolConns& spool_conns() {
  static SpoolConns conns;
  return conns;
}

// Replaces (or adds after the type) one attribute in an opening tag's attribute text.
std::string with_attr(std::string_view attrs, std::string_view name, std::string_view value) {
  const std::string key = std::string(name) + "=\"";
  std::string out(attrs);
  size_t at = 0;
  while ((at = out.find(key, at)) != std::string::npos) {
    if (at == 0 || out[at - 1] == ' ') break;
    at += key.size();
  }
  const std::string escaped = event::escape_attr(value);
  if (at == std::string::npos) return out + " " + key + escaped + "\"";
  size_t start = at + key.size();
  size_t end = out.find('"', start);
  if (end == std::string::npos) end = out.size();
  out.replace(start, end - start, escaped);
  return out;
}

// The opening tag of each EVENT-PART line that carries attributes (the first part):
// its from and, for a non-gateway sender, a user-msg type rewritten.
std::string rewrite_parts(std::string_view body, std::string_view sender, bool gateway) {
  constexpr std::string_view open = "<EVENT-PART ";
  std::string out;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.starts_with(open)) {
      size_t gt = line.find('>');
      if (gt != std::string_view::npos) {
        std::string attrs(line.substr(open.size(), gt - open.size()));
        if (attrs.find("type=\"") != std::string::npos || attrs.find("from=\"") != std::string::npos) {
          if (!gateway && attrs.find("type=\"user-msg\"") != std::string::npos) attrs = with_attr(attrs, "type", "msg");
          attrs = with_attr(attrs, "from", sender);
        }
        out += std::string(open) + attrs + std::string(line.substr(gt));
      } else {
        out += line;
      }
    } else {
      out += line;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

bool is_gateway_on(std::string_view peer, const std::vector<Instance>& registered) {
  for (const auto& inst : registered) {
    if (inst.node != peer) continue;
    if (!inst.endpoint_type) continue;
    if (event::is_gateway_endpoint(EndpointKind::parse(*inst.endpoint_type))) return true;
  }
  return false;
}

}  // namespace

namespace {

// An answer line of the message feed: a JSON object of this kind with a string op id.
std::optional<Json> answer_of(std::string_view line, std::string_view kind) {
  auto v = Json::parse(line.begin(), line.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto k = v.find("kind");
  auto op = v.find("op_id");
  if (k == v.end() || !k->is_string() || *k != kind || op == v.end() || !op->is_string()) return std::nullopt;
  return v;
}

}  // namespace

std::string ack_line(std::string_view op_id, bool queued) {
  Json j = Json::object();
  j["kind"] = "ack";
  j["op_id"] = std::string(op_id);
  if (queued) j["queued"] = true;
  return json_compact_lossy(j) + "\n";
}

std::optional<Ack> parse_ack(std::string_view line) {
  auto v = answer_of(line, "ack");
  if (!v) return std::nullopt;
  auto q = v->find("queued");
  return Ack{v->at("op_id").get<std::string>(), q != v->end() && q->is_boolean() && q->get<bool>()};
}

std::string fail_line(std::string_view op_id, std::string_view error) {
  Json j = Json::object();
  j["kind"] = "fail";
  j["op_id"] = std::string(op_id);
  j["error"] = std::string(error);
  return json_compact_lossy(j) + "\n";
}

std::optional<Fail> parse_fail(std::string_view line) {
  auto v = answer_of(line, "fail");
  if (!v) return std::nullopt;
  auto e = v->find("error");
  if (e == v->end() || !e->is_string()) return std::nullopt;
  return Fail{v->at("op_id").get<std::string>(), e->get<std::string>()};
}

std::string wan_msg_id(std::string_view peer_node, std::string_view op_id) {
  return msg::msg_id_for(fmt::format("wan\n{}\n{}", peer_node, op_id));
}

std::string checked_sender(std::string_view from, std::string_view peer_node) {
  return fmt::format("{}@{}", from, subnet_registry::short_node_id(peer_node));
}

namespace {

// An EVENT body as delivered.
std::string delivered_event(const Event& ev, std::string_view sender, bool gateway) {
  std::string type = ev.event_type.value_or("msg");
  if (!gateway && type == "user-msg") type = "msg";
  std::vector<EventAttr> attrs;
  bool from_set = false;
  for (auto& [name, value] : ev.attrs) {
    if (name == "type") continue;
    if (name == "from") {
      if (from_set) continue;
      attrs.emplace_back(name, std::string(sender));
      from_set = true;
      continue;
    }
    // A downgraded message keeps only its sender, as a plain msg envelope does.
    if (ev.event_type == "user-msg" && !gateway) continue;
    attrs.emplace_back(name, value);
  }
  if (!from_set) attrs.insert(attrs.begin(), {"from", std::string(sender)});
  return event::format_event(type, attrs, ev.body);
}

}  // namespace

std::string delivered_body(std::string_view body, std::string_view sender, bool gateway) {
  if (auto ev = event::parse_event(body)) return delivered_event(*ev, sender, gateway);
  if (body.find("<EVENT-PART ") != std::string_view::npos) return rewrite_parts(body, sender, gateway);
  return std::string(body);
}

std::string delivered_body_taken(std::string&& body, std::string_view sender, bool gateway) {
  if (auto ev = event::parse_event(body)) return delivered_event(*ev, sender, gateway);
  if (body.find("<EVENT-PART ") != std::string::npos) return rewrite_parts(body, sender, gateway);
  return std::move(body);
}

std::variant<WanIntakeOutcome, WanHandoff> prepare_wan_message(wire::WanMessage m, std::string_view peer_node,
                                                              const Context& ctx,
                                                              const registryhost::RegistryHost& registry) {
  const uint64_t now = now_ms();
  // The peer names the target; only a valid endpoint id may reach a path.
  if (!validate_endpoint_id(m.target) || m.op_id.empty()) return WanIntakeOutcome::Failed;
  const auto paths = ctx.intake_paths();
  const bool window = trust::recently_contacted_at(paths->gate.recent_outbound, m.target, peer_node, now);
  if (access::peer_refused_at(paths->gate, m.target, peer_node, window)) return WanIntakeOutcome::Refused;
  const Path& root = paths->ulkery_root;
  WanHandoff h;
  // The perch's directory as resolve_under gives it, kept for the last target this
  // thread took in: a flow of messages to one perch builds no path for each.
  thread_local struct {
    std::string root, target;
    Path dir;
  } last;
  if (last.dir.empty() || last.target != m.target || last.root != root.native())
    last = {root.native(), m.target, perch::resolve_under(root, m.target, perch::ParentHint::Infer())};
  h.perch_dir = last.dir;
  if (!perch_there(h.perch_dir)) return WanIntakeOutcome::Failed;
  // Taken in place: the lock's key is its own, and it goes with `h`.
  h.held = {new OpLocks::Held(op_locks().take(h.perch_dir.string() + '\n' + m.op_id)),
            [](void* held) { delete static_cast<OpLocks::Held*>(held); }};
  {
    auto seen = spool_conns().seen(h.perch_dir, m.op_id);
    if (!seen) {
      fmt::print(stderr, "WAN_SPOOL_FAIL:{}: {}\n", m.target, seen.error());
      return WanIntakeOutcome::SpoolFailed;
    }
    if (*seen) return WanIntakeOutcome::Duplicate;
  }

  auto registered = registry.snapshot(m.from);
  const bool valid_from = validate_endpoint_id(m.from).has_value();
  h.sender = valid_from ? checked_sender(m.from, peer_node)
                        : fmt::format("?@{}", subnet_registry::short_node_id(peer_node));
  const bool gateway = valid_from && is_gateway_on(peer_node, registered);
  h.text = delivered_body_taken(std::move(m.body), h.sender, gateway);
  // Every hand-off of this message and its spooled copy carry one id, fixed by the
  // sending node and its op id. The listener records the id before it prints and skips
  // an id it has printed, so whatever comes between the hand-off and the writing of the
  // mark (a kill -9 of this daemon, a mark that cannot be written) or an answer that came
  // after the wait (the message then spooled as well), the retry or the spooled copy is
  // not printed again: the mark only spares the retry its hand-off.
  h.msg_id = wan_msg_id(peer_node, m.op_id);
  h.target = std::move(m.target);
  h.op_id = std::move(m.op_id);
  h.root = root;
  return h;
}

WanIntakeOutcome finish_wan_message(const WanHandoff& h, bool handed_off, std::vector<Path>* marks_later) {
  if (handed_off) {
    if (!marks_later) {
      spool_conns().mark(h.perch_dir, h.op_id);
    } else {
      // Seen from now on; written once the answer is out, which does not wait for it.
      spool_conns().note(h.perch_dir, h.op_id);
      if (std::find(marks_later->begin(), marks_later->end(), h.perch_dir) == marks_later->end())
        marks_later->push_back(h.perch_dir);
    }
    return WanIntakeOutcome::Delivered;
  }
  const std::string msg_id_text = msg::msg_id_text(h.msg_id);
  auto queued = spool_conns().spool(h.perch_dir, spool::WanIntake{h.sender, h.text, h.op_id, msg_id_text});
  if (!queued) {
    fmt::print(stderr, "WAN_SPOOL_FAIL:{}: {}\n", h.target, queued.error());
    return WanIntakeOutcome::SpoolFailed;
  }
  return *queued ? WanIntakeOutcome::Queued : WanIntakeOutcome::Duplicate;
}

WanIntakeOutcome deliver_wan_message(wire::WanMessage m, std::string_view peer_node, const Context& ctx,
                                     const registryhost::RegistryHost& registry, std::vector<Path>* marks_later) {
  auto prepared = prepare_wan_message(std::move(m), peer_node, ctx, registry);
  if (auto* settled = std::get_if<WanIntakeOutcome>(&prepared)) return *settled;
  const auto& h = std::get<WanHandoff>(prepared);
  return finish_wan_message(h, msg::send_live_as(h.target, h.sender, h.text, h.root, h.msg_id), marks_later);
}

namespace {

// Whether the first copy of a message answered again is to be called queued: no listener
// is there to have had it, or one is, but the copy waits in the spool all the same, its
// row undelivered (the listener stopped reading, the hand-off timed out and spooled it;
// `peer_node` names the copy).
bool first_copy_waits(std::string_view op_id, std::string_view target, const Path& ulkery_root,
                      std::string_view peer_node) {
  if (!msg::is_ready(target, ulkery_root)) return true;
  if (peer_node.empty()) return false;
  auto db = spool::open_passing(perch::resolve_under(ulkery_root, target, perch::ParentHint::Infer()));
  if (!db) return false;
  return spool::waiting(*db, msg::msg_id_text(wan_msg_id(peer_node, op_id))).value_or(false);
}

}  // namespace

std::string wan_answer(WanIntakeOutcome outcome, std::string_view op_id, std::string_view target, const Path& ulkery_root,
                       std::string_view peer_node) {
  if (outcome == WanIntakeOutcome::SpoolFailed)
    return fail_line(op_id, fmt::format("the spool of '{}' could not be written there (is its disk full?)", target));
  if (outcome != WanIntakeOutcome::Delivered && outcome != WanIntakeOutcome::Queued &&
      outcome != WanIntakeOutcome::Duplicate)
    return {};
  // A copy already taken (the sender retried after missing the answer) waits in the
  // spool unless a listener is there to have had it, or it was spooled with one there:
  // said queued, never sent, then.
  const bool queued = outcome == WanIntakeOutcome::Queued ||
                      (outcome == WanIntakeOutcome::Duplicate && first_copy_waits(op_id, target, ulkery_root, peer_node));
  return ack_line(op_id, queued);
}

void write_seen_marks(const std::vector<Path>& perches) {
  for (const auto& perch_dir : perches) spool_conns().write_soon(perch_dir);
}

size_t unwritten_seen_marks(const Path& perch_dir) { return spool_conns().unwritten(perch_dir); }

namespace {

// A file's version as stat tells it: the zero stamp for a file that is not there; none
// when it cannot be told (modified within jsonfile::SETTLED_FOR, where a rewrite of the
// same size in the same clock tick would look the same, or stat failing otherwise).
std::optional<jsonfile::Stamp> version_of(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? std::optional(jsonfile::Stamp{}) : std::nullopt;
  auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (std::chrono::nanoseconds(now - std::chrono::nanoseconds(ns(st.st_mtim))) < jsonfile::SETTLED_FOR)
    return std::nullopt;
  return jsonfile::Stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                         static_cast<uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// Whether a peer is taken from depends on four of this node's files alone, which reading
// and parsing cost more than the rest of a message's intake: the answer for each peer is
// kept with the count of their changes the kernel reported (see FileChanges), and worked
// out again once any of them changed. Where no change events are to be had, it is kept
// with the files' versions as stat tells them instead (and worked out again while one is
// too fresh to tell).
class MemberMemo {
 public:
  template <class Work>
  bool get(const Context& ctx, std::string_view peer, Work&& work) {
    const auto paths = ctx.intake_paths();
    const auto& files = paths->membership;
    std::string key;
    key.reserve(paths->home.size() + 1 + peer.size());
    key.append(paths->home).append(1, '\n').append(peer);
    // The kernel's change events tell it where they can, with one system call and no
    // look at the files; the count is taken before the files are read.
    if (auto count = FileChanges::process().count(files)) {
      {
        std::lock_guard l(mu_);
        if (auto it = by_count_.find(key); it != by_count_.end() && it->second.first == *count) return it->second.second;
      }
      const bool member = work();
      std::lock_guard l(mu_);
      if (by_count_.size() >= kKept) by_count_.clear();
      by_count_.insert_or_assign(key, std::pair(*count, member));
      return member;
    }
    std::array<std::optional<jsonfile::Stamp>, 4> now{};
    bool known = true;
    for (size_t i = 0; i < now.size(); ++i) known = (now[i] = version_of(files[i])).has_value() && known;
    if (known) {
      std::lock_guard l(mu_);
      if (auto it = by_peer_.find(key); it != by_peer_.end() && it->second.first == now) return it->second.second;
    }
    const bool member = work();
    if (known) {
      std::lock_guard l(mu_);
      if (by_peer_.size() >= kKept) by_peer_.clear();
      by_peer_.insert_or_assign(key, std::pair(now, member));
    }
    return member;
  }

 private:
  static constexpr size_t kKept = 256;
  std::mutex mu_;
  std::map<std::string, std::pair<std::array<std::optional<jsonfile::Stamp>, 4>, bool>> by_peer_;
  std::map<std::string, std::pair<uint64_t, bool>> by_count_;
};

MemberMemo& member_memo() {
  static auto* memo = new MemberMemo();  // never destroyed: a thread may still ask at exit
  return *memo;
}

}  // namespace

bool takes_messages_from(const Context& ctx, std::string_view peer_node) {
  return member_memo().get(ctx, peer_node, [&] { return takes_messages_from_files(ctx, peer_node); });
}

bool takes_messages_from_files(const Context& ctx, std::string_view peer_node) {
  const auto own = access::own_node_id_at(ctx.node_key());
  if (own && *own == peer_node) return true;
  auto subnets = ctx.subnets();
  const auto roster = ctx.roster();
  attachment::retain_served(subnets.subnets, attachment::AttachmentStore::load_at(ctx.identity_dir() / "attachment.json"),
                            roster, own.value_or(""));
  return std::ranges::any_of(subnets.subnets,
                             [&](const subnet::SubnetRecord& s) { return roster.is_member(s.name, peer_node); });
}

namespace {

// Whole streams from this long on are first read as one message line straight from its
// text (wire::read_wan_message_line); shorter ones cost too little to matter.
constexpr size_t kStraightFrom = 64 * 1024;

// One batch of the message feed: each message delivered, and the answer lines for those
// taken in. From a peer that is no member, none is taken or answered.
// The seen marks of the messages handed off are left in `marks_later`, for
// write_seen_marks once the answer is out.
std::string take_wan_batch(std::vector<wire::WanMessage>& batch, bool member, std::string_view peer_node,
                           const Context& ctx, const registryhost::RegistryHost& registry,
                           std::vector<Path>& marks_later) {
  std::string acks;
  for (auto& m : batch) {
    if (!member) break;
    // Only the body is moved on: the rest is read again below.
    auto outcome =
        deliver_wan_message(wire::WanMessage{m.target, m.from, std::move(m.body), m.op_id}, peer_node, ctx, registry, &marks_later);
    acks += wan_answer(outcome, m.op_id, m.target, ctx.ulkery_root(), peer_node);
  }
  return acks;
}

}  // namespace

FeedResult wan_feed(brain::BrainClient& client, uint64_t stream_id, const std::string& peer_node, const Context& ctx,
                    const registryhost::RegistryHost& registry) {
  // A revoked node, or one of subnets this node left or detached, is not taken from even
  // on a connection still held: no answer, so its send fails at once.
  const bool member = takes_messages_from(ctx, peer_node);
  auto n = read_feed<wire::WanMessage>(client, stream_id, [&](std::vector<wire::WanMessage>& batch) {
    std::vector<Path> marks;
    std::string acks = take_wan_batch(batch, member, peer_node, ctx, registry, marks);
    // A peer that does not read answers is not hurt by them; a failed answer only makes
    // the sender retry, which the duplicate check absorbs.
    if (!acks.empty()) (void)client.net_stream_send(stream_id, acks, std::nullopt, false);
    write_seen_marks(marks);
    return std::expected<void, std::string>{};
  });
  (void)client.net_stream_send(stream_id, "", std::nullopt, true);
  if (!n) return std::unexpected(n.error());
  return fmt::format("wan feed: {} record(s)", *n);
}

std::expected<dispatch::WholeAnswer, std::string> wan_feed_whole(std::string_view bytes, const std::string& peer_node,
                                                                 const Context& ctx,
                                                                 const registryhost::RegistryHost& registry) {
  // The gate's files are asked about several times per message: their change events are
  // taken once for the whole batch.
  FileChanges::Moment moment;
  const bool member = takes_messages_from(ctx, peer_node);
  // A long message, as the sender's writer gives it, is read straight from its line: its
  // body copied once, not into a JSON value and again into the record.
  std::vector<wire::WanMessage> records;
  if (auto one = bytes.size() >= kStraightFrom ? wire::read_wan_message_line(bytes) : std::nullopt) {
    records.push_back(std::move(*one));
  } else {
    ndjson::RecvBuffer buf;
    records = ndjson::read_record<wire::WanMessage>(buf, bytes);
  }
  dispatch::WholeAnswer out;
  std::vector<Path> marks;
  out.answer = take_wan_batch(records, member, peer_node, ctx, registry, marks);
  out.detail = fmt::format("wan feed: {} record(s)", records.size());
  if (!marks.empty()) out.after = [marks = std::move(marks)] { write_seen_marks(marks); };
  return out;
}

}  // namespace qiv::peer
