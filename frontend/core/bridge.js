// The page's one way to the program: the bound methods of window.desktop.App as promises, and
// the window events of window.shell.

export const App = window.desktop && window.desktop.App;
const shell = window.shell;

// A bound call as a promise; a method the program does not offer rejects like a failed call.
export function call(name, ...args) {
  const fn = App && App[name];
  if (typeof fn !== 'function') return Promise.reject('unavailable: ' + name);
  try {
    return Promise.resolve(fn(...args));
  } catch (e) {
    return Promise.reject(String(e));
  }
}

export const has = (name) => !!(App && typeof App[name] === 'function');

// True when the shell's page runtime is present (events can be subscribed).
export const hasShell = () => !!shell;

// Subscribes fn to the window event; without the shell's page runtime nothing is subscribed.
export function on(name, fn) {
  if (shell) shell.on(name, fn);
}

// The page's console goes to the program's log as well: log lines as they are, error lines
// with the prefix "ERROR: ". A failing log call never breaks the page.
export function forwardConsole() {
  if (!App) return;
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
