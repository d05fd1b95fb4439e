// The process member of appShell: the relaunch, which an installed update
// waits for.
(() => {
  'use strict';
  if (!window.appShell || window.appShell.process) return;
  window.appShell.process = {
    relaunch: () => window.appShell.__op('process.relaunch'),
  };
})();
