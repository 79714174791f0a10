/* Left clicks on KWin through its fake input protocol (org_kde_kwin_fake_input), for the KDE
 * end-to-end test: each X Y pair is one click there, in the workspace's coordinates. KWin lets
 * any client use it when it runs with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1.
 *
 *   lumivane-test-kwin-input X Y [X Y ...]
 */
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

/* on_global sets this during the round trip in main. It stays null when the compositor announces
   no such interface at version 3 or later, and main then gives up with status 1. */
static struct org_kde_kwin_fake_input* fake_input;

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version) {
  (void)data;
  /* A client may not bind a higher version than the compositor announced, so older ones are passed
     over and newer ones are still bound at 3. */
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 3)
    fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 3);
}
static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data, (void)registry, (void)name;
}
static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static void pause_ms(long ms) {
  /* The split keeps the nanoseconds below one second, as nanosleep requires: 300 becomes 0 s and
     300000000 ns. */
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  /* argc counts the program's name, so one pair makes 3; an argc of 4 leaves an X without its Y
     and ends with status 2. */
  if (argc < 3 || (argc - 1) % 2 != 0) {
    fprintf(stderr, "usage: %s X Y [X Y ...]\n", argv[0]);
    return 2;
  }
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "lumivane-test-kwin-input: cannot connect to the Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  /* The announcements of the globals are dispatched before this returns, so fake_input is settled
     for the check below. */
  wl_display_roundtrip(display);
  if (!fake_input) {
    fprintf(
        stderr,
        "lumivane-test-kwin-input: the compositor offers no org_kde_kwin_fake_input (version 3)\n");
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(fake_input, "Lumivane tests", "answers the chooser");
  for (int i = 1; i + 1 < argc; i += 2) {
    org_kde_kwin_fake_input_pointer_motion_absolute(fake_input, wl_fixed_from_int(atoi(argv[i])),
                                                    wl_fixed_from_int(atoi(argv[i + 1])));
    /* The round trip sends the motion and waits until the compositor has handled it; otherwise the
       request could sit in the client's buffer during the pause. */
    wl_display_roundtrip(display);
    pause_ms(300);
    org_kde_kwin_fake_input_button(fake_input, BTN_LEFT, 1);
    wl_display_roundtrip(display);
    pause_ms(100);
    org_kde_kwin_fake_input_button(fake_input, BTN_LEFT, 0);
    wl_display_roundtrip(display);
    pause_ms(500);
  }
  org_kde_kwin_fake_input_destroy(fake_input);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return 0;
}
