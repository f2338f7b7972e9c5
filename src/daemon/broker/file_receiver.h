// Writing a transfer stream's bytes into a file a client opened and handed over
// ("net-stream-recv-file", see daemon/local/recv_file_msg.h for the request, the notes
// and the checks): the stream is read from the network host in memory and every chunk
// written where its offset says, so no byte of the file is copied through a socket to
// the client and again into the file by it. The client hears only where the file
// stands and the transfer's records.
//
// One receiver per request, on a thread of its own; it ends at the stream's end, at a
// failure, when its client stops reading its notes, or when it is destroyed (the
// client's connection ended): the destructor closes the inbox, waits for the thread
// and lets go of the subscription.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "daemon/broker/broker_conn.h"
#include "daemon/broker/broker_net.h"
#include "daemon/broker/stream_inbox.h"
#include "daemon/local/recv_file_msg.h"
#include "platform/io.h"

namespace qiv::broker {

class FileReceiver {
 public:
  // Checks the file (a regular file open for writing: "net-stream-recv-file: the
  // descriptor is not a regular file open for writing"), subscribes to the stream from
  // its start, sends `first` on it finished and starts reading. `host` must outlive the
  // receiver. The error is the host's or the check's text; nothing was sent then.
  static std::expected<std::unique_ptr<FileReceiver>, std::string> start(NetHostOps& host,
                                                                         const msg::NetStreamRecvFileReq& req,
                                                                         Fd file, Conn client);
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

 private:
  FileReceiver() = default;
  // Reads and writes until the transfer's end (true: the stream is done with for good)
  // or until it cannot go on (false).
  bool run();

  NetHostOps* host_ = nullptr;
  uint64_t stream_id_ = 0;
  std::string xfer_id_;
  uint64_t have_ = 0;
  Fd file_;
  Conn client_;
  std::shared_ptr<StreamInbox> inbox_;
  Conn inbox_conn_;
  std::atomic<bool> inbox_closed_{false};
  std::thread thread_;
};

}  // namespace qiv::broker
