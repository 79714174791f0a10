#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into a call of `onSignal` on the event loop of the thread
// that creates it. The handler itself only writes one byte to a pipe, so that the program ends
// through its ordinary termination path. One instance per process; the previous dispositions
// come back when it is destroyed.
class TerminationSignals final : public QObject {
 public:
  explicit TerminationSignals(std::function<void(int signal)> onSignal);
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  void readSignals();

  std::function<void(int)> onSignal;
  std::unique_ptr<QSocketNotifier> notifier;
};
