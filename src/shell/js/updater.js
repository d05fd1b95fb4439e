// The updater member of appShell: check, download and install.
(() => {
  'use strict';
  if (!window.appShell || window.appShell.updater) return;
  const op = (name, args) => window.appShell.__op('updater.' + name, args);
  window.appShell.updater = {
    check: async () => {
      const found = await op('check');
      if (!found) return null;
      return Object.assign({}, found, {
        download: () => op('download', {version: found.version}),
        install: () => op('install', {version: found.version}),
        downloadAndInstall: () => op('download_and_install', {version: found.version}),
      });
    },
  };
})();
