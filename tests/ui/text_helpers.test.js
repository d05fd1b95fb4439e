// The pages' shared words for values (ui/shared/text.js), case by case: a
// failure in words with each page's fallback, a value as text, a string
// taken from an answer, and how long ago a moment was in the history's
// and the agents' forms.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const suite = h.pageSuite();

async function openText() {
  suite.session = await h.newPage(suite.browser, suite.server, { shell: false });
  const { page } = suite.session;
  await page.goto(`${suite.server.origin}/__fixtures__/blank.html`);
  return page;
}

// [what, the helper, its arguments, what it reads]; {$error: text} stands
// for new Error(text).
const CASES = [
  ['a rejected text', 'errorText', ['Failed to save'], 'Failed to save'],
  ['an Error', 'errorText', [{ $error: 'No space left' }], 'No space left'],
  ['an object without a message', 'errorText', [{ code: 5 }], '[object Object]'],
  ['a number', 'errorText', [404], '404'],
  ['null, without a fallback', 'errorText', [null], ''],
  ['nothing, with a fallback', 'errorText', [undefined, 'Unknown error'], 'Unknown error'],
  ['an empty text, with a fallback', 'errorText', ['', 'Unknown error'], 'Unknown error'],
  ['an empty message, with a fallback', 'errorText', [{ $error: '' }, 'Unknown error'], 'Unknown error'],
  ['a message that is no text', 'errorText', [{ message: 7 }, 'Unknown error'], '[object Object]'],
  ['a number as text', 'asText', [12], '12'],
  ['null as text', 'asText', [null], ''],
  ['false as text', 'asText', [false], 'false'],
  ['a string of an answer', 'textOf', ['hello'], 'hello'],
  ['a number in an answer', 'textOf', [12], ''],
  ['an object in an answer', 'textOf', [{ text: 1 }], ''],
];

test('the shared text helpers, case by case', async () => {
  const page = await openText();
  const read = await page.evaluate(async (cases) => {
    const t = await import('/shared/text.js');
    const value = (a) => (a && typeof a === 'object' && '$error' in a ? new Error(a.$error) : a);
    return cases.map(([, name, args]) => t[name](...args.map(value)));
  }, CASES);
  assert.deepEqual(
    CASES.map(([what], n) => [what, read[n]]),
    CASES.map(([what, , , expected]) => [what, expected])
  );
});

// [seconds before now, the history's words, the agents' words]
const TIMES = [
  [-300, 'Just now', 'just now'],
  [0, 'Just now', 'just now'],
  [9.9, 'Just now', 'just now'],
  [10, 'Just now', '10s ago'],
  [59, 'Just now', '59s ago'],
  [60, '1m ago', '1m ago'],
  [3599, '59m ago', '59m ago'],
  [3600, '1h ago', '1h ago'],
  [86399, '23h ago', '23h ago'],
  [86400, '1d ago', '1d ago'],
  [7 * 86400 - 1, '6d ago', '6d ago'],
];

test('how long ago a moment was, in the history and in the agents', async () => {
  const page = await openText();
  const NOW = Date.UTC(2024, 2, 15, 12, 0, 0);
  const read = await page.evaluate(
    async ({ times, now }) => {
      const t = await import('/shared/text.js');
      const history = { justNow: 'Just now', dateOptions: { month: 'short', day: 'numeric', year: 'numeric' } };
      const rows = times.map(([s]) => [
        t.relativeTime(now - s * 1000, now, history),
        t.relativeTime(now - s * 1000, now, { nearSeconds: 10 }),
      ]);
      // A week or more reads as the date, in the form each asks for.
      const week = now - 7 * 86400 * 1000;
      rows.push([
        t.relativeTime(week, now, history) === new Date(week).toLocaleDateString(undefined, history.dateOptions),
        t.relativeTime(week, now, { nearSeconds: 10 }) === new Date(week).toLocaleDateString(),
      ]);
      return rows;
    },
    { times: TIMES, now: NOW }
  );
  assert.deepEqual(read, [...TIMES.map(([, history, agents]) => [history, agents]), [true, true]]);
});
