// Translated input of a hosted session: endpoint input handed to the session's
// translation helper, whose key commands the inject loop types into the input queue.
//
// One injection at a time: the loop closes the inject gate, sends the helper the text
// as an "event", offers each key command's bytes until the helper commits or the commit
// deadline passes, then releases the gate. Raw input that arrives while the gate is busy
// is held and offered after the translated keys, so the two never interleave. A driving
// terminal's keys are held as they would be queued: at most as many pieces as the input
// queue holds, past which they wait for room (InputWriter::offer_waiting), and each keeps
// the question whether its terminal has left, so a terminal that leaves during an
// injection leaves none of its held keys behind. A helper
// that cannot be written to or does not commit in time is shut down and the session
// reverts to raw injection for good ("TRANSLATION_FAULT: ..." on standard error).
//
// The gate's lock is held only to test or change its state, never while offering.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/broker/broker_input.h"
#include "daemon/broker/translation.h"
#include "platform/channel.h"

namespace qiv::broker {

inline constexpr std::chrono::milliseconds kDefaultCommitDeadline{5000};

// Raw input that arrived during an injection. `waits`: a driving terminal's keys, which
// wait for room in the input queue when they go on, as they would have without the
// injection; the others are offered once and dropped on a full queue.
struct HeldInput {
  std::string bytes;
  KeysLeft left;
  bool waits = false;
};

struct InjectGate {
  std::mutex mu;
  std::condition_variable room;  // told when a held piece goes on and when the gate opens
  std::deque<HeldInput> held;    // in the order it arrived
  bool busy = false;             // an injection is in flight
};

// What a session with a running helper keeps. Dropping the last link closes the inject
// request channel: the inject loop shuts the helper down and ends.
struct TranslationLink {
  channel::Sender<std::string> requests;
  std::shared_ptr<InjectGate> gate;
  std::shared_ptr<translation::TranslationBinary> helper;
  std::shared_ptr<std::atomic<bool>> fault;

  bool working() const { return !fault->load(); }
};

// QIV_INJECT_COMMIT_DEADLINE_MS, read at every call: unset or not a number gives 5 s,
// 0 a zero deadline.
std::chrono::milliseconds inject_commit_deadline();

// The name this machine gives itself in the helper's "init": COMPUTERNAME trimmed,
// else the host name, else empty.
std::string local_machine_name();

// Starts the helper and the session's inject loop; none (after a
// "TRANSLATION_SPAWN_FAILED:..." line) when the helper cannot start.
std::shared_ptr<TranslationLink> start_translation(const std::string& endpoint, std::shared_ptr<InputWriter> input,
                                                   const std::filesystem::path& binary, const std::string& node);

// The inject loop's body (exposed for tests).
void inject_loop(std::shared_ptr<InputWriter> input, std::shared_ptr<translation::TranslationBinary> helper,
                 std::shared_ptr<InjectGate> gate, channel::Receiver<std::string> requests,
                 translation::CommandReceiver commands, std::shared_ptr<std::atomic<bool>> fault);

// Offers the held input in order until none is left, then opens the gate; a piece whose
// terminal has left is dropped, and a terminal's keys wait for room until none has gone
// on for kKeysWaitForRoom.
void release_inject_gate(InjectGate& gate, InputWriter& input);

// Gives the helper up: sets the fault flag for good, reports the reason, shuts it down.
void translation_fault(std::atomic<bool>& fault, translation::TranslationBinary& helper, std::string_view reason);

// Raw input for a session: notifies a working helper, then holds the bytes while an
// injection is in flight or offers them (with `room_until`, waiting for room until then:
// InputWriter::offer_waiting; `left` as there). With `room_until` the held pieces count
// as queued ones: while they fill what the queue holds, the bytes wait until then for
// one to go on, and give up once `left` says so. False when they were refused (offered
// and refused, left, or no room by `room_until`).
bool deliver_raw_input(const std::shared_ptr<TranslationLink>& link, InputWriter& input, std::string bytes,
                       std::optional<std::chrono::steady_clock::time_point> room_until = std::nullopt,
                       KeysLeft left = {});

// Why an offer that returned false was refused, in the system's words.
std::string refused_offer_text(const InputWriter& input);

}  // namespace qiv::broker
