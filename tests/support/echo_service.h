// "test.Echo", a small service for tests of the RPC server and client, and for fuzz targets that
// need calls to answer: methods that echo, fail and wait.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/service.h"

namespace rpc::testing {

// Holds back "Wait" calls until Release; shared by the test and the call threads.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;  // calls inside Wait now

  // Lets every waiting call go, and returns once they have all left Wait (ten seconds at most),
  // so the gate can be destroyed.
  void Release();
};

// Say: answers "echo: " and the request's value (a google.protobuf.StringValue). Fail: an error
// without a status. Refuse: status 7 with a message that needs percent-encoding. Wait: blocks on
// the Gate registered as the implementation; registered without one (nullptr, as a fuzz target
// does, which runs calls one after another on its own thread) it answers at once.
ServiceDesc<Gate> EchoServiceDesc();

// The serialized google.protobuf.StringValue holding `value`: the request "Say" echoes.
std::string StringValueBytes(const std::string& value);

}  // namespace rpc::testing
