/* Prints the wall-clock time (milliseconds since the epoch) at which the
 * first top-level window is mapped on the display, then ends.
 *
 *   qorvi-bench-map-watch    (the display from DISPLAY)
 */

#include <X11/Xlib.h>

#include <stdio.h>
#include <time.h>

int main(void) {
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != MapNotify || event.xmap.override_redirect) continue;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, event.xmap.window, &attributes) || attributes.width < 200) continue;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        printf("mapped %.1f\n", now.tv_sec * 1e3 + now.tv_nsec / 1e6);
        fflush(stdout);
        break;
    }
    XCloseDisplay(display);
    return 0;
}
