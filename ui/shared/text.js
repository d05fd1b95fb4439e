// The pages' words for values they are handed.

// Any value as text; null and undefined read as nothing.
export const asText = (value) => (typeof value === 'string' ? value : value == null ? '' : String(value));

// A string as it is; anything else (a number, null, an object a changed
// answer carries) reads as nothing, so that it is never shown as "[object
// Object]".
export const textOf = (value) => (typeof value === 'string' ? value : '');
