/*
 * Moves context branches between nodes as a git bundle, carried in sync records over one peer
 * stream. The serving half filters the asked refs by scope, bundles the permitted ones into a
 * scratch file and sends it as base64 chunks with running offsets, then a done with the total and
 * the refs. The pulling half sends the tips it already holds for that peer, appends the chunks to
 * its own file and runs git only once the done's total equals what it wrote. Both halves share
 * kChunk: a server that sends larger chunks than the puller's kChunk is refused.
 */
#include "daemon/peer/sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/peer/stream_io.h"
#include "net/ndjson.h"
#include "net/sync_records.h"
#include "platform/base64.h"
#include "platform/file.h"
#include "platform/record.h"
#include "store/gitrun.h"
#include "store/subnet.h"

namespace qiv::sync {

namespace fs = std::filesystem;

// Of each subnet only the name and hide_new_endpoints are kept, which is all that ref_visible
// reads.
SyncScope SyncScope::load_at(const fs::path& subnet_path, const fs::path& roster_path, const fs::path& visibility_path) {
  SyncScope scope;
  for (const auto& s : subnet::SubnetStore::load_at(subnet_path).subnets)
    scope.subnets.push_back({s.name, s.hide_new_endpoints});
  scope.roster = roster::RosterStore::load_at(roster_path);
  scope.visibility = visibility::VisibilityStore::load_at(visibility_path);
  return scope;
}

// For an agent ref, membership and visibility must hold in the same subnet: a peer in one subnet
// gains nothing from an agent synced only to another. "a-w1" is looked up as agent "w1". A project
// ref needs membership alone, in any subnet of the scope. Any other prefix, or an empty ref, is
// refused.
bool ref_visible(const SyncScope& scope, std::string_view ref, std::string_view peer) {
  if (ref.starts_with("a-")) {
    const std::string_view agent = ref.substr(2);
    for (const auto& s : scope.subnets)
      if (scope.roster.is_member(s.name, peer) && scope.visibility.syncs_to(agent, s.name, s.hide_new_endpoints))
        return true;
    return false;
  }
  if (ref.starts_with("p-")) {
    for (const auto& s : scope.subnets)
      if (scope.roster.is_member(s.name, peer)) return true;
    return false;
  }
  return false;
}

namespace {

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  for (const auto& i : items) q.push_back(rec::debug_quote(i));
  return fmt::format("[{}]", fmt::join(q, ", "));
}

IoResult<> send(brain::BrainClient& client, uint64_t stream_id, const wire::SyncRecord& record, bool finish) {
  return streamio::send(client, stream_id, wire::to_line(record), finish);
}

using streamio::finish_empty;

}  // namespace

// The visitor has one overload per alternative, so an outcome added to the variant without one
// here does not build.
std::string debug(const SyncOutcome& o) {
  struct V {
    std::string operator()(const outcome::Sent& s) const {
      return fmt::format("Sent {{ bytes: {}, refs: {}, denied: {} }}", s.bytes, quoted_list(s.refs),
                         quoted_list(s.denied));
    }
    std::string operator()(const outcome::UpToDate& u) const {
      return fmt::format("UpToDate {{ denied: {} }}", quoted_list(u.denied));
    }
    std::string operator()(const outcome::Failed& f) const { return "Failed(" + rec::debug_quote(f.message) + ")"; }
    std::string operator()(const outcome::Detached&) const { return "Detached"; }
  };
  return std::visit(V{}, o);
}

// Works byte by byte and keeps the length, so "../x" becomes "___x" and cannot lead a path out of
// its directory. Different ids can meet in one result: "a/b" and "a.b" both give "a_b".
std::string sanitize_id(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

fs::path serve_bundle_path(const fs::path& state_dir, std::string_view sync_id, uint64_t stream_id) {
  // The stream's own number keeps two streams with the same sync id off one file.
  return state_dir / fmt::format("serve-{}-{}.bundle", sanitize_id(sync_id), stream_id);
}

// Each outcome returned has already finished this side of the stream, while an IoResult error
// stands for trouble with the client or the local files. A bundle that cannot be made is an
// outcome, Failed, because the peer has been told of it.
IoResult<SyncOutcome> serve_sync_stream(brain::BrainClient& client, uint64_t stream_id, std::string_view peer,
                                        const contextstore::ContextStore& store, const SyncScope& scope,
                                        const fs::path& state_dir) {
  auto first =
      streamio::first_request<wire::SyncRecord, wire::SyncRequest>(client, stream_id, streamio::Scan::FirstOfArrival);
  if (!first) return std::unexpected(first.error());
  if (!*first) return outcome::Detached{};
  // Points into `first`, which must stay alive and unmoved until the last use of req.
  const wire::SyncRequest* req = &**first;
  std::vector<std::string> permitted, denied;
  for (const auto& ref : req->refs) (ref_visible(scope, ref, peer) ? permitted : denied).push_back(ref);
  // Sent without finish, since the chunks and a done, or an error, still follow on this stream.
  if (!denied.empty())
    if (auto s = send(client, stream_id, wire::sync_deny(req->sync_id, denied), false); !s)
      return std::unexpected(s.error());
  std::vector<branchstore::BundleRequest> pairs;
  for (const auto& ref : permitted) {
    branchstore::BundleRequest r{ref, std::nullopt};
    // Tips are looked up from the permitted refs, so a tip sent for a denied or unasked ref is
    // ignored. With no tip the basis stays empty.
    if (auto it = req->have_tips.find(ref); it != req->have_tips.end()) r.basis = it->second;
    pairs.push_back(std::move(r));
  }
  if (auto made = file::create_dirs(state_dir); !made) return std::unexpected(made.error());
  const fs::path path = serve_bundle_path(state_dir, req->sync_id, stream_id);
  auto bundled = branchstore::bundle(store.branches(), path, pairs);
  if (!bundled) {
    if (auto s = send(client, stream_id, wire::sync_bundle_failed(req->sync_id, bundled.error().message), true); !s)
      return std::unexpected(s.error());
    return outcome::Failed{bundled.error().message};
  }
  // No refs in the bundle means there is no file to stream. The done with total 0 and no refs is
  // what pull_sync takes as success with nothing fetched.
  if (bundled->empty()) {
    if (auto s = send(client, stream_id, wire::SyncDone{req->sync_id, 0, {}}, true); !s)
      return std::unexpected(s.error());
    return outcome::UpToDate{std::move(denied)};
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno(errno));
  std::error_code ec;
  // This size becomes the done's total, which the puller compares with the bytes it received, so
  // the file must not change while it is being sent.
  const uint64_t length = fs::file_size(path, ec);
  if (ec) return std::unexpected(io_error_from_errno(ec.value()));
  std::string block(kChunk, '\0');
  uint64_t offset = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) break;
    // A short read does no harm, because the offset grows by what was really read. With full
    // reads, 150,000 bytes go out at offsets 0, 65,536 and 131,072, the last chunk holding 18,928.
    wire::SyncChunk chunk{req->sync_id, offset, base64::encode(std::string_view(block.data(), size_t(n)))};
    if (auto s = send(client, stream_id, chunk, false); !s) return std::unexpected(s.error());
    offset += uint64_t(n);
  }
  fd = Fd();
  // Removed before the done goes out, so a failed last send leaves no file behind. A failed
  // removal is ignored, since the bytes have already been sent.
  fs::remove(path, ec);
  if (auto s = send(client, stream_id, wire::SyncDone{req->sync_id, length, *bundled}, true); !s)
    return std::unexpected(s.error());
  // The refs can be moved only now: the done above needed its own copy.
  return outcome::Sent{length, std::move(*bundled), std::move(denied)};
}

// ---- pulling ----

namespace {

constexpr std::chrono::seconds kReplyBound{60};
// Context branches are notes, not media: a bundle beyond this is refused.
constexpr uint64_t kMaxBundle = 256ull << 20;

// Upper-case hex is refused too, so one node cannot end up under two spellings in refs/peers.
bool node_id_ok(std::string_view id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The counter separates pulls begun in the same millisecond, while pid and time separate
// processes, whose counters all start at 1. The result, such as "pull-812-5000-1", passes through
// sanitize_id unchanged.
std::string next_sync_id() {
  static std::atomic<uint64_t> counter{0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("pull-{}-{}-{}", ::getpid(), ms.count(), ++counter);
}

// Has three results: an error when run_git itself fails, none when git exits without success, and
// otherwise the commit id. With --verify --quiet an unknown ref is such a silent failure, so a
// first pull simply has no tip to offer.
IoResult<std::optional<std::string>> tip_of(const branchstore::BranchStore& bs, const std::string& ref) {
  auto out = gitrun::run_git({"-C", branchstore::repo_text(bs), "rev-parse", "--verify", "--quiet", "--end-of-options",
                              ref},
                             std::nullopt, std::nullopt, gitrun::kDefaultLimit);
  if (!out) return std::unexpected(out.error());
  if (!out->success()) return std::optional<std::string>{};
  return std::optional<std::string>(gitrun::stdout_trimmed(*out));
}

}  // namespace

std::string peer_ref(std::string_view peer, std::string_view branch) {
  return fmt::format("refs/peers/{}/{}", peer, branch);
}

// Failures come back in two ways, and a caller must check both. Bad input, client errors and local
// file errors are the IoResult's error; a timeout, an early end, a bad record or a failed fetch is
// set in PullResult::error, next to any denial already received.
IoResult<PullResult> pull_sync(brain::BrainClient& client, uint64_t conn_id, std::string_view peer,
                               const contextstore::ContextStore& store, const std::vector<std::string>& refs,
                               const fs::path& state_dir) {
  // The id becomes part of a ref name below, so it is checked before anything is built from it.
  if (!node_id_ok(peer)) return io_fail(IoKind::InvalidInput, fmt::format("invalid node id: {}", peer));
  const auto& bs = store.branches();
  wire::SyncRequest request{next_sync_id(), {}, {}};
  for (const auto& ref : refs) {
    // A name this side would refuse to bundle is not asked for either.
    if (auto ok = branchstore::check_branch(bs, ref); !ok) return std::unexpected(ok.error());
    request.refs.push_back(ref);
    // Looks at the copy last fetched from this peer, not at this node's own branch of the same
    // name, whose commits the peer may not have.
    auto tip = tip_of(bs, peer_ref(peer, ref));
    if (!tip) return std::unexpected(tip.error());
    if (*tip) request.have_tips[ref] = **tip;
  }
  auto opened = client.net_stream_open(conn_id, std::nullopt);
  if (!opened) return std::unexpected(opened.error());
  const uint64_t stream_id = opened->stream_id;
  if (auto s = client.subscribe_stream(stream_id, 0); !s) return std::unexpected(s.error());
  // The request is all this side ever sends, so its half is finished here while the peer's half
  // stays open for the answer.
  if (auto s = send(client, stream_id, request, true); !s) return std::unexpected(s.error());

  if (auto made = file::create_dirs(state_dir); !made) return std::unexpected(made.error());
  const fs::path path = state_dir / fmt::format("{}.bundle", sanitize_id(request.sync_id));
  // Removes the bundle on every return below. It is declared before fd and so destroyed after it.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{path};
  // O_EXCL makes an existing file of this name an error instead of writing into it.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno(errno));

  PullResult result;
  ndjson::RecvBuffer buf;
  uint64_t written = 0;
  for (;;) {
    // The deadline is set anew for each arrival, so a long transfer may take more than 60 seconds
    // in all as long as no single gap does.
    auto got = streamio::next_arrival_until(client, stream_id, std::chrono::steady_clock::now() + kReplyBound);
    if (!got) {
      if (got.error().kind == IoKind::TimedOut) {
        result.error = fmt::format("no reply from the peer within {}s", kReplyBound.count());
        return result;
      }
      return std::unexpected(got.error());
    }
    if (std::holds_alternative<streamio::Ended>(*got)) {
      result.error = "the peer ended the stream without a done";
      return result;
    }
    for (auto& record : ndjson::read_record<wire::SyncRecord>(buf, std::get<std::string>(*got))) {
      // Every branch also compares the sync id, so records of another sync match none and are
      // skipped. A deny does not end the pull, because permitted branches may still follow.
      if (auto* deny = std::get_if<wire::SyncDeny>(&record); deny && deny->sync_id == request.sync_id) {
        result.denied = deny->refs;
        result.deny_message = deny->message;
      } else if (auto* c = std::get_if<wire::SyncChunk>(&record); c && c->sync_id == request.sync_id) {
        auto bytes = base64::decode(c->data_b64);
        // Chunks must join without a gap, repeat or swap: after one full chunk the next offset has
        // to be 65,536. The total may reach kMaxBundle, 268,435,456 bytes, but not pass it, and
        // this is checked before anything is written.
        if (!bytes || c->offset != written || bytes->size() > kChunk || written + bytes->size() > kMaxBundle) {
          result.error = "malformed bundle chunk";
          return result;
        }
        if (auto w = fd_write_all(fd.get(), bytes->data(), bytes->size()); !w) return std::unexpected(w.error());
        written += bytes->size();
      } else if (auto* e = std::get_if<wire::SyncErr>(&record); e && e->sync_id == request.sync_id) {
        result.error = e->message;
        return result;
      } else if (auto* done = std::get_if<wire::SyncDone>(&record); done && done->sync_id == request.sync_id) {
        // Catches a bundle cut short before git sees it.
        if (done->total != written) {
          result.error = fmt::format("bundle ended at {} bytes, announced {}", written, done->total);
          return result;
        }
        // The peer had nothing new: no error, nothing fetched, and git is not run.
        if (done->refs.empty()) return result;
        std::vector<std::string> args{"-C", branchstore::repo_text(bs), "fetch", "--no-tags",
                                      "--no-write-fetch-head", "--quiet", "--end-of-options", path.string()};
        for (const auto& ref : done->refs) {
          // Only what was asked for, under names checked before they reach git.
          if (std::find(request.refs.begin(), request.refs.end(), ref) == request.refs.end()) {
            result.error = fmt::format("the peer sent a branch that was not asked for: {}", ref);
            return result;
          }
          // The leading "+" lets the fetch replace the kept ref even when the peer rewrote its
          // branch and the new tip does not descend from the old one.
          args.push_back(fmt::format("+refs/heads/{}:{}", ref, peer_ref(peer, ref)));
        }
        fd = Fd();
        if (auto r = gitrun::git(args); !r) {
          result.error = r.error().message;
          return result;
        }
        // Filled in only after git succeeded, so a failed fetch reports no branches.
        result.fetched = done->refs;
        return result;
      }
    }
  }
}

}  // namespace qiv::sync
