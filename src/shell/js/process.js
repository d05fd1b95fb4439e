// The process member of appShell: relaunch (granted) and exit (refused).
(() => {
  'use strict';
  if (!window.appShell || window.appShell.process) return;
  window.appShell.process = {
    relaunch: () => window.appShell.__op('process.relaunch'),
    exit: (code) => window.appShell.__op('process.exit', {code: code === undefined ? 0 : code}),
  };
})();
