// Fixtures of the shell hosting tests: an ulkery root with one owner perch and one
// shell instance, a real broker on a socket of its own, and a scripted broker for the
// protocol edges a real one cannot be made to show on cue.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/broker/broker.h"
#include "daemon/local/codec.h"
#include "daemon/local/transport.h"
#include "daemon/local/transport_names.h"
#include "platform/file.h"
#include "store/perch.h"
#include "store/shellinfo.h"
#include "testutil.h"

namespace qiv::testing {

// <dir>/ulkery with the perch of `owner` (an info.json is all a perch needs here) and
// one instance of adapter "mock" minted for it.
struct ShellRoot {
  TempDir dir;
  std::filesystem::path ulkery = dir.path() / "ulkery";
  std::string owner = "alice";
  std::string instance;

  // The home root is the directory too, so the hub and daemon calls of the code under
  // test meet nobody else's daemon.
  ShellRoot() {
    ::setenv("QIV_HOME", dir.str().c_str(), 1);
    std::filesystem::create_directories(ulkery / owner);
    write_file(ulkery / owner / "info.json", "{}");
    instance = shellinfo::create_instance(ulkery, owner, "mock", std::nullopt).value();
  }
  std::filesystem::path inst_dir() const { return perch::shell_instance_dir(ulkery, owner, instance); }
  std::string file(std::string_view name) const { return read_file(inst_dir() / name); }
};

// Polls a condition the processes under test bring about in their own time; the bound
// only turns a hang into a failure.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A real broker on a socket named after a temporary directory.
struct LiveBroker {
  TempDir dir;
  std::string name = daemon::broker_socket_name(dir.str());
  std::shared_ptr<broker::Broker> broker;
  std::thread serve;

  LiveBroker() {
    broker = broker::Broker::bind(name, dir.path() / "effects.log").value();
    serve = std::thread([b = broker] { (void)b->serve(); });
  }
  ~LiveBroker() {
    broker->shutdown();
    serve.join();
  }
};

// A broker stand-in that serves one connection: after the hello, every request frame
// is handed to `reply`, which writes whatever frames the case needs. The kinds of the
// requests are kept.
struct ScriptedBroker {
  using Reply = std::function<void(const frame::Envelope& req, transport::LocalStream& s)>;
  TempDir dir;
  std::string name = daemon::broker_socket_name(dir.str());
  transport::LocalListener listener = transport::bind(name).value();
  std::vector<std::string> kinds;
  std::thread thread;

  explicit ScriptedBroker(Reply reply) {
    thread = std::thread([this, reply = std::move(reply)] {
      auto s = listener.accept();
      if (!s || !transport::expect_hello(*s, frame::Role::Brain)) return;
      for (;;) {
        auto env = codec::read_frame<frame::Envelope>(*s);
        if (!env) return;
        kinds.push_back(env->kind);
        reply(*env, *s);
      }
    });
  }
  ~ScriptedBroker() { thread.join(); }

  static void send(transport::LocalStream& s, std::string_view kind, Json payload) {
    (void)codec::write_frame(s, frame::Envelope::make(kind, std::move(payload)));
  }
};

}  // namespace qiv::testing
