// File transfers with an endpoint on another node, from the command line:
//   qiv send <id>@<node> --file FILE [--as PATH]   pushes FILE into the endpoint's
//       transfer directory on its node (PATH there; the file's name by default);
//   qiv send <id>@<node> --fetch PATH [--as FILE]  fetches PATH from that directory
//       into FILE (the fetched file's name in the current directory by default).
//
// The local broker dials the node, asks whether it serves a subnet the two share (a
// serve probe), and carries the transfer records on one peer stream. A push is
// resumable: its transfer id is derived from the source file (path, size, change time)
// and the destination, and the receiving node answers every push with the offset up to
// which it already holds the bytes durably, so a push cut off by a lost connection or a
// restarted daemon is taken up again from there, by the same command (it retries for
// `kRetryFor` after the last progress) or by running it again.
//
// Lines: "XFER_PROGRESS:{id} {done}/{total}" on standard error every few MiB and at
// the end, "XFER_RESUMED:{id} at {offset} of {total}" when a push continues,
// "XFER_RETRY:{id}: {why}" before another attempt; the result on standard output,
// "XFER_SENT:{target} xfer-id={id} bytes={total} path={path}" or
// "XFER_FETCHED:{target} xfer-id={id} bytes={total} file={file}"; failures on standard
// error, "XFER_FAIL:{target}: {message}" (the remote's err text included) and
// "XFER_REFUSED:{target}: ..." (the stream ended unanswered: the access gate), exit 1.
// Progress records of this side go to transfers/<id>.send.json (push) or .recv.json.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::xfercli {

inline constexpr std::chrono::seconds kRetryFor{120};

int push_command(std::string_view target, const std::string& file, const std::optional<std::string>& as);
int fetch_command(std::string_view target, const std::string& path, const std::optional<std::string>& as);

}  // namespace qiv::xfercli
