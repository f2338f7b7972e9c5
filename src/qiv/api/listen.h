// `qiv api listen` (and `qiv ready`): the long-running listener of a live agent. It binds
// the perch from the launch seed, reports "BOUND:" and "READY:" on standard error, then
// prints every message for the agent on standard output as envelope lines: the spooled
// backlog first, then each live frame, with the spool drained again after each receive.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/digest_writer.h"
#include "msg/listener.h"
#include "qiv/api/api.h"
#include "qiv/api/bind.h"
#include "store/history.h"
#include "store/sqlite.h"

namespace qiv::api {

// How long one receive waits for a sender before the spool is drained again.
inline constexpr int32_t LISTEN_POLL_MS = 200;
// The wait of a listener that is told of every spooling by a change watch on its perch:
// only a safety net (rows another consumer released, say), so an idle listener wakes
// every two seconds rather than five times a second.
inline constexpr int32_t LISTEN_WATCHED_POLL_MS = 2000;
// How often a long-running listener looks at the daemon, which carries its messages from
// other nodes: one that died under it (killed, crashed) is started again.
inline constexpr std::chrono::seconds LISTEN_DAEMON_LOOK_EVERY{2};

struct Relay {
  std::string id;
  std::filesystem::path perch_dir;
  msg::MsgListener listener;
  // The perch's spool, open for the listener's whole life (opened on first use).
  std::optional<sqlite::Db> spool;
  // The spool's data_version at the last drain that left nothing behind, and what its
  // journal file looked like then (inode, size, change time): while both stay, an idle
  // wake costs one stat.
  std::optional<int64_t> drained_at;
  std::optional<std::array<int64_t, 4>> journal_seen;
  // When the spool was last looked at by a receive cycle.
  std::chrono::steady_clock::time_point drained_when{};
  uint32_t cycles = 0;
  // Ids printed live and acknowledged, finished with the next burst's claims (or when
  // the listener next waits with nothing, drains, or stops).
  std::vector<std::string> printed;
  // The change watch on the perch directory (a spooling closes its marker file there);
  // empty when none could be made, and then the listener polls every LISTEN_POLL_MS.
  Fd watch;
  // The perch's digest.log, written on a thread of its own once recorded to.
  std::unique_ptr<live::DigestWriter> digest;
  // Whether standard output is a socket (asked once).
  std::optional<bool> out_is_socket;
  size_t out_pipe_size = 0;  // what standard output, a pipe, holds once widened for a long burst
  // Why the last drain could not claim the spool's rows (a full disk, say); none when
  // it could. Such a drain hands out nothing and leaves the rows spooled.
  std::optional<sqlite::Error> claim_failed;
  // Whether the spool was found damaged and set aside since its last reader (said on
  // standard error when the spool is first opened), and how many messages this
  // listener has handed out: a one-shot drain that met the one and did none of the
  // other read nothing.
  bool spool_set_aside = false;
  size_t handed_out = 0;
  // Run by listen_loop as each wait ends; empty: nothing.
  std::function<void()> after_wait;
};

// Writes the delivery's envelope lines to standard output, unbuffered. False when
// standard output can no longer be written: the message did not reach the agent.
bool print_envelope_lines(std::string_view sender, std::string_view body);
// print_envelope_lines, then the delivery recorded in the digest log.
bool print_delivery(std::string_view id, std::string_view sender, std::string_view body);
// A message received over the channel: printed, then acknowledged to its sender, then
// recorded. One whose sender has given up is left to the spool it went to; one that
// cannot be printed goes back to its sender (or into the spool). False when standard
// output is gone.
//
// A message reaches the agent once. Its id is claimed in the spool before it is printed,
// so a copy its sender spooled after waiting too long is skipped by every consumer. The
// one repeat left: a listener killed after the lines were written and before the
// acknowledgement left has the message printed again from the spool by the next
// consumer; at most the messages written together (one burst) are in that window.
bool deliver_incoming(Relay& relay, msg::Incoming& in);
// The same for a burst of messages that came together (at most one per sender, as each
// waits for its answer before it sends again), in order: their ids claimed in one spool
// transaction, which also finishes the ids of the burst before; their lines written in
// one write, each message whole and in order; then each acknowledged; their digest
// records appended at once. The window above is then one burst wide (a sender that heard
// its answer keeps no copy; the id of one that did not is finished at once). When
// standard output fails, the messages not wholly written go back unprinted (their claims
// released) and false is returned.
bool deliver_burst(Relay& relay, std::vector<msg::Incoming>& burst);
// Finishes the ids printed live and not finished yet.
void finish_printed(Relay& relay);

// Claims the undelivered, non-deferred spool rows no other consumer holds, prints them in
// order, a batch in one write, and marks each batch delivered, in one transaction, once
// its lines were written. False when standard output is gone (the rest go back to the
// spool). A claim that fails leaves its reason in relay.claim_failed.
bool drain_backlog(Relay& relay);
// One receive (up to the listener's wait), printing what came, then a drain: after a
// burst, with a change watch, only when the watch fired or LISTEN_WATCHED_POLL_MS passed
// since the last.
bool receive_cycle(Relay& relay);
// A drain, then receive cycles (each followed by relay.after_wait) until the flag is
// raised or standard output is gone.
bool listen_loop(Relay& relay, const std::atomic<bool>& stop);

struct ListenRequest {
  std::string id;
  std::optional<uint32_t> parent_pid;
  bool once = false;
  std::optional<std::string> subnet;
  std::optional<std::string> adapter;
  // The agent context's manifest and the directory it came from, when it has one; a
  // psyche_init role marks the perch online, a notif role runs per resurfaced
  // notification (of the manifest the adapter steps settle on).
  ManifestPtr manifest;
  std::optional<std::filesystem::path> adapter_dir;
  // False for `qiv ready`: a plain listener, anchored on itself, that no adapter serves.
  bool adapter_required = true;
};


int api_listen(const ListenRequest& req, const SeedLink& link, const std::filesystem::path& root);

}  // namespace qiv::api
