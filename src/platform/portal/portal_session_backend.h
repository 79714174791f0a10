#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/display_services.h"
#include "platform/display/screen_change_observers.h"
#include "platform/graphics/geometry.h"
#include "platform/portal/frame_store.h"
#include "platform/portal/restore_token_store.h"
#include "platform/portal/screencast_portal.h"
#include "platform/portal/wayland_outputs.h"

// The state behind the portal backend's services: the screen-cast session of the moment, its
// displays and their PipeWire streams. Sessions come and go (the user cancels the chooser, the
// portal or PipeWire restarts, the user chooses again); the displays, the frame stores of the
// streams that consumers hold and the observers stay with the backend.

namespace lv::platform::portal {

// One display of the session: one stream of the portal.
struct PortalDisplay {
  DisplayID id = kNoDisplay;
  uint32_t nodeID = 0;
  Rect rootBounds;  // in the compositor's global space
  Rect bounds;      // in the global display space (the main display's top-left at the origin)
  Size pixelSize;   // as the stream delivers it once negotiated; the portal's size before
  bool isMain = false;
  bool isBuiltin = false;
  std::string name;   // the compositor's name for its output; empty where it gives none
  std::string label;  // for log lines
};

// How the portal's streams become displays, in the portal's order: the stream at (0, 0) is
// the main display, else the first; streams without a size are left out (with a line in
// `problems`). Identifiers come from the output's connector name where the compositor names
// it, else from the portal's stream identifier, else from the place: the same monitor keeps
// its identifier from launch to launch. Never 0.
std::vector<PortalDisplay> layOutDisplays(const std::vector<PortalStream>& streams,
                                          const std::vector<WaylandOutput>& outputs,
                                          std::vector<std::string>* problems);

// The identifier of a display known by `key`, avoiding those already `taken`.
DisplayID displayIDForKey(const std::string& key, const std::vector<DisplayID>& taken);

class PortalSessionBackend {
 public:
  // Starts the first session (with the stored restore token, so that the chooser shows only
  // where the portal needs it).
  static std::shared_ptr<PortalSessionBackend> start(RestoreTokenStore tokens);
  ~PortalSessionBackend();
  PortalSessionBackend(const PortalSessionBackend&) = delete;
  PortalSessionBackend& operator=(const PortalSessionBackend&) = delete;

  std::vector<PortalDisplay> displays() const;
  std::optional<PortalDisplay> display(DisplayID id) const;
  // Why there is no display, for the menu; empty while a session runs or is being chosen.
  std::string problem() const;
  // A new session with the chooser, in place of the one of the moment.
  void chooseAgain();

  ScreenChangeObservers& observers();

  // The frame store of `display`'s stream, kept across sessions, streaming while attached.
  std::shared_ptr<FrameStore> attach(DisplayID display);
  void detach(DisplayID display);

  struct Core;

 private:
  explicit PortalSessionBackend(std::shared_ptr<Core> core);
  std::shared_ptr<Core> mCore;
};

}  // namespace lv::platform::portal
