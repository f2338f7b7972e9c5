/*
 * Keeps the newest rendered digest of each endpoint in memory and takes the requests that refresh
 * it. The listener gives every accepted connection its own thread, which reads frames; a reproject
 * request makes the hub read the endpoint's log, project it, render it and replace the stored
 * text. The connections share one hub, whose mutex guards the map of views.
 */
#include "daemon/session/digesthub.h"

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "daemon/local/codec.h"
#include "daemon/session/digest_render.h"
#include "daemon/local/hub_client.h"
#include "platform/file.h"
#include "platform/utf8.h"
#include "proto/identity.h"
#include "store/history.h"
#include "store/perch.h"

namespace qiv::digesthub {

namespace fs = std::filesystem;

projection::DigestOptions DigestOverride::apply(projection::DigestOptions base) const {
  if (window_turns) base.window_turns = *window_turns;
  if (arg_truncation) base.arg_truncation = *arg_truncation;
  if (sprint_collapse) base.sprint_collapse = *sprint_collapse;
  return base;
}

void DigestHub::reproject(const DigestReq& req) {
  // The id becomes part of a path below, so it is checked before any file is touched.
  if (!validate_endpoint_id(req.id)) return;
  const fs::path log = perch::resolve_under(ulkery_, req.id, perch::ParentHint::Infer()) / history::DIGEST_LOG;
  std::vector<std::string> lines;
  if (auto text = file::read_all(log)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      // With no newline left, substr takes the rest. "a\n\nb\n" gives "a", "" and "b": inner empty
      // lines stay, a final newline adds none.
      lines.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  std::string rendered = render_transcript_digest(projection::project_lines(lines, req.over.apply()).turns);
  // Reading and rendering are done before the lock is taken, so view() waits only for the map
  // update.
  std::lock_guard lock(mu_);
  views_.insert_or_assign(req.id, std::move(rendered));
}

std::optional<std::string> DigestHub::view(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = views_.find(id);
  if (it == views_.end()) return std::nullopt;
  return it->second;
}

IoResult<> serve_connection(transport::LocalStream stream, DigestHub& hub) {
  if (auto hello = transport::expect_hello(stream, frame::Role::Brain); !hello) return std::unexpected(hello.error());
  for (;;) {
    auto env = codec::read_frame<frame::Envelope>(stream);
    // A failed read, the client leaving included, ends the connection without an error; a request
    // that does not decode ends it with one.
    if (!env) return {};
    if (env->kind != "digest_reproject") continue;
    auto req = hub::decode_reply<DigestReq>(*env);
    if (!req) return std::unexpected(req.error());
    hub.reproject(*req);
  }
}

IoResult<> serve_listener(transport::LocalListener& listener, std::shared_ptr<DigestHub> hub) {
  for (;;) {
    auto stream = listener.accept();
    if (!stream) return std::unexpected(stream.error());
    // The thread is detached and may outlive this loop, so it holds its own share of the hub.
    std::thread([conn = std::move(*stream), hub]() mutable { (void)serve_connection(std::move(conn), *hub); }).detach();
  }
}

IoResult<transport::LocalStream> dial(std::string_view socket_name) { return hub::dial(socket_name); }

IoResult<> digest_reproject(std::string_view socket_name, std::string_view id) {
  return hub::send_only(socket_name, "digest_reproject", DigestReq{std::string(id), 0, {}});
}

}  // namespace qiv::digesthub
