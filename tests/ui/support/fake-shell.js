// Stand-in for the shell's page script in the page tests. It builds the
// page-facing surface of appShell (core.invoke, event.listen, window,
// app, updater, process) on a fake transport: every request goes to the
// test process through the binding window.__quorlTransport, which answers
// with the same envelope the real shell uses ({ok, value} or {ok:false,
// error}); the test emits events through window.__quorlFakeShell.dispatch.
// Runs before the page's own scripts.
(function () {
  'use strict';
  const options = window.__QUORL_FAKE_OPTIONS__ || {};
  const label = options.label || 'main';
  const send = (request) => window.__quorlTransport(Object.assign({ label }, request));

  async function request(body) {
    const envelope = await send(body);
    if (envelope && envelope.ok) return envelope.value === undefined ? null : envelope.value;
    throw envelope && typeof envelope.error === 'string' ? envelope.error : 'Internal error';
  }

  const listeners = new Map(); // event name -> Map(id -> handler)
  let nextId = 1;

  function dispatch(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers) return 0;
    const list = Array.from(handlers.entries());
    for (const [id, handler] of list) {
      try {
        handler({ event: name, id, payload: payload === undefined ? null : payload });
      } catch (err) {
        console.error('listener of', name, 'threw:', err);
      }
    }
    return list.length;
  }

  async function listen(name, handler) {
    if (typeof handler !== 'function') throw 'listen: handler is not a function';
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    await request({ kind: 'listen', name });
    return () => {
      const handlers = listeners.get(name);
      if (handlers) handlers.delete(id);
      send({ kind: 'unlisten', name }).catch(() => {});
    };
  }

  function LogicalSize(width, height) {
    if (!(this instanceof LogicalSize)) return new LogicalSize(width, height);
    this.type = 'Logical';
    this.width = width;
    this.height = height;
  }

  const windowOp = (op, args) => request({ kind: 'window', op, args: args || null });
  const currentWindow = Object.freeze({
    label,
    startDragging: () => windowOp('startDragging'),
    toggleMaximize: () => windowOp('toggleMaximize'),
    isMaximized: () => windowOp('isMaximized'),
    isVisible: () => windowOp('isVisible'),
    innerSize: () => windowOp('innerSize'),
    setSize: (size) => windowOp('setSize', size),
    setTitle: (title) => windowOp('setTitle', { title }),
    hide: () => windowOp('hide'),
    close: () => windowOp('close'),
  });

  window.__quorlFakeShell = Object.freeze({
    dispatch,
    listenerCount: (name) => (listeners.get(name) ? listeners.get(name).size : 0),
  });

  window.appShell = Object.freeze({
    core: Object.freeze({
      invoke: (name, args) => request({ kind: 'invoke', name, args: args === undefined ? {} : args }),
    }),
    event: Object.freeze({
      listen,
      emit: (name, payload) => request({ kind: 'emit', name, payload }),
    }),
    window: Object.freeze({ getCurrentWindow: () => currentWindow, LogicalSize }),
    app: Object.freeze({ getVersion: () => request({ kind: 'app', op: 'getVersion' }) }),
    updater: Object.freeze({ check: () => request({ kind: 'updater', op: 'check' }) }),
    process: Object.freeze({ relaunch: () => request({ kind: 'process', op: 'relaunch' }) }),
  });
})();
