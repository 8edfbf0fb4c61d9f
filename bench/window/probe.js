// Put into both windows at document end. Reports, as wall-clock
// milliseconds: the first frame drawn after the document is parsed
// ("paint"), the first frame that shows text ("text"), then where the time
// went ("phases": navigation start, DOMContentLoaded, the first content in
// #root, the moment text was found in the laid-out page; "fcp": the
// browser's own first contentful paint, which needs no later frame), and last
// the markup that frame showed ("shell"). The application's window reports
// through its bridge, the bare one to its message handler "probe".
(() => {
  const now = () => performance.timeOrigin + performance.now();
  const say = (line) => {
    if (window.__QORVI__) void window.__QORVI__.invoke('debug_log', { message: 'PROBE ' + line });
    else window.webkit.messageHandlers.probe.postMessage('PROBE ' + line);
  };
  // The second frame callback runs once the first frame has been drawn.
  const afterFrame = (done) => requestAnimationFrame(() => requestAnimationFrame(() => done(now())));
  afterFrame((at) => say('paint ' + at.toFixed(1)));

  let rootContent = 0;
  let textFound = 0;
  // innerText lays the page out; the time to the first frame includes that.
  const hasText = () => !!document.body && document.body.innerText.trim() !== '';
  const check = () => {
    const root = document.getElementById('root');
    if (!rootContent && (!root || root.firstChild)) rootContent = now();
    if (textFound || !hasText()) return;
    textFound = now();
    observer.disconnect();
    afterFrame((at) => {
      const nav = performance.getEntriesByType('navigation')[0];
      const dcl = nav ? performance.timeOrigin + nav.domContentLoadedEventStart : 0;
      say('text ' + at.toFixed(1));
      say(`phases ${performance.timeOrigin.toFixed(1)} ${dcl.toFixed(1)} ${rootContent.toFixed(1)} ${textFound.toFixed(1)}`);
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      if (fcp) say('fcp ' + (performance.timeOrigin + fcp.startTime).toFixed(1));
      say('shell ' + JSON.stringify(document.body.outerHTML));
    });
  };
  const observer = new MutationObserver(check);
  observer.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
  check();
})();
