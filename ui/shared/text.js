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
