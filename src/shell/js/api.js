// The shell's API script: creates the global `appShell` in app-scheme pages,
// before the page's own scripts run. Commands and shell operations go
// through the bridge; events arrive through __quorlShellDispatch.
(() => {
  'use strict';
  if (window.appShell) return;
  const label = window.__quorlShellLabel || '';
  const pending = new Map();
  // Ids are this document's own: an answer the shell sends after the page
  // was loaded again finds no call here.
  const documentKey = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join('');
  let nextCall = 1;

  function toBase64(bytes) {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  function send(message) {
    return new Promise((resolve, reject) => {
      const id = `${documentKey}.${nextCall++}`;
      message.id = id;
      let text;
      try {
        text = JSON.stringify(message);
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('quorl-shell-call', { detail: text }));
    });
  }

  // The answer: {id, ok: true, value} or {id, ok: false, error}.
  document.addEventListener('quorl-shell-reply', (event) => {
    let reply;
    try {
      reply = JSON.parse(event.detail);
    } catch (_) {
      return;
    }
    const call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) {
      call.resolve(reply.value);
    } else {
      call.reject(reply.error);
    }
  });

  function invoke(cmd, args) {
    if (args instanceof ArrayBuffer) {
      return send({ cmd, bytes: toBase64(new Uint8Array(args)) });
    }
    if (ArrayBuffer.isView(args)) {
      return send({ cmd, bytes: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) });
    }
    return send({ cmd, args: args === undefined ? {} : args });
  }

  function op(name, args) {
    return send({ op: name, args: args === undefined ? {} : args });
  }

  // Events: listeners by name; native code calls __quorlShellDispatch.
  const listeners = new Map();
  let nextListener = 1;
  function listen(event, handler) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
    });
  }
  function dispatch(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const [id, handler] of Array.from(forEvent.entries())) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }
  // WebKit can report a page loaded while its parser still waits for a
  // script, so the shell's events can arrive before the page's own scripts
  // have listened. They wait here, in order, until the page's load event.
  const early = [];
  let loaded = false;
  window.addEventListener('load', () => {
    loaded = true;
    while (early.length > 0) dispatch(...early.shift());
  });
  Object.defineProperty(window, '__quorlShellDispatch', {
    value: (event, payload) => {
      if (loaded) {
        dispatch(event, payload);
      } else {
        early.push([event, payload]);
      }
    },
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // The page's own window: moved by its drag handles, maximised and back by
  // a double click on one. Every other change to a window is the program's.
  const currentWindow = {
    label,
    startDragging: () => op('window.start_dragging'),
    toggleMaximize: () => op('window.toggle_maximize'),
  };
  const appShell = {
    core: { invoke },
    event: {
      listen,
      emit: (event, payload) => op('event.emit', { event, payload: payload === undefined ? null : payload }),
      emitTo: (target, event, payload) =>
        op('event.emit_to', { target, event, payload: payload === undefined ? null : payload }),
    },
    window: { getCurrentWindow: () => currentWindow },
    app: { getVersion: () => op('app.version') },
    // For the shell's other members (process, updater).
    __op: op,
  };
  Object.defineProperty(window, 'appShell', { value: appShell, writable: false, configurable: false });

  // Drag handles: an element with data-drag-region (any value but "false")
  // moves its window. The drag starts on the first motion after the press,
  // so that a double click still reaches the page and toggles maximize.
  let pressed = null;
  const isHandle = (el) =>
    el instanceof Element && el.hasAttribute('data-drag-region') && el.getAttribute('data-drag-region') !== 'false';
  document.addEventListener(
    'mousedown',
    (e) => {
      pressed = e.button === 0 && isHandle(e.target) && e.detail === 1 ? e.target : null;
    },
    true
  );
  document.addEventListener(
    'mousemove',
    (e) => {
      if (pressed && e.buttons & 1) {
        pressed = null;
        currentWindow.startDragging().catch(() => {});
      }
    },
    true
  );
  document.addEventListener(
    'mouseup',
    () => {
      pressed = null;
    },
    true
  );
  document.addEventListener(
    'dblclick',
    (e) => {
      if (e.button === 0 && isHandle(e.target)) currentWindow.toggleMaximize().catch(() => {});
    },
    true
  );
})();
