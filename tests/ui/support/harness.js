// Page-test harness: serves ui/ over HTTP on 127.0.0.1 (the quorl:// scheme
// exists only in the real shell), drives Debian's Chromium through
// playwright-core, and stands in for the native side of the shell.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { installShell, dispatchScript } = require('./fake-shell');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const UI_DIR = path.join(ROOT, 'ui');
const FIXTURES_DIR = path.join(__dirname, '..', 'fixtures');
// Debian's old headless shell draws the same Blink at less than half the
// CPU of the full browser in headless mode, which the page tests spend most
// of the suite's time in on a small machine. The analytics client counts a
// headless browser as a robot (its brands say so whatever the user agent),
// so the pages that must send as a user's would run in the full browser.
const HEADLESS_SHELL = '/usr/bin/chromium-headless-shell';
const CHROMIUM = '/usr/bin/chromium';
// The support address the page server's config.js names.
const SUPPORT_EMAIL = 'help@quorl.test';

function loadPlaywright() {
  const where = path.join(ROOT, 'node_modules', 'playwright-core');
  if (!fs.existsSync(where)) {
    throw new Error(`node_modules is missing (${where} not found): run scripts/setup, which runs npm ci`);
  }
  for (const [file, pkg] of [
    [HEADLESS_SHELL, 'chromium-headless-shell'],
    [CHROMIUM, 'chromium'],
  ]) {
    if (!fs.existsSync(file)) throw new Error(`${file} not found: install the Debian package "${pkg}"`);
  }
  return require(where);
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.json': 'application/json',
};

// The asset paths of the vendored npm files, as the build copies them, or
// the files a build takes in their place (QUORL_WEB_LIBRARIES, here
// QUORL_UI_VENDOR: <asset>=<file> pairs separated by commas), so the pages
// are tried with Debian's own marked and DOMPurify too.
function vendorMap() {
  const manifest = JSON.parse(fs.readFileSync(path.join(UI_DIR, 'vendor.json'), 'utf8'));
  const map = new Map();
  const given = (process.env.QUORL_UI_VENDOR || '').split(',').filter(Boolean);
  if (given.length > 0) {
    for (const pair of given) {
      const at = pair.indexOf('=');
      const asset = pair.slice(0, at);
      if (at <= 0 || !(asset in manifest)) throw new Error(`QUORL_UI_VENDOR: ${pair} names no vendored asset`);
      map.set('/' + asset, pair.slice(at + 1));
    }
    return map;
  }
  for (const [asset, source] of Object.entries(manifest)) {
    map.set('/' + asset.replace(/^\/+/, ''), path.join(ROOT, source));
  }
  return map;
}

function inside(dir, file) {
  const rel = path.relative(dir, file);
  return rel && !rel.startsWith('..') && !path.isAbsolute(rel);
}

// The pages' content policy of the configuration, with the origin of the
// analytics ingestion address when the settings name one, as a build that
// names it has (app::policy_reaching).
function policy(host) {
  let origin = null;
  try {
    origin = host ? new URL(host).origin : null;
  } catch (err) {
    origin = null;
  }
  const base = CONFIG.content_security_policy;
  return origin && origin !== 'null' ? base.replace("connect-src 'self'", `connect-src 'self' ${origin}`) : base;
}

// Serves ui/ with the shell's fallbacks (path, path.html, path/index.html,
// index.html), the vendored files of ui/vendor.json, the test fixtures under
// /__fixtures__/, and /config.js as the build would generate it.
async function startUiServer() {
  const vendor = vendorMap();
  let analytics = { key: '', host: '' };

  const server = http.createServer((req, res) => {
    let pathname;
    try {
      pathname = decodeURIComponent(new URL(req.url, 'http://localhost').pathname);
    } catch (err) {
      res.writeHead(400).end();
      return;
    }
    const send = (file) => {
      const body = fs.readFileSync(file);
      const headers = {
        'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store',
      };
      // Every page comes with the content policy, as the shell serves it.
      if (file.endsWith('.html')) headers['Content-Security-Policy'] = policy(analytics.host);
      res.writeHead(200, headers);
      res.end(body);
    };
    if (pathname === '/config.js') {
      res.writeHead(200, { 'Content-Type': CONTENT_TYPES['.js'], 'Cache-Control': 'no-store' });
      res.end(
        `export const analytics = Object.freeze(${JSON.stringify(analytics)});\n` +
          `export const supportEmail = ${JSON.stringify(SUPPORT_EMAIL)};\n`
      );
      return;
    }
    if (vendor.has(pathname)) return send(vendor.get(pathname));
    if (pathname.startsWith('/__fixtures__/')) {
      const file = path.join(FIXTURES_DIR, pathname.slice('/__fixtures__/'.length));
      if (inside(FIXTURES_DIR, file) && fs.existsSync(file)) return send(file);
      res.writeHead(404).end();
      return;
    }
    let key = pathname.replace(/\/+$/, '');
    if (!key) key = '/index.html';
    for (const candidate of [key, key + '.html', key + '/index.html', '/index.html']) {
      const file = path.join(UI_DIR, candidate);
      if (inside(UI_DIR, file) && fs.existsSync(file) && fs.statSync(file).isFile()) {
        return send(file);
      }
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    setAnalytics(settings) {
      analytics = { key: settings.key || '', host: settings.host || '' };
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

const REAL_USER_AGENT =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36';

// Debian's Chromium, never a downloaded browser. With asUser the browser
// does not report automation, so the analytics client sends its events.
async function launchChromium({ asUser = false } = {}) {
  const { chromium } = loadPlaywright();
  const args = [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-dev-shm-usage',
  ];
  if (asUser) args.push('--disable-blink-features=AutomationControlled');
  return chromium.launch({
    executablePath: asUser ? CHROMIUM : HEADLESS_SHELL,
    headless: true,
    args,
    ignoreDefaultArgs: asUser ? ['--enable-automation'] : [],
  });
}

// The built-in configuration: the windows whose pages may call, and the
// shell operations granted to them.
const CONFIG = JSON.parse(fs.readFileSync(path.join(ROOT, 'config', 'quorl.json'), 'utf8'));
const GRANTED_WINDOWS = new Set(CONFIG.grants.windows);
const GRANTED_OPERATIONS = new Set(Object.values(CONFIG.grants.operations).flat());
const GRANTED_COMMANDS = new Map(Object.entries(CONFIG.grants.commands).map(([w, names]) => [w, new Set(names)]));
const ANY_GRANTED_COMMAND = new Set(Object.values(CONFIG.grants.commands).flat());

// The id of a call text, as the shell reads it: a text or a number, else null.
function idOf(text) {
  try {
    const { id } = JSON.parse(text);
    return typeof id === 'string' || Number.isInteger(id) ? id : null;
  } catch (_) {
    return null;
  }
}

// A handler's outcome as the shell's envelope.
async function settle(handler, args) {
  try {
    const value = await handler(args);
    return { ok: true, value: value === undefined ? null : value };
  } catch (err) {
    return { ok: false, error: err && err.message !== undefined ? err.message : String(err) };
  }
}

// The native side of the shell as the pages see it: it reads the JSON text
// of a call as the shell's message handler does and answers with the same
// envelope text ({ok, value} or {ok:false, error}). Commands answer from
// handlers the test sets; a name without a handler is refused as the
// dispatcher refuses unknown names. Commands and shell operations are
// checked against the configuration's grants as the shell checks them; a
// command the page's window may not call is kept in refused, and a test
// whose page made one fails unless it expects it (expectRefusals()).
class FakeNative {
  constructor() {
    this.calls = [];
    this.listens = [];
    this.windowOps = [];
    this.ops = [];
    this.handlers = new Map();
    this.refused = [];
    this.refusalsExpected = false;
    this.maximized = false;
    // Messages (calls and shell operations) received, and answers the page
    // has taken in (counted by fake-shell.js once its script has run).
    this.received = 0;
    this.delivered = 0;
  }

  // Waits until every message so far has been answered and the page has
  // run what follows each answer: with the page's clock paused, the page
  // then waits only for its timers. A held call never settles.
  settled(what = 'the answers to reach the page') {
    return waitFor(() => this.delivered === this.received, { what });
  }

  reply(name, value) {
    this.handlers.set(name, () => value);
    return this;
  }

  fail(name, text) {
    this.handlers.set(name, () => {
      throw new Error(text);
    });
    return this;
  }

  on(name, fn) {
    this.handlers.set(name, fn);
    return this;
  }

  // get_hotkey_config and update_hotkey_config as the native side answers
  // them: the assignment is kept, and a change with a repeated key or a key
  // outside its table of nine is refused with its text, changing nothing.
  hotkeys(initial = { dictation_key: 'ControlRight', wand_key: 'AltRight', agent_key: 'CapsLock' }) {
    const TABLE = [
      'ControlLeft',
      'ControlRight',
      'AltLeft',
      'AltRight',
      'ShiftLeft',
      'ShiftRight',
      'CapsLock',
      'MetaLeft',
      'MetaRight',
    ];
    this.hotkeyConfig = { ...initial };
    this.on('get_hotkey_config', () => ({ ...this.hotkeyConfig }));
    this.on('update_hotkey_config', ({ dictationKey: d, wandKey: w, agentKey: a }) => {
      if (d === w) throw new Error(`Dictation and wand keys cannot be the same ('${d}')`);
      if (d === a) throw new Error(`Dictation and agent keys cannot be the same ('${d}')`);
      if (w === a) throw new Error(`Wand and agent keys cannot be the same ('${w}')`);
      for (const [role, key] of [
        ['dictation', d],
        ['wand', w],
        ['agent', a],
      ]) {
        if (!TABLE.includes(key)) throw new Error(`Unknown ${role} key '${key}' (not supported on this platform)`);
      }
      this.hotkeyConfig = { dictation_key: d, wand_key: w, agent_key: a };
      return null;
    });
    return this;
  }

  // Calls of the command wait until the test settles them, oldest first:
  // gate.resolve(value) or gate.reject(text). gate.waiting counts them.
  hold(name) {
    const waiting = [];
    this.handlers.set(name, () => new Promise((resolve, reject) => waiting.push({ resolve, reject })));
    return {
      get waiting() {
        return waiting.length;
      },
      resolve: (value) => waiting.shift().resolve(value),
      reject: (text) => waiting.shift().reject(new Error(text)),
    };
  }

  expectRefusals() {
    this.refusalsExpected = true;
    return this;
  }

  callsOf(name) {
    return this.calls.filter((c) => c.name === name);
  }

  // The envelope text with the call's id first, as the shell answers.
  async answer(text, label) {
    this.received++;
    const envelope = await this.handle(text, label);
    return JSON.stringify({ id: idOf(text), ...envelope });
  }

  async handle(text, label) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (err) {
      return { ok: false, error: 'Malformed call' };
    }
    if (!GRANTED_WINDOWS.has(label)) {
      return { ok: false, error: "Calls are accepted only from the application's own pages" };
    }
    if (typeof message.cmd === 'string' && !(GRANTED_COMMANDS.get(label) || new Set()).has(message.cmd)) {
      this.refused.push({ name: message.cmd, label });
      if (!ANY_GRANTED_COMMAND.has(message.cmd)) return { ok: false, error: `Command ${message.cmd} not found` };
      return { ok: false, error: `Command ${message.cmd} is not allowed in window ${label}` };
    }
    if (typeof message.cmd === 'string') {
      const args = 'bytes' in message ? { bytes: message.bytes } : message.args;
      this.calls.push({ name: message.cmd, args, label });
      const handler = this.handlers.get(message.cmd);
      if (!handler) return { ok: false, error: `Command ${message.cmd} not found` };
      return settle(handler, args);
    }
    if (typeof message.op !== 'string' || !message.op) return { ok: false, error: 'Malformed call' };
    const op = message.op;
    if (!GRANTED_OPERATIONS.has(op)) return { ok: false, error: `Shell operation ${op} is not allowed` };
    if (op.startsWith('window.')) this.windowOps.push(op);
    this.ops.push({ op, args: message.args });
    // A granted operation the test answers itself (reply, fail, on, hold
    // take operation names too: "updater.check").
    if (this.handlers.has(op)) return settle(this.handlers.get(op), message.args);
    switch (op) {
      case 'window.toggle_maximize':
        this.maximized = !this.maximized;
        return { ok: true, value: null };
      case 'app.version':
        return { ok: true, value: CONFIG.version };
      default:
        return { ok: true, value: null };
    }
  }
}

const AUDIO_SPY = fs.readFileSync(path.join(__dirname, 'audio-spy.js'), 'utf8');
const ANALYTICS_SPY = require('./analytics-spy');

// A fresh context (own local storage) with one page. shell: false leaves the
// page without appShell; analyticsSpy records the page's analytics calls
// (analyticsLog reads them); colorScheme ('light' or 'dark', the desktop's
// preference) and viewport ({width, height}) set the browser's.
async function newPage(browser, server, options = {}) {
  const {
    shell = true,
    label = 'main',
    audioSpy = false,
    analyticsSpy = false,
    asUser = false,
    colorScheme = 'light',
    viewport = null,
  } = options;
  const native = options.native || new FakeNative();
  const context = await browser.newContext({
    ...(asUser ? { userAgent: REAL_USER_AGENT } : {}),
    ...(viewport ? { viewport } : {}),
    colorScheme,
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  const logs = [];
  if (audioSpy) await context.addInitScript({ content: AUDIO_SPY });
  if (analyticsSpy) await context.addInitScript({ content: ANALYTICS_SPY.LOG });
  const page = await context.newPage();
  if (analyticsSpy) {
    await page.route(ANALYTICS_SPY.isFacade, (route) =>
      route.fulfill({ contentType: 'text/javascript', body: ANALYTICS_SPY.MODULE })
    );
  }
  if (shell) await installShell(context, page, native, label);
  page.on('console', (msg) => logs.push(`${msg.type()}: ${msg.text()}`));
  page.on('pageerror', (err) => logs.push(`pageerror: ${err.message}`));
  return { context, page, native, logs };
}

// Writes local-storage items for the server's origin before a page loads.
async function seedStorage(page, server, items) {
  await page.goto(`${server.origin}/__fixtures__/blank.html`);
  await page.evaluate((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, items);
}

// The analytics calls of the page so far, as [member, ...arguments]; with a
// name, only the calls of that member.
async function analyticsLog(page, name) {
  const log = await page.evaluate(() => window.__analyticsLog || []);
  return name ? log.filter((c) => c[0] === name) : log;
}

// An event from the native side, delivered to the page as the shell does.
function emit(page, name, payload = null) {
  return page.evaluate(dispatchScript(name, payload));
}

async function waitFor(check, { timeout = 15000, interval = 25, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Waits until every animation of the page that ends has ended (the endless
// ones, like a spinner, aside): where an element stands while it still
// moves in is not where a click afterwards lands. One cancelled meanwhile
// (its element removed or restyled) has ended too.
function animationsDone(page) {
  return page
    .evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
          .map((a) => a.finished.catch(() => undefined))
      )
    )
    .then(() => undefined);
}

// Adds a style sheet for the test to the loaded page. The pages' policy
// refuses <style> elements (page.addStyleTag), not a sheet built through
// the CSSOM.
function addStyles(page, css) {
  return page.evaluate((text) => {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(text);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  }, css);
}

// Shows a section of the dashboard as a section's own link does.
function navigate(page, route) {
  return page.evaluate((r) => import('/router.js').then((router) => router.navigateTo(r)), route);
}

// Waits until the page has registered listeners for every given event.
function waitForListeners(native, names) {
  return waitFor(() => names.every((n) => native.listens.includes(n)), {
    what: `listeners ${names.join(', ')}`,
  });
}

// Stops the page's installed fake clock so that only runFor moves it; a
// clock that flows with real time would make the timer checks racy.
function freezeClock(page) {
  return page.clock.pauseAt(Date.now() + 60000);
}

// The dashboard's section modules, as the router loads them.
const SECTION_SCRIPTS = [
  'home/home.js',
  'connections/connections.js',
  'settings/settings.js',
  'history/history.js',
  'lists/dictionary.js',
  'lists/snippets.js',
  'agents/agents.js',
];

// The sections whose markup their module brings.
const SECTION_ROUTES = {
  'home/home.js': 'home',
  'connections/connections.js': 'superpowers',
  'settings/settings.js': 'settings',
  'agents/agents.js': 'agents',
  'history/history.js': 'history',
};

// Opens the dashboard on a route with only the section scripts in `keep`;
// the others load empty, so that one section is under test. clock: true
// installs a paused fake clock; clockAt: a time, pauses it there instead.
async function openSection(suite, options) {
  const { hash, keep = [], storage, clock = false, clockAt = null, ...pageOptions } = options;
  suite.session = await newPage(suite.browser, suite.server, pageOptions);
  const { page } = suite.session;
  for (const file of SECTION_SCRIPTS.filter((f) => !keep.includes(f))) {
    await page.route(`**/${file}*`, (route) => route.fulfill({ contentType: 'text/javascript', body: '' }));
  }
  if (storage) await seedStorage(page, suite.server, storage);
  if (clockAt !== null) {
    await page.clock.install({ time: clockAt - 1000 });
    await page.clock.pauseAt(clockAt);
  } else if (clock) {
    await page.clock.install();
    await freezeClock(page);
  }
  await page.goto(`${suite.server.origin}/app.html${hash}`);
  // A section's markup comes with its module: the one shown is there
  // before the test looks.
  const route = hash.replace(/^#/, '');
  if (keep.some((file) => SECTION_ROUTES[file] === route)) {
    await page.waitForFunction((id) => document.getElementById(id).childElementCount > 0, `page-${route}`);
  }
  return suite.session;
}

// Registers the hooks of one test file: a page server and one browser for
// the file, and the closing of each test's context (suite.session).
function pageSuite({ asUser = false } = {}) {
  const { before, after, afterEach } = require('node:test');
  const suite = { server: null, browser: null, session: null };
  before(async () => {
    suite.server = await startUiServer();
    suite.browser = await launchChromium({ asUser });
  });
  after(async () => {
    if (suite.browser) await suite.browser.close();
    if (suite.server) await suite.server.close();
  });
  afterEach(async () => {
    const session = suite.session;
    suite.session = null;
    if (session) await session.context.close();
    // A page that calls what its window is not granted works only here.
    const { refused = [], refusalsExpected = false } = (session && session.native) || {};
    if (refused.length > 0 && !refusalsExpected) {
      const calls = refused.map((r) => `${r.name} from ${r.label}`).join(', ');
      throw new Error(`the page called commands its window is not granted: ${calls}`);
    }
  });
  return suite;
}

module.exports = {
  pageSuite,
  openSection,
  SECTION_SCRIPTS,
  SUPPORT_EMAIL,
  freezeClock,
  ROOT,
  UI_DIR,
  FakeNative,
  startUiServer,
  launchChromium,
  newPage,
  seedStorage,
  analyticsLog,
  emit,
  waitFor,
  waitForListeners,
  navigate,
  animationsDone,
  addStyles,
};
