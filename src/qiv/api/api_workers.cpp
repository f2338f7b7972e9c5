/*
 * Starts, stops, polls and lists nested workers, with the files in each worker's directory as the
 * state these calls share. Starting writes a record, a ready marker and a token there. Stopping
 * removes just the marker, while listing wants both a readable record and the marker, so a stopped
 * worker drops out of the list until it is started again. Polling is handed to api_poll unchanged.
 */
#include "qiv/api/api_workers.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/file.h"
#include "proto/identity.h"
#include "qiv/api/api_auth.h"
#include "qiv/api/api_poll.h"
#include "qiv/api/bind.h"
#include "store/info.h"
#include "store/perch.h"

namespace qiv::api {

namespace fs = std::filesystem;

namespace {

fs::path perch_of(std::string_view id, const fs::path& root) {
  return perch::resolve_under(root, id, perch::ParentHint::Infer());
}

// A worker's id must name its parent: the other worker verbs find the perch from the id
// alone, so any other form would create a perch they never find again.
bool names_parent(std::string_view parent, std::string_view worker) {
  // With parent `a`, the worker `a-w2` passes; with parent `b` it fails, because its stem is `a`.
  if (perch::nest_kind(worker) != perch::NestKind::Worker) return false;
  auto stem = perch::nested_parent(worker, perch::NestKind::Worker);
  return stem && *stem == parent;
}

}  // namespace

int api_worker_start(std::string_view parent, std::string_view worker, const fs::path& root) {
  for (std::string_view id : {parent, worker}) {
    // Both ids are checked before either becomes part of a path.
    if (auto v = validate_endpoint_id(id); !v) {
      print_err(fmt::format("INVALID_ID:{}: {}\n", shown_id(id), v.error().message()));
      return 1;
    }
  }
  if (!names_parent(parent, worker)) {
    print_err(fmt::format("WORKER_START_FAIL:{}: a worker of {} is named {}-w followed by digits\n", worker, parent,
                          parent));
    return 1;
  }
  const fs::path dir = perch::resolve_under(root, worker, perch::ParentHint::Parent(parent));
  if (auto r = file::create_dirs(dir); !r) {
    print_err(fmt::format("WORKER_START_FAIL:{}: {}\n", worker, r.error().message));
    return 1;
  }
  // The session id is left empty, so bind_core's conflict check, which needs a held session, does
  // not refuse a later bind over this record.
  auto record = info::InfoJson::make(std::string(worker), unix_seconds_text(), static_cast<uint32_t>(::getpid()), "",
                                     "worker");
  if (auto r = info::write_info(dir, record); !r) {
    print_err(fmt::format("WORKER_START_FAIL:{}: {}\n", worker, r.error().message));
    return 1;
  }
  // The marker and the token only help the worker; a start that wrote its record stands.
  (void)file::touch(dir / "ready");
  std::string token = auth::mint_token();
  (void)auth::write_token(dir, token);
  print_err(fmt::format("WORKER_STARTED:{} under {} token={}\n", worker, parent, token));
  return 0;
}

int api_worker_stop(std::string_view worker, const fs::path& root) {
  std::error_code ec;
  // remove gives false for a missing marker and for a failed removal alike; both print the second
  // line.
  bool removed = fs::remove(perch_of(worker, root) / "ready", ec);
  print_err(removed ? fmt::format("WORKER_STOPPED:{}\n", worker)
                    : fmt::format("WORKER_STOPPED:{} (no ready marker)\n", worker));
  return 0;
}

int api_worker_poll(std::string_view worker, bool include_deferred, const fs::path& root) {
  // A worker's spool drains like any endpoint's.
  return api_poll(worker, include_deferred, root);
}

std::vector<fs::path> live_child_paths(std::string_view id, const fs::path& root) {
  std::vector<fs::path> live;
  std::error_code ec;
  // A `nested` directory that is missing or cannot be opened sets ec and gives an empty list
  // instead of an exception.
  fs::directory_iterator it(perch_of(id, root) / "nested", ec);
  if (ec) return live;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed step ends the walk, and the children found so far are still returned.
    if (ec) break;
    const auto& entry = *it;
    // Errors on one entry go into their own code, so that child is skipped and the walk goes on.
    std::error_code e;
    if (!entry.is_directory(e) || e) continue;
    if (!info::read_info(entry.path())) continue;
    if (!fs::exists(entry.path() / "ready", e) || e) continue;
    live.push_back(entry.path());
  }
  return live;
}

}  // namespace qiv::api
