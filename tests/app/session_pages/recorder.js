// Records every session event a page of the session tests sees, in order.
window.__seen = [];
for (const name of ['state-changed', 'result-text', 'final-text', 'injection-success',
  'injection-error', 'gateway-error', 'agent-result', 'agent-error', 'mic-permission-needed']) {
  appShell.event.listen(name, (e) => window.__seen.push([name, e.payload]));
}
