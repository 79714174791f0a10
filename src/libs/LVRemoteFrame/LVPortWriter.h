#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dbus/distributed_notification_center.h"
#include "platform/dispatch/executor.h"
#include "platform/dispatch/serial_queue.h"

// Publishes the frame server's port to readers: posts the reply notification of its stream once
// at construction and once for every request notification, with the port in decimal as object,
// until it is destroyed. When the destructor returns, no request handler runs or will run.
class LVPortWriter {
 public:
  LVPortWriter(std::string streamName, uint32_t port);
  virtual ~LVPortWriter();
  LVPortWriter(const LVPortWriter&) = delete;
  LVPortWriter& operator=(const LVPortWriter&) = delete;

  static std::string requestNotificationName(const std::string& streamName);
  static std::string replyNotificationName(const std::string& streamName);

 private:
  void postReply() const;

  // Request handlers run here, one at a time, off the queue that built the writer.
  std::unique_ptr<lv::platform::SerialQueue> dispatchQueue;
  std::unique_ptr<lv::platform::Executor> operationQueue;
  lv::platform::NotificationObserver requestObserver;
  const uint32_t port;
  const std::string streamName;
};
