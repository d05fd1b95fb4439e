// The key-value store member of appShell. Pages get the member, but no
// store operation is granted to them: every call is refused.
(() => {
  'use strict';
  if (!window.appShell || window.appShell.store) return;
  const op = (name, args) => window.appShell.__op('store.' + name, args);
  class Store {
    constructor(path) { this.path = path; }
    get(key) { return op('get', {path: this.path, key}); }
    set(key, value) { return op('set', {path: this.path, key, value}); }
    delete(key) { return op('delete', {path: this.path, key}); }
    keys() { return op('keys', {path: this.path}); }
    save() { return op('save', {path: this.path}); }
  }
  window.appShell.store = {
    load: (path) => op('load', {path}).then(() => new Store(path)),
    Store,
  };
})();
