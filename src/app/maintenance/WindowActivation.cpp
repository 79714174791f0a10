#include "maintenance/WindowActivation.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <cstring>

namespace lv::ui {
namespace {

// Asks the X window manager to activate the window as a pager would (source indication 2): as
// an accessory without a window of its own, Lumivane acts on the user's direct request from the
// tray, and a request marked as the application's own is refused by focus-stealing prevention
// when the window was open already.
bool activateOnX11(QWidget* window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return false;
  xcb_connection_t* connection = x11->connection();
  const char name[] = "_NET_ACTIVE_WINDOW";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, sizeof(name) - 1, name), nullptr);
  if (!atom || atom->atom == XCB_ATOM_NONE) {
    std::free(atom);
    return false;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;

  xcb_client_message_event_t message;
  std::memset(&message, 0, sizeof(message));
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = xcb_window_t(window->winId());
  message.type = atom->atom;
  message.data.data32[0] = 2;  // source: a pager, on the user's behalf
  message.data.data32[1] = XCB_CURRENT_TIME;
  message.data.data32[2] = XCB_NONE;
  std::free(atom);
  xcb_send_event(connection, 0, screen->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection);
  return true;
}

}  // namespace

void bringToFront(QWidget* window) {
  window->show();
  window->raise();
  if (activateOnX11(window)) return;
  window->activateWindow();
  if (QWindow* handle = window->windowHandle()) handle->requestActivate();
}

}  // namespace lv::ui
