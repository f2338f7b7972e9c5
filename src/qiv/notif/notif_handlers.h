// The notification commands: `qiv notif list` and `dismiss`, and the posting half of
// `qiv subnet notify`. Rows live in identity/notifs.db; the daemon's notification pump
// carries them (dismissals included) to the other members of each subnet, and the
// identity/notify-now trigger dropped here makes it go at once.
//
//   list     one line per undismissed row on standard output:
//            "{notif_id}  {subnet}  {from}  {body}" (body on one line, control
//            characters dropped), or "(no notifications)"; a store found damaged and
//            set aside since the last reader is said first ("CORRUPT_STORE:..." on
//            standard error), and with no rows to show the list then exits 1 instead
//   dismiss  "NOTIF_DISMISSED:{id}" (0) | "NO_NOTIF:{id}: no such notification" (1)
//   post     "NOTIFIED:{subnet}:{notif_id}" (0); the row also surfaces to this node's
//            own online endpoints
#pragma once

#include <string>
#include <string_view>

#include "qiv/notif/notif_cmd.h"

namespace qiv::cli {

int notif_command(const NotifCmd& cmd);

// Posts a row into the subnet from the sender; the exit status. The body is text: bytes
// that are not UTF-8 become U+FFFD, so this node's row, its listener and every other
// node (whose copy crosses as JSON) hold the same text.
int notif_post(std::string_view subnet, std::string_view from, std::string_view body);

}  // namespace qiv::cli
