// Records what a page asks of the analytics facade: each call of a member
// of window.Analytics as [name, ...arguments] in window.__analyticsLog,
// before the real facade (which sends nothing in these tests: the page
// server's config.js leaves the project key empty) runs it. The facade's
// own events and properties are the analytics tests' concern. The log is
// kept in the tab's session storage, so it runs on across the pages that
// one page opens in its window.
(() => {
  'use strict';
  const KEY = '__quorlAnalyticsLog';
  let log = [];
  try {
    log = JSON.parse(window.sessionStorage.getItem(KEY) || '[]');
  } catch (_) {
    log = [];
  }
  const keep = () => {
    try {
      window.sessionStorage.setItem(KEY, JSON.stringify(log));
    } catch (_) {
      // a document without storage (about:blank)
    }
  };
  Object.defineProperty(window, '__analyticsLog', { value: log });
  let facade;
  Object.defineProperty(window, 'Analytics', {
    configurable: true,
    get: () => facade,
    set(real) {
      const spy = {};
      for (const name of Object.keys(real)) {
        const member = real[name];
        spy[name] =
          typeof member === 'function'
            ? (...args) => {
                log.push([name, ...JSON.parse(JSON.stringify(args))]);
                keep();
                return member.apply(real, args);
              }
            : member;
      }
      facade = Object.freeze(spy);
    },
  });
})();
