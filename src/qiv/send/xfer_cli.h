// File transfers with an endpoint on another node, from the command line:
//   qiv send <id>@<node> --file FILE [--as PATH]   pushes FILE into the endpoint's
//       transfer directory on its node (PATH there; the file's name by default);
//   qiv send <id>@<node> --fetch PATH [--as FILE]  fetches PATH from that directory
//       into FILE (the fetched file's name in the current directory by default).
//
// The local broker dials the node, asks whether it serves a subnet the two share (a
// serve probe), and carries the transfer records on one peer stream. The file's bytes
// travel as raw chunks where both sides take them: for a push this command hands the
// broker the open file and the broker reads it onto the stream itself, so no byte is
// encoded on the way; the receiving side writes each piece where its offset says. A
// fetch hands the broker its open temporary file the same way and the broker writes the
// chunks into it, so no byte of the file passes through this command; the command keeps
// the durable marks, the checks at the end and the rename. An older broker, which lacks
// that request, leaves the bytes to the command, which then writes them itself.
//
// A push is resumable: its transfer id is derived from the source file (path, size,
// change time) and the destination, and the receiving node answers every push with
// the offset up to which it already holds the bytes durably, so a push cut off by a
// lost connection or a restarted daemon is taken up again from there, by the same
// command (it retries for `kRetryFor` after the last progress, each time over the
// connection the host holds to the node by then, the one that failed excepted) or by
// running it again; a daemon of this node that died meanwhile is started again before
// the next attempt. A node whose daemon is not running (every address it has answers
// port unreachable, so each try fails within seconds) is given `kRefusedFor` to come back, then
// reported offline ("XFER_FAIL:{target}: node ... is offline: its daemon is not
// running ..."); the transfer continues when the command is run again. A file that got shorter than it was when the push began fails it
// ("read: the file got shorter ..."). A node that never showed itself within the
// offline bound of the other remote commands is reported offline then
// ("XFER_FAIL:{target}: node ... is offline: ..."). A node that stops serving every
// subnet holding the target meanwhile (revoked from it, or detached) cannot go on: the
// transfer ends at once with the words a send is refused with; a fetch keeps what it
// holds for the next run.
// When the node already holds a committed file of the same size, it names its SHA-256
// and a file with the same digest is not sent again.
//
// A fetch is resumable the same way: its id is derived from the node, the endpoint, the
// path and the destination; the bytes durable in its temporary file beside the
// destination are recorded every 32 MiB, and the next attempt asks the node to
// continue there, which it does while the file is the same version (size, change time,
// inode), and otherwise starts again from 0.
//
// Lines: "XFER_PROGRESS:{id} {done}/{total}" on standard error every few MiB and at
// the end, "XFER_RESUMED:{id} at {offset} of {total}" when a transfer continues,
// "XFER_UNCHANGED:{id} {node} already holds these {n} bytes (sha256 {hex})",
// "XFER_RETRY:{id}: {why} (gives up in {n} s without progress)" before another attempt
// (once per reason every 5 s); the result on standard output,
// "XFER_SENT:{target} xfer-id={id} bytes={total} path={path} wire={bytes sent}" or
// "XFER_FETCHED:{target} xfer-id={id} bytes={total} file={file} wire={bytes received}";
// failures on standard error, "XFER_FAIL:{target}: {message}" (the remote's err text
// included) and "XFER_REFUSED:{target}: ..." (the stream ended unanswered: the access
// gate), exit 1. Progress records of this side go to transfers/<id>.send.json (push)
// or .recv.json.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::xfercli {

inline constexpr std::chrono::seconds kRetryFor{120};
// While every try finds nothing listening at the node's address, only this long.
inline constexpr std::chrono::seconds kRefusedFor{15};

int push_command(std::string_view target, const std::string& file, const std::optional<std::string>& as);
int fetch_command(std::string_view target, const std::string& path, const std::optional<std::string>& as);

}  // namespace qiv::xfercli
