// PTY sessions: spawn, kill, the exit watcher and the sessions listing.
#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "daemon/broker/broker.h"
#include "daemon/local/stop_latch.h"

namespace qiv::broker {

namespace {

// The child's command: the program as given (the Unix road: no interpreter lookup),
// its arguments in order, the working directory when one is given, and the request's
// variables over the daemon's environment in ascending order of their names.
term::PtyCommand spawn_command(const msg::SpawnReq& req) {
  term::PtyCommand cmd;
  cmd.program = req.program;
  cmd.args = req.args;
  cmd.cwd = req.cwd;
  for (const auto& [name, value] : req.env) cmd.env.emplace_back(name, value);
  return cmd;
}

// Lets the exit watcher wait, bounded, for the output reader's end: the reader's
// thread is joined on a helper thread that raises the latch when it is done.
bool wait_reader_end(term::ReaderHandle reader, std::chrono::milliseconds bound) {
  if (!reader.thread.joinable()) return true;
  auto end = std::make_shared<StopLatch>();
  try {
    std::thread([r = std::move(reader), end]() mutable {
      r.join();
      end->stop();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return end->rest(bound);
}

}  // namespace

HandlerResult Broker::on_spawn(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::SpawnReq>(msg::BrokerRequest::Spawn, payload);
  if (!req) return std::unexpected(std::move(req.error()));

  auto spawned = term::pty_spawn(spawn_command(*req), term::pty_size(req->rows, req->cols));
  if (!spawned) return std::unexpected("spawn failed: " + spawned.error().display());
  std::shared_ptr<term::PtySurface> surface = std::move(*spawned);

  uint64_t id = next_session_id_.fetch_add(1);
  std::optional<uint32_t> pid = surface->process_id();
  auto input = start_input_writer(surface, req->endpoint, ctx_, input_queue_depth());
  LiveRef live = make_live(id, req->endpoint, req->rows, req->cols, ctx_);
  {
    std::lock_guard lock(live->mu);
    attach_controller(live->st, conn, std::nullopt, 0);
  }

  auto reader = term::spawn_reader(*surface, kOutputHeadroom,
                                   [live](std::string buffer, size_t) { output_buffer_callback(live, std::move(buffer)); });
  if (!reader) {
    // The child already runs: it must not outlive a session nobody can reach.
    surface->kill();
    (void)surface->wait();
    std::lock_guard lock(live->mu);
    clear_controller(live->st);
    return std::unexpected("drain failed: " + reader.error().display());
  }

  std::shared_ptr<TranslationLink> translation;
  if (req->translation_binary)
    translation = start_translation(req->endpoint, input, *req->translation_binary, local_machine_name());

  {
    std::lock_guard lock(table_->mu);
    table_->map.emplace(id, BrokerSession{surface, input, live, req->endpoint, std::move(translation)});
  }

  // "spawned" goes out before the watcher starts, so on the spawner's connection the
  // session's "exit" can never come before the id it belongs to.
  send_to_conn(conn, msg::envelope("spawned", msg::Spawned{id, pid}));
  // The spawner is not kept waiting on the registry's news.
  if (!req->endpoint.empty() && hosted_changed_) hosted_changed_();
  try {
    std::thread(&Broker::watch_exit, weak_from_this(), surface, id, live, table_, std::move(*reader),
                exit_drain_bound_)
        .detach();
  } catch (const std::system_error&) {
    // Nobody would remove the entry or report the end: stop the session, and remove
    // the entry here once the child is gone.
    surface->kill();
    (void)surface->wait();
    std::lock_guard lock(table_->mu);
    table_->map.erase(id);
  }
  return id;
}

void Broker::watch_exit(std::weak_ptr<Broker> self, std::shared_ptr<term::PtySurface> surface, uint64_t session_id,
                        LiveRef live, std::shared_ptr<SessionTable> table, term::ReaderHandle reader,
                        std::chrono::milliseconds drain_bound) {
  auto status = surface->wait();
  if (status) {
    // "exit" goes behind the last output: first the reader's end (bounded, since a
    // grandchild may keep the terminal open), then through the subscriber queues.
    wait_reader_end(std::move(reader), drain_bound);
    Frame exit_frame = encode_frame(
        msg::envelope("exit", msg::ExitEvent{session_id, static_cast<int32_t>(status->code)}), "ExitEvent");
    std::lock_guard lock(live->mu);
    deliver_exit(live->st, exit_frame, static_cast<int32_t>(status->code));
  }
  bool of_endpoint = false;
  {
    std::lock_guard lock(table->mu);
    if (auto it = table->map.find(session_id); it != table->map.end()) {
      of_endpoint = !it->second.endpoint.empty();
      table->map.erase(it);
    }
  }
  if (auto broker = self.lock()) {
    // Input dedup keys of this session can never be asked for again.
    broker->journal_->forget_scope(session_id);
    if (of_endpoint && broker->hosted_changed_) broker->hosted_changed_();
  }
}

HandlerResult Broker::on_kill(const Json& payload) {
  auto req = msg::decode_request<msg::KillReq>(msg::BrokerRequest::Kill, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  std::lock_guard lock(table_->mu);
  auto it = table_->map.find(req->session_id);
  if (it == table_->map.end()) return std::unexpected(fmt::format("no such session {}", req->session_id));
  // The kill itself never fails here; the exit watcher reports the end.
  it->second.surface->kill();
  return std::nullopt;
}

std::vector<std::string> Broker::hosted_endpoints() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(table_->mu);
    for (const auto& [id, s] : table_->map)
      if (!s.endpoint.empty()) out.push_back(s.endpoint);
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

HandlerResult Broker::list_sessions(const Conn& conn) {
  struct Row {
    uint64_t id;
    std::string endpoint;
    LiveRef live;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lock(table_->mu);
    for (const auto& [id, s] : table_->map) rows.push_back(Row{id, s.endpoint, s.live});
  }
  msg::SessionsReply reply;
  for (Row& r : rows) {
    msg::SessionInfo info{r.id, std::move(r.endpoint), 0, std::nullopt};
    std::lock_guard lock(r.live->mu);
    info.resume_seq = r.live->st.resume->load();
    if (r.live->st.controller) info.controller_by = r.live->st.controller->by;
    reply.sessions.push_back(std::move(info));
  }
  send_to_conn(conn, msg::envelope("sessions-reply", reply));
  return std::nullopt;
}

}  // namespace qiv::broker
