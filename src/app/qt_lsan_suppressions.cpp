// LeakSanitizer suppressions for the application. Where a tray host takes StatusNotifierItems
// (KDE Plasma, GNOME with the AppIndicator extension), Qt shows the tray icon through its own
// D-Bus module and leaves a little of it allocated at exit, after the icon is gone. Lumivane's
// own D-Bus work goes through sd-bus, so a leak with a frame in Qt's D-Bus library is Qt's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt6DBus.so\n"; }
