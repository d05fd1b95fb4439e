// The pages' local storage (one origin, so every window shares it): a read
// that cannot be made gives null and a write that cannot be made is only
// logged, so that a page works on without it.

export function readStored(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (err) {
    console.warn('local storage unreadable:', err);
    return null;
  }
}

export function writeStored(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (err) {
    console.warn('local storage not writable:', err);
  }
}
