// Frame spooling and delivery into a running shell.
//
// Stamped frames first wait in the instance's spool (spool.db of the instance
// directory: an empty sender, the stamped line as body, never expiring). A relay shell
// drains them itself; a stdin shell is written to through the broker, one line per
// row, in id order:
//
//   sessions -> the first whose endpoint is "{owner}/shells/{instance}"
//   subscribe as controller -> per row: input {body "\n", op_id = row id, ack}
//   -> wait for "applied" with that op id -> mark the row delivered -> next row
//
// A row counts once the broker acknowledged it (applied_now is not looked at), even
// when the program's exit came ahead of that acknowledgement (a program that exits on
// the line it read); a delivery that stops early leaves the acknowledged rows
// delivered and the rest pending, and sends nothing after an exit. Delivery subscribes
// past the end of the session's output: it never waits on, replays or checks the
// shell's output, so a chatty shell whose output ring has wrapped is delivered to like
// any other.
//
// Nothing is retried; two deliveries at once may both send a row (the broker sees
// the same op id twice for the session).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qiv::shellchan {

namespace fs = std::filesystem;

// Appends one row: "spool: {}".
std::expected<void, std::string> spool_frame(const fs::path& ulkery, std::string_view owner, std::string_view instance,
                                             std::string_view stamped_line);

// Makes sure the daemon runs ("daemon start: {}"), then delivers through its broker.
std::expected<uint64_t, std::string> deliver(const fs::path& ulkery, std::string_view owner, std::string_view instance);

// The rows delivered. Errors: "peek spool: {}", "broker connect: {}", "sessions: {}",
// "no broker session for {} (shell offline?)", "attach: {}", "send row {}: {}",
// "read: {}", "shell binary exited mid-delivery", "mark delivered: {}",
// "broker error: {}". With nothing pending no connection is made.
std::expected<uint64_t, std::string> deliver_via_broker(std::string_view broker_socket, const fs::path& ulkery,
                                                        std::string_view owner, std::string_view instance);

}  // namespace qiv::shellchan
