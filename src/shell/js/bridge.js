// Runs in the shell's own script world, in the top frame of app-scheme
// pages only; it alone can reach the native message handler. The page's
// appShell hands calls over as DOM events carrying JSON text.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.quorlShell;
  // Answers are the shell's envelope texts with the call's id, handed to
  // the page as they are; the page alone parses them.
  const deliver = (answer) => {
    document.dispatchEvent(new CustomEvent('quorl-shell-reply', { detail: answer }));
  };
  // An answer that comes after the shell's handler has returned arrives
  // through this, from a script the shell runs in this world; the reply to
  // the message is then empty.
  Object.defineProperty(window, '__quorlAnswer', { value: deliver });
  document.addEventListener('quorl-shell-call', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    handler.postMessage(text).then(
      (answer) => {
        if (answer) deliver(answer);
      },
      (error) => {
        // WebKit gave no answer at all: only now is the call read, for its id.
        let id;
        try {
          id = JSON.parse(text).id;
        } catch (_) {
          return;
        }
        deliver(JSON.stringify({ id, ok: false, error: String((error && error.message) || error) }));
      }
    );
  });
  // The second animation frame comes once the first has been drawn and
  // sent: the shell's start-up work that can wait, waits for this word.
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      window.webkit.messageHandlers.quorlFrame.postMessage(0);
    })
  );
})();
