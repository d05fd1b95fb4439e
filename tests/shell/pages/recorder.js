// Records the events a test page sees, in order.
window.__seen = [];
for (const name of ['seq', 'page-event', 'only-bubble', 'late']) {
  appShell.event.listen(name, (e) => window.__seen.push([name, e.payload]));
}
