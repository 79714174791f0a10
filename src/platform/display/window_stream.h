#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/display_stream.h"
#include "platform/display/window_list.h"

// One application window shared instead of a whole display: which windows can be shared, how
// one is found again at the next launch, and a live stream of its own content (covered by other
// windows or not). On X11: EWMH _NET_CLIENT_LIST, Composite and DAMAGE on the window.

namespace lv::platform {

// A window as the menu offers it.
struct ShareableWindow {
  WindowID window = 0;
  std::string title;        // valid UTF-8, as the window names itself; may be empty
  std::string application;  // who owns it, for the menu (X11: the WM_CLASS class)
  // What finds this window again after a restart (X11: WM_CLASS and title); empty where
  // nothing does.
  std::string identity;
};

// Every operation may be called from any thread.
class WindowStreamSource {
 public:
  virtual ~WindowStreamSource() = default;

  // The normal, visible application windows of the session, front to back, without the
  // process's own windows. Empty when windows cannot be shared (see unavailableReason()).
  virtual std::vector<ShareableWindow> shareableWindows() = 0;

  // Why no window can be shared, in one line (the server refuses Composite, ...); empty while
  // windows can be shared.
  virtual std::string unavailableReason() = 0;

  // The open window whose identity is `identity`; none when no such window is open.
  virtual std::optional<ShareableWindow> findWindow(const std::string& identity) = 0;

  // True where the user picks the window in a dialog of the system (the ScreenCast portal)
  // instead of from shareableWindows(); the menu then offers chooseWindow().
  virtual bool choosesWindows() { return false; }

  // Asks the user which window to share (with choosesWindows only). `chosen` is called once, on
  // the main queue: with the chosen window, which shareableWindows() lists from then on and
  // whose identity finds it again at the next launch; or with none when the user cancelled or
  // the system refused, with a log line.
  virtual void chooseWindow(std::function<void(std::optional<ShareableWindow>)> chosen) {
    (void)chosen;
  }

  // A stream of the window's own content at the window's size. None, with a log line, when
  // the window is gone or cannot be streamed. The stream follows the window's size; while the
  // window is unmapped (minimised) it keeps its last image. Once the window is closed, the
  // stream says stopped, and again at every later call.
  virtual std::unique_ptr<DisplayStream> createWindowStream(
      WindowID window, const DisplayStreamProperties& properties) = 0;
};

// Window streams from the session's display server; one that offers no window where the
// backend cannot share windows.
std::shared_ptr<WindowStreamSource> sharedWindowStreamSource();

}  // namespace lv::platform
