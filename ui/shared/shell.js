// The shell's page API (appShell, which the shell injects into its own
// pages before their scripts run) as the pages reach it: found once by
// connect(), then every command through invoke() and every event through
// listen(). Without the shell (a page opened elsewhere) both reject and
// hasShell() is false, so that a page runs without native functions.

// The shell is looked for at once and every 0.1 s after, for 2 s.
const WAITS = 20;
const WAIT_MS = 100;

let api = null;
let found = null;

function look() {
  return new Promise((resolve) => {
    let waits = 0;
    const again = () => {
      if (window.appShell) return resolve(window.appShell);
      if (waits++ >= WAITS) return resolve(null);
      setTimeout(again, WAIT_MS);
    };
    again();
  });
}

// The shell once it is there (or null after two seconds without it).
export function connect() {
  if (!found) {
    found = look().then((shell) => {
      api = shell && shell.core && shell.event ? shell : null;
      return api;
    });
  }
  return found;
}

export const hasShell = () => api !== null;

// The whole API, for the shell's own operations (process, updater, window).
export const shell = () => api;

const missing = () => new Error('The Quorl shell is not available');

// A command; its promise settles with the native side's answer.
export function invoke(name, args) {
  return Promise.resolve().then(() => {
    if (!api) throw missing();
    return api.core.invoke(name, args);
  });
}

// Listens to an application event; resolves with the function that stops.
export function listen(name, handler) {
  return Promise.resolve().then(() => {
    if (!api) throw missing();
    return api.event.listen(name, handler);
  });
}

// A command whose answer nobody waits for; a failure goes to the console.
export function sendAndForget(name, args, who = 'page') {
  invoke(name, args).catch((err) => console.warn(`${who}: ${name} failed:`, err));
}

// The shell lets a page go while its window is hidden, and loads it again
// when the window shows; `holds` (asked when the window hides, and when a
// page finishes loading in the hidden window) keeps the page while it
// answers true: what the user typed, a request still waiting for its answer.
export function keepWhileHidden(holds) {
  window.quorlKeepWhileHidden = holds;
}
