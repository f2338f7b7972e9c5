/*
 * Carries out the update actions: downloading and staging a release, installing the staged one,
 * and reporting what nodes hold. update_command picks the handler, and its return value is the
 * exit code. fetch and apply share no memory; what links them is the release staged under the home
 * root, so fetch has to succeed before apply finds anything it staged. status reads this node's
 * state from disk and asks other nodes through one broker connection. Progress and failures go to
 * standard error, status lines to standard output.
 */
#include "qiv/update/update_handlers.h"

#include <unistd.h>

#include <fmt/format.h>

#include <set>

#include "daemon/local/brain.h"
#include "daemon/local/daemon_start.h"
#include "daemon/shell/notif_surface.h"
#include "daemon/peer/propagate.h"
#include "daemon/peer/update_notice.h"
#include "daemon/release/staged_update.h"
#include "net/subreg_host.h"
#include "qiv/endpoint/endpoint_list.h"
#include "qiv/subnet/subnet_membership.h"
#include "qiv/send/wansend.h"
#include "daemon/local/seedmap.h"
#include "daemon/release/self_update.h"
#include "daemon/local/transport_names.h"
#include "platform/io.h"
#include "platform/record.h"
#include "qiv/adapter/adapter_sources.h"
#include "store/perch.h"

namespace qiv::cli {

namespace {

// Yields one number per dot-separated piece and at least one in total, since the empty string
// still gives {0}. For example " 1.+10.x" becomes {1, 10, 0}, and "2..5" becomes {2, 0, 5}.
std::vector<uint64_t> version_parts(std::string_view v) {
  std::vector<uint64_t> out;
  size_t at = 0;
  for (;;) {
    size_t dot = v.find('.', at);
    std::string_view part = v.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t' || part.front() == '\n' || part.front() == '\r'))
      part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t' || part.back() == '\n' || part.back() == '\r'))
      part.remove_suffix(1);
    // One plus sign is dropped, after trimming and before the emptiness test below, so a lone "+"
    // counts as empty and reads 0.
    if (part.starts_with('+')) part.remove_prefix(1);
    uint64_t n = 0;
    bool ok = !part.empty();
    for (char c : part) {
      // Tests for overflow before multiplying: n * 10 + digit fits exactly when n <= (UINT64_MAX -
      // digit) / 10. With n at 1844674407370955161 a following 5 still fits, giving UINT64_MAX,
      // while a 6 makes the whole part read 0.
      if (c < '0' || c > '9' || n > (UINT64_MAX - uint64_t(c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + uint64_t(c - '0');
    }
    out.push_back(ok ? n : 0);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return out;
}

// The write result is dropped on purpose, so a closed standard error does not alter a handler's
// exit code.
void err(std::string_view s) { (void)fd_write_all(STDERR_FILENO, s.data(), s.size()); }

// Runs in a fixed order: release document, check_offer, artifacts, stage. Each failure prints its
// own line and returns 1 before stage has succeeded.
int fetch(const update_cmd::Fetch& f) {
  const auto home = perch::home_root();
  const std::string origin = release_origin();
  const std::string repo(self_update::self_release_repo());
  const std::string url = update_set_url(origin, repo, f.tag);
  auto client = release_client();
  if (!client) {
    err(fmt::format("UPDATE_FETCH_FAIL: http client: {}\n", client.error()));
    return 1;
  }
  auto body = fetch_text(*client, url);
  if (!body) {
    err(fmt::format("UPDATE_FETCH_FAIL: {}: {}\n", url, body.error()));
    return 1;
  }
  auto rel = rec::from_text<release::SignedRelease>(*body);
  if (!rel) {
    err(fmt::format("UPDATE_REJECTED: {} — nothing staged\n", release::ReleaseError::malformed(rel.error()).message()));
    return 1;
  }
  // Judged before a byte of the program is downloaded.
  if (auto ok = self_update::check_offer(home, *rel, f.channel); !ok) {
    err(fmt::format("UPDATE_REJECTED: {} — nothing staged\n", ok.error().message()));
    return 1;
  }
  const std::string platform = self_update::platform_name();
  std::string asset = fmt::format("qiv-{}", platform);
  std::optional<std::string> front_asset;
  // If the metadata does not parse as an update set, the default name "qiv-" plus the platform
  // stands and no front is requested.
  if (auto set = rec::from_text<release::UpdateSetMetadata>(rel->metadata_json)) {
    asset = self_update::asset_name(*set, platform);
    front_asset = self_update::front_asset_name(*set, platform);
  }
  // Prints its own failure line, so callers just return 1 on nullopt. It uses the same origin,
  // repo and tag as the document's URL, which keeps the artifacts on the release that was asked
  // for.
  auto download = [&](const std::string& name) -> std::optional<std::string> {
    const std::string asset_url = release_asset_url(origin, repo, f.tag, name);
    auto bytes = fetch_bytes(*client, asset_url);
    if (!bytes) {
      err(fmt::format("UPDATE_FETCH_FAIL: {}: {}\n", asset_url, bytes.error()));
      return std::nullopt;
    }
    return std::move(*bytes);
  };
  auto bytes = download(asset);
  if (!bytes) return 1;
  // The static front of the same build, when the release carries one: installed with the
  // whole program as a pair.
  std::optional<std::string> front;
  // The assignment inside the condition runs only when a front is named. If that download fails,
  // the function leaves before stage, so the program is not staged without the front its release
  // names.
  if (front_asset && !(front = download(*front_asset))) return 1;
  auto staged = self_update::stage(home, *rel, *bytes, f.channel, front);
  if (!staged) {
    err(fmt::format("UPDATE_REJECTED: {} — nothing staged\n", staged.error()));
    return 1;
  }
  err(fmt::format("UPDATE_STAGED: release {} for {} — run `qiv update apply`\n", staged->version, platform));
  return 0;
}

// Asks the running daemon's broker to start its brain again, now on the new program.
void restart_brain() {
  // The ping comes first, and && skips the restart request when nothing answers. Either failure
  // gives false, which changes the printed line but not the exit code of apply.
  const bool honored =
      seedmap::ping(daemon::seed_socket_name()) && peer::update_notice::ask_brain_restart(daemon::broker_socket_name());
  err(peer::update_notice::restart_line(honored) + "\n");
}

// The order matters: the consent is settled and the brain restarted only once the install has
// succeeded. Restarting earlier would bring the brain up on the old program.
int apply() {
  const auto home = perch::home_root();
  auto exe = daemon::current_exe();
  if (!exe) {
    err(fmt::format("UPDATE_APPLY_FAIL: {}\n", exe.error().message));
    return 1;
  }
  auto done = self_update::apply(home, *exe);
  if (!done) {
    switch (done.error().kind) {
      case self_update::ApplyError::NothingStaged:
        err("NO_STAGED_UPDATE: nothing complete is staged — `qiv update fetch`, or wait for a peer's offer\n");
        break;
      case self_update::ApplyError::Rejected:
        err(fmt::format("UPDATE_REJECTED: {} — nothing applied\n", done.error().message));
        break;
      case self_update::ApplyError::Install:
        err(fmt::format("UPDATE_APPLY_FAIL: install {}: {}\n", *exe, done.error().message));
        break;
    }
    return 1;
  }
  err(fmt::format("UPDATE_APPLIED: release {} installed at {}\n", done->meta.version, done->installed.string()));
  err(applied_message(done->meta.version, done->meta.product_version) + "\n");
  // The consent the daemon asked for is answered.
  if (auto id = peer::update_notice::settle_consent(peer::Context{home}, done->meta.version))
    err(fmt::format("NOTIF_DISMISSED:{}\n", *id));
  restart_brain();
  return 0;
}

// Absent values print as "-", so a node with release 12 staged and none applied shows staged=12
// applied=-.
std::string status_line(std::string_view node, const propagate::PeerStatus& st) {
  auto num = [](const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  return fmt::format("UPDATE_STATUS:{} channel={} staged={} applied={} last={}\n", node, printable(st.channel.value_or("-")),
                     num(st.staged_version), num(st.applied_version), printable(st.last_outcome.value_or("-")));
}

int status(const update_cmd::Status& s) {
  const auto home = perch::home_root();
  const std::string self = notif::own_node();
  const auto roster = roster::RosterStore::load();
  std::vector<std::string> nodes;
  std::string out;
  // A named node replaces the whole listing: the local line is skipped, and a name that does not
  // resolve ends the command with the resolver's own text and exit code.
  if (s.node) {
    auto found = subnetcmd::resolve_node(roster, *s.node);
    if (!found) {
      err(found.error().err);
      return found.error().exit_code;
    }
    nodes.push_back(*found);
  } else {
    // This node's line is built from its keyring and staged directory, so it appears even when no
    // daemon is running.
    const auto dir = self_update::staged_dir(home);
    propagate::PeerStatus here{release::load_keyring(self_update::keys_file(home)).channel,
                               staged_update::staged_version(dir), staged_update::applied_version(dir),
                               staged_update::last_outcome(dir)};
    out += status_line(self.empty() ? std::string("self") : self, here);
    const auto view = registryhost::membership_view();
    std::set<std::string> members;
    for (const auto& subnet : view.subnets)
      for (const auto& m : view.roster.members_in(subnet))
        if (m.pubkey_hex != self) members.insert(m.pubkey_hex);
    // The set has already merged members that share several subnets with this node, so each is
    // asked once, in sorted key order.
    nodes.assign(members.begin(), members.end());
  }
  int rc = 0;
  std::optional<brain::BrainClient> client;
  // The broker is contacted only when there is a node to ask. The connection, bounded to 90
  // seconds, is reused for each node in the loop.
  if (!nodes.empty() && daemon::is_up()) {
    if (auto c = brain::BrainClient::connect_bounded(daemon::broker_socket_name(), brain::now_stamp(),
                                                     std::chrono::seconds(90)))
      client = std::move(*c);
  }
  for (const auto& node : nodes) {
    std::string why;
    // Reached only through a named node, because the membership listing leaves this node out.
    if (node == self) {
      why = "this node (`qiv update status` without a node shows it)";
    } else if (!client) {
      why = "the daemon is not running — start it with any qiv command (or `qiv daemon run`)";
    } else if (auto addr = wansend::node_dial_addr(node); !addr) {
      why = "dial: " + addr.error();
    } else if (auto dialed = client->net_dial(*addr, std::nullopt); !dialed) {
      why = "dial: " + dialed.error().message;
    } else if (auto st = propagate::query_status(*client, dialed->conn_id); !st) {
      why = st.error().message;
    } else {
      out += status_line(node, *st);
      continue;
    }
    err(fmt::format("UPDATE_STATUS_FAIL:{}: {}\n", node, why));
    // One unreachable node makes the exit code 1 but does not stop the loop, so the remaining
    // nodes are still asked.
    rc = 1;
  }
  (void)fd_write_all(STDOUT_FILENO, out.data(), out.size());
  return rc;
}

}  // namespace

// The first differing part decides. "1.10" beats "1.9" because 10 > 9 as numbers, and "1.2"
// against "1.2.0" is false because the missing part counts as 0.
bool version_is_newer(std::string_view candidate, std::string_view current) {
  auto a = version_parts(candidate), b = version_parts(current);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string update_set_url(std::string_view origin, std::string_view repo, const std::optional<std::string>& tag) {
  return fmt::format("{}/update-set.json", release_download_base(origin, repo, tag));
}

std::string applied_message(uint64_t counter, std::string_view version) {
  return self_update::applied_message(counter, version);
}

// Apply is the fall-through case, so a new alternative in UpdateCmd needs its own branch above the
// last line or it would start an install.
int update_command(const UpdateCmd& cmd) {
  if (const auto* f = std::get_if<update_cmd::Fetch>(&cmd)) return fetch(*f);
  if (const auto* st = std::get_if<update_cmd::Status>(&cmd)) return status(*st);
  return apply();
}

}  // namespace qiv::cli
