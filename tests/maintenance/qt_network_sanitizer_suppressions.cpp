// ThreadSanitizer suppressions for this binary: those of the other Qt test binaries (Qt is not
// built with ThreadSanitizer, so its internal hand-overs look like races), and Qt Network, whose
// HTTP transfers run on a thread of its own.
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
         "deadlock:libglib-2.0.so\n";
}
