#include "platform/dbus/desktop_notification.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/dbus/detail/session_bus.h"

namespace lv::platform {
namespace {

using detail::SessionBus;

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// Long enough for a server that D-Bus starts on demand.
constexpr uint64_t kAnswerTimeoutMicroseconds = 10'000'000;

// The proxies of calls still waiting for their answer; bus thread only. Held from a global that
// is never destroyed, so that a call still unanswered at exit outlives neither its connection
// nor counts as a leak.
std::vector<std::unique_ptr<sdbus::IProxy>>& waitingCalls() {
  static auto* calls = new std::vector<std::unique_ptr<sdbus::IProxy>>();
  return *calls;
}

}  // namespace

void showDesktopNotice(const DesktopNotice& notice,
                       std::function<void(const std::string& problem)> done) {
  SessionBus* bus = SessionBus::shared();
  if (!bus) {
    done("there is no session bus");
    return;
  }
  bus->runAsync([bus, notice, done = std::move(done)](sdbus::IConnection& connection) {
    try {
      auto proxy = sdbus::createProxy(connection, kService, kPath);
      auto call = proxy->createMethodCall(kService, "Notify");
      std::map<std::string, sdbus::Variant> hints;
      if (!notice.desktopEntry.empty())
        hints["desktop-entry"] = sdbus::Variant(notice.desktopEntry);
      call << notice.appName << uint32_t(0) << notice.desktopEntry << notice.summary << notice.body
           << std::vector<std::string>{} << hints << int32_t(-1);
      sdbus::IProxy* waiting = proxy.get();
      proxy->callMethod(
          call,
          [bus, done, waiting](sdbus::MethodReply& /*reply*/, const sdbus::Error* failure) {
            done(failure ? failure->getName() + ": " + failure->getMessage() : std::string());
            // The proxy runs this callback: it goes afterwards.
            bus->runAsync([waiting](sdbus::IConnection&) {
              auto& calls = waitingCalls();
              calls.erase(std::remove_if(calls.begin(), calls.end(),
                                         [waiting](const auto& p) { return p.get() == waiting; }),
                          calls.end());
            });
          },
          kAnswerTimeoutMicroseconds);
      waitingCalls().push_back(std::move(proxy));
    } catch (const sdbus::Error& failure) {
      done(failure.getName() + ": " + failure.getMessage());
    }
  });
}

}  // namespace lv::platform
