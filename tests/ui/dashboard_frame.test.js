// The dashboard's frame (app.html, router.js) against the stand-in shell:
// routing and the sections' hooks, the user row, sign-out, Help & Support,
// the sign-in warning and the background update check. The section modules
// are replaced by spies that record their hooks, so that only the frame is
// under test.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const suite = h.pageSuite();

const USER = { uid: 'u-7', email: 'grace@example.com', display_name: 'Grace', provider: 'google.com' };
const FOUR_HOURS = 4 * 60 * 60 * 1000;

// Each section records its init; Agents also its refresh and leave.
const SECTION_SCRIPTS = {
  'home/home.js': ['home'],
  'connections/connections.js': ['superpowers'],
  'settings/settings.js': ['settings'],
  'history/history.js': ['history'],
  'lists/dictionary.js': ['dictionary'],
  'lists/snippets.js': ['snippets'],
  'agents/agents.js': ['agents'],
};

function spyModule(routes) {
  const hook = (name, as) => `export function ${as}() { (window.__hooks = window.__hooks || []).push('${name}'); }\n`;
  return routes
    .map(
      (r) =>
        hook('init_' + r, 'init') +
        (r === 'agents' ? hook('refresh_agents', 'refresh') + hook('leave_agents', 'leave') : '')
    )
    .join('');
}

function signedInNative() {
  return new h.FakeNative().reply('auth_get_user', USER).reply('auth_sign_out', null);
}

async function openDashboard({ native = signedInNative(), hash = '', shell = true, clock = false, storage } = {}) {
  suite.session = await h.newPage(suite.browser, suite.server, { native, shell, analyticsSpy: true });
  const { page } = suite.session;
  for (const [file, routes] of Object.entries(SECTION_SCRIPTS)) {
    await page.route(`**/${file}*`, (route) =>
      route.fulfill({ contentType: 'text/javascript', body: spyModule(routes) })
    );
  }
  await page.addInitScript(() =>
    document.addEventListener('DOMContentLoaded', () => (window.__historyAtLoad = history.length))
  );
  if (storage) await h.seedStorage(page, suite.server, storage);
  if (clock) {
    await page.clock.install();
    await h.freezeClock(page);
  }
  await page.goto(`${suite.server.origin}/app.html${hash}`);
  return suite.session;
}

const hooks = (page) => page.evaluate(() => window.__hooks || []);

// The hooks once they are these: a section's hooks run once its module is
// there.
async function hooksAre(page, expected) {
  const same = async () => JSON.stringify(await hooks(page)) === JSON.stringify(expected);
  await h.waitFor(same, { what: `the hooks ${expected.join(', ')}` }).catch(() => {});
  assert.deepEqual(await hooks(page), expected);
}

// The first navigation is the last step of the start-up.
const started = (page) => h.waitFor(async () => (await hooks(page)).length > 0, { what: 'the first hook' });

const frame = (page) =>
  page.evaluate(() => ({
    shown: Array.from(document.querySelectorAll('.page-section'))
      .filter((s) => !s.hidden)
      .map((s) => s.id),
    active: Array.from(document.querySelectorAll('.sidebar-nav .nav-item.active'), (a) => a.dataset.route),
    hash: window.location.hash,
    addedHistory: window.history.length - window.__historyAtLoad,
  }));

test('the frame: title, sidebar order, one section per route, the scripts in their order', async () => {
  const { page } = await openDashboard({ shell: false });
  const layout = await page.evaluate(() => ({
    title: document.title,
    entries: Array.from(document.querySelectorAll('.sidebar-nav .nav-item'), (a) => [
      a.dataset.route,
      a.querySelector('.nav-label').textContent,
    ]),
    sections: Array.from(document.querySelectorAll('.page-section'), (s) => s.id),
    scripts: Array.from(document.scripts, (s) => s.getAttribute('src') || 'inline'),
    styles: Array.from(document.querySelectorAll('link[rel=stylesheet]'), (l) => l.getAttribute('href')),
    logo: [
      document.querySelector('.sidebar-logo img').getAttribute('src'),
      document.querySelector('.sidebar-logo img').alt,
    ],
  }));
  assert.deepEqual(layout, {
    title: 'Quorl Dashboard',
    entries: [
      ['home', 'Home'],
      ['superpowers', 'Connections'],
      ['agents', 'Agents'],
      ['settings', 'Your Quorl'],
      ['history', 'History'],
      ['dictionary', 'Dictionary'],
      ['snippets', 'Snippets'],
    ],
    sections: [
      'page-home',
      'page-superpowers',
      'page-agents',
      'page-settings',
      'page-history',
      'page-dictionary',
      'page-snippets',
    ],
    scripts: ['router.js'],
    styles: [
      'shared/look.css',
      'dashboard.css',
      'shared/dialogs.css',
      'shared/dictation_status.css',
      'home/home.css',
      'connections/connections.css',
      'shared/hotkeys.css',
      'settings/settings.css',
      'history/history.css',
      'agents/agents.css',
      'lists/lists.css',
    ],
    logo: ['quorl-full-logo.png', 'Quorl'],
  });
  assert.equal(
    await page.evaluate(() => document.querySelector('.sidebar-logo img').naturalWidth),
    921,
    'the logo image is built in'
  );
});

test('opening without a fragment or with an unknown one shows Home as "#home", no history entry', async () => {
  for (const hash of ['', '#nowhere']) {
    const { page, native } = await openDashboard({ hash });
    await started(page);
    assert.deepEqual(await frame(page), {
      shown: ['page-home'],
      active: ['home'],
      hash: '#home',
      addedHistory: 0,
    });
    assert.deepEqual(await hooks(page), ['init_home']);
    assert.deepEqual(await h.analyticsLog(page), [
      ['identify', 'u-7'],
      ['pageViewed', 'home'],
    ]);
    assert.deepEqual(native.calls.map((c) => c.name).slice(0, 1), ['auth_get_user']);
    await suite.session.context.close();
    suite.session = null;
  }
});

test('the first hook runs after the user is known; the e-mail is shown as text', async () => {
  const native = signedInNative();
  const gate = native.hold('auth_get_user');
  const { page } = await openDashboard({ native, hash: '#history' });
  await h.waitFor(() => gate.waiting === 1, { what: 'auth_get_user' });
  assert.deepEqual(await hooks(page), []);
  gate.resolve({ uid: '', email: '<b>ada</b>@example.com', display_name: null, provider: 'password' });
  await started(page);
  assert.deepEqual(await hooks(page), ['init_history']);
  assert.equal(await page.textContent('#user-email'), '<b>ada</b>@example.com');
  assert.equal(await page.$$eval('#user-email b', (b) => b.length), 0);
  assert.deepEqual(await h.analyticsLog(page, 'identify'), [['identify', '<b>ada</b>@example.com']]);
});

test('a missing or failing user leaves the row blank and identifies nobody', async () => {
  for (const [native, logged] of [
    [signedInNative().reply('auth_get_user', null), false],
    [signedInNative().fail('auth_get_user', 'boom'), true],
  ]) {
    const { page, logs } = await openDashboard({ native });
    await started(page);
    assert.equal(await page.textContent('#user-email'), '');
    assert.deepEqual(await h.analyticsLog(page, 'identify'), []);
    assert.equal(
      logs.some((l) => l.startsWith('error:') && l.includes('auth_get_user failed')),
      logged
    );
    await suite.session.context.close();
    suite.session = null;
  }
});

test('hooks: init once per route, refresh on every visit, leave when left; one page view per visit', async () => {
  const { page } = await openDashboard();
  await started(page);
  await page.click('.nav-item[data-route="agents"] .nav-label');
  await h.waitFor(async () => (await frame(page)).hash === '#agents', { what: 'agents' });
  // The entry of the section shown: nothing happens.
  await page.click('.nav-item[data-route="agents"]');
  await page.click('.nav-item[data-route="dictionary"]');
  // The fragment changes before its event reaches the router: wait for the
  // section the router shows, then only its entry is marked.
  await h.waitFor(async () => (await frame(page)).shown.join() === 'page-dictionary', { what: 'dictionary' });
  assert.deepEqual((await frame(page)).active, ['dictionary']);
  await page.click('.nav-item[data-route="agents"] svg');
  await h.waitFor(async () => (await frame(page)).hash === '#agents', { what: 'agents again' });
  await page.click('.nav-item[data-route="snippets"]');
  await h.waitFor(async () => (await frame(page)).shown.join() === 'page-snippets', { what: 'snippets' });
  assert.deepEqual((await frame(page)).active, ['snippets']);
  // Back through the web view's history reaches the router too.
  await page.goBack();
  await h.waitFor(async () => (await frame(page)).shown.join() === 'page-agents', { what: 'back to agents' });

  await hooksAre(page, [
    'init_home',
    'init_agents',
    'refresh_agents',
    'leave_agents',
    'init_dictionary',
    'refresh_agents',
    'leave_agents',
    'init_snippets',
    'refresh_agents',
  ]);
  assert.deepEqual(
    (await h.analyticsLog(page, 'pageViewed')).map((c) => c[1]),
    ['home', 'agents', 'dictionary', 'agents', 'snippets', 'agents']
  );
});

test("a section's module is read when the section is first shown, not before", async () => {
  const { page } = await openDashboard({ hash: '#home' });
  await started(page);
  const read = () =>
    page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .map((e) => new URL(e.name).pathname)
        .filter((p) => /^\/(home|connections|agents|settings|history|lists)\/.*\.js$/.test(p))
    );
  assert.deepEqual(await read(), ['/home/home.js']);
  await page.click('.nav-item[data-route="agents"]');
  await hooksAre(page, ['init_home', 'init_agents', 'refresh_agents']);
  assert.deepEqual(await read(), ['/home/home.js', '/agents/agents.js']);
});

test('navigateTo from a section replaces the fragment without a fragment-change event', async () => {
  const { page } = await openDashboard({ hash: '#agents' });
  await started(page);
  await page.evaluate(async () => {
    const { navigateTo } = await import('/router.js');
    window.__hashChanges = 0;
    window.addEventListener('hashchange', () => window.__hashChanges++);
    navigateTo('superpowers');
  });
  assert.deepEqual(await frame(page), {
    shown: ['page-superpowers'],
    active: ['superpowers'],
    hash: '#superpowers',
    addedHistory: 0,
  });
  await hooksAre(page, ['init_agents', 'refresh_agents', 'leave_agents', 'init_superpowers']);
  assert.equal(await page.evaluate(() => window.__hashChanges), 0);
  await h.navigate(page, 'no-such-route');
  assert.equal((await frame(page)).hash, '#home');
});

test('without the shell: navigation works, nothing native happens, after about 2 s of looking', async () => {
  const { page, logs } = await openDashboard({ shell: false, clock: true });
  await page.clock.runFor(1800);
  assert.deepEqual(await hooks(page), [], 'still looking for the shell');
  await page.clock.runFor(200);
  await started(page);
  assert.ok(logs.some((l) => l.startsWith('error:') && l.includes('shell API is missing')));
  assert.equal(await page.evaluate(() => import('/shared/shell.js').then((shell) => shell.hasShell())), false);
  await page.click('#sign-out-btn');
  await page.click('#help-link');
  await page.click('.nav-item[data-route="history"]');
  await h.waitFor(async () => (await frame(page)).shown.join() === 'page-history', { what: 'history' });
  assert.ok(page.url().endsWith('/app.html#history'));
  assert.equal(await page.textContent('#user-email'), '');
});

test('sign-out: the analytics identity is reset and welcome.html loads, which then looks for nothing saved', async () => {
  const native = signedInNative().reply('check_mic_access', true).reply('auth_check_saved', null);
  const storage = { quorl_onboarding_complete: 'true', quorl_mode: 'translation', quorl_dictation_key: 'F5' };
  const { page } = await openDashboard({ native, storage });
  await started(page);
  await page.click('#sign-out-btn');
  await page.waitForURL((url) => url.pathname.endsWith('/welcome.html'));
  const log = await h.analyticsLog(page);
  const i = log.findIndex((c) => c[0] === 'signedOut');
  assert.deepEqual(log.slice(i, i + 2), [['signedOut'], ['reset']]);
  assert.equal(native.callsOf('auth_sign_out').length, 1);
  await h.waitFor(() => native.callsOf('auth_check_saved').length === 1, { what: 'the automatic sign-in' });
  assert.deepEqual(
    await page.evaluate((keys) => keys.map((k) => localStorage.getItem(k)), Object.keys(storage)),
    Object.values(storage),
    'the pages keep their own keys'
  );
});

test('a failed sign-out still leaves for the welcome page, which says what was left behind', async () => {
  // The native side has signed out of this run; only the saved sign-in may be left.
  const why = "the desktop's keyring did not answer within 20 s";
  const native = signedInNative()
    .fail('auth_sign_out', why)
    .reply('check_mic_access', true)
    .reply('auth_check_saved', null);
  const { page, logs } = await openDashboard({ native });
  await started(page);
  await page.click('#sign-out-btn');
  await page.waitForURL((url) => url.pathname.endsWith('/welcome.html'));
  assert.ok(logs.some((l) => l.includes('auth_sign_out failed')));
  const line = () =>
    page.evaluate(() => {
      const e = document.getElementById('landing-error');
      return { hidden: e.hidden, notice: e.classList.contains('notice'), text: e.textContent };
    });
  await h.waitFor(async () => !(await line()).hidden, { what: 'the warning on the welcome page' });
  assert.deepEqual(await line(), {
    hidden: false,
    notice: true,
    text: `You are signed out, but Quorl could not remove your saved sign-in: ${why}`,
  });
  assert.equal(native.callsOf('auth_check_saved').length, 0, 'no automatic sign-in right after a sign-out');
  const log = await h.analyticsLog(page);
  const i = log.findIndex((c) => c[0] === 'signedOut');
  assert.deepEqual(log.slice(i, i + 2), [['signedOut'], ['reset']]);
  // Shown once: the next visit of the page starts as usual.
  await page.reload();
  await h.waitFor(() => native.callsOf('auth_check_saved').length === 1, { what: 'the automatic sign-in' });
  await h.waitFor(async () => (await line()).hidden, { what: 'no warning any more' });
});

test('"Help & Support" opens the mail program on the support address', async () => {
  const native = signedInNative().fail('open_url', 'no mail program');
  const { page } = await openDashboard({ native });
  await started(page);
  await page.click('#help-link');
  await h.waitFor(() => native.callsOf('open_url').length === 1, { what: 'open_url' });
  assert.deepEqual(native.callsOf('open_url')[0].args, { url: `mailto:${h.SUPPORT_EMAIL}` });
  assert.ok(page.url().endsWith('#home'), 'the link does not navigate');
  // No mail program opened: the address is there to copy, read out as it shows.
  await h.waitFor(() => page.isVisible('#help-address'), { what: 'the address' });
  assert.equal(await page.textContent('#help-address'), `No mail program opened. Write to ${h.SUPPORT_EMAIL}`);
  assert.equal(await page.getByRole('status').filter({ hasText: h.SUPPORT_EMAIL }).count(), 1);
  // One that opens hides it again.
  native.reply('open_url', null);
  await page.click('#help-link');
  await h.waitFor(() => native.callsOf('open_url').length === 2, { what: 'the second open_url' });
  await native.settled();
  assert.equal(await page.isVisible('#help-address'), false);
});

// Stock GNOME shows no tray icons: the note takes room in every section, so
// once read it can be put away for good, and the focus stays in the page.
test('the no-tray note can be dismissed for good; the others stay', async () => {
  const report = { platform: 'linux-x11', wayland: false, tray: false, hotkeys: 'none' };
  const native = signedInNative().reply('get_prereq_status', report);
  const { page } = await openDashboard({ native });
  await started(page);
  await h.waitFor(() => page.isVisible('#note-no-tray'), { what: 'the tray note' });
  await page.getByRole('button', { name: "Don't show again" }).click();
  await h.waitFor(async () => !(await page.isVisible('#note-no-tray')), { what: 'the note put away' });
  assert.equal(await page.isVisible('#note-no-hotkeys'), true);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('content')), true);
  await page.reload();
  await started(page);
  await h.waitFor(() => page.isVisible('#note-no-hotkeys'), { what: 'the hotkey note after a reload' });
  assert.equal(await page.isVisible('#note-no-tray'), false);
  // Alone, it leaves no empty box.
  await h.emit(page, 'prereq-status', { ...report, hotkeys: 'push-to-talk' });
  await h.waitFor(async () => !(await page.isVisible('#desktop-notes')), { what: 'no notes' });
});

const dot = (page) =>
  page.evaluate(() => {
    const d = document.querySelector('.nav-item[data-route="settings"] .update-dot');
    return d ? d.title : null;
  });

const widget = (page) =>
  page.evaluate(async () => {
    const { updates } = await import('/shared/updates.js');
    return {
      shown: !document.getElementById('update-widget').hidden,
      label: document.getElementById('update-widget-label').textContent,
      ready: updates.ready,
      available: updates.available ? updates.available.version : null,
    };
  });

// The program's background check outcome, as "updater.last" answers it and
// the "updater-state" event brings it.
const updateState = (generation, status, version, error = null) => ({
  generation,
  status,
  update: version ? { version, currentVersion: '1.10.0', notes: null, pubDate: null } : null,
  error,
});

test('an update installed in the background: the dot, then the widget; "Restart" relaunches', async () => {
  const native = signedInNative().reply('updater.last', updateState(3, 'installing', '1.11.0'));
  const { page } = await openDashboard({ native, clock: true });
  await started(page);
  await h.waitFor(async () => (await dot(page)) !== null, { what: 'the dot of the update found' });
  assert.equal(await dot(page), 'Update available');
  assert.deepEqual(await widget(page), { shown: false, label: '', ready: null, available: '1.11.0' });

  await h.waitForListeners(native, ['updater-state']);
  await h.emit(page, 'updater-state', updateState(4, 'ready', '1.11.0'));
  await h.waitFor(async () => (await widget(page)).shown, { what: 'the widget' });
  assert.deepEqual(await widget(page), { shown: true, label: 'v1.11.0 ready', ready: '1.11.0', available: null });
  assert.equal(await dot(page), null);

  // An outcome older than the one shown changes nothing; a later round that
  // installs the same update again shows the dot, then the same label.
  await h.emit(page, 'updater-state', updateState(2, 'installing', '1.11.0'));
  assert.equal(await dot(page), null);
  await h.emit(page, 'updater-state', updateState(5, 'installing', '1.11.0'));
  assert.equal(await dot(page), 'Update available');
  await h.emit(page, 'updater-state', updateState(6, 'ready', '1.11.0'));
  await h.waitFor(async () => (await dot(page)) === null, { what: 'the dot removed again' });
  assert.deepEqual(await widget(page), { shown: true, label: 'v1.11.0 ready', ready: '1.11.0', available: null });

  // The page runs no check of its own, at its start or four hours later: the
  // program's schedule does.
  await page.clock.runFor(FOUR_HOURS);
  assert.deepEqual(
    native.ops.filter((o) => o.op.startsWith('updater.')).map((o) => o.op),
    ['updater.last']
  );

  // "Restart" is connected once, however often the widget was shown.
  await page.click('#update-restart-btn');
  await h.waitFor(() => native.ops.some((o) => o.op === 'process.relaunch'), { what: 'the relaunch' });
  assert.equal(native.ops.filter((o) => o.op === 'process.relaunch').length, 1);
});

test('a failed check shows nothing in the frame; an update whose installation failed stays available', async () => {
  const native = signedInNative().reply(
    'updater.last',
    updateState(1, 'failed', null, 'The update manifest could not be fetched: timeout')
  );
  const { page } = await openDashboard({ native, clock: true });
  await started(page);
  await h.waitForListeners(native, ['updater-state']);
  await h.waitFor(() => native.ops.some((o) => o.op === 'updater.last'), { what: 'the last outcome asked for' });
  assert.equal(await dot(page), null);
  assert.deepEqual(await widget(page), { shown: false, label: '', ready: null, available: null });

  await h.emit(page, 'updater-state', updateState(2, 'available', '2.0.0', 'Update failed: disk full'));
  await h.waitFor(async () => (await dot(page)) !== null, { what: 'the dot' });
  assert.deepEqual(await widget(page), { shown: false, label: '', ready: null, available: '2.0.0' });
  // What Your Quorl offers installs through the program.
  const installed = await page.evaluate(async () => {
    const { updates } = await import('/shared/updates.js');
    return updates.available.downloadAndInstall().then(() => true);
  });
  assert.equal(installed, true);
  assert.deepEqual(native.ops.find((o) => o.op === 'updater.download_and_install').args, { version: '2.0.0' });
});

test('a sign-in that could not be remembered is reported once, on the dashboard', async () => {
  const native = new h.FakeNative()
    .reply('check_mic_access', true)
    .reply('auth_check_saved', null)
    .reply('auth_sign_in_email', Object.assign({ warning: 'This sign-in will not be remembered: <no keyring>' }, USER))
    .reply('auth_get_user', USER);
  suite.session = await h.newPage(suite.browser, suite.server, { native, analyticsSpy: true });
  const { page } = suite.session;
  await h.seedStorage(page, suite.server, { quorl_onboarding_complete: 'true' });
  await page.goto(`${suite.server.origin}/welcome.html`);
  await h.waitFor(() => native.callsOf('auth_check_saved').length === 1, { what: 'the landing view' });
  await page.click('#email-btn-toggle');
  await page.fill('#email', 'grace@example.com');
  await page.fill('#password', 'secret1');
  await page.click('#sign-in-btn');
  await page.waitForURL((url) => url.pathname.endsWith('/app.html'));
  await h.waitFor(() => page.isVisible('#signin-warning'), { what: 'the warning' });
  assert.equal(await page.textContent('#signin-warning-text'), 'This sign-in will not be remembered: <no keyring>');
  await page.click('#signin-warning-close');
  assert.equal(await page.isVisible('#signin-warning'), false);
  await page.reload();
  await h.waitFor(() => native.callsOf('auth_get_user').length === 2, { what: 'the reloaded dashboard' });
  await h.waitFor(() => page.evaluate(() => window.location.hash === '#home'), { what: 'the first route' });
  assert.equal(await page.isVisible('#signin-warning'), false, 'shown once');
});

test('notes say what the desktop lacks: no tray to quit from, no way to hear the hotkeys', async () => {
  const report = { platform: 'linux-wayland', wayland: true, tray: false, hotkeys: 'pending' };
  const native = signedInNative().reply('get_prereq_status', report);
  const { page } = await openDashboard({ native });
  await started(page);
  await h.waitFor(() => page.isVisible('#note-no-tray'), { what: 'the tray note' });
  assert.match(await page.textContent('#note-no-tray'), /quorl --quit/);
  assert.equal(await page.isVisible('#note-no-hotkeys'), false);

  // The key listeners found no method: the report comes again.
  await h.waitForListeners(native, ['prereq-status']);
  await h.emit(page, 'prereq-status', Object.assign({}, report, { hotkeys: 'none' }));
  await h.waitFor(() => page.isVisible('#note-no-hotkeys'), { what: 'the hotkey note' });
  assert.match(await page.textContent('#note-no-hotkeys'), /input group/);
  assert.match(await page.textContent('#note-no-hotkeys'), /global shortcuts portal/);

  // The listeners' own reasons, when they give them, replace the general
  // words; where only push-to-talk is missing, the note says the keys toggle.
  await h.emit(
    page,
    'prereq-status',
    Object.assign({}, report, {
      hotkeys: 'none',
      hotkey_advice: { reason: 'no-keyboard', text: 'None is a keyboard.' },
    })
  );
  await h.waitFor(async () => (await page.textContent('#note-no-hotkeys')).endsWith('None is a keyboard.'), {
    what: 'the reasons',
  });
  assert.doesNotMatch(await page.textContent('#note-no-hotkeys'), /usermod/);
  await h.emit(
    page,
    'prereq-status',
    Object.assign({}, report, { tray: true, hotkeys: 'toggle', hotkey_advice: { reason: 'r', text: 'Join it.' } })
  );
  await h.waitFor(async () => /toggles.*Join it\.$/.test(await page.textContent('#note-no-hotkeys')), {
    what: 'the toggle note',
  });
  assert.equal(await page.isVisible('#note-no-tray'), false);

  // A desktop with both has no notes.
  await h.emit(page, 'prereq-status', Object.assign({}, report, { tray: true, hotkeys: 'push-to-talk' }));
  await h.waitFor(async () => !(await page.isVisible('#desktop-notes')), { what: 'the notes to go' });
});

test('a desktop whose windows cannot be typed into is told why and what to install', async () => {
  const advice = 'Text reaches only XWayland windows: ydotool is not installed (sudo apt install ydotool).';
  const report = {
    platform: 'linux-wayland',
    wayland: true,
    tray: true,
    hotkeys: 'push-to-talk',
    typing: 'xwayland-only',
    typing_advice: advice,
  };
  const native = signedInNative().reply('get_prereq_status', report);
  const { page } = await openDashboard({ native });
  await started(page);
  await h.waitFor(() => page.isVisible('#note-typing'), { what: 'the typing note' });
  assert.equal(await page.textContent('#note-typing-advice'), advice);
  assert.match(await page.textContent('#note-typing'), /response window/);

  // Typed by wtype, slower than a paste but arriving: no note.
  await h.waitForListeners(native, ['prereq-status']);
  await h.emit(page, 'prereq-status', Object.assign({}, report, { typing: 'wtype', typing_advice: '' }));
  await h.waitFor(async () => !(await page.isVisible('#desktop-notes')), { what: 'the notes to go' });
});
