/*
 * Asks the desktop portal over D-Bus for a screen cast, either as a blocking look at what it
 * offers or as a session run step by step on the bus thread. A session reads the offer, finds the
 * portal's owner, creates the portal session, selects sources, starts the cast and opens the
 * PipeWire remote; each step is launched by the answer to the one before. Two helpers carry the
 * steps: one for plain method calls, one for portal requests, whose result comes later as a
 * Response signal. All steps share one state object, which callbacks hold weakly and whose
 * finished flag silences late answers. Failure at any step goes through a single exit that reports
 * the end once.
 */
#include "platform/portal/screencast_portal.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/dbus/detail/session_bus.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/system/log.h"

namespace lv::platform::portal {
namespace {

using detail::SessionBus;
using Options = std::map<std::string, sdbus::Variant>;
using StreamEntry = sdbus::Struct<uint32_t, Options>;
using Clock = std::chrono::steady_clock;

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr char kSession[] = "org.freedesktop.portal.Session";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
// 25 seconds, in microseconds. It bounds only the method call, which for a request returns a
// handle; the user's time in the chooser is not limited by it, as the choice arrives in the
// Response signal.
constexpr uint64_t kCallTimeoutUs = 25'000'000;

std::string describe(const sdbus::Error& error) {
  return error.getName() + ": " + error.getMessage();
}

// The offer read from the answer of Properties.GetAll.
ScreenCastOffer readOffer(const Options& properties) {
  ScreenCastOffer offer;
  // A property that is missing or not a uint32 counts as 0. An offer without AvailableSourceTypes
  // therefore matches no source type, and one without a readable version gets neither cursor nor
  // persistence options.
  auto number = [&](const char* name) -> uint32_t {
    const auto found = properties.find(name);
    if (found == properties.end() || !found->second.containsValueOfType<uint32_t>()) return 0;
    return found->second.get<uint32_t>();
  };
  offer.version = number("version");
  offer.sourceTypes = number("AvailableSourceTypes");
  offer.cursorModes = number("AvailableCursorModes");
  return offer;
}

// Why GetAll of the ScreenCast interface failed, for the user.
std::string whyNoScreenCast(const std::string& errorName, const std::string& message) {
  // rfind() with position 0 is a prefix test, so every error name that starts with the Spawn
  // prefix lands here.
  if (errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      errorName == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      errorName == "org.freedesktop.DBus.Error.Spawn.ChildExited" ||
      errorName.rfind("org.freedesktop.DBus.Error.Spawn", 0) == 0) {
    return "there is no desktop portal on the session bus (org.freedesktop.portal.Desktop: " +
           message + ")";
  }
  // Callers also pass InvalidArgs themselves when GetAll succeeds but brings no "version", to get
  // this same text.
  if (errorName == "org.freedesktop.DBus.Error.InvalidArgs" ||
      errorName == "org.freedesktop.DBus.Error.UnknownInterface" ||
      errorName == "org.freedesktop.DBus.Error.UnknownProperty") {
    return "the desktop portal offers no ScreenCast (no portal backend of this desktop "
           "implements it)";
  }
  if (errorName == "org.freedesktop.DBus.Error.NoReply" ||
      errorName == "org.freedesktop.DBus.Error.Timeout") {
    return "the desktop portal did not answer (" + message + ")";
  }
  return "the desktop portal could not be asked (" + errorName + ": " + message + ")";
}

// One call whose answer another thread waits for; the reply is read on the bus thread into the
// call's own storage, so that a late answer touches nothing of a caller that gave up.
struct WaitedCall {
  // Guards the fields below except the proxy: the bus thread fills them and the waiting thread
  // reads them.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  // Empty means that the call succeeded; the waiting side tests this and not the message.
  std::string errorName;
  std::string errorMessage;
  Options properties;
  std::unique_ptr<sdbus::IProxy> proxy;  // bus thread only
};

}  // namespace

// Leaves out whatever the portal's version does not know. With version 3 the cursor mode may be
// set, but persistMode and restoreToken stay empty even if a token was passed in; with version 1
// nothing is set.
SourceSelection selectionFor(const ScreenCastOffer& offer,
                             const std::optional<std::string>& restoreToken) {
  SourceSelection selection;
  if (offer.version >= 2) {
    if (const uint32_t mode = chooseCursorMode(offer.cursorModes)) selection.cursorMode = mode;
  }
  if (offer.version >= 4) {
    selection.persistMode = kPersistUntilRevoked;
    selection.restoreToken = restoreToken;
  }
  return selection;
}

// Picks by preference and not by bit value: embedded first, then metadata, then hidden. An offer
// of metadata and hidden gives metadata. 0 means that none of the three is offered, and the caller
// then sends no cursor mode at all.
uint32_t chooseCursorMode(uint32_t offered) {
  for (uint32_t mode : {kCursorEmbedded, kCursorMetadata, kCursorHidden}) {
    if (offered & mode) return mode;
  }
  return 0;
}

// Blocks the calling thread until the answer or the time-out, so it must not run on the bus
// thread, which has to deliver that answer. `reason` is written on failure only and must not be
// null.
std::optional<ScreenCastOffer> probeScreenCast(std::chrono::milliseconds timeout,
                                               std::string* reason) {
  SessionBus* bus = SessionBus::shared();
  if (!bus) {
    *reason = "there is no session bus";
    return std::nullopt;
  }
  // Shared with the reply callback, since this function may return on its time-out before the
  // callback runs.
  auto call = std::make_shared<WaitedCall>();
  // sdbus takes microseconds: a timeout of 5000 ms becomes 5,000,000 here, while the wait below
  // lasts 6 s.
  const auto timeoutUs =
      uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  try {
    // Only the sending happens inside runSync(); the callback given to callMethod() runs later,
    // when the reply or the bus's time-out arrives.
    bus->runSync([&](sdbus::IConnection& connection) {
      call->proxy = sdbus::createProxy(connection, kPortalName, kPortalPath);
      auto message = call->proxy->createMethodCall(kProperties, "GetAll");
      message << std::string(kScreenCast);
      call->proxy->callMethod(
          message,
          [call, bus](sdbus::MethodReply& reply, const sdbus::Error* error) {
            std::lock_guard lock(call->mutex);
            if (error) {
              call->errorName = error->getName();
              call->errorMessage = error->getMessage();
            } else {
              try {
                // Reading the reply can throw if its signature differs. The error is stored like a
                // failed call, so that the waiting thread is still woken with a reason.
                reply >> call->properties;
              } catch (const sdbus::Error& failure) {
                call->errorName = failure.getName();
                call->errorMessage = failure.getMessage();
              }
            }
            call->finished = true;
            call->done.notify_all();
            // The proxy owns this callback and the callback owns the call that owns the proxy.
            // Resetting the proxy breaks that ring, and doing so in a later task keeps it from
            // being destroyed while its own callback runs.
            bus->runAsync([call](sdbus::IConnection&) { call->proxy.reset(); });
          },
          timeoutUs);
    });
  } catch (const sdbus::Error& error) {
    *reason = "the desktop portal could not be asked (" + describe(error) + ")";
    return std::nullopt;
  }
  PoolBlockingScope blocking;
  std::unique_lock lock(call->mutex);
  // The bus reports its own time-out; the margin covers a bus that stalls.
  if (!call->done.wait_for(lock, timeout + std::chrono::seconds(1),
                           [&] { return call->finished; })) {
    *reason =
        "the desktop portal did not answer within " + std::to_string(timeout.count() / 1000) + " s";
    return std::nullopt;
  }
  if (!call->errorName.empty()) {
    *reason = whyNoScreenCast(call->errorName, call->errorMessage);
    return std::nullopt;
  }
  // An answer without a version is treated as a portal without ScreenCast, as askOffer() does too.
  if (call->properties.find("version") == call->properties.end()) {
    *reason = whyNoScreenCast("org.freedesktop.DBus.Error.InvalidArgs", "no version");
    return std::nullopt;
  }
  return readOffer(call->properties);
}

// Everything below runs on the bus thread.
struct ScreenCastSession::State : std::enable_shared_from_this<State> {
  SessionBus* bus = nullptr;
  Started started;
  Ended ended;
  // Set once, by finish() or shutDown(), and never cleared. Callbacks test it first, so answers
  // that come later start no further step.
  bool finished = false;
  bool startedDelivered = false;

  std::optional<std::string> restoreToken;
  uint32_t types = kSourceMonitor;
  bool multiple = true;
  // Whether SelectSources really carried a token. It turns a refusal into tokenRefused instead of
  // failed, so that the owner can tell a bad token from other trouble.
  bool usedToken = false;
  ScreenCastOffer offer;
  uint32_t cursorMode = 0;
  // The portal's unique bus name, filled by askOwner() before the first request. Signal matches
  // and Close calls are tied to it, not to the well-known name.
  std::string portalOwner;
  std::string sender;  // our unique name as the portal spells it in request paths
  // Empty before the session exists and again once it is closed; closeAtPortal() closes only a
  // path that is set.
  std::string sessionPath;
  std::string requestPath;  // of the request under way, whose dialog may be open
  unsigned nextToken = 0;
  std::string tokenBase;

  // One slot is enough for responses, as requests run one after another.
  sdbus::Slot responseMatch;
  sdbus::Slot closedMatch;
  sdbus::Slot ownerMatch;
  std::map<uint64_t, std::unique_ptr<sdbus::IProxy>> proxies;  // until their answers arrive
  uint64_t nextProxy = 0;

  // The connection, valid on the bus thread.
  sdbus::IConnection* connection = nullptr;

  void begin(sdbus::IConnection& bus);
  void askOffer();
  void askOwner();
  void createSession();
  void selectSources();
  void startCast();
  void openRemote(std::vector<PortalStream> streams, std::optional<std::string> token);

  using ReplyHandler = std::function<void(sdbus::MethodReply& reply)>;
  using ResponseHandler = std::function<void(uint32_t response, Options& results)>;
  // `write` runs before this returns and may capture locals by reference; `onReply` and `onError`
  // run later and must own what they need. An sdbus::Error thrown by `onReply` ends the session as
  // failed.
  void call(const std::string& destination, const std::string& path, const std::string& interface,
            const std::string& method, const std::function<void(sdbus::MethodCall&)>& write,
            ReplyHandler onReply, std::function<void(const sdbus::Error&)> onError);
  // `write` adds the arguments, given the handle token to put among the options.
  void request(const std::string& method,
               const std::function<void(sdbus::MethodCall&, const std::string&)>& write,
               ResponseHandler onResponse);
  std::string newToken();
  void finish(SessionEnd end, const std::string& reason);
  // Drops a match once the callback under way (maybe its own) has returned.
  void retire(sdbus::Slot match) {
    if (!match) return;
    auto held = std::make_shared<sdbus::Slot>(std::move(match));
    bus->runAsync([held](sdbus::IConnection&) { held->reset(); });
  }
  void closeAtPortal();
  void shutDown();
};

// Unique within the process, as tokenBase holds the session's number and the counter only grows.
// Session and request handles draw from the same counter.
std::string ScreenCastSession::State::newToken() {
  return tokenBase + "_" + std::to_string(++nextToken);
}

void ScreenCastSession::State::call(const std::string& destination, const std::string& path,
                                    const std::string& interface, const std::string& method,
                                    const std::function<void(sdbus::MethodCall&)>& write,
                                    ReplyHandler onReply,
                                    std::function<void(const sdbus::Error&)> onError) {
  // The key, not the proxy's address, is what the callback carries to erase its own entry. Each
  // call gets a fresh one, so overlapping calls cannot remove each other's proxy.
  const uint64_t key = ++nextProxy;
  auto& proxy = proxies[key];
  proxy = sdbus::createProxy(*connection, destination, path);
  auto message = proxy->createMethodCall(interface, method);
  write(message);
  // Weak, because the state owns the proxy and the proxy owns the callback: a strong pointer would
  // keep the state alive through itself.
  std::weak_ptr<State> weak = weak_from_this();
  proxy->callMethod(
      message,
      [weak, key, method, onReply = std::move(onReply), onError = std::move(onError)](
          sdbus::MethodReply& reply, const sdbus::Error* error) {
        // Holding the state for the whole callback is what makes the raw `this` in the handlers
        // valid.
        auto self = weak.lock();
        if (!self) return;
        // The proxy must outlive this callback.
        self->bus->runAsync([weak, key](sdbus::IConnection&) {
          if (auto state = weak.lock()) state->proxies.erase(key);
        });
        // Comes after the erase is queued, so that the proxy goes even when its answer is no
        // longer wanted.
        if (self->finished) return;
        if (error) {
          onError(*error);
          return;
        }
        try {
          // A handler often launches the next step, so an sdbus::Error from sending that step is
          // caught here as well.
          onReply(reply);
        } catch (const sdbus::Error& failure) {
          self->finish(SessionEnd::failed, "the portal's answer to " + method +
                                               " makes no sense (" + describe(failure) + ")");
        }
      },
      kCallTimeoutUs);
}

// A portal request: subscribed to its Response before the call, so that a quick answer is not
// missed.
void ScreenCastSession::State::request(
    const std::string& method,
    const std::function<void(sdbus::MethodCall&, const std::string&)>& write,
    ResponseHandler onResponse) {
  const std::string token = newToken();
  // The portal builds the request path from the caller's name and the handle token, so it is known
  // beforehand. For sender "1_42" and token "lumivane1234_1_2" it is
  // /org/freedesktop/portal/desktop/request/1_42/lumivane1234_1_2.
  requestPath = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  std::weak_ptr<State> weak = weak_from_this();
  auto subscribe = [this, weak, method, onResponse](const std::string& path) {
    // Matching on the owner's unique name and the exact path keeps out signals of other senders
    // and other requests.
    const std::string rule = "type='signal',sender='" + portalOwner + "',path='" + path +
                             "',interface='" + kRequest + "',member='Response'";
    responseMatch = connection->addMatch(rule, [weak, method, onResponse](sdbus::Message& signal) {
      auto self = weak.lock();
      if (!self || self->finished) return;
      // The match goes after this callback, which it is running; the next request's match
      // may take its place meanwhile.
      self->retire(std::move(self->responseMatch));
      // The request is over, so closeAtPortal() has no dialog left to close. This must precede
      // onResponse(), which may set the path of the next request.
      self->requestPath.clear();
      uint32_t response = 2;
      Options results;
      try {
        signal >> response >> results;
      } catch (const sdbus::Error& failure) {
        self->finish(SessionEnd::failed, "the portal's answer to " + method + " makes no sense (" +
                                             describe(failure) + ")");
        return;
      }
      try {
        onResponse(response, results);
      } catch (const sdbus::Error& failure) {
        self->finish(SessionEnd::failed, "the portal's answer to " + method + " makes no sense (" +
                                             describe(failure) + ")");
      }
    });
  };
  subscribe(requestPath);
  call(
      kPortalName, kPortalPath, kScreenCast, method,
      [&](sdbus::MethodCall& message) { write(message, token); },
      [this, subscribe](sdbus::MethodReply& reply) {
        sdbus::ObjectPath handle;
        reply >> handle;
        // Portals before version 0.9 chose the path themselves.
        if (handle != requestPath) {
          requestPath = handle;
          // Assigning the new match to responseMatch drops the one on the predicted path.
          subscribe(handle);
        }
      },
      [this, method](const sdbus::Error& error) {
        // A portal may reject a token by failing the SelectSources call itself, before any
        // Response. Only that method counts here: an error from Start or CreateSession stays a
        // plain failure.
        const bool refused = usedToken && method == "SelectSources";
        finish(refused ? SessionEnd::tokenRefused : SessionEnd::failed,
               "the portal refused " + method + " (" + describe(error) + ")");
      });
}

// Runs once per session, first of all steps: it sets the connection and the names that call() and
// request() build on. The parameter hides the member `bus` in here.
void ScreenCastSession::State::begin(sdbus::IConnection& bus) {
  connection = &bus;
  std::string unique = bus.getUniqueName();
  if (!unique.empty() && unique[0] == ':') unique.erase(0, 1);
  // The form used in request paths: ":1.42" has lost its colon and now becomes "1_42".
  for (char& c : unique) {
    if (c == '.') c = '_';
  }
  sender = unique;
  static std::atomic<unsigned> sessions{0};
  // Process ID and session number keep sessions apart. With PID 1234 the first session has
  // "lumivane1234_1"; its session handle then gets _1 and the requests CreateSession,
  // SelectSources and Start get _2, _3 and _4.
  tokenBase = "lumivane" + std::to_string(::getpid()) + "_" + std::to_string(++sessions);
  askOffer();
}

// Reading the offer again also starts the portal where the bus activates it (after it went away).
void ScreenCastSession::State::askOffer() {
  call(
      kPortalName, kPortalPath, kProperties, "GetAll",
      [](sdbus::MethodCall& message) { message << std::string(kScreenCast); },
      [this](sdbus::MethodReply& reply) {
        Options properties;
        reply >> properties;
        if (properties.find("version") == properties.end()) {
          finish(SessionEnd::failed, whyNoScreenCast("org.freedesktop.DBus.Error.InvalidArgs", ""));
          return;
        }
        offer = readOffer(properties);
        // A bit test: one common source type is enough to go on. Without it the session ends here,
        // before any chooser could open.
        if (!(offer.sourceTypes & types)) {
          finish(SessionEnd::failed, std::string("the portal's ScreenCast offers no ") +
                                         (types == kSourceWindow ? "windows" : "monitors") +
                                         " (source types " + std::to_string(offer.sourceTypes) +
                                         ")");
          return;
        }
        askOwner();
      },
      [this](const sdbus::Error& error) {
        finish(SessionEnd::failed, whyNoScreenCast(error.getName(), error.getMessage()));
      });
}

// Comes before the first request, because request() needs portalOwner for its match rule.
void ScreenCastSession::State::askOwner() {
  call(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      [](sdbus::MethodCall& message) { message << std::string(kPortalName); },
      [this](sdbus::MethodReply& reply) {
        reply >> portalOwner;
        std::weak_ptr<State> weak = weak_from_this();
        const std::string rule = std::string(
                                     "type='signal',sender='org.freedesktop.DBus',interface='"
                                     "org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                                 kPortalName + "'";
        // Watched for the rest of the session, also after the cast has started, since the portal
        // can leave at any time.
        ownerMatch = connection->addMatch(rule, [weak](sdbus::Message& signal) {
          auto self = weak.lock();
          if (!self || self->finished) return;
          std::string name, oldOwner, newOwner;
          try {
            signal >> name >> oldOwner >> newOwner;
          } catch (const sdbus::Error&) {
            return;
          }
          // True both when the portal exits and when another process takes over its name: the
          // session belongs to the old owner either way. Changes that concern some other owner are
          // ignored.
          if (oldOwner == self->portalOwner) {
            self->finish(SessionEnd::portalGone, "the desktop portal left the session bus");
          }
        });
        createSession();
      },
      [this](const sdbus::Error& error) {
        finish(SessionEnd::portalGone,
               "the desktop portal is not on the session bus (" + describe(error) + ")");
      });
}

// Reports response 1 as cancelled and any other non-zero response as failed. The session's handle
// comes in the results, and the next step needs it as an object path.
void ScreenCastSession::State::createSession() {
  const std::string sessionToken = newToken();
  request(
      "CreateSession",
      [&](sdbus::MethodCall& message, const std::string& handleToken) {
        Options options{{"handle_token", sdbus::Variant(handleToken)},
                        {"session_handle_token", sdbus::Variant(sessionToken)}};
        message << options;
      },
      [this](uint32_t response, Options& results) {
        if (response != 0) {
          finish(response == 1 ? SessionEnd::cancelled : SessionEnd::failed,
                 "the portal did not create a session (response " + std::to_string(response) + ")");
          return;
        }
        const auto handle = results.find("session_handle");
        if (handle == results.end()) {
          finish(SessionEnd::failed, "the portal created a session without a handle");
          return;
        }
        // The handle is accepted as a plain string or as an object path. Any other type makes the
        // second get() throw, which request() turns into a failed session.
        if (handle->second.containsValueOfType<std::string>()) {
          sessionPath = handle->second.get<std::string>();
        } else {
          sessionPath = handle->second.get<sdbus::ObjectPath>();
        }
        std::weak_ptr<State> weak = weak_from_this();
        const std::string rule = "type='signal',sender='" + portalOwner + "',path='" + sessionPath +
                                 "',interface='" + kSession + "',member='Closed'";
        // Subscribed before the sources are selected, so that a session closed while the chooser
        // is open is noticed.
        closedMatch = connection->addMatch(rule, [weak](sdbus::Message&) {
          auto self = weak.lock();
          if (!self || self->finished) return;
          self->sessionPath.clear();  // closed already: nothing to close at the end
          self->finish(SessionEnd::closed, "the portal closed the screen-cast session");
        });
        selectSources();
      });
}

void ScreenCastSession::State::selectSources() {
  // Shared by all sessions of the process: exchange() lets only the first one with an old portal
  // write the log line.
  static std::atomic<bool> saidVersion{false};
  if (offer.version < 4 && !saidVersion.exchange(true)) {
    logError("Screen cast: the desktop portal's ScreenCast is version " +
             std::to_string(offer.version) +
             ", which keeps no choice of displays: the system asks at every launch");
  }
  const SourceSelection selection = selectionFor(offer, restoreToken);
  // Asks the selection, not restoreToken: below version 4 the token is dropped, and a refusal then
  // cannot be its fault.
  usedToken = selection.restoreToken.has_value();
  // Kept for the grant, so that the receiver learns which mode was requested; 0 says that none was
  // sent.
  cursorMode = selection.cursorMode.value_or(0);
  request(
      "SelectSources",
      [&](sdbus::MethodCall& message, const std::string& handleToken) {
        const SourceSelection selection = selectionFor(offer, restoreToken);
        Options options{{"handle_token", sdbus::Variant(handleToken)},
                        {"types", sdbus::Variant(types)},
                        {"multiple", sdbus::Variant(multiple)}};
        // Unset options are left out of the map instead of being sent with a default value.
        if (selection.cursorMode) options["cursor_mode"] = sdbus::Variant(*selection.cursorMode);
        if (selection.persistMode) options["persist_mode"] = sdbus::Variant(*selection.persistMode);
        if (selection.restoreToken) {
          options["restore_token"] = sdbus::Variant(*selection.restoreToken);
        }
        message << sdbus::ObjectPath(sessionPath) << options;
      },
      [this](uint32_t response, Options&) {
        if (response == 1) {
          finish(SessionEnd::cancelled, "the screen-cast chooser was cancelled");
        } else if (response != 0) {
          // With a token sent, any response other than 0 or 1 is blamed on it. A cancel stays a
          // cancel, token or not, as the user decided it.
          finish(usedToken ? SessionEnd::tokenRefused : SessionEnd::failed,
                 std::string("the portal refused the choice of ") +
                     (types == kSourceWindow ? "a window" : "displays") + " (response " +
                     std::to_string(response) + ")");
        } else {
          startCast();
        }
      });
}

// The step where the portal may show its chooser, so its Response can take as long as the user
// does. The results bring the streams and, where the choice is kept, a new restore token.
void ScreenCastSession::State::startCast() {
  request(
      "Start",
      [&](sdbus::MethodCall& message, const std::string& handleToken) {
        Options options{{"handle_token", sdbus::Variant(handleToken)}};
        message << sdbus::ObjectPath(sessionPath) << std::string() << options;
      },
      [this](uint32_t response, Options& results) {
        if (response == 1) {
          finish(SessionEnd::cancelled, "the screen-cast chooser was cancelled");
          return;
        }
        if (response != 0) {
          finish(usedToken ? SessionEnd::tokenRefused : SessionEnd::failed,
                 "the portal did not start the screen cast (response " + std::to_string(response) +
                     ")");
          return;
        }
        // Stays empty when the portal sends none or sends another type; the cast goes on without
        // it.
        std::optional<std::string> token;
        if (const auto found = results.find("restore_token");
            found != results.end() && found->second.containsValueOfType<std::string>()) {
          token = found->second.get<std::string>();
        }
        std::vector<PortalStream> streams;
        const auto found = results.find("streams");
        // The type is checked before get(), so streams of an unexpected shape give the same clear
        // reason as missing ones.
        if (found == results.end() ||
            !found->second.containsValueOfType<std::vector<StreamEntry>>()) {
          finish(SessionEnd::failed, "the portal started the screen cast without streams");
          return;
        }
        // Each entry is a PipeWire node ID with a property map. The properties are read one by one
        // and each may be absent or of another type, in which case the stream's field keeps its
        // initial value.
        for (const StreamEntry& entry : found->second.get<std::vector<StreamEntry>>()) {
          PortalStream stream;
          stream.nodeID = entry.get<0>();
          const Options& properties = entry.get<1>();
          using Pair = sdbus::Struct<int32_t, int32_t>;
          if (auto p = properties.find("position");
              p != properties.end() && p->second.containsValueOfType<Pair>()) {
            const Pair pair = p->second.get<Pair>();
            stream.position = std::pair{int(pair.get<0>()), int(pair.get<1>())};
          }
          if (auto s = properties.find("size");
              s != properties.end() && s->second.containsValueOfType<Pair>()) {
            const Pair pair = s->second.get<Pair>();
            stream.size = std::pair{int(pair.get<0>()), int(pair.get<1>())};
          }
          if (auto i = properties.find("id");
              i != properties.end() && i->second.containsValueOfType<std::string>()) {
            stream.id = i->second.get<std::string>();
          }
          if (auto t = properties.find("source_type");
              t != properties.end() && t->second.containsValueOfType<uint32_t>()) {
            stream.sourceType = t->second.get<uint32_t>();
          }
          streams.push_back(std::move(stream));
        }
        if (streams.empty()) {
          finish(SessionEnd::failed, "the portal started the screen cast without streams");
          return;
        }
        openRemote(std::move(streams), std::move(token));
      });
}

void ScreenCastSession::State::openRemote(std::vector<PortalStream> streams,
                                          std::optional<std::string> token) {
  // Shared because two lambdas' lifetimes are involved: the reply handler is a copyable
  // std::function that outlives this method, and it still has to fill in the descriptor and move
  // the grant out.
  auto grant = std::make_shared<ScreenCastGrant>();
  grant->streams = std::move(streams);
  grant->cursorMode = cursorMode;
  grant->restoreToken = std::move(token);
  call(
      kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      [this](sdbus::MethodCall& message) {
        message << sdbus::ObjectPath(sessionPath) << Options{};
      },
      [this, grant](sdbus::MethodReply& reply) {
        sdbus::UnixFd fd;
        reply >> fd;
        // release() hands the descriptor over, so that `fd` does not close it when it goes out of
        // scope; from here on the grant owns it.
        grant->pipeWireRemote = UniqueFd(fd.release());
        if (!grant->pipeWireRemote.isValid()) {
          finish(SessionEnd::failed, "the portal gave no PipeWire remote");
          return;
        }
        startedDelivered = true;
        // The session is not finished by this: its matches stay, and `ended` may still follow if
        // the portal closes the session or leaves the bus.
        if (started) started(std::move(*grant));
      },
      [this](const sdbus::Error& error) {
        finish(SessionEnd::failed, "the portal gave no PipeWire remote (" + describe(error) + ")");
      });
}

// Tells the portal to drop an open request and then the session. No reply is awaited and errors
// are swallowed, as the session is over whatever the portal says. Each path is cleared, so a
// second call does nothing.
void ScreenCastSession::State::closeAtPortal() {
  if (!connection) return;
  // An open chooser first: closing its request dismisses it.
  if (!requestPath.empty() && !portalOwner.empty()) {
    try {
      // Addressed to the unique name: a call to the well-known name could make the bus start a new
      // portal that knows nothing of this path.
      auto proxy = sdbus::createProxy(*connection, portalOwner, requestPath);
      auto message = proxy->createMethodCall(kRequest, "Close");
      message.dontExpectReply();
      proxy->callMethod(message);
    } catch (const sdbus::Error&) {
    }
    requestPath.clear();
  }
  if (!sessionPath.empty() && !portalOwner.empty()) {
    try {
      auto proxy = sdbus::createProxy(*connection, portalOwner, sessionPath);
      auto message = proxy->createMethodCall(kSession, "Close");
      message.dontExpectReply();
      proxy->callMethod(message);
    } catch (const sdbus::Error&) {
    }
    sessionPath.clear();
  }
}

// The single exit for every end that the session meets on its own. Only the first reason counts;
// later calls return at once.
void ScreenCastSession::State::finish(SessionEnd end, const std::string& reason) {
  if (finished) return;
  // Set before anything else, so that whatever the steps below set off finds the session already
  // over.
  finished = true;
  // After a Closed signal, or with the portal gone, there is nobody left to close anything with.
  if (end != SessionEnd::closed && end != SessionEnd::portalGone) closeAtPortal();
  // The matches may be running this very call: they go afterwards.
  retire(std::move(responseMatch));
  retire(std::move(closedMatch));
  retire(std::move(ownerMatch));
  // Last, when the portal side is closed and the matches are on their way out, so the receiver
  // hears of a session that is already wound up.
  if (ended) ended(end, reason);
}

// Ends the session without a report: the owner is letting go, so `ended` is not called. After
// finish() it skips the closing and only releases what is left.
void ScreenCastSession::State::shutDown() {
  if (!finished) {
    finished = true;
    closeAtPortal();
  }
  responseMatch.reset();
  closedMatch.reset();
  ownerMatch.reset();
  // Destroying a proxy also drops its pending call, so no answer comes back for it.
  proxies.clear();
  // The callbacks go on the bus thread, the one that calls them, so neither can be running in
  // parallel; what they captured is released here too.
  started = nullptr;
  ended = nullptr;
}

// Returns null, with `reason` set, only when there is no session bus. Otherwise it returns before
// the portal has been asked, and every later failure comes through `ended`; both callbacks run on
// the bus thread and may fire before the caller has stored the result.
std::unique_ptr<ScreenCastSession> ScreenCastSession::begin(SessionRequest request, Started started,
                                                            Ended ended, std::string* reason) {
  SessionBus* bus = SessionBus::shared();
  if (!bus) {
    *reason = "there is no session bus";
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->bus = bus;
  state->started = std::move(started);
  state->ended = std::move(ended);
  state->restoreToken = std::move(request.restoreToken);
  state->types = request.types;
  state->multiple = request.multiple;
  // The task holds the state strongly, so it is alive when the first step runs.
  bus->runAsync([state](sdbus::IConnection& connection) {
    try {
      state->begin(connection);
    } catch (const sdbus::Error& error) {
      // Catches errors of the first step's sending; those of later steps are caught where their
      // callbacks run.
      state->finish(SessionEnd::failed, "the portal could not be asked (" + describe(error) + ")");
    }
  });
  return std::unique_ptr<ScreenCastSession>(new ScreenCastSession(std::move(state)));
}

// Waits for the bus thread to shut the state down, so no callback comes after the destructor
// returns. A caller must not hold a lock here that `started` or `ended` also takes: the bus thread
// could be waiting for it.
ScreenCastSession::~ScreenCastSession() {
  std::shared_ptr<State> state = std::move(mState);
  state->bus->runSync([&](sdbus::IConnection&) { state->shutDown(); });
}

}  // namespace lv::platform::portal
