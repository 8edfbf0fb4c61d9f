// A small page that exercises the bridge to the back end while the full
// interface is not part of the build.
const root = document.getElementById('root');
const bridge = window.__QORVI__;

function line(text) {
  const p = document.createElement('pre');
  p.textContent = text;
  root.querySelector('main').appendChild(p);
}

root.innerHTML = '<main><h1>Qorvi Duzuzoz Urarud</h1><p>The back end is running.</p>' +
  '<button id="ping" type="button">Say hello on the console</button></main>';

if (!bridge) {
  line('This page runs outside the application window: the back end is not reachable.');
} else {
  bridge.invoke('plugin:app|version').then((v) => line('Version ' + v));
  bridge.listen('menu://check-for-updates', () => line('Check for updates was chosen.'));
  document.getElementById('ping').addEventListener('click', () => {
    bridge.invoke('debug_log', { message: 'hello from the window' })
      .then(() => line('debug_log answered.'))
      .catch((e) => line('debug_log failed: ' + e));
  });
}
