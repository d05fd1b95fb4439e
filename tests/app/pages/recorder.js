// Records every event a page of the set-up test sees, in order.
window.__seen = [];
for (const name of ['state-changed', 'prereq-status', 'toggle-dashboard']) {
  appShell.event.listen(name, (e) => window.__seen.push([name, e.payload]));
}
