// ThreadSanitizer suppressions for every Qt program here: the application and the Qt test
// binaries. Qt is not built with ThreadSanitizer: its own threads (the xcb event reader, the image
// scaler's thread pool, the D-Bus connection thread, the HTTP thread of updates and feedback)
// hand work over through atomics and futexes that TSan does not see, so every such hand-over
// looks like a race inside Qt. Only reports with a frame in Qt's own libraries, in libdbus, or in
// GLib and GIO (Qt's threads, and the worker thread of GSettings that the desktop background on
// Wayland reads through) are suppressed.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\n"
         "race:libQt6Gui.so\n"
         "race:libQt6Widgets.so\n"
         "race:libQt6Network.so\n"
         "race:libQt6DBus.so\n"
         "race:libQt6XcbQpa.so\n"
         "race:libdbus-1.so\n"
         "deadlock:libdbus-1.so\n"
         "race:libglib-2.0.so\n"
         "deadlock:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n";
}
