// The broker request that writes a transfer stream's bytes into a file its client
// opened ("net-stream-recv-file"), and the events that answer it ("net-recv-file-note").
//
// The request's frame carries the open file's descriptor (as "net-stream-send-file"
// does), so the broker writes only where its caller could already write. The broker
// subscribes to the stream from its start, then sends `first` on it with the finish
// flag (the fetch record: nothing the peer answers can pass the subscription by), and
// reads the stream on a thread of its own: every raw chunk of `xfer_id` (and every
// base64 chunk record of it, as an older peer sends them) is written at its offset, no
// byte of the file going through the client's socket. It checks what the client
// checked itself before: a chunk must lie inside the total the resume record names
// ("chunk at {} with {} bytes runs past the total {}") and inside any file ("chunk at
// {} lies past any file"); a resume record must not continue past `have` ("the node
// offered to continue past what this side holds"); a resume at 0 while the client holds
// a prefix truncates the file first.
//
// Notes tell the client where the file stands: `upto`, the prefix written in order from
// the start (from `have` until a resume record names another offset), and `received`,
// the chunk bytes written so far. Every other record of the stream (resume, done, err)
// comes in a note's `records` as its line, once every byte before it is written, so
// `upto` at a done record is the whole file. A note comes every kRecvFileNoteEvery
// bytes and at each such record. The stream's end: a note with `ended`. A write the
// disk refuses, a check that fails or a stream that breaks the transfer rules: a note
// with `error` (the system's reason or the check's text) and `error_op` ("write" or
// "truncate" when the file refused that, empty otherwise); nothing more is written.
//
// A broker that lacks the request answers "unknown command kind
// \"net-stream-recv-file\"" and has sent nothing: the client then subscribes and sends
// `first` itself, and writes the bytes as before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/record.h"

namespace qiv::msg {

inline constexpr std::string_view kRecvFileNote = "net-recv-file-note";
inline constexpr uint64_t kRecvFileNoteEvery = uint64_t{2} << 20;

struct NetStreamRecvFileReq {
  uint64_t stream_id = 0;
  std::string xfer_id;
  uint64_t have = 0;
  std::string first;

  static constexpr std::string_view record_name = "NetStreamRecvFileReq";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("stream_id", &NetStreamRecvFileReq::stream_id),
                      field("xfer_id", &NetStreamRecvFileReq::xfer_id),
                      field("have", &NetStreamRecvFileReq::have, Default),
                      field("first", &NetStreamRecvFileReq::first, Default)};
  }
};

struct NetRecvFileNote {
  uint64_t stream_id = 0;
  uint64_t upto = 0;
  uint64_t received = 0;
  std::string records;
  bool ended = false;
  std::string error;
  std::string error_op;

  static constexpr std::string_view record_name = "NetRecvFileNote";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("stream_id", &NetRecvFileNote::stream_id), field("upto", &NetRecvFileNote::upto),
                      field("received", &NetRecvFileNote::received),
                      field("records", &NetRecvFileNote::records, Default | SkipEmpty),
                      field("ended", &NetRecvFileNote::ended, Default | SkipDefault),
                      field("error", &NetRecvFileNote::error, Default | SkipEmpty),
                      field("error_op", &NetRecvFileNote::error_op, Default | SkipEmpty)};
  }
};

}  // namespace qiv::msg
