// The page script: talks to the program only through window.desktop.App (promises) and the
// window events of window.shell. Texts from the program are always inserted as text.
(function () {
  'use strict';

  const App = window.desktop && window.desktop.App;
  const shell = window.shell;

  // The page's console goes to the program's log as well.
  if (App) {
    const origLog = console.log.bind(console);
    const origError = console.error.bind(console);
    const forward = (prefix, args) => {
      try {
        App.JSLog(prefix + args.map(String).join(' ')).catch(() => {});
      } catch (e) { /* the log never breaks the page */ }
    };
    console.log = (...args) => { origLog(...args); forward('', args); };
    console.error = (...args) => { origError(...args); forward('ERROR: ', args); };
  }

  const state = { filesChanged: 0 };

  function setStatus(text, warning) {
    const el = document.getElementById('status-text');
    el.textContent = text;
    el.classList.toggle('warning', !!warning);
  }

  if (shell) {
    shell.on('files_changed', () => {
      state.filesChanged += 1;
      document.body.dataset.filesChanged = String(state.filesChanged);
    });
    shell.on('error', (text) => setStatus(String(text), true));
  }

  async function start() {
    if (!App) {
      setStatus('Running without the desktop shell', true);
      return;
    }
    try {
      const v = await App.GetVersions();
      document.getElementById('versions').textContent =
        'dsk/' + (v.desktop || '?') + ' · eng/' + (v.engine || '?') + ' · ' + (v.codename || '—');
      const needsKey = await App.CheckNeedsApiKey();
      setStatus(needsKey ? 'API key required' : 'Ready', needsKey);
    } catch (e) {
      setStatus(String(e), true);
    }
    document.body.dataset.ready = '1';
  }

  start();
})();
