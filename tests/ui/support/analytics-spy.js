// Records what a page asks of the analytics facade: each call of a member
// of the facade as [name, ...arguments] in window.__analyticsLog, before the
// real facade (which sends nothing in these tests: the page server's
// config.js leaves the project key empty) runs it. The facade's own events
// and properties are the analytics tests' concern. The log is kept in the
// tab's session storage, so it runs on across the pages that one page opens
// in its window.
//
// LOG runs at document start; MODULE stands in for shared/analytics.js and
// wraps the real one, read under another address.
'use strict';

const LOG = `(() => {
  'use strict';
  const KEY = '__quorlAnalyticsLog';
  let log = [];
  try {
    log = JSON.parse(window.sessionStorage.getItem(KEY) || '[]');
  } catch (_) {
    log = [];
  }
  Object.defineProperty(window, '__analyticsLog', { value: log });
  Object.defineProperty(window, '__analyticsRecord', {
    value(name, args) {
      log.push([name, ...JSON.parse(JSON.stringify(args))]);
      try {
        window.sessionStorage.setItem(KEY, JSON.stringify(log));
      } catch (_) {
        // a document without storage (about:blank)
      }
    },
  });
})();`;

const MODULE = `import { analytics as real } from './analytics.js?real';
export * from './analytics.js?real';
const spy = {};
for (const name of Object.keys(real)) {
  const member = real[name];
  spy[name] =
    typeof member === 'function'
      ? (...args) => {
          window.__analyticsRecord(name, args);
          return member.apply(real, args);
        }
      : member;
}
export const analytics = Object.freeze(spy);
`;

// The facade's own address, and not the real one the stand-in reads.
const isFacade = (url) => url.pathname === '/shared/analytics.js' && url.search === '';

module.exports = { LOG, MODULE, isFacade };
