#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/portal/unique_fd.h"

// The ScreenCast desktop portal (org.freedesktop.portal.ScreenCast) on the session bus: what it
// offers, and one screen-cast session's way from CreateSession through the user's choice to the
// PipeWire remote that carries its streams.

namespace lv::platform::portal {

// The portal's bit flags.
enum SourceType : uint32_t { kSourceMonitor = 1, kSourceWindow = 2, kSourceVirtual = 4 };
enum CursorMode : uint32_t { kCursorHidden = 1, kCursorEmbedded = 2, kCursorMetadata = 4 };

// What the session's portal offers for screen casts.
struct ScreenCastOffer {
  uint32_t version = 0;
  uint32_t sourceTypes = 0;  // SourceType flags
  uint32_t cursorModes = 0;  // CursorMode flags; none before version 2
};

// Asks the desktop portal of the session bus (starting it if the bus can) what its ScreenCast
// offers. None, with the reason in `reason`, when there is no bus or portal, when the portal has
// no ScreenCast (no backend of this desktop implements it), or when it does not answer within
// `timeout`.
std::optional<ScreenCastOffer> probeScreenCast(std::chrono::milliseconds timeout,
                                               std::string* reason);

// The cursor mode to ask for among `offered`: embedded (the compositor draws the pointer into
// the frames), else metadata (it sends the pointer beside them), else hidden; 0 for none.
uint32_t chooseCursorMode(uint32_t offered);

// What SelectSources asks for, given what the portal offers: every monitor the user may share,
// in one choice; the pointer drawn in where offered (version 2); the choice kept until the user
// revokes it, restored from the last session's token (version 4).
struct SourceSelection {
  uint32_t types = kSourceMonitor;
  bool multiple = true;
  std::optional<uint32_t> cursorMode;
  std::optional<uint32_t> persistMode;
  std::optional<std::string> restoreToken;
};
inline constexpr uint32_t kPersistUntilRevoked = 2;
SourceSelection selectionFor(const ScreenCastOffer& offer,
                             const std::optional<std::string>& restoreToken);

// One stream of a started session, as the portal describes it.
struct PortalStream {
  uint32_t nodeID = 0;                          // the PipeWire node
  std::optional<std::pair<int, int>> position;  // in the compositor's global space
  std::optional<std::pair<int, int>> size;      // in the compositor's global space
  std::string id;                               // the portal's own name for it (version 4)
  uint32_t sourceType = 0;
};

// What a started session hands over.
struct ScreenCastGrant {
  std::vector<PortalStream> streams;        // in the portal's order
  UniqueFd pipeWireRemote;                  // a PipeWire connection that sees exactly those streams
  uint32_t cursorMode = 0;                  // what was asked for
  std::optional<std::string> restoreToken;  // for the next session, single use
};

enum class SessionEnd {
  cancelled,     // the user dismissed the chooser
  tokenRefused,  // the portal would not take the restore token
  failed,        // a call failed, or its answer made no sense
  closed,        // the portal or the compositor closed the session
  portalGone,    // the portal left the bus
};

struct SessionRequest {
  // From the previous session; the portal then restores its choice without asking.
  std::optional<std::string> restoreToken;
  // What the chooser offers (SourceType flags), and whether the user may pick several.
  uint32_t types = kSourceMonitor;
  bool multiple = true;
};

// One screen-cast session. Its callbacks run on the session bus's thread; `started` at most
// once, `ended` at most once (also after `started`, when the session closes later).
class ScreenCastSession {
 public:
  using Started = std::function<void(ScreenCastGrant grant)>;
  using Ended = std::function<void(SessionEnd end, const std::string& reason)>;

  // Begins the session; nullptr, with the reason in `reason`, without a session bus.
  static std::unique_ptr<ScreenCastSession> begin(SessionRequest request, Started started,
                                                  Ended ended, std::string* reason);

  // Closes the session at the portal (and a chooser still open for it); no callback runs once
  // the destructor has returned. Must not be called from within a callback.
  ~ScreenCastSession();
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  struct State;

 private:
  explicit ScreenCastSession(std::shared_ptr<State> state) : mState(std::move(state)) {}
  std::shared_ptr<State> mState;
};

}  // namespace lv::platform::portal
