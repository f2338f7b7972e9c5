#include "daemon/broker/broker_translate.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/utf8.h"

namespace qiv::broker {

namespace {

void write_stderr(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

using SteadyClock = std::chrono::steady_clock;

// Applies one key command; true when it was the commit.
bool apply_command(const translation::KeyCmd& cmd, InputWriter& input, SteadyClock::time_point deadline) {
  if (const auto* key = std::get_if<translation::KeyCmdKey>(&cmd)) {
    if (auto bytes = translation::parse_key_name(key->key)) input.offer(std::move(*bytes));
  } else if (const auto* text = std::get_if<translation::KeyCmdText>(&cmd)) {
    input.offer(text->text);
  } else if (const auto* delay = std::get_if<translation::KeyCmdDelay>(&cmd)) {
    // Never past the deadline: a long pause ends the injection as uncommitted.
    auto now = SteadyClock::now();
    if (now >= deadline) return false;
    auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (delay->delay_ms >= static_cast<uint64_t>(left_ms)) std::this_thread::sleep_until(deadline);
    else std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(delay->delay_ms)));
  } else {
    return true;
  }
  return false;
}

// Texts accepted for translation but not yet injected when the helper is given up:
// reported as delivered, so they are typed as they are, like all input from now on.
void type_waiting_requests(channel::Receiver<std::string>& requests, InputWriter& input) {
  for (;;) {
    auto next = requests.try_recv();
    if (!std::holds_alternative<std::string>(next)) return;
    input.offer(std::move(std::get<std::string>(next)));
  }
}

}  // namespace

std::chrono::milliseconds inject_commit_deadline() {
  const char* v = std::getenv("QIV_INJECT_COMMIT_DEADLINE_MS");
  if (v == nullptr) return kDefaultCommitDeadline;
  uint64_t n = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, n);
  if (ec != std::errc() || p != end || p == v) return kDefaultCommitDeadline;
  // A hundred years: beyond any session's life, and the clock's arithmetic cannot overflow.
  constexpr uint64_t kMax = 100ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(n, kMax)));
}

std::string local_machine_name() {
  if (const char* v = std::getenv("COMPUTERNAME")) {
    std::string_view name = utf8::trim(v);
    if (!name.empty()) return std::string(name);
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) return std::string(utf8::trim(host));
  return {};
}

std::shared_ptr<TranslationLink> start_translation(const std::string& endpoint, std::shared_ptr<InputWriter> input,
                                                   const std::filesystem::path& binary, const std::string& node) {
  auto [cmd_tx, cmd_rx] = channel::make<translation::KeyCmd>();
  auto helper = translation::spawn_binary(binary, std::move(cmd_tx));
  if (!helper) {
    write_stderr("TRANSLATION_SPAWN_FAILED:" + binary.string() + ": " + helper.error().message +
                 " — degrading to raw inject\n");
    return nullptr;
  }
  (void)translation::send_to_binary(**helper, translation::InitRecord{endpoint, node});

  auto gate = std::make_shared<InjectGate>();
  auto fault = std::make_shared<std::atomic<bool>>(false);
  auto [req_tx, req_rx] = channel::make<std::string>();
  try {
    std::thread(inject_loop, std::move(input), *helper, gate, std::move(req_rx), std::move(cmd_rx), fault).detach();
  } catch (const std::system_error& e) {
    // No loop would ever type a translation: run the session without one.
    translation::shutdown_binary(**helper);
    write_stderr("TRANSLATION_SPAWN_FAILED:" + binary.string() + ": " + e.what() + " — degrading to raw inject\n");
    return nullptr;
  }
  return std::make_shared<TranslationLink>(TranslationLink{std::move(req_tx), gate, *helper, fault});
}

void inject_loop(std::shared_ptr<InputWriter> input, std::shared_ptr<translation::TranslationBinary> helper,
                 std::shared_ptr<InjectGate> gate, channel::Receiver<std::string> requests,
                 translation::CommandReceiver commands, std::shared_ptr<std::atomic<bool>> fault) {
  for (;;) {
    auto text = requests.recv();
    if (!text) {
      translation::shutdown_binary(*helper);
      return;
    }
    // Commands left over from an earlier injection belong to none.
    while (std::holds_alternative<translation::KeyCmd>(commands.try_recv())) {
    }
    {
      std::lock_guard lock(gate->mu);
      gate->busy = true;
      gate->held.clear();
    }
    // A helper that stops reading cannot hold the gate shut: the write is bounded by
    // the commit deadline too.
    auto write_deadline = SteadyClock::now() + inject_commit_deadline();
    if (!translation::send_to_binary_until(*helper, translation::EventRecord{std::move(*text)}, write_deadline)) {
      release_inject_gate(*gate, *input);
      translation_fault(*fault, *helper, "stdin write failed");
      type_waiting_requests(requests, *input);
      return;
    }
    auto deadline = SteadyClock::now() + inject_commit_deadline();
    bool committed = false;
    while (!committed) {
      if (SteadyClock::now() >= deadline) break;
      auto got = commands.recv_until(deadline);
      if (!std::holds_alternative<translation::KeyCmd>(got)) break;
      committed = apply_command(std::get<translation::KeyCmd>(got), *input, deadline);
    }
    release_inject_gate(*gate, *input);
    if (!committed) {
      translation_fault(*fault, *helper, "no {commit} within INJECT_COMMIT_DEADLINE");
      type_waiting_requests(requests, *input);
      return;
    }
  }
}

void release_inject_gate(InjectGate& gate, InputWriter& input) {
  // The held keys that wait for room wait that long without any going on: a program
  // that does not read holds the inject loop that long at most, not that long for each
  // piece, and one that reads slowly still gets them all.
  auto room_until = SteadyClock::now() + kKeysWaitForRoom;
  for (;;) {
    HeldInput piece;
    {
      std::lock_guard lock(gate.mu);
      if (gate.held.empty()) {
        gate.busy = false;
        gate.room.notify_all();
        return;
      }
      piece = std::move(gate.held.front());
      gate.held.pop_front();
    }
    // A terminal's keys behind this piece may take its place now.
    gate.room.notify_all();
    if (!piece.waits) {
      (void)input.offer(std::move(piece.bytes), std::move(piece.left));
    } else if (input.offer_waiting(std::move(piece.bytes), room_until, std::move(piece.left))) {
      room_until = SteadyClock::now() + kKeysWaitForRoom;
    }
  }
}

void translation_fault(std::atomic<bool>& fault, translation::TranslationBinary& helper, std::string_view reason) {
  fault.store(true);
  write_stderr("TRANSLATION_FAULT: " + std::string(reason) + " — terminating binary, reverting to raw inject\n");
  translation::shutdown_binary(helper);
}

bool deliver_raw_input(const std::shared_ptr<TranslationLink>& link, InputWriter& input, std::string bytes,
                       std::optional<std::chrono::steady_clock::time_point> room_until, KeysLeft left) {
  // Whether the terminal has left is asked where keys wait or go on, not here: once per
  // key is the cost a keystroke pays for it.
  if (link) {
    // A notice never makes the request wait for the helper.
    if (link->working()) (void)translation::try_send_to_binary(*link->helper, translation::InputRecord{});
    InjectGate& gate = *link->gate;
    std::unique_lock lock(gate.mu);
    if (room_until) {
      // Held pieces take the queue's room: a paste during an injection waits as it would
      // for the queue, so its terminal, not the broker, holds the rest.
      auto full = [&] { return gate.busy && gate.held.size() >= input.capacity(); };
      while (full()) {
        // Asked before each wait: the keys of a terminal that has left give up at once.
        if (left) {
          lock.unlock();
          const bool gone = left();
          lock.lock();
          if (gone) return false;
          if (!full()) break;
        }
        const auto now = SteadyClock::now();
        if (now >= *room_until) return false;
        gate.room.wait_until(lock, std::min(*room_until, now + term::PtyWriter::kStopAsk), [&] { return !full(); });
      }
    }
    if (gate.busy) {
      // Input of no terminal joins the piece before it, as one offer.
      if (!room_until && !left && !gate.held.empty() && !gate.held.back().waits && !gate.held.back().left)
        gate.held.back().bytes += bytes;
      else
        gate.held.push_back(HeldInput{std::move(bytes), std::move(left), room_until.has_value()});
      return true;
    }
  }
  return room_until ? input.offer_waiting(std::move(bytes), *room_until, std::move(left))
                    : input.offer(std::move(bytes), std::move(left));
}

std::string refused_offer_text(const InputWriter& input) {
  return input.backpressure() ? "input queue full" : "input queue closed";
}

}  // namespace qiv::broker
