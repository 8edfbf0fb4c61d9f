// The Show Editor's steps in the application's window, put into the page by
// bench-window-editor.mjs through the test hook, with the show generator of
// ui/scripts/generated-show.mjs and the run's settings in front of it
// (`BENCH`, `variedShow`, `lengthOf`, `clearEvents`). The page leads: it asks the driver for real X
// input at a point of the page ("PROBE input [...]"), and times each step
// from its input event's time stamp to the second animation frame after it
// (the frame that shows its outcome has been drawn), and to the first task
// after the event (what the page's own script took: the event's handlers and
// the render they ran). It reports through the bridge's debug_log, one line
// "PROBE <what> <json>" each, and "PROBE done" at the end.
(() => {
  const bridge = window.__QORVI__;
  const say = (line) => void bridge.invoke('debug_log', { message: 'PROBE ' + line });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  // The page answers every question yes: the next show replaces the edits of the last one.
  window.confirm = () => true;

  /** Waits until `find` answers something, polling; fails naming `what` after `limitMs`. */
  const waitFor = async (find, what, limitMs = 180_000) => {
    const end = performance.now() + limitMs;
    for (;;) {
      const found = find();
      if (found) return found;
      if (performance.now() > end) throw new Error(`${what}: not there after ${limitMs / 1000} s`);
      await sleep(50);
    }
  };
  const byText = (selector, text) =>
    [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);

  // Whether a batch of mutations changed the editor's tree: at each render
  // React sets some attributes of an input again, or sets and removes them,
  // which leaves them as they were and changes nothing on the screen.
  const changes = (records) => {
    const before = new Map();
    for (const r of records) {
      if (r.type !== 'attributes') return true;
      const seen = before.get(r.target) ?? new Map();
      before.set(r.target, seen);
      if (!seen.has(r.attributeName)) seen.set(r.attributeName, r.oldValue);
    }
    for (const [target, seen] of before)
      for (const [name, old] of seen) if (target.getAttribute(name) !== old) return true;
    return false;
  };
  // How long the editor must stay unchanged for a step's redraws to be over.
  const REST_FRAMES = 10;
  const REST_MS = 300;

  let inputs = 0;
  /**
   * Arms a timer on the next event of `type` (seen first, in the capture
   * phase on the window), asks the driver for `actions`, and settles with
   * { total, script, frame } in milliseconds from the event's time stamp,
   * the step's `id` (sent with the request) and the `wall` time of its
   * second frame, from which the driver times it from the input it sent.
   * `toRest` times it to the second frame after the last change of the
   * editor it brings instead, and counts the frames that drew a change
   * (`redraws`): a zoom draws the lanes again once the editor has measured
   * their new width. Its redraws are over once the editor has stayed
   * unchanged for REST_FRAMES frames and REST_MS.
   */
  const timed = (type, actions, { limitMs = 120_000, toRest = false } = {}) => {
    const id = ++inputs;
    const result = new Promise((resolve) => {
      const on = (e) => {
        window.removeEventListener(type, on, true);
        const t0 = e.timeStamp;
        const out = { id };
        const channel = new MessageChannel();
        channel.port1.onmessage = () => (out.script = performance.now() - t0);
        channel.port2.postMessage(null);
        // The event's own outcome is the first change.
        let changed = true;
        const watch = toRest ? new MutationObserver((records) => (changed ||= changes(records))) : null;
        watch?.observe(document.querySelector('.show-editor') ?? document.body, {
          subtree: true,
          childList: true,
          attributes: true,
          attributeOldValue: true,
          characterData: true,
        });
        let drawing = false;
        let quiet = 0;
        let quietSince = 0;
        out.redraws = 0;
        const frame = () => {
          const now = performance.now();
          out.frame ??= now - t0;
          // The frame after the one that drew a change: that change is on the screen.
          if (drawing) {
            out.total = now - t0;
            out.wall = performance.timeOrigin + now;
            drawing = false;
            if (!toRest) return resolve(out);
          }
          if (changed) {
            changed = false;
            drawing = true;
            out.redraws++;
            quiet = 0;
            quietSince = now;
          } else quiet++;
          if (!drawing && quiet >= REST_FRAMES && now - quietSince >= REST_MS) {
            watch?.disconnect();
            resolve(out);
          } else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      };
      window.addEventListener(type, on, true);
    });
    say(`input ${id} ${JSON.stringify(actions)}`);
    let timer;
    const limit = new Promise((_, fail) => {
      timer = setTimeout(() => fail(new Error(`no ${type} within ${limitMs / 1000} s of its input`)), limitMs);
    });
    return Promise.race([result, limit]).finally(() => clearTimeout(timer));
  };
  /** Asks for input without timing it, and waits two frames after its event of `type`. */
  const untimed = async (type, actions) => {
    await timed(type, actions);
    await frames();
  };
  // The middle of an element, brought into view first where it is not.
  const middle = (el) => {
    let r = el.getBoundingClientRect();
    if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) {
      el.scrollIntoView({ block: 'center', inline: 'nearest' });
      r = el.getBoundingClientRect();
    }
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  };
  // The pointer to a point by way of its neighbour, so that it moves even when it is there already.
  // A busy page may miss a move (WebKit coalesces them): one that brings no event is made again.
  const hover = async (x, y) => {
    const moves = [
      ['move', x + 1, y],
      ['move', x, y],
    ];
    await timed('pointermove', moves, { limitMs: 15_000 }).catch(() => timed('pointermove', moves));
    await frames();
  };
  // GTK takes a press within its double-click time (gtk-double-click-time,
  // 400 ms unless set otherwise) and distance (5 px) of the one before for a
  // double click, which WebKit hands the page as a dblclick: on a clip, that
  // opens the clip's dialog. A press at the point of the last one waits that
  // time out first, with some to spare; a double click is asked for as one.
  const DOUBLE_CLICK = { ms: 400, px: 5, spare: 150 };
  let lastPress = { x: NaN, y: NaN, at: -Infinity };
  /** Runs `send`, the input of a press at (x, y), no sooner than a single press there may come. */
  const pressAt = async (x, y, send) => {
    const near = Math.abs(x - lastPress.x) <= DOUBLE_CLICK.px && Math.abs(y - lastPress.y) <= DOUBLE_CLICK.px;
    const wait = near ? lastPress.at + DOUBLE_CLICK.ms + DOUBLE_CLICK.spare - performance.now() : 0;
    if (wait > 0) await sleep(wait);
    const out = await send();
    lastPress = { x, y, at: performance.now() };
    return out;
  };
  const click = (el) => {
    const [x, y] = middle(el);
    return pressAt(x, y, () => untimed('click', [['move', x + 1, y], ['move', x, y], ['down'], ['up']]));
  };

  /** One key typed, untimed, once the page has drawn it. */
  const press = (key) => untimed('keydown', [['key', key]]);

  /**
   * Keys typed one at a time into `field`, each timed; `keys` cycles.
   * `first` is typed untimed before them: a key that fills an empty field or
   * empties one costs WebKit more than any other (its placeholder shown or
   * hidden), so the timed keys are all of one kind in every field. The field
   * is scrolled to only when out of view, as a user would, and the keys wait
   * BENCH.restMs for the window to be at rest: a scroll, or a zoom that
   * changes what there is to scroll, shows WebKit's overlay scrollbars, which
   * fade out a few seconds later, and without compositing each frame of that
   * fade redraws the whole window. The click's own pointer moves show them
   * again over a page that scrolls: the editor's keys meet that, the SSID
   * field's page, with nothing to scroll, does not.
   */
  const typeInto = async (field, keys, steps, first = []) => {
    middle(field);
    await sleep(BENCH.restMs);
    await click(field);
    for (const key of first) await press(key);
    const times = [];
    for (let i = 0; i < steps; i++) {
      times.push(await timed('keydown', [['key', keys[i % keys.length]]]));
      await sleep(120);
    }
    return times;
  };

  const track = (label) => document.querySelector(`.timeline-track[aria-label="${label} track"]`);
  const selectedIn = (label) => track(label)?.querySelector('.timeline-clip.selected') ?? null;
  const pointOf = async (label, event, length) => {
    const el = track(label);
    el.closest('.timeline-row')?.querySelector('.timeline-label-cell')?.scrollIntoView({ block: 'center' });
    await frames();
    const box = el.getBoundingClientRect();
    return [
      Math.round(box.left + ((event.start + event.duration / 2) / length) * box.width),
      Math.round(box.top + box.height / 2),
    ];
  };
  const tab = (name) => byText('[role="tab"], button', name);

  /** The SSID field of WiFi Settings: the window's floor for a key. */
  const ssidKeys = async () => {
    await click(await waitFor(() => tab('WiFi Settings'), 'the WiFi Settings tab'));
    const field = await waitFor(() => document.querySelector('input[placeholder="Network name"]'), 'the SSID field');
    const times = await typeInto(field, ['x'], BENCH.steps);
    await click(tab('Show Editor'));
    await waitFor(() => track('Output 1'), 'the Show Editor again');
    return times;
  };

  const runSize = async (events) => {
    const doc = variedShow(events, BENCH.outputs, `Bench ${events}`);
    const length = lengthOf(doc);
    const name = `bench-${events}.qrv`;
    // Written through the back end's sealing, as the editor's own save does;
    // the scripted dialog answers with the file's path, then opens it.
    await bridge.invoke('save_show_container_to_disk', {
      defaultName: name,
      contents: JSON.stringify(doc),
    });
    await click(await waitFor(() => byText('button', 'Open Trigger From ▾'), 'Open Trigger From'));
    const item = await waitFor(() => byText('[role="menuitem"]', 'Local Filesystem'), 'the Local Filesystem item');
    await click(item);
    const line = document.querySelector('[aria-label="Status line"]');
    await waitFor(
      () => (line?.textContent ?? '').startsWith('Loaded show from local file') && line.textContent.endsWith(name),
      `the open of ${name}`,
    );
    await frames();
    const out = { events };
    const outputs = doc.shows[0].outputs;

    // The lane's clear events in turn: a small show has only a few, each
    // pressed again once the others have been. Each press selects a clip of
    // the lane other than the one before (the one the press finds at its
    // point, which in a long show may be a neighbour of the event aimed at).
    out.select = [];
    const clear = [...new Set(clearEvents(outputs[3].activationSequences, BENCH.steps))];
    let missed = 0;
    for (let i = 0; i < BENCH.steps && clear.length > 0; i++) {
      const event = clear[i % clear.length];
      const [x, y] = await pointOf('Output 4', event, length);
      await hover(x, y);
      const before = selectedIn('Output 4')?.getAttribute('data-clip');
      out.select.push(await pressAt(x, y, () => timed('pointerdown', [['down']])));
      await untimed('pointerup', [['up']]);
      const now = selectedIn('Output 4')?.getAttribute('data-clip');
      if (!now || now === before) missed++;
    }
    if (document.querySelector('[role="dialog"]'))
      throw new Error(`the select step at ${events} events opened a dialog`);
    if (missed > 0) say(`note ${missed} of the select step's presses at ${events} events selected no other clip`);

    out.drag = [];
    const dragged = clearEvents(outputs[4].activationSequences, 1, 0.5)[0];
    if (dragged) {
      const [x, y] = await pointOf('Output 5', dragged, length);
      await hover(x, y);
      await pressAt(x, y, () => untimed('pointerdown', [['down']]));
      // The clip the press took, from the dragged lane's own selection.
      const from = selectedIn('Output 5')?.getAttribute('data-start');
      for (let i = 0; i < BENCH.dragMoves; i++)
        out.drag.push(await timed('pointermove', [['move', i % 2 === 0 ? x + BENCH.dragPx : x, y]]));
      await untimed('pointerup', [['up']]);
      const to = selectedIn('Output 5')?.getAttribute('data-start');
      if (from === undefined || to === undefined)
        say(`note the drag at ${events} events left no clip of its lane selected`);
      else if (from === to) say(`note the drag at ${events} events moved nothing`);
    }

    out.zoom = [];
    for (let i = 0; i < BENCH.steps; i++) {
      const button = document.querySelector(`[aria-label="${i % 2 === 0 ? 'Zoom in' : 'Zoom out'} timeline"]`);
      const [x, y] = middle(button);
      await hover(x, y);
      const step = () =>
        timed('click', [['down'], ['up']], { limitMs: 15_000, toRest: true }).catch(() =>
          timed('click', [['down'], ['up']], { toRest: true }),
        );
      out.zoom.push(await pressAt(x, y, step));
    }
    // Back to the zoom the show opened at (the steps end one in), as the next show opens at.
    if (BENCH.steps % 2 === 1) await click(document.querySelector('[aria-label="Zoom out timeline"]'));

    out.name = await typeInto(document.querySelector('input[placeholder="Show name"]'), ['x'], BENCH.steps);
    // The empty field takes a digit first; then a digit and its removal. The
    // field is then brought back to the show's own duration and left, so
    // that the show's length, where the next steps press, is as it was.
    const duration = document.querySelector('input[placeholder="e.g. 30"]');
    const durationBefore = duration.value;
    out.duration = await typeInto(duration, ['1', 'BackSpace'], BENCH.steps, ['1']);
    for (let i = 0; i < 2 * BENCH.steps && duration.value.length > durationBefore.length; i++) await press('BackSpace');
    duration.blur();
    await frames();
    if (duration.value !== durationBefore)
      throw new Error(`the Duration keys at ${events} events left the show's duration at "${duration.value}"`);

    // The event dialog of a clip, opened by a double click; its Duration field.
    const list = outputs[2].activationSequences;
    const opened = clearEvents(list, 1, 0.3)[0] ?? clearEvents(list, 1)[0] ?? list[0];
    const [x, y] = await pointOf('Output 3', opened, length);
    await hover(x, y);
    await pressAt(x, y, () => untimed('dblclick', [['down'], ['up'], ['down'], ['up']]));
    const dialog = await waitFor(() => document.querySelector('[role="dialog"]'), 'the event dialog');
    const fields = [...dialog.querySelectorAll('input:not(.text-input-sizer)')];
    const field = fields.find((f) => /duration/i.test(f.closest('label')?.textContent ?? '')) ?? fields[0];
    out.eventField = await typeInto(field, ['1', 'BackSpace'], BENCH.steps);
    await click(await waitFor(() => byText('[role="dialog"] button', 'Cancel'), "the event dialog's Cancel"));

    out.ssid = await ssidKeys();
    say('result ' + JSON.stringify(out));
  };

  const run = async () => {
    await waitFor(() => document.querySelector('[aria-label="Sidebar"]'), 'the sidebar');
    // Where the page is on the screen: the driver moves the pointer to a
    // point of its own and the page says where that is in the page.
    const seen = new Promise((resolve) =>
      window.addEventListener('mousemove', (e) => resolve([e.clientX, e.clientY]), { once: true, capture: true }),
    );
    say('calibrate');
    const [cx, cy] = await seen;
    say(`pointer ${cx} ${cy}`);
    await sleep(200);
    const demo = await waitFor(
      () =>
        [...document.querySelectorAll('[aria-label="Sidebar"] button')].find((b) =>
          /Demo Controller \(Vask\)/.test(b.textContent),
        ),
      'the demo controller',
    );
    await click(demo);
    await waitFor(() => track('Output 1')?.querySelector('.timeline-clip'), 'the demo show');
    for (const events of BENCH.sizes) await runSize(events);
    say('done');
  };
  run().catch((e) => say('error ' + JSON.stringify(`${e} ${e && e.stack}`)));
})();
