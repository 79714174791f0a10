#pragma once

class QWidget;

namespace lv::ui {

// Shows `window` and brings it to the front with the input focus. Lumivane has no main window, so
// a dialog it opens would otherwise stay behind the window the user was working in.
void bringToFront(QWidget* window);

}  // namespace lv::ui
