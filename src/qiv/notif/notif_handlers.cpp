/*
 * Lists, dismisses and posts notification rows, turning each result into a tagged line and an exit
 * status of 0 or 1. Each command opens the store for itself and stops at the first step that
 * fails. A dismissal or a new row goes into the store first and the trigger file is written after
 * it, so the push finds the change in place. List results go to standard output; what dismissing
 * and posting report goes to standard error.
 */
#include "qiv/notif/notif_handlers.h"

#include <unistd.h>

#include <fmt/format.h>

#include "daemon/peer/feeds.h"
#include "daemon/peer/services.h"
#include "net/subreg_host.h"
#include "platform/io.h"
#include "platform/utf8.h"
#include "qiv/endpoint/endpoint_list.h"
#include "store/epoch.h"
#include "store/jsonfile.h"
#include "store/nodeid.h"
#include "store/notifs.h"
#include "store/perch.h"
#include "store/subnet.h"

namespace qiv::cli {

namespace {

void put(int fd, const std::string& s) { (void)fd_write_all(fd, s.data(), s.size()); }

peer::Context here() { return peer::Context{perch::home_root()}; }

// Writes an empty file, since its presence is the whole message. The result is ignored: the change
// is already stored, so a trigger that cannot be written does not fail the command.
void push_now() { (void)registryhost::write_atomic(peer::notify_trigger_path(here()), ""); }

// Line breaks and tabs become blanks before printable() sees them, so "a\nb" lists as "a b" and
// the two words do not run together.
std::string one_line(std::string_view body) {
  std::string s(body);
  for (auto& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return printable(s);
}

}  // namespace

int notif_command(const NotifCmd& cmd) {
  if (const auto* l = std::get_if<notif_cmd::List>(&cmd)) {
    auto db = notif::open();
    if (!db) {
      put(STDERR_FILENO, fmt::format("NOTIF_FAIL: {}\n", db.error().message));
      return 1;
    }
    // A store that broke and was set aside (here or by the daemon) is said here: the
    // fresh one it was replaced with would otherwise read as "no notifications".
    const bool set_aside = jsonfile::report_set_aside(perch::notifs_db_path());
    std::string out;
    // Rows are fetched per subnet of the local store, so a filter naming a subnet that is not in
    // it matches nothing. Lines collect in `out` first: an error midway leaves standard output
    // empty.
    for (const auto& s : subnet::SubnetStore::load().subnets) {
      if (l->subnet && *l->subnet != s.name) continue;
      auto rows = notif::list_open(*db, s.name);
      if (!rows) {
        put(STDERR_FILENO, fmt::format("NOTIF_FAIL: undismissed: {}\n", rows.error().message));
        return 1;
      }
      for (const auto& r : *rows)
        out += fmt::format("{}  {}  {}  {}\n", printable(r.notif_id), printable(r.subnet), printable(r.from_id),
                           one_line(r.body));
    }
    if (out.empty() && set_aside) return 1;  // nothing could be read: the rows are in the kept copy
    put(STDOUT_FILENO, out.empty() ? std::string("(no notifications)\n") : out);
    return 0;
  }
  const auto& d = std::get<notif_cmd::Dismiss>(cmd);
  auto db = notif::open();
  if (!db) {
    put(STDERR_FILENO, fmt::format("NOTIF_FAIL: {}\n", db.error().message));
    return 1;
  }
  auto row = notif::get(*db, d.notif_id);
  if (!row || !*row) {
    put(STDERR_FILENO, fmt::format("NO_NOTIF:{}: no such notification\n", d.notif_id));
    return 1;
  }
  if (auto r = notif::dismiss(*db, d.notif_id); !r) {
    put(STDERR_FILENO, fmt::format("NOTIF_FAIL: dismiss: {}\n", r.error().message));
    return 1;
  }
  push_now();
  put(STDERR_FILENO, fmt::format("NOTIF_DISMISSED:{}\n", d.notif_id));
  return 0;
}

int notif_post(std::string_view subnet, std::string_view from, std::string_view body) {
  auto key = nodeid::load_or_create();
  if (!key) {
    put(STDERR_FILENO, fmt::format("NOTIFY_FAIL:{}: node identity: {}\n", subnet, key.error().message()));
    return 1;
  }
  auto db = notif::open();
  if (!db) {
    put(STDERR_FILENO, fmt::format("NOTIFY_FAIL:{}: {}\n", subnet, db.error().message));
    return 1;
  }
  auto counter = epoch::EpochCounter::open();
  const std::string text = utf8::lossy(body);
  auto row = notif::post(*db, identity::pubkey_hex(identity::public_key(*key)), counter, subnet, "notify", from, text);
  if (!row) {
    put(STDERR_FILENO, fmt::format("NOTIFY_FAIL:{}: notif produce: {}\n", subnet, row.error().message));
    return 1;
  }
  (void)peer::surface_notif(*db, *row, here());
  // The row is stored by now, so neither surfacing it nor this push can change the exit status.
  push_now();
  put(STDERR_FILENO, fmt::format("NOTIFIED:{}:{}\n", subnet, row->notif_id));
  return 0;
}

}  // namespace qiv::cli
