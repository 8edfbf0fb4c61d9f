#include "platform/desktop/bridge_script.hpp"

namespace qorvi::desktop {

std::string_view bridge_script() {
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

  // The window holds a press on the page until the page has every key event
  // the window handed on before it, so that a click never overtakes typing.
  // Every key event the page receives is counted here, by a listener on the
  // window in the capture phase: ahead of the page's own handlers, which
  // cannot stop it. The count goes to the window while it holds a press (at
  // its asking, then with each key until the page has them all) and once
  // after a run of keys, so that a later press finds it known and goes
  // through at once.
  const keysPort = window.webkit.messageHandlers.qorviKeys;
  let keysReceived = 0;
  let keysAwaited = 0;
  let keysTold = -1;
  let keysTimer = 0;
  function tellKeys() {
    keysTold = keysReceived;
    try {
      keysPort.postMessage(keysReceived);
    } catch (e) {
      console.error('[bridge] the key count did not reach the window', e);
    }
  }
  function countKey(e) {
    if (!e.isTrusted) return;
    keysReceived++;
    if (keysAwaited !== 0) {
      if (keysReceived >= keysAwaited) keysAwaited = 0;
      tellKeys();
    } else if (keysTimer === 0) {
      keysTimer = setTimeout(() => {
        keysTimer = 0;
        if (keysTold !== keysReceived) tellKeys();
      }, 100);
    }
  }
  function awaitKeys(count) {
    keysAwaited = keysReceived >= count ? 0 : count;
    tellKeys();
  }
  if (keysPort) {
    window.addEventListener('keydown', countKey, true);
    window.addEventListener('keyup', countKey, true);
    tellKeys();
  }

  Object.defineProperty(window, '__QORVI__', {
    value: Object.freeze({ invoke, listen, deliver, setCloseCheck, mayClose, awaitKeys }),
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
