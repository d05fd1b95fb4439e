// Runs in the shell's own script world, in the top frame of app-scheme
// pages only; it alone can reach the native message handler. The page's
// appShell hands calls over as DOM events carrying JSON text.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.quorlShell;
  document.addEventListener('quorl-shell-call', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    let id;
    try {
      id = JSON.parse(text).id;
    } catch (_) {
      return;
    }
    const answer = (envelope) => {
      document.dispatchEvent(new CustomEvent('quorl-shell-reply', { detail: JSON.stringify({ id, envelope }) }));
    };
    handler.postMessage(text).then(answer, (error) => {
      answer(JSON.stringify({ ok: false, error: String((error && error.message) || error) }));
    });
  });
  // The second animation frame comes once the first has been drawn and
  // sent: the shell's start-up work that can wait, waits for this word.
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      window.webkit.messageHandlers.quorlFrame.postMessage(0);
    })
  );
})();
