/* Real X input for the window benchmarks: reads one command a line on
 * standard input, sends it through XTEST to the display of DISPLAY and
 * answers "ok" once the X server has taken it (or "error <why>"):
 *
 *   move X Y        the pointer to X, Y on the screen
 *   down / up       the first button pressed or released where the pointer is
 *   key KEYSYM      a key pressed and released (an X keysym name: "a", "space",
 *                   "BackSpace", "Return"); upper-case letters with Shift
 *
 *   qorvi-bench-x-input    (the display from DISPLAY)
 */

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <stdio.h>
#include <string.h>

static int press_key(Display* display, const char* name) {
    KeySym sym = XStringToKeysym(name);
    if (sym == NoSymbol) return 0;
    KeyCode code = XKeysymToKeycode(display, sym);
    if (code == 0) return 0;
    /* A keysym the keyboard reaches only with Shift (upper case, most signs). */
    int shifted = XkbKeycodeToKeysym(display, code, 0, 0) != sym;
    KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
    return 1;
}

int main(void) {
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    int event, error, major, minor;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        fprintf(stderr, "the X server has no XTEST\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        int x, y;
        char name[64];
        int done = 1;
        if (sscanf(line, "move %d %d", &x, &y) == 2) {
            XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        } else if (strcmp(line, "down") == 0 || strcmp(line, "up") == 0) {
            XTestFakeButtonEvent(display, 1, line[0] == 'd', CurrentTime);
        } else if (sscanf(line, "key %63s", name) == 1) {
            done = press_key(display, name);
        } else {
            done = 0;
        }
        XSync(display, False);
        if (done)
            printf("ok\n");
        else
            printf("error %s\n", line);
    }
    XCloseDisplay(display);
    return 0;
}
