#!/usr/bin/python3
"""What a screen reader hears in the application's window.

The real window on a virtual X display of the test's own, with a session bus
of its own and, on it, the AT-SPI bus launcher and registry: nothing of the
machine's desktop is reached. Two readers read the page's accessible tree as
a screen reader's library does, each a process of its own: one keeps the
library's cache and listens to the page's events, as a screen reader does;
the other clears the cache before each reading. The test types into the
fields as the user's keyboard does (XTEST) and, once the page holds what was
typed, asks both what they read.

A field's name is its label's text alone, whatever the field holds: the name
stays when the user types, and a reader that read it before hears no stale
value. A button that what is typed makes available is published available,
enabled and sensitive as the button beside it is, to both readers, every time.

Run: window_accessibility_test.py APP AT_SPI_BUS_LAUNCHER [--no-hooks]. The page is driven by a
script of the test's own, a hook of test builds only; a build without hooks
skips (exit 77). Every wait of the run shares one bound, sized for a machine
at load 40 and shorter than CTest's time-out, so that a run that runs out
names the wait.
"""

import ctypes
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import unittest

# What the run may take on a machine at load 40, all its waits together.
RUN_TIME = 360.0
# How long a reader that keeps the cache may take to hear an event, once a
# reading without the cache shows its outcome.
EVENT_TIME = 30.0
TITLE = 'Qorvi Duzuzoz Urarud'
CONTROL_ROLES = ('entry', 'password text', 'combo box', 'push button')

# The page's part: the demo device's Show Editor, then each case's field
# focused and its text selected, one case after another. The page reports
# every edit of the field; a press of Shift moves it to the next case.
PAGE_SCRIPT = r"""
const bridge = window.__QORVI__;
const report = (m) => bridge.invoke('debug_log', { message: 'TEST ' + m });
const until = async (find) => {
  for (;;) {
    const found = find();
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
};
const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
const shift = () =>
  new Promise((resolve) => {
    const seen = (e) => {
      if (e.key !== 'Shift') return;
      window.removeEventListener('keydown', seen, true);
      resolve();
    };
    window.addEventListener('keydown', seen, true);
  });
const cases = __CASES__;
(async () => {
  try {
    const demo = '[aria-label="Sidebar"] button[aria-label="Demo Controller (Vask), Demo"]';
    (await until(() => document.querySelector(demo))).click();
    for (const [name, placeholder, tab] of cases) {
      if (tab) (await until(() => byText('[role="tab"]', tab))).click();
      const field = await until(() => document.querySelector(`input[placeholder="${placeholder}"]`));
      field.focus();
      field.select();
      const edited = () => report(`value ${name} ${JSON.stringify(field.value)}`);
      field.addEventListener('input', edited);
      const next = shift();
      await report(`field ${name} ${JSON.stringify(field.value)}`);
      await next;
      field.removeEventListener('input', edited);
    }
    await report('done');
  } catch (e) {
    await report('error ' + e);
  }
})();
"""

# Each case: its name, the field's placeholder, the tab to open first, and
# its steps. A step is the keys typed (none for the reading before any), the
# field's text they leave, and what both readers must read then: for each
# object the test looks at, its name and, where given, whether it is
# available (enabled and sensitive). The objects: 'field', the case's field;
# 'beside', the control that follows it in the page; or a button by its name.
TYPED_XYZW = ['x', 'y', 'z', 'w']
CASES = [
    ('name', 'Show name', None, [
        ([], 'Trigger1', {'field': ('Name', True)}),
        (TYPED_XYZW, 'xyzw', {'field': ('Name', True)}),
    ]),
    # The choice beside it is named by its label too, not by its option.
    ('duration', 'e.g. 30', None, [
        ([], '16.0', {'field': ('Duration (s)', True), 'beside': ('Trigger', True)}),
        (['2', '0'], '20', {'field': ('Duration (s)', True), 'beside': ('Trigger', True)}),
    ]),
    # Connect is available once the network name holds more than blanks, as
    # Scan always is; read after each of several rounds of typing a name and
    # taking it away again.
    ('ssid', 'Network name', 'WiFi Settings', [
        ([], '', {'field': ('SSID', True), 'Connect': ('Connect', False), 'Scan': ('Scan', True)}),
    ] + [
        step for _ in range(3) for step in (
            (['l', 'a', 'b'], 'lab', {'field': ('SSID', True), 'Connect': ('Connect', True), 'Scan': ('Scan', True)}),
            (['BackSpace'] * 3, '', {'field': ('SSID', True), 'Connect': ('Connect', False), 'Scan': ('Scan', True)}),
        )
    ]),
    # The button that shows the password is named by its own text.
    ('password', 'Wi-Fi password', None, [
        ([], '', {'field': ('Password', True), 'beside': ('Show', True)}),
        (['p', 'w'], 'pw', {'field': ('Password', True), 'beside': ('Show', True)}),
    ]),
]


class RunOutOfTime(AssertionError):
    pass


class Bound:
    """The run's one time bound; a wait that runs into it says which wait it was."""

    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        return self.end - time.monotonic()

    def until(self, what, ready, limit=None, between=None):
        """Polls `ready` until it answers something true, within `limit`
        seconds where given; answers that. `between` runs before each look."""
        end = self.end if limit is None else min(self.end, time.monotonic() + limit)
        while True:
            if between:
                between()
            found = ready()
            if found:
                return found
            if time.monotonic() >= end:
                raise RunOutOfTime(f'waited for {what}: ' +
                                   ('the run\'s time ran out first' if end == self.end else f'{limit:.0f} s passed'))
            # Other processes, at their own pace: look again shortly.
            time.sleep(0.02)


class Xlib:
    """The test's own connection to the display, acting as the user's keyboard."""

    def __init__(self, display):
        self.x = ctypes.CDLL('libX11.so.6')
        self.xtst = ctypes.CDLL('libXtst.so.6')
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XStringToKeysym.restype = ctypes.c_ulong
        x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.d = x.XOpenDisplay(display.encode())

    def close(self):
        if self.d:
            self.x.XCloseDisplay(self.d)
            self.d = None

    def find_window(self, title):
        """The top-level window with this title, or 0."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.d, self.x.XDefaultRootWindow(self.d), ctypes.byref(root),
                                 ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count)):
            return 0
        found = 0
        for i in range(count.value):
            name = ctypes.c_char_p()
            if self.x.XFetchName(self.d, children[i], ctypes.byref(name)) and name.value is not None:
                if name.value.decode() == title:
                    found = children[i]
                self.x.XFree(name)
            if found:
                break
        if children:
            self.x.XFree(children)
        return found

    def press(self, window, key):
        """`key` (an X key name) typed on the keyboard, into the window."""
        self.x.XSetInputFocus(self.d, window, 1, 0)  # RevertToPointerRoot, CurrentTime
        code = self.x.XKeysymToKeycode(self.d, self.x.XStringToKeysym(key.encode()))
        self.xtst.XTestFakeKeyEvent(self.d, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.d, code, 0, 0)
        self.x.XSync(self.d, 0)


class Processes:
    """The processes the run starts, each ended by its own id, last first."""

    def __init__(self):
        self.started = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, **kwargs)
        self.started.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.started.clear()


def start_x_server(processes, bound):
    """A virtual X server of the run's own; answers its display name.

    Another X server may take the display number that Xvfb chose at the same
    moment; a server that cannot be opened is replaced, each try after the
    first a while of its own later."""
    spread = random.Random(os.getpid())
    for attempt in range(20):
        if attempt:
            time.sleep(0.05 + spread.random() * 0.4)
        read, write = os.pipe()
        server = processes.start(['Xvfb', '-displayfd', str(write), '-screen', '0', '1920x1080x24', '-nolisten', 'tcp',
                                  '-noreset'], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as chosen:
            number = chosen.read(32).strip()
        display = f':{number}'
        if number:
            probe = Xlib(display)
            if probe.d:
                probe.close()
                return display
        server.terminate()
        server.wait()
        processes.started.remove(server)
    raise AssertionError('no virtual X server could be started')


class Reader:
    """A reader of the page's tree: this script run as one, a process of its own."""

    def __init__(self, processes, env, keeps_cache, log):
        args = [sys.executable, os.path.abspath(__file__), '--reader', 'cached' if keeps_cache else 'fresh']
        self.process = processes.start(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                       text=True, bufsize=1)
        self.kind = 'the reader with the cache' if keeps_cache else 'the reader without the cache'

    def ask(self, request, bound):
        """One request and its answer. The reader bounds its own waits by the
        time it is given, so that it answers within the run's time."""
        request = dict(request, seconds=max(bound.left() - 5, 1))
        self.process.stdin.write(json.dumps(request) + '\n')
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError(f'{self.kind} ended (exit code {self.process.wait()})')
        answer = json.loads(line)
        if 'error' in answer:
            raise AssertionError(f'{self.kind}: {answer["error"]}')
        return answer['objects']


class WindowAccessibilityTest(unittest.TestCase):
    app = None
    hooks = True

    def setUp(self):
        if not self.hooks:
            self.skipTest('this build has no test hooks')
        self.bound = Bound(RUN_TIME)
        self.processes = Processes()
        self.addCleanup(self.processes.stop_all)
        self.dir = tempfile.TemporaryDirectory(prefix='qorvi-a11y-')
        self.addCleanup(self.dir.cleanup)
        self.path = self.dir.name
        runtime = os.path.join(self.path, 'runtime')
        os.mkdir(runtime, 0o700)
        display = start_x_server(self.processes, self.bound)
        self.x = Xlib(display)
        self.addCleanup(self.x.close)

        # A session bus that activates nothing: what the run needs on it, it
        # starts itself.
        config = os.path.join(self.path, 'session.conf')
        with open(config, 'w') as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={runtime}</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
    <allow own="*"/></policy>
</busconfig>
""")
        self.log = open(os.path.join(self.path, 'helpers.log'), 'w')
        self.addCleanup(self.log.close)
        read, write = os.pipe()
        self.processes.start(['dbus-daemon', f'--config-file={config}', '--nofork', f'--print-address={write}'],
                             pass_fds=(write,), stderr=self.log)
        os.close(write)
        with os.fdopen(read) as printed:
            address = printed.readline().strip()
        self.assertTrue(address, 'the session bus printed no address')

        env = {k: v for k, v in os.environ.items()
               if k not in ('NO_AT_BRIDGE', 'AT_SPI_BUS_ADDRESS', 'WAYLAND_DISPLAY', 'DBUS_SYSTEM_BUS_ADDRESS')}
        env.update(DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address, XDG_RUNTIME_DIR=runtime, HOME=self.path,
                   XDG_DATA_HOME=os.path.join(self.path, 'data'), XDG_CONFIG_HOME=os.path.join(self.path, 'config'))
        self.env = env
        # The accessibility bus and its registry, as a desktop session starts them.
        self.processes.start([self.bus_launcher, '--launch-immediately'], env=env, stdout=self.log, stderr=self.log)

    def app_line(self, prefix, nth=0):
        """The `nth` line (from 0) of the program's output that starts with `prefix`."""
        def found():
            ended = self.window.poll() is not None
            with open(self.out_path) as f:
                lines = [line.rstrip('\n') for line in f if line.startswith(prefix)]
            if len(lines) > nth:
                return lines[nth]
            if ended:
                raise AssertionError(f'the program ended (exit code {self.window.returncode}) before a line '
                                     f'starting with "{prefix}":\n{self.output()}')
            return None
        try:
            return self.bound.until(f'output line {nth + 1} starting with "{prefix}"', found)
        except RunOutOfTime as e:
            raise AssertionError(f'{e}\n{self.output()}') from None

    def output(self):
        with open(self.out_path) as f:
            out = f.read()
        with open(self.err_path) as f:
            return f'--- stdout\n{out}--- stderr\n{f.read()}'

    def test_a_fields_name_is_its_label_alone_and_a_button_a_key_makes_available_is_published_so(self):
        page = os.path.join(self.path, 'page.js')
        with open(page, 'w') as f:
            f.write(PAGE_SCRIPT.replace('__CASES__', json.dumps([[c[0], c[1], c[2]] for c in CASES])))
        self.out_path = os.path.join(self.path, 'stdout')
        self.err_path = os.path.join(self.path, 'stderr')
        env = dict(self.env, QORVI_TEST_PAGE_SCRIPT=page)
        with open(self.out_path, 'w') as out, open(self.err_path, 'w') as err:
            self.window = self.processes.start([self.app], env=env, cwd=self.path, stdout=out, stderr=err)
        cached = Reader(self.processes, self.env, True, self.log)
        fresh = Reader(self.processes, self.env, False, self.log)

        for name, placeholder, _, steps in CASES:
            typed = 0
            for keys, text, want in steps:
                if not keys:
                    shown = self.app_line(f'TEST field {name} ')
                    self.assertEqual(shown, f'TEST field {name} {json.dumps(text)}')
                    window = self.bound.until('the window', lambda: self.x.find_window(TITLE))
                else:
                    for key in keys:
                        self.x.press(window, key)
                    typed += len(keys)
                    self.assertEqual(self.app_line(f'TEST value {name} ', typed - 1),
                                     f'TEST value {name} {json.dumps(text)}')
                look = {'placeholder': placeholder, 'text': text,
                        'buttons': [k for k in want if k not in ('field', 'beside')]}
                now = fresh.ask(look, self.bound)
                kept = cached.ask(dict(look, match=now, within=EVENT_TIME), self.bound)
                when = f'{name} after {" ".join(keys) or "nothing"} typed'
                print(f'{when}:\n  without the cache: {describe(now)}\n  with the cache:    {describe(kept)}',
                      flush=True)
                for reader, seen in (('without the cache', now), ('with the cache', kept)):
                    for key, (label, available) in want.items():
                        with self.subTest(when=when, reader=reader, object=key):
                            got = seen.get(key)
                            self.assertIsNotNone(got, f'no {key} in {seen}')
                            self.assertEqual(got['name'], label, f'the name of {key}')
                            self.assertEqual(got['enabled'] and got['sensitive'], available,
                                             f'whether {key} is available ({got})')
            self.x.press(window, 'Shift_L')
        self.assertEqual(self.app_line('TEST done'), 'TEST done')


def describe(seen):
    return ', '.join(f'{key} {got["name"]!r}{"" if got["enabled"] and got["sensitive"] else " (unavailable)"}'
                     for key, got in seen.items())


# The reader's side: requests in on standard input, one JSON line each, and
# one JSON line out for each.

def reader_main(mode):
    import gi
    gi.require_version('Atspi', '2.0')
    from gi.repository import Atspi, GLib

    keeps_cache = mode == 'cached'
    found = {}

    def document():
        """The page's document: the web view's tree, embedded in the window's."""
        desktop = Atspi.get_desktop(0)
        stack = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
        while stack:
            node = stack.pop()
            if node is None:
                continue
            if node.get_role() == Atspi.Role.DOCUMENT_WEB:
                return node
            stack.extend(node.get_child_at_index(i) for i in range(node.get_child_count()))
        return None

    def controls(node, out):
        """The page's fields and buttons in the page's order."""
        if node.get_role_name() in CONTROL_ROLES:
            out.append(node)
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                controls(child, out)
        return out

    def locate(request):
        """The objects the request looks at, found once a page's field with
        the placeholder is there; kept, so that a reader with the cache reads
        the same objects again."""
        key = (request['placeholder'], tuple(request['buttons']))
        if key in found:
            return found[key]
        doc = document()
        if doc is None:
            return None
        listed = controls(doc, [])
        at = next((i for i, n in enumerate(listed)
                   if n.get_role_name() in ('entry', 'password text')
                   and n.get_attributes().get('placeholder-text') == request['placeholder']), None)
        if at is None:
            return None
        objects = {'field': listed[at]}
        if at + 1 < len(listed):
            objects['beside'] = listed[at + 1]
        for name in request['buttons']:
            button = next((n for n in listed if n.get_role_name() == 'push button' and n.get_name() == name), None)
            if button is None:
                return None
            objects[name] = button
        found[key] = objects
        return objects

    def read(objects):
        seen = {}
        for key, node in objects.items():
            if not keeps_cache:
                node.clear_cache()
            states = node.get_state_set()
            seen[key] = {'name': node.get_name(), 'enabled': states.contains(Atspi.StateType.ENABLED),
                         'sensitive': states.contains(Atspi.StateType.SENSITIVE)}
        return seen

    def holds(node, text, placeholder):
        count = Atspi.Text.get_character_count(node)
        if node.get_role_name() != 'password text':
            return Atspi.Text.get_text(node, 0, count) == text
        # A password field's text reads as as many bullets, and an empty
        # one's as its placeholder.
        return count == len(text) or (text == '' and Atspi.Text.get_text(node, 0, count) == placeholder)

    def events():
        """What the page said so far, heard (a reader with the cache keeps it so)."""
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)

    def answer(request):
        bound = Bound(request['seconds'])

        def until(what, ready, limit=None):
            return bound.until(what, ready, limit, between=events)

        objects = until(f'a field with the placeholder "{request["placeholder"]}" and the buttons '
                        f'{request["buttons"]} in the page\'s tree', lambda: locate(request))
        # The page holds what was typed; the tree has it once the field's
        # text reads so.
        until(f'the field\'s text to read {request["text"]!r}',
              lambda: holds(objects['field'], request['text'], request['placeholder']))
        if 'match' not in request:
            return read(objects)
        # What a reading without the cache shows, a reader with it hears of
        # through the page's events; it is given a while.
        def as_without():
            seen = read(objects)
            return seen if seen == request['match'] else None

        try:
            return until('what a reading without the cache shows', as_without, request['within'])
        except RunOutOfTime:
            return read(objects)

    def serve(line):
        try:
            reply = {'objects': answer(json.loads(line))}
        except (RunOutOfTime, GLib.Error) as e:
            reply = {'error': str(e)}
        sys.stdout.write(json.dumps(reply) + '\n')
        sys.stdout.flush()

    if not keeps_cache:
        for line in sys.stdin:
            serve(line)
        return

    # As a screen reader does: the page's events are listened to, and the
    # library's cache, kept up by them, answers while its main loop runs.
    listener = Atspi.EventListener.new(lambda event: None)
    for kind in ('object:state-changed', 'object:property-change', 'object:children-changed',
                 'object:text-changed'):
        listener.register(kind)

    def on_input(channel, condition):
        line = sys.stdin.readline()
        if not line:
            Atspi.event_quit()
            return False
        serve(line)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    Atspi.event_main()


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == '--reader':
        reader_main(sys.argv[2])
        sys.exit(0)
    if len(sys.argv) < 3:
        sys.exit(f'usage: {sys.argv[0]} APP AT_SPI_BUS_LAUNCHER [--no-hooks]')
    WindowAccessibilityTest.app = os.path.abspath(sys.argv[1])
    WindowAccessibilityTest.bus_launcher = sys.argv[2]
    if '--no-hooks' in sys.argv[3:]:
        WindowAccessibilityTest.hooks = False
    result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    if result.skipped and not result.failures and not result.errors:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
