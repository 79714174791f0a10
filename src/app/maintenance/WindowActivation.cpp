#include "maintenance/WindowActivation.h"

#include <QWidget>
#include <QWindow>

namespace lv::ui {

void bringToFront(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
  if (QWindow* handle = window->windowHandle()) handle->requestActivate();
}

}  // namespace lv::ui
