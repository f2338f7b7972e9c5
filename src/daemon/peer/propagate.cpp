/*
 * Passes a staged release to a peer and pulls one from a peer, over streams of JSON lines. Both
 * ends loop over arrivals, feed them through a buffer that yields whole records, and act on each
 * record by its kind. The upd_id ties an exchange together: the server remembers the id it made an
 * offer under and skips a fetch under another, and the asker skips records that do not carry its
 * own. An offer must come before a fetch, and a fetch before chunks. The sender finishes its
 * direction with its last record, so nothing may be sent after that.
 */
#include "daemon/peer/propagate.h"

#include <fmt/format.h>

#include <atomic>

#include "daemon/release/self_update.h"
#include "daemon/release/staged_update.h"
#include "daemon/peer/stream_io.h"
#include "net/ndjson.h"
#include "net/update_records.h"
#include "platform/base64.h"
#include "platform/record.h"

namespace qiv::propagate {

namespace fs = std::filesystem;

// The visitor has one overload per alternative, so a new outcome does not compile until it is
// given a text here.
std::string debug(const UpdateOutcome& o) {
  struct V {
    std::string operator()(const outcome::Served& s) const { return fmt::format("Served {{ bytes: {} }}", s.bytes); }
    std::string operator()(const outcome::UpToDate&) const { return "UpToDate"; }
    std::string operator()(const outcome::Refused&) const { return "Refused"; }
    std::string operator()(const outcome::Failed& f) const { return "Failed(" + rec::debug_quote(f.message) + ")"; }
    std::string operator()(const outcome::Detached&) const { return "Detached"; }
    std::string operator()(const outcome::StatusServed&) const { return "StatusServed"; }
  };
  return std::visit(V{}, o);
}

namespace {

// With `finish` true the record also ends this node's direction of the stream, so it must be the
// last one sent.
IoResult<> send(brain::BrainClient& client, uint64_t stream_id, const wire::UpdRecord& record, bool finish) {
  return streamio::send(client, stream_id, wire::to_line(record), finish);
}

using streamio::finish_empty;

// Sends the artifact as consecutive chunks, each with its byte offset, then a Done with the total.
// For 150,000 bytes the chunks start at 0, 65,536 and 131,072, the last holding 18,928 bytes, and
// Done says 150,000. An empty artifact gets no chunk, just a Done with total 0. The returned count
// is of the raw bytes, not of their longer base64 text.
IoResult<UpdateOutcome> send_artifact(brain::BrainClient& client, uint64_t stream_id, const std::string& upd_id,
                                      const std::string& bytes) {
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    std::string_view piece = std::string_view(bytes).substr(at, kChunk);
    if (auto s = send(client, stream_id, wire::UpdChunk{upd_id, at, base64::encode(piece)}, false); !s)
      return std::unexpected(s.error());
  }
  if (auto s = send(client, stream_id, wire::UpdDone{upd_id, bytes.size()}, true); !s)
    return std::unexpected(s.error());
  return outcome::Served{bytes.size()};
}

}  // namespace

IoResult<UpdateOutcome> serve_update_stream(brain::BrainClient& client, uint64_t stream_id, std::string_view peer,
                                            const fs::path& staged_dir, const roster::RosterStore& roster,
                                            const fs::path& keys_file) {
  if (auto s = client.subscribe_stream(stream_id, 0); !s) return std::unexpected(s.error());
  // Looked up once, so a roster change during the exchange does not alter how this stream is
  // answered.
  const bool member = roster.has_member(peer);
  ndjson::RecvBuffer buf;
  // The upd_id of the latest offer made on this stream. It stays empty for a peer that is not a
  // member, so that peer's fetches are all skipped.
  std::optional<std::string> offered;
  for (;;) {
    auto got = streamio::next_arrival(client, stream_id);
    if (!got) return std::unexpected(got.error());
    // The peer closed its side before a final answer was sent, possibly after an offer it did not
    // take up.
    if (std::holds_alternative<streamio::Ended>(*got)) {
      if (auto f = finish_empty(client, stream_id); !f) return std::unexpected(f.error());
      return outcome::Detached{};
    }
    for (auto& record : ndjson::read_record<wire::UpdRecord>(buf, std::get<std::string>(*got))) {
      if (auto* q = std::get_if<wire::UpdQuery>(&record)) {
        std::optional<staged_update::StagedUpdate> offer;
        if (member)
          if (auto staged = staged_update::load(staged_dir))
            offer = staged_update::offer_for(*staged, q->current_version, q->channel);
        // An offer leaves the stream open and the loop running, because the fetch is expected on
        // the same stream.
        if (offer) {
          wire::UpdOffer o{q->upd_id, offer->release.metadata_json, offer->release.signature_hex};
          if (auto s = send(client, stream_id, o, false); !s) return std::unexpected(s.error());
          offered = q->upd_id;
          continue;
        }
        // Not a member, nothing staged and nothing suitable for this version and channel all look
        // the same to the asker. The difference shows just in the outcome returned to the local
        // caller.
        if (auto s = send(client, stream_id, wire::UpdUpToDate{q->upd_id}, true); !s)
          return std::unexpected(s.error());
        if (member) return outcome::UpToDate{};
        return outcome::Refused{};
      }
      if (auto* f = std::get_if<wire::UpdFetch>(&record)) {
        if (!offered || *offered != f->upd_id) continue;
        // The artifact is read when it is fetched, not when it is offered, so an offer that is
        // never taken up costs no read of it.
        auto bytes = staged_update::read_single_artifact(staged_dir);
        if (!bytes) {
          if (auto s = send(client, stream_id, wire::upd_artifact_unreadable(f->upd_id, bytes.error().message), true);
              !s)
            return std::unexpected(s.error());
          return outcome::Failed{bytes.error().message};
        }
        return send_artifact(client, stream_id, f->upd_id, *bytes);
      }
      if (auto* fa = std::get_if<wire::UpdFetchArtifact>(&record)) {
        if (!offered || *offered != fa->upd_id) continue;
        auto bytes = staged_update::read_artifact(staged_dir, fa->platform);
        if (!bytes) {
          auto err = wire::upd_platform_artifact_unreadable(fa->upd_id, fa->platform, bytes.error().message);
          if (auto s = send(client, stream_id, err, true); !s) return std::unexpected(s.error());
          return outcome::Failed{bytes.error().message};
        }
        return send_artifact(client, stream_id, fa->upd_id, *bytes);
      }
      if (auto* sq = std::get_if<wire::UpdStatusQuery>(&record)) {
        // The fields not set below stay absent in the reply. A member gets values read anew for
        // each query.
        wire::UpdStatus status{sq->upd_id};
        if (member) {
          status.channel = release::load_keyring(keys_file).channel;
          status.staged_version = staged_update::staged_version(staged_dir);
          status.applied_version = staged_update::applied_version(staged_dir);
          status.last_outcome = staged_update::last_outcome(staged_dir);
        }
        if (auto s = send(client, stream_id, status, true); !s) return std::unexpected(s.error());
        if (member) return outcome::StatusServed{};
        return outcome::Refused{};
      }
      // Records of the server's own kinds are not for us.
    }
  }
}

// ---- asking ----

namespace {

// Far above any program this project ships, far below what would exhaust memory.
constexpr uint64_t kMaxArtifact = 1ull << 30;
// Bounds the wait for each next arrival, not the whole transfer: the deadline is set anew on every
// turn of the loop, so a long artifact may take longer in all as long as data keeps coming.
constexpr std::chrono::seconds kReplyBound{60};

// The counter keeps ids apart when two are made at the same clock reading: at 1000 the first two
// of a process are upd-1000-1 and upd-1000-2. It is atomic, so threads may call this at once. It
// restarts with the process, where the time part tells the ids apart.
std::string next_upd_id() {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("upd-{}-{}", self_update::now_ms(), ++counter);
}

// The static front of the offered release, asked for on a stream of its own (a peer
// serves one artifact per stream): its bytes, or nothing when the peer holds none (it
// staged the whole program alone, or is of a build that knows no fronts), offers another
// release by now, or the stream fails. Its digest is checked when it is staged.
std::optional<std::string> pull_front(brain::BrainClient& client, uint64_t conn_id, const fs::path& home,
                                      const release::SignedRelease& offer) {
  auto opened = client.net_stream_open(conn_id, std::nullopt);
  if (!opened) return std::nullopt;
  const uint64_t stream_id = opened->stream_id;
  // Every return after the open goes through here, so this node's direction is finished too. The
  // result of finishing is dropped because the answer is already settled by then.
  auto end_with = [&](std::optional<std::string> r) {
    (void)finish_empty(client, stream_id);
    return r;
  };
  const std::string upd_id = next_upd_id();
  const auto ring = release::load_keyring(self_update::keys_file(home));
  if (!send(client, stream_id, wire::UpdQuery{upd_id, self_update::known_version(home), ring.channel}, false) ||
      !client.subscribe_stream(stream_id, 0))
    return end_with(std::nullopt);
  ndjson::RecvBuffer buf;
  bool asked = false;
  std::string bytes;
  for (;;) {
    auto got = streamio::next_arrival_until(client, stream_id, std::chrono::steady_clock::now() + kReplyBound);
    if (!got || std::holds_alternative<streamio::Ended>(*got)) return end_with(std::nullopt);
    for (auto& record : ndjson::read_record<wire::UpdRecord>(buf, std::get<std::string>(*got))) {
      if (auto* o = std::get_if<wire::UpdOffer>(&record); o && o->upd_id == upd_id && !asked) {
        // The metadata must be byte for byte that of the offer pull_update has already checked.
        // Otherwise the front could belong to a different build than the program it is staged
        // with.
        if (o->metadata_json != offer.metadata_json) return end_with(std::nullopt);
        const wire::UpdFetchArtifact fetch{upd_id, self_update::front_key(self_update::platform_name())};
        if (!send(client, stream_id, fetch, false)) return end_with(std::nullopt);
        asked = true;
      } else if (auto* c = std::get_if<wire::UpdChunk>(&record); c && c->upd_id == upd_id && asked) {
        auto piece = base64::decode(c->data_b64);
        // A chunk must start exactly where the bytes so far end, which rules out gaps, repeats and
        // reordering: after one full chunk the next offset has to be 65,536. The size limit is
        // tested before appending, so the buffer does not grow past it.
        if (!piece || c->offset != bytes.size() || piece->size() > kChunk || bytes.size() + piece->size() > kMaxArtifact)
          return end_with(std::nullopt);
        bytes += *piece;
      } else if (auto* done = std::get_if<wire::UpdDone>(&record); done && done->upd_id == upd_id && asked) {
        // The offsets cannot show a missing tail; the announced total does.
        if (done->total != bytes.size()) return end_with(std::nullopt);
        return end_with(std::move(bytes));
      } else if ((std::holds_alternative<wire::UpdUpToDate>(record) &&
                  std::get<wire::UpdUpToDate>(record).upd_id == upd_id) ||
                 (std::holds_alternative<wire::UpdErr>(record) && std::get<wire::UpdErr>(record).upd_id == upd_id)) {
        return end_with(std::nullopt);
      }
    }
  }
}

// Whether the offered release names a front for this platform.
bool names_front(const release::SignedRelease& offer) {
  // Metadata that does not parse as an update set counts as naming no front, and pull_update then
  // opens no second stream.
  auto set = rec::from_text<release::UpdateSetMetadata>(offer.metadata_json);
  return set && self_update::front_asset_name(*set, self_update::platform_name());
}

}  // namespace

// Runs query, offer, fetch, chunks and Done in one loop. Trouble with the broker connection comes
// back as an I/O error. What the peer did wrong comes back as a Failed result, and a release that
// does not pass the checks as Rejected, so the caller can tell the three apart.
IoResult<PullResult> pull_update(brain::BrainClient& client, uint64_t conn_id, const fs::path& home) {
  using K = PullResult::Kind;
  auto opened = client.net_stream_open(conn_id, std::nullopt);
  if (!opened) return std::unexpected(opened.error());
  const uint64_t stream_id = opened->stream_id;
  const std::string upd_id = next_upd_id();
  const auto ring = release::load_keyring(self_update::keys_file(home));
  const std::string platform = self_update::platform_name();
  wire::UpdQuery query{upd_id, self_update::known_version(home), ring.channel};
  if (auto s = send(client, stream_id, query, false); !s) return std::unexpected(s.error());
  if (auto s = client.subscribe_stream(stream_id, 0); !s) return std::unexpected(s.error());

  auto end_with = [&](PullResult r) -> IoResult<PullResult> {
    (void)finish_empty(client, stream_id);
    return r;
  };
  ndjson::RecvBuffer buf;
  std::optional<release::SignedRelease> offer;
  std::string artifact;
  for (;;) {
    auto got = streamio::next_arrival_until(client, stream_id, std::chrono::steady_clock::now() + kReplyBound);
    if (!got) {
      // Silence is the peer's failing and becomes a result; other errors here are passed on as I/O
      // errors.
      if (got.error().kind == IoKind::TimedOut)
        return end_with({K::Failed, 0, fmt::format("no reply from the peer within {}s", kReplyBound.count())});
      return std::unexpected(got.error());
    }
    // This also covers a stream that ends halfway through the artifact: the bytes received so far
    // are dropped and nothing is staged.
    if (std::holds_alternative<streamio::Ended>(*got))
      return end_with({K::Failed, 0, "the peer ended the stream without an answer"});
    for (auto& record : ndjson::read_record<wire::UpdRecord>(buf, std::get<std::string>(*got))) {
      // Just the first offer counts. A later one must not replace the release while the artifact
      // of the first is arriving.
      if (auto* o = std::get_if<wire::UpdOffer>(&record); o && o->upd_id == upd_id && !offer) {
        release::SignedRelease rel{o->metadata_json, o->signature_hex};
        // Nothing of an artifact is asked for before its release checks out.
        if (auto ok = self_update::check_offer(home, rel); !ok)
          return end_with({K::Rejected, 0, ok.error().message()});
        offer = std::move(rel);
        // An update set holds artifacts by platform, so the fetch has to name this one; another
        // release has a single artifact and needs no more than the id.
        wire::UpdRecord fetch = self_update::is_update_set(offer->metadata_json)
                                    ? wire::UpdRecord(wire::UpdFetchArtifact{upd_id, platform})
                                    : wire::UpdRecord(wire::UpdFetch{upd_id});
        if (auto s = send(client, stream_id, fetch, false); !s) return std::unexpected(s.error());
      } else if (auto* u = std::get_if<wire::UpdUpToDate>(&record); u && u->upd_id == upd_id) {
        // A peer that does not count this node as a member answers the same way, so this result
        // does not prove that the peer has nothing newer.
        return end_with({K::UpToDate, 0, ""});
      } else if (auto* c = std::get_if<wire::UpdChunk>(&record); c && c->upd_id == upd_id && offer) {
        auto bytes = base64::decode(c->data_b64);
        // The same rules as in pull_front, but here a bad chunk fails the whole pull, since there
        // is no program to stage without it.
        if (!bytes || c->offset != artifact.size() || bytes->size() > kChunk ||
            artifact.size() + bytes->size() > kMaxArtifact)
          return end_with({K::Failed, 0, "malformed artifact chunk"});
        artifact += *bytes;
      } else if (auto* done = std::get_if<wire::UpdDone>(&record); done && done->upd_id == upd_id && offer) {
        if (done->total != artifact.size())
          return end_with({K::Failed, 0,
                           fmt::format("artifact ended at {} bytes, announced {}", artifact.size(), done->total)});
        // The front of the same build comes on a stream of its own; without it the whole
        // program is staged alone.
        std::optional<std::string> front;
        // Waits for the second stream to finish before going on. The first is still open in this
        // node's direction until end_with.
        if (names_front(*offer)) front = pull_front(client, conn_id, home, *offer);
        // The assembled bytes are checked against the release here, so an artifact altered on its
        // way ends as Rejected.
        auto staged = self_update::stage(home, *offer, artifact, std::nullopt, front);
        if (!staged) return end_with({K::Rejected, 0, staged.error()});
        return end_with({K::Staged, staged->version, "", *staged});
      } else if (auto* e = std::get_if<wire::UpdErr>(&record); e && e->upd_id == upd_id) {
        return end_with({K::Failed, 0, e->message});
      }
    }
  }
}

// A stream that ends without a status is an error, while a status with absent fields is a valid
// answer and is passed on as it came.
IoResult<PeerStatus> query_status(brain::BrainClient& client, uint64_t conn_id) {
  const std::string upd_id = next_upd_id();
  auto r = streamio::ask_once<wire::UpdRecord, wire::UpdStatus>(
      client, conn_id, std::nullopt, wire::to_line(wire::UpdStatusQuery{upd_id}),
      std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
  if (!r) return std::unexpected(r.error());
  if (!*r) return io_fail(IoKind::Other, "the peer ended the stream without an answer");
  return PeerStatus{(*r)->channel, (*r)->staged_version, (*r)->applied_version, (*r)->last_outcome};
}

}  // namespace qiv::propagate
