// Workers: nested endpoints a parent creates under its own perch, each with its own
// token and spool. `<parent>-w<digits>` lives in <root>/<parent>/nested/; a worker is live
// while its `ready` marker exists, and stopping one keeps its perch, token and spool.
// Result lines go to standard error, drained envelopes to standard output.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace qiv::api {

// "WORKER_STARTED:{} under {} token={}\n" and 0. "INVALID_ID:{}: {}\n" (the parent is
// checked first) or "WORKER_START_FAIL:{}: {}\n" and 1. A worker started again gets a
// fresh info.json, marker and token; its spool stays. `root` is the ulkery directory.
int api_worker_start(std::string_view parent, std::string_view worker, const std::filesystem::path& root);

// Removes the ready marker: "WORKER_STOPPED:{}\n", or "WORKER_STOPPED:{} (no ready
// marker)\n" when there was none to remove. Always 0.
int api_worker_stop(std::string_view worker, const std::filesystem::path& root);

// Drains the worker's spool (deferred rows too only with include_deferred while the
// worker is not resting) and writes one unsplit envelope line per message to standard
// output, flushing after each. A drain that fails prints nothing. Always 0.
int api_worker_poll(std::string_view worker, bool include_deferred, const std::filesystem::path& root);

// The live nested perches of an endpoint, in directory order: directories of its
// `nested` directory with a readable info.json and a `ready` marker. No process is
// consulted; an unreadable directory gives none.
std::vector<std::filesystem::path> live_child_paths(std::string_view id, const std::filesystem::path& root);

}  // namespace qiv::api
