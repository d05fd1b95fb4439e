// Records every event a page of the set-up test sees, in order.
window.__seen = [];
for (const name of ['state-changed', 'prereq-status', 'toggle-dashboard', 'creator-event',
  'creator-error', 'creator-done']) {
  appShell.event.listen(name, (e) => window.__seen.push([name, e.payload]));
}
