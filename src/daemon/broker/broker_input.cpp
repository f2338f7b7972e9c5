#include "daemon/broker/broker_input.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "daemon/broker/broker.h"
#include "platform/thread_name.h"
#include "platform/utf8.h"

namespace qiv::broker {

size_t input_queue_depth() {
  const char* v = std::getenv("QIV_INPUT_QUEUE_DEPTH");
  if (v == nullptr) return kDefaultInputQueueDepth;
  size_t n = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, n);
  if (ec != std::errc() || p != end || n == 0) return kDefaultInputQueueDepth;
  return n;
}

bool InputWriter::offer(std::string bytes, KeysLeft left) {
  if (left && left()) return false;
  std::unique_lock lock(backlog_->mu);
  return offer_locked(lock, std::move(bytes), std::move(left));
}

bool InputWriter::offer_waiting(std::string bytes, std::chrono::steady_clock::time_point deadline, KeysLeft left) {
  if (left && left()) return false;
  std::unique_lock lock(backlog_->mu);
  // Fewer pieces queued or being written than the queue holds: it has room, and every
  // offer is made under this lock, so none takes that room first.
  auto room = [&] { return backlog_->ended || backlog_->pieces < queue_->capacity(); };
  if (!left) {
    backlog_->room.wait_until(lock, deadline, room);
  } else {
    // Nothing tells this wait that the terminal left: it looks now and then.
    while (!room() && std::chrono::steady_clock::now() < deadline) {
      backlog_->room.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + term::PtyWriter::kStopAsk),
                                room);
      if (room()) break;
      lock.unlock();
      const bool gone = left();
      lock.lock();
      if (gone) return false;
    }
    // The room may have come from its own keys dropped just now.
    lock.unlock();
    const bool gone = left();
    lock.lock();
    if (gone) return false;
  }
  return offer_locked(lock, std::move(bytes), std::move(left));
}

bool InputWriter::offer_locked(std::unique_lock<std::mutex>& lock, std::string bytes, KeysLeft left) {
  if (pty_ && backlog_->pieces == 0) {
    // Nothing ahead of this piece: what the PTY takes now goes in from here. A failed
    // write is left to the writer thread, which meets the same end as before.
    if (auto n = pty_->try_write_input(bytes); n && *n > 0) {
      if (*n == bytes.size()) {
        lock.unlock();
        if (backpressure_.exchange(false)) publish(false);
        return true;
      }
      // The rest goes to an empty queue, which takes any one piece.
      bytes.erase(0, *n);
    }
  }
  const Offer offered = queue_->offer(InputPiece{std::move(bytes), std::move(left)});
  if (offered == Offer::Accepted) ++backlog_->pieces;
  lock.unlock();
  switch (offered) {
    case Offer::Accepted:
      if (backpressure_.exchange(false)) publish(false);
      return true;
    case Offer::Full:
      if (!backpressure_.exchange(true)) publish(true);
      return false;
    case Offer::Closed:
      return false;
  }
  return false;
}

void InputWriter::publish(bool on) const {
  if (endpoint_.empty() || !ctx_->perch.input_backpressure) return;
  ctx_->perch.input_backpressure(endpoint_, on);
}

std::shared_ptr<InputWriter> start_input_writer(std::shared_ptr<term::PtySurface> surface, std::string endpoint,
                                                std::shared_ptr<const SessionContext> ctx, size_t depth) {
  auto queue = std::make_shared<BoundedQueue<InputPiece>>(depth);
  auto backlog = std::make_shared<InputWriter::Backlog>();
  auto pty = surface->shared_writer();
  try {
    std::thread([surface = std::move(surface), queue, backlog] {
      name_this_thread("qiv-pty-in");
      while (auto piece = queue->take()) {
        if (!piece->left || !piece->left()) (void)surface->write_input(piece->bytes, piece->left);
        std::lock_guard lock(backlog->mu);
        --backlog->pieces;
        backlog->room.notify_all();
      }
      queue->consumer_done();
      std::lock_guard lock(backlog->mu);
      backlog->ended = true;
      backlog->room.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    queue->consumer_done();  // every offer is refused as closed
    pty = nullptr;           // nor is anything written past the queue
  }
  return std::make_shared<InputWriter>(std::move(queue), std::move(endpoint), std::move(ctx), std::move(pty),
                                       std::move(backlog));
}

}  // namespace qiv::broker

// ---- the input requests ----

namespace qiv::broker {

HandlerResult Broker::on_input(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::InputReq>(msg::BrokerRequest::Input, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = msg::decode_data(msg::BrokerRequest::Input, req->data_b64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::shared_ptr<InputWriter> input;
  std::shared_ptr<TranslationLink> link;
  if (!session_input(req->session_id, input, link))
    return std::unexpected(fmt::format("no such session {}", req->session_id));
  if (!req->op_id) {
    deliver_raw_input(link, *input, std::move(*bytes));
    return std::nullopt;
  }
  // Bytes a full queue refused were never typed: the op id stays open for a retry,
  // and nothing reports them as applied.
  auto outcome = effect::run_effect(*journal_, effect::EffectKey{req->session_id, *req->op_id}, effect::EffectKind::Pty,
                                    [&]() -> IoResult<> {
                                      if (deliver_raw_input(link, *input, std::move(*bytes))) return {};
                                      return io_fail(IoKind::WouldBlock, refused_offer_text(*input));
                                    });
  if (!outcome) {
    if (!req->ack) return std::nullopt;
    return std::unexpected("input enqueue failed: " + outcome.error().message);
  }
  if (req->ack)
    send_to_conn(conn, msg::applied_envelope(req->session_id, *req->op_id, *outcome == effect::EffectOutcome::Applied));
  return std::nullopt;
}

bool Broker::session_input(uint64_t session_id, std::shared_ptr<InputWriter>& input,
                           std::shared_ptr<TranslationLink>& link) const {
  std::lock_guard lock(table_->mu);
  auto it = table_->map.find(session_id);
  if (it == table_->map.end()) return false;
  input = it->second.input;
  link = it->second.translation;
  return true;
}

bool Broker::deliver_input(uint64_t session_id, uint64_t op_id, std::string bytes, KeysLeft left,
                           std::optional<std::chrono::steady_clock::time_point> room_until_asked) {
  std::shared_ptr<InputWriter> input;
  std::shared_ptr<TranslationLink> link;
  if (!session_input(session_id, input, link)) return false;
  const auto room_until = room_until_asked.value_or(std::chrono::steady_clock::now() + kKeysWaitForRoom);
  auto outcome = effect::run_effect(*journal_, effect::EffectKey{session_id, op_id}, effect::EffectKind::Pty,
                                    [&]() -> IoResult<> {
                                      if (deliver_raw_input(link, *input, std::move(bytes), room_until, left))
                                        return {};
                                      return io_fail(IoKind::WouldBlock, refused_offer_text(*input));
                                    });
  return outcome.has_value();
}

HandlerResult Broker::on_endpoint_input(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::EndpointInputReq>(msg::BrokerRequest::EndpointInput, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = msg::decode_data(msg::BrokerRequest::EndpointInput, req->data_b64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::shared_ptr<InputWriter> input;
  std::shared_ptr<TranslationLink> link;
  {
    std::lock_guard lock(table_->mu);
    // A session of no endpoint is never the target of endpoint input.
    for (const auto& [id, s] : table_->map) {
      if (!s.endpoint.empty() && s.endpoint == req->endpoint) {
        input = s.input;
        link = s.translation;
        break;
      }
    }
  }
  if (!input) {
    send_to_conn(conn, msg::EndpointInjected::envelope(req->endpoint, false));
    return std::nullopt;
  }
  // A translated text waits its turn on the inject channel; once the inject loop has
  // ended (a fault) the channel refuses it and the text goes straight to the queue.
  if (link && link->working() && !link->requests.send(utf8::lossy(*bytes))) {
    std::fprintf(stderr, "ENDPOINT_INJECT:%s (%zu bytes → translation binary)\n", req->endpoint.c_str(), bytes->size());
    send_to_conn(conn, msg::EndpointInjected::envelope(req->endpoint, true));
    return std::nullopt;
  }
  std::fprintf(stderr, "ENDPOINT_INJECT:%s (%zu bytes, idle-direct — activity not yet gated)\n", req->endpoint.c_str(),
               bytes->size());
  // Bytes a full queue refused are not delivered: the sender spools the message.
  bool queued = input->offer(std::move(*bytes));
  send_to_conn(conn, msg::EndpointInjected::envelope(req->endpoint, queued));
  return std::nullopt;
}

}  // namespace qiv::broker
