#pragma once

#include <string>

// The process-wide services beneath the application: the worker pool that runs every serial
// queue, the I/O threads of the sockets, the session-bus connection and the connections to the
// X server. Started in that order by start(); the destructor ends those that started in the
// reverse order, once the application has terminated and no component uses them any more.
class ProcessServices {
 public:
  ProcessServices() = default;
  ~ProcessServices();
  ProcessServices(const ProcessServices&) = delete;
  ProcessServices& operator=(const ProcessServices&) = delete;

  // How far to start: a message to the running instance needs no X server.
  enum class Needs { sessionBus, everything };

  // False, with a message for the user in `error`, when the session bus or the X server cannot
  // be reached.
  bool start(std::string* error, Needs needs = Needs::everything);
  // Ends what started, the latest first; once only.
  void end();

 private:
  enum class Started { nothing, workerPool, networkThreads, sessionBus, displayServer };
  Started started = Started::nothing;
};
