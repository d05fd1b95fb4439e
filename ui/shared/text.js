// The pages' words for values they are handed.

// Any value as text; null and undefined read as nothing.
export const asText = (value) => (typeof value === 'string' ? value : value == null ? '' : String(value));

// A string as it is; anything else (a number, null, an object a changed
// answer carries) reads as nothing, so that it is never shown as "[object
// Object]".
export const textOf = (value) => (typeof value === 'string' ? value : '');

// What a failure says: the shell rejects with the native side's text, a
// page's own code with an Error; other values read as text. A failure with
// nothing to say (null, undefined, an empty text or message) reads as
// `fallback`, which a page that shows the failure sets to its own general
// sentence ("Unknown error").
export function errorText(err, fallback = '') {
  if (err === undefined || err === null) return fallback;
  const text = typeof err === 'string' ? err : typeof err.message === 'string' ? err.message : String(err);
  return text || fallback;
}

// How long before `now` the moment `then` was (both in milliseconds since
// the epoch), as a list says it: "5m ago", "3h ago", "2d ago"; a week or
// more reads as its date (`dateOptions` of toLocaleDateString). The
// moments nearer than `nearSeconds` (and those after `now`) read as
// `justNow`: the history counts from the minute ("Just now" below one),
// the agents' runs from ten seconds ("just now", then "42s ago").
export function relativeTime(then, now, { justNow = 'just now', nearSeconds = 60, dateOptions } = {}) {
  const seconds = (now - then) / 1000;
  if (seconds < nearSeconds) return justNow;
  if (seconds < 60) return `${Math.floor(seconds)}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  if (seconds < 7 * 86400) return `${Math.floor(seconds / 86400)}d ago`;
  return new Date(then).toLocaleDateString(undefined, dateOptions);
}
