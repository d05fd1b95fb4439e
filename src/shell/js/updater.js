// The updater member of appShell: check, download and install.
//
// download(onEvent) and downloadAndInstall(onEvent) report the download to
// the optional onEvent as {event: "Started", data: {contentLength}}, then
// {event: "Progress", data: {chunkLength}} per chunk, then
// {event: "Finished"}. The shell sends each of them, while the operation
// runs, as the application event "updater-progress" with the payload
// {version, event, data}; only those of the update's own version count.
(() => {
  'use strict';
  if (!window.appShell || window.appShell.updater) return;
  const PROGRESS_EVENT = 'updater-progress';
  const op = (name, args) => window.appShell.__op('updater.' + name, args);

  async function following(version, onEvent, run) {
    if (typeof onEvent !== 'function') return run();
    const unlisten = await window.appShell.event.listen(PROGRESS_EVENT, (e) => {
      const p = e ? e.payload : null;
      if (!p || p.version !== version || typeof p.event !== 'string') return;
      onEvent(p.data === undefined || p.data === null ? {event: p.event} : {event: p.event, data: p.data});
    });
    try {
      return await run();
    } finally {
      unlisten();
    }
  }

  window.appShell.updater = {
    check: async () => {
      const found = await op('check');
      if (!found) return null;
      const version = found.version;
      return Object.assign({}, found, {
        download: (onEvent) => following(version, onEvent, () => op('download', {version})),
        install: () => op('install', {version}),
        downloadAndInstall: (onEvent) =>
            following(version, onEvent, () => op('download_and_install', {version})),
      });
    },
  };
})();
