// The updater member of appShell: check, download and install.
//
// download(onEvent) and downloadAndInstall(onEvent) report the download to
// the optional onEvent as {event: "Started", data: {contentLength}}, then
// {event: "Progress", data: {chunkLength}} per chunk, then
// {event: "Finished"}. The shell sends each of them, while the operation
// runs, as the application event "updater-progress" with the payload
// {version, event, data}; only those of the update's own version count.
//
// follow(onState) hands onState the program's background check outcome,
// the last one at once and each new one as the event "updater-state"
// brings it: {status, update, error}, the update (when there is one) with
// the operations above. An answer older than an event already taken is
// dropped.
(() => {
  'use strict';
  if (!window.appShell || window.appShell.updater) return;
  const PROGRESS_EVENT = 'updater-progress';
  const STATE_EVENT = 'updater-state';
  const op = (name, args) => window.appShell.__op('updater.' + name, args);

  async function following(version, onEvent, run) {
    if (typeof onEvent !== 'function') return run();
    const unlisten = await window.appShell.event.listen(PROGRESS_EVENT, (e) => {
      const p = e ? e.payload : null;
      if (!p || p.version !== version || typeof p.event !== 'string') return;
      onEvent(p.data === undefined || p.data === null ? { event: p.event } : { event: p.event, data: p.data });
    });
    try {
      return await run();
    } finally {
      unlisten();
    }
  }

  function offered(found) {
    if (!found) return null;
    const version = found.version;
    return Object.assign({}, found, {
      download: (onEvent) => following(version, onEvent, () => op('download', { version })),
      install: () => op('install', { version }),
      downloadAndInstall: (onEvent) => following(version, onEvent, () => op('download_and_install', { version })),
    });
  }

  window.appShell.updater = {
    check: async () => offered(await op('check')),
    follow: async (onState) => {
      let seen = -1;
      const take = (state) => {
        if (!state || typeof state.generation !== 'number' || state.generation <= seen) return;
        seen = state.generation;
        onState(Object.assign({}, state, { update: offered(state.update) }));
      };
      const unlisten = await window.appShell.event.listen(STATE_EVENT, (e) => take(e ? e.payload : null));
      take(await op('last'));
      return unlisten;
    },
  };
})();
