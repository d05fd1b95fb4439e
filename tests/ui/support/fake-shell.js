// The shell's own page scripts (src/shell/js) in Chromium, over a fake
// transport. WebKitGTK injects them at document start into the top frame:
// bridge.js in the shell's isolated script world, where it alone reaches
// the script-message handler; then, in the page's world, the window label
// and api.js, process.js and updater.js in the order the shell
// lists them. Here the same scripts are added in the same order and worlds
// through the DevTools protocol; the only stand-in is the message handler
// `window.webkit.messageHandlers.quorlShell` inside the isolated world,
// whose postMessage hands the call's JSON text to the test process and
// resolves with the envelope text the test's FakeNative answers, as WebKit
// resolves with the native reply.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const SHELL_DIR = path.join(ROOT, 'src', 'shell');
// The names the shell uses (src/shell/shell_impl.hpp).
const BRIDGE_WORLD = 'quorl-shell';
const TRANSPORT_BINDING = '__quorlTransport';
const LISTEN_BINDING = '__quorlListened';

// The page scripts in the shell's order, read from its sources: the order of
// builtin_page_scripts() in shell.cpp and the file of each symbol in
// src/shell/CMakeLists.txt. A script added to the shell is loaded here too.
function shellScripts() {
  const cmake = fs.readFileSync(path.join(SHELL_DIR, 'CMakeLists.txt'), 'utf8');
  const fileOf = new Map();
  for (const m of cmake.matchAll(/quorl::shell::js::(k\w+Script)\s+\$\{js\}\/([\w.-]+\.js)/g)) {
    fileOf.set(m[1], m[2]);
  }
  const cpp = fs.readFileSync(path.join(SHELL_DIR, 'shell.cpp'), 'utf8');
  const body = /builtin_page_scripts\(\)\s*\{([\s\S]*?)\n\}/.exec(cpp);
  if (!body) throw new Error('builtin_page_scripts() not found in src/shell/shell.cpp');
  const order = Array.from(body[1].matchAll(/js::(k\w+Script)/g), (m) => m[1]);
  const read = (symbol) => {
    const file = fileOf.get(symbol);
    if (!file) throw new Error(`no file for ${symbol} in src/shell/CMakeLists.txt`);
    return { file, source: fs.readFileSync(path.join(SHELL_DIR, 'js', file), 'utf8') };
  };
  if (order.length === 0) throw new Error('builtin_page_scripts() lists no script');
  return { bridge: read('kBridgeScript'), page: order.map(read) };
}

const SCRIPTS = shellScripts();

// Runs in the isolated world before bridge.js: the message handlers, one with
// reply. Each call gets a number; the test process answers through
// __quorlTransportReply in this same world.
const TRANSPORT = `(() => {
  'use strict';
  const pending = new Map();
  let next = 1;
  Object.defineProperty(window, '__quorlTransportReply', {
    value: (n, envelope) => {
      const resolve = pending.get(n);
      if (!resolve) return;
      pending.delete(n);
      resolve(envelope);
    },
  });
  const quorlShell = {
    postMessage(text) {
      return new Promise((resolve) => {
        const n = next++;
        pending.set(n, resolve);
        window.${TRANSPORT_BINDING}(JSON.stringify({ n, text }));
      });
    },
  };
  // The shell's word of the first frame, which the pages never see.
  const quorlFrame = { postMessage() {} };
  window.webkit = { messageHandlers: { quorlShell, quorlFrame } };
})();`;

// The window label exactly as the shell defines it (src/shell/window.cpp).
const labelScript = (label) => `Object.defineProperty(window, '__quorlShellLabel', {value: ${JSON.stringify(label)}});`;

// A spy, not a stand-in: the real listen still registers the handler; the
// test only learns the event's name, so that it can wait until the page has
// registered its listeners (the real shell needs no such notice).
const LISTEN_SPY = `(() => {
  'use strict';
  const shell = window.appShell;
  if (!shell || !shell.event) return;
  const listen = shell.event.listen;
  shell.event.listen = function (name, handler) {
    window.${LISTEN_BINDING}(String(name));
    return listen.call(this, name, handler);
  };
})();`;

// Installs the shell's scripts for every document the page loads from now
// on, with calls going to native.answer(text, label).
async function installShell(context, page, native, label) {
  const cdp = await context.newCDPSession(page);
  cdp.on('Runtime.bindingCalled', (event) => {
    if (event.name === LISTEN_BINDING) {
      native.listens.push(event.payload);
      return;
    }
    if (event.name !== TRANSPORT_BINDING) return;
    const { n, text } = JSON.parse(event.payload);
    Promise.resolve(native.answer(text, label)).then((envelope) =>
      cdp
        .send('Runtime.evaluate', {
          expression: `window.__quorlTransportReply(${n}, ${JSON.stringify(envelope)})`,
          contextId: event.executionContextId,
        })
        // The page may have gone (reload, close) before the answer.
        .catch(() => {})
        // The page's own continuation ran inside that evaluation: the next
        // call it made has already been received.
        .finally(() => native.delivered++)
    );
  });
  await cdp.send('Page.enable');
  await cdp.send('Runtime.enable');
  await cdp.send('Runtime.addBinding', { name: TRANSPORT_BINDING, executionContextName: BRIDGE_WORLD });
  await cdp.send('Runtime.addBinding', { name: LISTEN_BINDING });
  const add = (source, worldName) =>
    cdp.send('Page.addScriptToEvaluateOnNewDocument', worldName ? { source, worldName } : { source });
  await add(TRANSPORT + '\n' + SCRIPTS.bridge.source, BRIDGE_WORLD);
  await add(labelScript(label));
  for (const script of SCRIPTS.page) await add(script.source);
  await add(LISTEN_SPY);
  return cdp;
}

// An event as the shell delivers it to every window (src/shell/shell.cpp).
function dispatchScript(name, payload) {
  return (
    'window.__quorlShellDispatch && window.__quorlShellDispatch(' +
    JSON.stringify(name) +
    ', ' +
    JSON.stringify(payload === undefined ? null : payload) +
    ');'
  );
}

module.exports = { installShell, dispatchScript, SCRIPTS };
