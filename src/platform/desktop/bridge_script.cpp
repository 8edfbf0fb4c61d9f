/*
 * Supplies the JavaScript that links a page to its host through one frozen object,
 * window.__QORVI__. Calls go out as JSON text on one message port, and the promise of that post
 * brings the reply back. Events come in the other way: listen keeps the handler in the page under
 * a number and tells the host only that number, and deliver runs the handlers whose event name
 * matches. Input counts travel on a second port, so they never mix with command replies. The
 * page's state lives in the script's closure and starts anew with each document.
 */
#include "platform/desktop/bridge_script.hpp"

namespace qorvi::desktop {

// The view points at a string literal, so it stays valid for the whole run and nobody frees it.
// The raw literal needs no escapes for quotes or backslashes, but its text must not contain the
// closing sequence of parenthesis, JS and quote, which would end it early. The script leaves at
// once if window.__QORVI__ already exists, because a second run would count input twice and could
// not redefine the property. It also leaves when the qorvi port is absent, and then the drag and
// link handlers are not installed either.
std::string_view bridge_script() {
    // Order matters in several places. listen stores its handler before it calls the host, so an
    // event delivered ahead of the reply still finds it; a refused call removes it again. The
    // counting listeners are added before the first tell. awaitInput works on running totals, not
    // differences: with 3 keys and 1 button received, awaitInput(5, 1) reports 3,1 at once, the
    // next key reports 4,1, and the one after clears the wait and reports 5,1. Later input is
    // reported once per 100 ms timer, and only if the totals differ from those last told.
    return R"JS((() => {
  'use strict';
  if (window.__QORVI__) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qorvi;
  if (!port) return;
  const listeners = new Map();
  let nextListener = 1;

  // Every answer comes back as JSON text: {"ok": value} or {"err": "text"}.
  // A rejection is the plain error text, never an Error object.
  async function invoke(cmd, args) {
    const text = await port.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }));
    let reply;
    try {
      reply = JSON.parse(text);
    } catch (_) {
      throw 'the host sent an answer that is not JSON';
    }
    if (reply && Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
    return reply ? reply.ok : null;
  }

  async function listen(event, handler) {
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler });
    try {
      await invoke('plugin:event|listen', { event: String(event), handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return async () => {
      if (!listeners.delete(id)) return;
      await invoke('plugin:event|unlisten', { event: String(event), eventId: id });
    };
  }

  function deliver(event, payload) {
    for (const [id, l] of listeners) {
      if (l.event !== event) continue;
      try {
        l.handler({ event, id, payload });
      } catch (e) {
        console.error('[bridge] listener of ' + event + ' failed', e);
      }
    }
  }

  // Before it closes, the window asks the page whether it may: the page
  // registers one check, which answers false to keep the window open (having
  // asked the user). A check that fails cannot keep the window open.
  let closeCheck = null;
  function setCloseCheck(check) {
    closeCheck = typeof check === 'function' ? check : null;
  }
  function mayClose() {
    if (!closeCheck) return true;
    try {
      return closeCheck() !== false;
    } catch (e) {
      console.error('[bridge] the close check failed', e);
      return true;
    }
  }

  // The window keeps the page's input in the order it hands it on, across
  // the web view's two queues: a press or release of a mouse button waits
  // until the page has every key event handed on before it, a key until the
  // page has every press and release of the first button before it. Each is
  // counted here as the page receives it, by listeners on the window in the
  // capture phase: ahead of the page's own handlers, which cannot stop them.
  // The counts go to the window while it holds an event (at its asking, then
  // with each event until the page has them all) and once after a run of
  // input, so that a later event finds them known and goes through at once.
  const inputPort = window.webkit.messageHandlers.qorviInput;
  const received = { keys: 0, buttons: 0 };
  let awaited = null;
  let told = '';
  let tellTimer = 0;
  function tell() {
    const counts = [received.keys, received.buttons];
    told = String(counts);
    try {
      inputPort.postMessage(counts);
    } catch (e) {
      console.error('[bridge] the input count did not reach the window', e);
    }
  }
  function counter(kind) {
    return (e) => {
      if (!e.isTrusted) return;
      received[kind]++;
      if (awaited) {
        if (received.keys >= awaited.keys && received.buttons >= awaited.buttons) awaited = null;
        tell();
      } else if (tellTimer === 0) {
        tellTimer = setTimeout(() => {
          tellTimer = 0;
          if (told !== String([received.keys, received.buttons])) tell();
        }, 100);
      }
    };
  }
  function awaitInput(keys, buttons) {
    awaited = received.keys >= keys && received.buttons >= buttons ? null : { keys, buttons };
    tell();
  }
  if (inputPort) {
    const countKey = counter('keys');
    window.addEventListener('keydown', countKey, true);
    window.addEventListener('keyup', countKey, true);
    // The mouse's first button, as pointer events: these come also on a
    // disabled control and whatever the page's handlers prevent, where
    // mousedown and mouseup do not. A press or release while the view takes
    // another button to be held comes as a move that names the button.
    const countButton = counter('buttons');
    const countFirstButton = (e) => e.pointerType === 'mouse' && e.button === 0 && countButton(e);
    window.addEventListener('pointerdown', countFirstButton, true);
    window.addEventListener('pointerup', countFirstButton, true);
    window.addEventListener('pointermove', countFirstButton, true);
    tell();
  }

  // The page's own content (selected text, a link, an image) is never
  // dragged. The web view starts such a drag only once it has drawn the
  // drag's image, and the mouse's presses and releases that reach it
  // meanwhile never reach the page: a press dragged out of the window and
  // released there could take the next click with it, and the keys after
  // that, while the drag went on without a button held. The interface drags
  // with pointer events of its own, which stay as they are.
  window.addEventListener('dragstart', (e) => {
    if (e.isTrusted) e.preventDefault();
  }, true);

  Object.defineProperty(window, '__QORVI__', {
    value: Object.freeze({ invoke, listen, deliver, setCloseCheck, mayClose, awaitInput }),
    writable: false,
    configurable: false,
  });

  // External links go to the desktop's handler, not into the window: web,
  // mail and telephone links that open a new target or are clicked with
  // Ctrl or Shift.
  document.addEventListener('click', (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    let url;
    try {
      url = new URL(a.href, window.location.href);
    } catch (_) {
      return;
    }
    const external = ['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol);
    if (!external || url.origin === window.location.origin) return;
    if (a.target === '_blank' || e.ctrlKey || e.shiftKey) {
      e.preventDefault();
      invoke('plugin:opener|open_url', { url: url.href }).catch((err) => console.error('[opener]', err));
    }
  }, true);
})();
)JS";
}

}  // namespace qorvi::desktop
