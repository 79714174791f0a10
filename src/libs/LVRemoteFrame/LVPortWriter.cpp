#include "LVRemoteFrame/LVPortWriter.h"

#include "platform/system/log.h"
#include "utils/application_identifier.h"

namespace {

using lv::platform::DistributedNotificationCenter;
using lv::platform::logProgress;

class QueueExecutor final : public lv::platform::Executor {
 public:
  explicit QueueExecutor(lv::platform::SerialQueue& queue) : mQueue(queue) {}
  void post(std::function<void()> work) override { mQueue.async(std::move(work)); }

 private:
  lv::platform::SerialQueue& mQueue;
};

}  // namespace

std::string LVPortWriter::requestNotificationName(const std::string& streamName) {
  return streamName + "_LVPortResolverImplReaderRequestNotification";
}

std::string LVPortWriter::replyNotificationName(const std::string& streamName) {
  return streamName + "_LVPortResolverImplWriterReplyNotification";
}

LVPortWriter::LVPortWriter(std::string name, uint32_t listeningPort)
    : dispatchQueue(
          std::make_unique<lv::platform::SerialQueue>(kApplicationIdentifier + ".lvportwriter")),
      operationQueue(std::make_unique<QueueExecutor>(*dispatchQueue)),
      port(listeningPort),
      streamName(std::move(name)) {
  const std::string requestName = requestNotificationName(streamName);
  // The request's object is not looked at: every request gets the same reply.
  requestObserver = DistributedNotificationCenter::defaultCenter().addObserver(
      requestName, *operationQueue, [this](const std::optional<std::string>&) {
        logProgress("Reader request...");
        postReply();
      });
  logProgress("Listening to portreaderrequest notification... " + requestName);
  postReply();
}

LVPortWriter::~LVPortWriter() {
  // Removal waits for a running handler and drops the queued ones.
  DistributedNotificationCenter::defaultCenter().removeObserver(requestObserver);
  operationQueue.reset();
  dispatchQueue.reset();
  logProgress("Releasing portwriter...");
}

// The session bus delivers at once and to every observer, so the reply needs no options.
void LVPortWriter::postReply() const {
  logProgress("LVPortWriter, firing once...");
  DistributedNotificationCenter::defaultCenter().postNotification(replyNotificationName(streamName),
                                                                  std::to_string(port));
}
