// The shell's API script: creates the global `appShell` in app-scheme pages,
// before the page's own scripts run. Commands and shell operations go
// through the bridge; events arrive through __quorlShellDispatch.
(() => {
  'use strict';
  if (window.appShell) return;
  const label = window.__quorlShellLabel || '';
  const pending = new Map();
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
      const id = nextCall++;
      message.id = id;
      let text;
      try {
        text = JSON.stringify(message);
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, {resolve, reject});
      document.dispatchEvent(new CustomEvent('quorl-shell-call', {detail: text}));
    });
  }

  document.addEventListener('quorl-shell-reply', (event) => {
    let reply;
    let envelope;
    try {
      reply = JSON.parse(event.detail);
      envelope = JSON.parse(reply.envelope);
    } catch (_) {
      return;
    }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (envelope.ok) {
      call.resolve(envelope.value);
    } else {
      call.reject(envelope.error);
    }
  });

  function invoke(cmd, args) {
    if (args instanceof ArrayBuffer) {
      return send({cmd, bytes: toBase64(new Uint8Array(args))});
    }
    if (ArrayBuffer.isView(args)) {
      return send({cmd, bytes: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength))});
    }
    return send({cmd, args: args === undefined ? {} : args});
  }

  function op(name, args) {
    return send({op: name, args: args === undefined ? {} : args});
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
  function once(event, handler) {
    let unlisten = null;
    const promise = listen(event, (e) => {
      if (unlisten) unlisten();
      handler(e);
    });
    promise.then((fn) => { unlisten = fn; });
    return promise;
  }
  function dispatch(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const [id, handler] of Array.from(forEvent.entries())) {
      try {
        handler({event, id, payload});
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

  class LogicalSize {
    constructor(width, height) {
      this.type = 'Logical';
      this.width = width;
      this.height = height;
    }
  }
  class PhysicalSize {
    constructor(width, height) {
      this.type = 'Physical';
      this.width = width;
      this.height = height;
    }
    toLogical(scale) { return new LogicalSize(this.width / scale, this.height / scale); }
  }
  class LogicalPosition {
    constructor(x, y) {
      this.type = 'Logical';
      this.x = x;
      this.y = y;
    }
  }
  class PhysicalPosition {
    constructor(x, y) {
      this.type = 'Physical';
      this.x = x;
      this.y = y;
    }
    toLogical(scale) { return new LogicalPosition(this.x / scale, this.y / scale); }
  }

  class ShellWindow {
    constructor(windowLabel) { this.label = windowLabel; }
    _op(name, args) { return op('window.' + name, Object.assign({label: this.label}, args || {})); }
    async outerPosition() { const p = await this._op('outer_position'); return new PhysicalPosition(p.x, p.y); }
    async innerPosition() { const p = await this._op('inner_position'); return new PhysicalPosition(p.x, p.y); }
    async outerSize() { const s = await this._op('outer_size'); return new PhysicalSize(s.width, s.height); }
    async innerSize() { const s = await this._op('inner_size'); return new PhysicalSize(s.width, s.height); }
    scaleFactor() { return this._op('scale_factor'); }
    title() { return this._op('title'); }
    theme() { return this._op('theme'); }
    isAlwaysOnTop() { return this._op('is_always_on_top'); }
    isClosable() { return this._op('is_closable'); }
    isDecorated() { return this._op('is_decorated'); }
    isEnabled() { return this._op('is_enabled'); }
    isFocused() { return this._op('is_focused'); }
    isFullscreen() { return this._op('is_fullscreen'); }
    isMaximizable() { return this._op('is_maximizable'); }
    isMaximized() { return this._op('is_maximized'); }
    isMinimizable() { return this._op('is_minimizable'); }
    isMinimized() { return this._op('is_minimized'); }
    isResizable() { return this._op('is_resizable'); }
    isVisible() { return this._op('is_visible'); }
    currentMonitor() { return this._op('current_monitor'); }
    primaryMonitor() { return this._op('primary_monitor'); }
    availableMonitors() { return this._op('available_monitors'); }
    monitorFromPoint(x, y) { return this._op('monitor_from_point', {x, y}); }
    cursorPosition() { return this._op('cursor_position'); }
    startDragging() { return this._op('start_dragging'); }
    toggleMaximize() { return this._op('toggle_maximize'); }
    // Changes to a window are not granted to pages; the shell refuses them.
    setSize(size) { return this._op('set_size', {size}); }
    setMinSize(size) { return this._op('set_min_size', {size}); }
    setMaxSize(size) { return this._op('set_max_size', {size}); }
    setPosition(position) { return this._op('set_position', {position}); }
    setTitle(title) { return this._op('set_title', {title}); }
    setResizable(resizable) { return this._op('set_resizable', {resizable}); }
    setAlwaysOnTop(alwaysOnTop) { return this._op('set_always_on_top', {alwaysOnTop}); }
    setDecorations(decorations) { return this._op('set_decorations', {decorations}); }
    setSkipTaskbar(skip) { return this._op('set_skip_taskbar', {skip}); }
    setFullscreen(fullscreen) { return this._op('set_fullscreen', {fullscreen}); }
    setFocus() { return this._op('set_focus'); }
    center() { return this._op('center'); }
    show() { return this._op('show'); }
    hide() { return this._op('hide'); }
    close() { return this._op('close'); }
    destroy() { return this._op('destroy'); }
    minimize() { return this._op('minimize'); }
    maximize() { return this._op('maximize'); }
    unmaximize() { return this._op('unmaximize'); }
    listen(event, handler) { return listen(event, handler); }
    once(event, handler) { return once(event, handler); }
    emit(event, payload) { return appShell.event.emit(event, payload); }
  }

  const currentWindow = new ShellWindow(label);
  const appShell = {
    core: {invoke},
    event: {
      listen,
      once,
      emit: (event, payload) => op('event.emit', {event, payload: payload === undefined ? null : payload}),
      emitTo: (target, event, payload) =>
          op('event.emit_to', {target, event, payload: payload === undefined ? null : payload}),
    },
    window: {
      getCurrentWindow: () => currentWindow,
      getAllWindows: async () => (await op('window.list')).map((l) => new ShellWindow(l)),
      LogicalSize,
      PhysicalSize,
      LogicalPosition,
      PhysicalPosition,
    },
    webview: {
      getCurrentWebview: () => ({
        label,
        position: () => op('webview.position', {label}),
        size: () => op('webview.size', {label}),
        toggleDevtools: () => op('webview.toggle_devtools', {label}),
      }),
      getAllWebviews: () => op('webview.list'),
    },
    app: {
      getName: () => op('app.name'),
      getVersion: () => op('app.version'),
      getIdentifier: () => op('app.identifier'),
      getShellVersion: () => op('app.shell_version'),
      getPackageKind: () => op('app.package_kind'),
    },
    dpi: {LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition},
    __op: op,
  };
  Object.defineProperty(window, 'appShell', {value: appShell, writable: false, configurable: false});

  // Drag handles: an element with data-drag-region (any value but "false")
  // moves its window. The drag starts on the first motion after the press,
  // so that a double click still reaches the page and toggles maximize.
  let pressed = null;
  const isHandle = (el) => el instanceof Element && el.hasAttribute('data-drag-region') &&
      el.getAttribute('data-drag-region') !== 'false';
  document.addEventListener('mousedown', (e) => {
    pressed = e.button === 0 && isHandle(e.target) && e.detail === 1 ? e.target : null;
  }, true);
  document.addEventListener('mousemove', (e) => {
    if (pressed && (e.buttons & 1)) {
      pressed = null;
      currentWindow.startDragging().catch(() => {});
    }
  }, true);
  document.addEventListener('mouseup', () => { pressed = null; }, true);
  document.addEventListener('dblclick', (e) => {
    if (e.button === 0 && isHandle(e.target)) currentWindow.toggleMaximize().catch(() => {});
  }, true);
})();
