// The pages' words for values they are handed.

// Any value as text; null and undefined read as nothing.
export const asText = (value) => (typeof value === 'string' ? value : value == null ? '' : String(value));
