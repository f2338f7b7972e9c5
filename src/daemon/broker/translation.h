// The broker's side of an input translation helper: a child program that turns each
// inbound message envelope into keystroke commands for a hosted session.
//
// The helper reads JSON lines on its standard input (records tagged by "type": "init",
// "event", "input") and answers JSON lines on its standard output, one command each:
// {"key": name}, {"text": t}, {"delay_ms": n} or {"commit": b}. Its standard error is
// the daemon's. A reader thread turns the output into KeyCmd values on a channel; a bad
// line is reported on standard error ("TRANSLATION_BIN_BAD_LINE: {error}: {line}") and
// skipped. A line longer than the local frame limit is a bad line too, and is never
// held in memory whole, so a helper that prints without newlines cannot exhaust memory.
//
// Writing to a helper that has died reports the pipe's error; it never raises SIGPIPE
// (starting a helper makes sure the process ignores it).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/channel.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/record_variant.h"

namespace qiv::translation {

// ---- records to the helper ----

struct InitRecord {
  std::string endpoint_id;
  std::string node;
  static constexpr std::string_view record_name = "Init";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("endpoint_id", &InitRecord::endpoint_id), rec::field("node", &InitRecord::node)};
  }
};

struct EventRecord {
  std::string envelope;
  static constexpr std::string_view record_name = "Event";
  static constexpr auto record_fields() { return std::tuple{rec::field("envelope", &EventRecord::envelope)}; }
};

struct InputRecord {
  static constexpr std::string_view record_name = "Input";
  static constexpr auto record_fields() { return std::tuple{}; }
};

using ToBinary = std::variant<InitRecord, EventRecord, InputRecord>;

// ---- commands from the helper ----

struct KeyCmdKey {
  std::string key;
  static constexpr std::string_view record_name = "Key";
  static constexpr auto record_fields() { return std::tuple{rec::field("key", &KeyCmdKey::key)}; }
};

struct KeyCmdText {
  std::string text;
  static constexpr std::string_view record_name = "Text";
  static constexpr auto record_fields() { return std::tuple{rec::field("text", &KeyCmdText::text)}; }
};

struct KeyCmdDelay {
  uint64_t delay_ms = 0;
  static constexpr std::string_view record_name = "Delay";
  static constexpr auto record_fields() { return std::tuple{rec::field("delay_ms", &KeyCmdDelay::delay_ms)}; }
};

struct KeyCmdCommit {
  bool commit = false;
  static constexpr std::string_view record_name = "Commit";
  static constexpr auto record_fields() { return std::tuple{rec::field("commit", &KeyCmdCommit::commit)}; }
};

// Tried in this order: an object with both "key" and "text" is a key; {"commit": false}
// is still a commit.
using KeyCmd = std::variant<KeyCmdKey, KeyCmdText, KeyCmdDelay, KeyCmdCommit>;

using CommandSender = channel::Sender<KeyCmd>;
using CommandReceiver = channel::Receiver<KeyCmd>;

// One helper line as a command, or the decoder's error text.
rec::Result<KeyCmd> decode_key_cmd(std::string_view line);

// The bytes a terminal expects for a key name, or none for a name not known: the named
// keys ("enter", "PgDn", ...; trimmed, any case), control chords ("ctrl+c", "C-c",
// "ctrl+?"), or a single character as given.
std::optional<std::string> parse_key_name(std::string_view name);

// The longest helper output line read: longer lines are bad lines.
inline constexpr size_t kMaxHelperLine = 16 * 1024 * 1024;

// ---- the running helper ----

// Shared by the threads of one session. Releasing the last reference shuts the helper
// down first, so a helper never outlives its handle.
class TranslationBinary {
 public:
  TranslationBinary(process::Child child, Fd stdin_pipe);
  ~TranslationBinary();
  TranslationBinary(const TranslationBinary&) = delete;
  TranslationBinary& operator=(const TranslationBinary&) = delete;

  std::optional<uint32_t> process_id() const { return pid_; }

 private:
  friend IoResult<> send_to_binary(TranslationBinary& helper, const ToBinary& record);
  friend IoResult<> send_to_binary_until(TranslationBinary& helper, const ToBinary& record,
                                         std::optional<std::chrono::steady_clock::time_point> deadline);
  friend IoResult<> try_send_to_binary(TranslationBinary& helper, const ToBinary& record);
  friend void close_stdin(TranslationBinary& helper);
  friend void shutdown_binary(TranslationBinary& helper);

  std::optional<uint32_t> pid_;
  std::mutex child_mu_;
  std::optional<process::Child> child_;  // empty once reaped
  std::mutex stdin_mu_;
  Fd stdin_;  // invalid once closed
};

// Starts the program (no arguments, no shell; environment, working directory and
// standard error inherited; standard input and output piped) and its reader thread,
// which sends each command to `commands` until the helper's output ends or nobody
// receives any more. An error is the one of starting the program.
IoResult<std::shared_ptr<TranslationBinary>> spawn_binary(const std::filesystem::path& program, CommandSender commands);

// Writes one record as a line of compact JSON, whole under the stdin lock. After the
// input was closed nothing is written and the call succeeds.
IoResult<> send_to_binary(TranslationBinary& helper, const ToBinary& record);

// The same, waiting for room in the helper's input only until `deadline`: TimedOut
// then (a part of the line may have been written).
IoResult<> send_to_binary_until(TranslationBinary& helper, const ToBinary& record,
                                std::optional<std::chrono::steady_clock::time_point> deadline);

// The same without ever waiting, for the notices sent from request threads: a record
// that cannot be written at once (another line is being written, or the helper's input
// pipe is full because it stopped reading) is not written, and WouldBlock returned.
// Records up to the pipe's atomic size are written whole or not at all.
IoResult<> try_send_to_binary(TranslationBinary& helper, const ToBinary& record);

// The helper sees the end of its input; later records are silently not written.
void close_stdin(TranslationBinary& helper);

// Closes the input, gives the helper 500 ms to exit (polled every 20 ms), then kills
// and reaps it. A second call returns at once.
void shutdown_binary(TranslationBinary& helper);

// The reader thread's body: reads `out` line by line and sends each command; returns at
// the end of the output, on a read error, on a line that is not UTF-8, or when the
// receiving side is gone.
void read_helper_lines(Fd out, CommandSender commands);

}  // namespace qiv::translation

template <>
struct qiv::rec::InternallyTagged<qiv::translation::ToBinary> {
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 3> names{"init", "event", "input"};
};

template <>
struct qiv::rec::Untagged<qiv::translation::KeyCmd> {
  static constexpr std::string_view name = "KeyCmd";
};
