// The welcome page (welcome.html) against the stand-in shell: the start
// with and without the shell, the microphone check, the automatic sign-in
// and where it leads, the Google and e-mail sign-in, account creation, the
// reset e-mail and the friendly error texts.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const suite = h.pageSuite();

const USER = { uid: 'u-1', email: 'ada@example.com', display_name: null, provider: 'password' };
const VIEWS = ['loading-state', 'mic-permission', 'landing-view', 'email-view'];

function signedOutNative() {
  return new h.FakeNative()
    .reply('check_mic_access', true)
    .reply('request_mic_access', true)
    .reply('auth_check_saved', null);
}

async function openWelcome({
  native = signedOutNative(),
  storage,
  session,
  shell = true,
  clock = false,
  frame = true,
} = {}) {
  suite.session = await h.newPage(suite.browser, suite.server, { native, shell, analyticsSpy: true });
  const { page } = suite.session;
  if (storage) await h.seedStorage(page, suite.server, storage);
  if (session) {
    // The tab's session storage, as an earlier page in it left it.
    await page.goto(`${suite.server.origin}/__fixtures__/blank.html`);
    await page.evaluate((entries) => {
      for (const [k, v] of Object.entries(entries)) sessionStorage.setItem(k, v);
    }, session);
  }
  // A stopped clock from the first script on: only runFor moves it.
  if (clock) {
    await page.clock.install();
    await h.freezeClock(page);
  }
  await page.goto(`${suite.server.origin}/welcome.html`);
  // The page reads its script once its first frame is drawn: with the clock
  // stopped, that frame is the only time allowed to pass, and the script has
  // started once it has counted the program's opening.
  if (clock && frame) {
    await page.clock.runFor(20);
    await h.waitFor(async () => (await h.analyticsLog(page)).length > 0, { what: 'the page script started' });
  }
  return suite.session;
}

const shownViews = (page) => page.evaluate((ids) => ids.filter((id) => !document.getElementById(id).hidden), VIEWS);

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);

// The loading view is shown before the first command, so the landing view
// after the automatic sign-in's call means its answer was handled.
async function landing(page, native) {
  await h.waitFor(
    async () => native.callsOf('auth_check_saved').length > 0 && (await shownViews(page)).join() === 'landing-view',
    { what: 'the landing view after the automatic sign-in' }
  );
}

async function openEmailForm(page, native) {
  await landing(page, native);
  await page.click('#email-btn-toggle');
  assert.deepEqual(await shownViews(page), ['email-view']);
  // The keyboard goes on in the form, not on the page the button left.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'email');
}

// Waits for the page to leave for the next page and returns its path.
async function nextPage(page) {
  await page.waitForURL((url) => !url.pathname.endsWith('/welcome.html'));
  const url = new URL(page.url());
  return url.pathname.slice(1) + url.hash;
}

test('a start with the shell: no wait, the microphone passes, nobody saved: the landing view', async () => {
  const { page, native } = await openWelcome({ clock: true });
  // With the clock stopped, only a start that does not wait gets this far.
  await landing(page, native);
  // Beside the desktop's report for the hotkey note (below).
  assert.deepEqual(
    native.calls.map((c) => c.name).filter((name) => name !== 'get_prereq_status'),
    ['check_mic_access', 'auth_check_saved', 'get_build_setup']
  );
  assert.deepEqual(await h.analyticsLog(page), [['appOpened'], ['permissionGranted', 'microphone']]);
  assert.deepEqual(
    await page.evaluate(() =>
      ['welcome-dictation-key', 'welcome-wand-key', 'welcome-agent-key'].map(
        (id) => document.getElementById(id).textContent
      )
    ),
    ['RightCtrl', 'RightAlt', 'CapsLock']
  );
  assert.equal(await page.title(), 'Quorl - Get Started');
});

test('the page reads its script only once its first frame, the account check, is drawn', async () => {
  const { page, native } = await openWelcome({ clock: true, frame: false });
  assert.deepEqual(await shownViews(page), ['loading-state']);
  assert.deepEqual(native.calls, []);
  assert.deepEqual(await h.analyticsLog(page), []);
  await page.clock.runFor(20);
  await landing(page, native);
});

// Every change of the shown views from the first parse on, so that a view
// shown for one frame counts.
const RECORD_VIEWS = `(() => {
  const ids = ${JSON.stringify(VIEWS)};
  window.__views = [];
  const note = () => {
    const shown = ids.filter((id) => { const e = document.getElementById(id); return e && !e.hidden; }).join();
    if (shown && window.__views[window.__views.length - 1] !== shown) window.__views.push(shown);
  };
  new MutationObserver(note).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['hidden'] });
})();`;

test('the start shows the account check until it is answered, then the landing view, once', async () => {
  let answer;
  const native = signedOutNative().on('auth_check_saved', () => new Promise((resolve) => (answer = resolve)));
  suite.session = await h.newPage(suite.browser, suite.server, { native });
  const { page } = suite.session;
  await page.addInitScript({ content: RECORD_VIEWS });
  await page.goto(`${suite.server.origin}/welcome.html`);
  await h.waitFor(() => answer !== undefined, { what: 'the automatic sign-in asked for' });
  assert.deepEqual(await shownViews(page), ['loading-state']);
  assert.match(await text(page, 'loading-state'), /Checking account/);
  answer(null);
  await landing(page, native);
  assert.deepEqual(await page.evaluate(() => window.__views), ['loading-state', 'landing-view']);
});

test('without the shell the landing view stays after about 2 s and its buttons do nothing', async () => {
  const { page, logs } = await openWelcome({ shell: false, clock: true });
  const gaveUp = () => logs.some((l) => l.startsWith('error:') && l.includes('shell API is missing'));
  await page.clock.runFor(1900);
  assert.equal(gaveUp(), false, 'still looking after 19 waits');
  await page.clock.runFor(200);
  await h.waitFor(gaveUp, { what: 'the console error' });
  assert.deepEqual(await shownViews(page), ['landing-view']);
  await page.click('#email-btn-toggle');
  await page.click('#google-btn');
  assert.deepEqual(await shownViews(page), ['landing-view']);
  assert.deepEqual(await h.analyticsLog(page), [['appOpened']]);
});

test('the microphone check: rejected counts as granted, a refused request shows the microphone view', async () => {
  const cases = [
    // check answer, request answer (undefined: not asked), view, analytics
    [{ fail: 'check broke' }, undefined, 'landing-view', 'permissionGranted'],
    [false, true, 'landing-view', 'permissionGranted'],
    [false, false, 'mic-permission', 'permissionDenied'],
    [false, { fail: 'request broke' }, 'mic-permission', 'permissionDenied'],
  ];
  for (const [check, request, view, event] of cases) {
    const native = signedOutNative();
    for (const [name, value] of [
      ['check_mic_access', check],
      ['request_mic_access', request],
    ]) {
      if (value && value.fail) native.fail(name, value.fail);
      else if (value !== undefined) native.reply(name, value);
    }
    const { page } = await openWelcome({ native });
    const what = `check ${JSON.stringify(check)}, request ${JSON.stringify(request)}`;
    await h.waitFor(async () => (await shownViews(page)).join() === view && (await h.analyticsLog(page)).length === 2, {
      what,
    });
    assert.deepEqual(await h.analyticsLog(page), [['appOpened'], [event, 'microphone']], what);
    assert.equal(native.callsOf('request_mic_access').length, request === undefined ? 0 : 1, what);
    assert.equal(native.callsOf('auth_check_saved').length, view === 'landing-view' ? 1 : 0, what);
    await suite.session.context.close();
    suite.session = null;
  }
});

test('"Check Again" in the microphone view: "Try Again" on a refusal, the sign-in on success', async () => {
  const native = signedOutNative().reply('check_mic_access', false).reply('request_mic_access', false);
  const { page } = await openWelcome({ native });
  await h.waitFor(async () => (await shownViews(page)).join() === 'mic-permission', { what: 'mic view' });
  native.fail('open_mic_settings', 'no settings here');
  await page.click('#open-settings-btn');
  await h.waitFor(() => native.callsOf('open_mic_settings').length === 1, { what: 'open_mic_settings' });

  const gate = native.hold('check_mic_access');
  await page.click('#check-again-btn');
  await h.waitFor(() => gate.waiting === 1, { what: 'the second check' });
  assert.deepEqual(await page.$eval('#check-again-btn', (b) => [b.textContent, b.disabled]), ['Checking...', true]);
  gate.resolve(false);
  await h.waitFor(async () => (await text(page, 'check-again-btn')) === 'Try Again', { what: 'Try Again' });
  assert.equal(await page.$eval('#check-again-btn', (b) => b.disabled), false);
  assert.deepEqual(await shownViews(page), ['mic-permission']);

  native.reply('check_mic_access', true).reply('auth_check_saved', USER);
  await page.click('#check-again-btn');
  assert.equal(await nextPage(page), 'onboarding.html');
  assert.equal(native.callsOf('request_mic_access').length, 1, 'asked only at the start');
});

test('a saved sign-in leads to the onboarding until it is marked complete, then to the dashboard', async () => {
  const cases = [
    [undefined, 'onboarding.html'],
    ['', 'onboarding.html'],
    ['false', 'app.html#home'],
    ['true', 'app.html#home'],
  ];
  for (const [mark, target] of cases) {
    const native = signedOutNative().reply('auth_check_saved', USER);
    const storage = mark === undefined ? undefined : { quorl_onboarding_complete: mark };
    const { page } = await openWelcome({ native, storage });
    assert.equal(await nextPage(page), target, `mark ${JSON.stringify(mark)}`);
    const log = await page.evaluate(() => window.__analyticsLog);
    assert.ok(!JSON.stringify(log || []).includes('signin'), 'no sign-in event');
    await suite.session.context.close();
    suite.session = null;
  }
});

test('an automatic sign-in that will be tried again says so on the landing view, as plain text', async () => {
  const why = 'Quorl could not reach its sign-in service <b>now</b>. It will be tried again.';
  const native = signedOutNative().fail('auth_check_saved', why);
  const { page } = await openWelcome({ native });
  await landing(page, native);
  assert.equal(await hidden(page, 'landing-error'), false);
  assert.equal(await text(page, 'landing-error'), why);
  assert.equal(await page.$eval('#landing-error', (e) => e.classList.contains('notice')), true);
  assert.equal(await page.$eval('#landing-error', (e) => e.children.length), 0);
  // A sign-in failure afterwards is an error again.
  native.fail('auth_sign_in_google', 'Google sign-in was denied: access_denied');
  await page.click('#google-btn');
  await h.waitFor(async () => (await text(page, 'landing-error')).startsWith('Google'), { what: 'the error' });
  assert.equal(await page.$eval('#landing-error', (e) => e.classList.contains('notice')), false);
});

test('right after a sign-out that left something behind: its warning, once, and no automatic sign-in', async () => {
  const warning = 'You are signed out, but Quorl could not remove your saved sign-in: keyring gone';
  const native = signedOutNative();
  const { page } = await openWelcome({ native, session: { quorl_signout_warning: warning } });
  await h.waitFor(
    async () => (await shownViews(page)).join() === 'landing-view' && !(await hidden(page, 'landing-error')),
    {
      what: 'the landing view with the warning',
    }
  );
  assert.equal(await text(page, 'landing-error'), warning);
  assert.equal(native.callsOf('auth_check_saved').length, 0);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('quorl_signout_warning')), null);
  // Its buttons work.
  await page.click('#email-btn-toggle');
  assert.deepEqual(await shownViews(page), ['email-view']);
});

test('e-mail sign-in: the address trimmed, the password as typed, busy until the answer', async () => {
  const native = signedOutNative();
  const gate = native.hold('auth_sign_in_email');
  const { page } = await openWelcome({ native });
  await openEmailForm(page, native);
  await page.fill('#email', '  ada@example.com  ');
  await page.fill('#password', ' pass word ');
  await page.press('#password', 'Enter');
  await h.waitFor(() => gate.waiting === 1, { what: 'the sign-in call' });
  assert.deepEqual(native.callsOf('auth_sign_in_email')[0].args, {
    email: 'ada@example.com',
    password: ' pass word ',
  });
  const busy = await page.evaluate(() => Array.from(document.querySelectorAll('.btn, input'), (e) => e.disabled));
  assert.ok(busy.length > 6 && busy.every(Boolean), 'every button and field disabled');
  assert.equal(await page.$eval('#back-btn', (b) => b.disabled), false, '"Back" is not a .btn');

  gate.reject('INVALID_PASSWORD');
  await h.waitFor(async () => !(await hidden(page, 'error-message')), { what: 'the error line' });
  assert.equal(await text(page, 'error-message'), 'Incorrect password.');
  assert.equal(await page.$eval('#sign-in-btn', (b) => b.disabled), false, 'busy state left');
  assert.equal(await page.inputValue('#password'), ' pass word ', 'typed values stay');
  assert.deepEqual(await h.analyticsLog(page, 'signinFailed'), [['signinFailed', 'email', 'INVALID_PASSWORD']]);

  // The next attempt hides the old error while it runs, and succeeds.
  await page.click('#sign-in-btn');
  await h.waitFor(() => gate.waiting === 1, { what: 'the second sign-in call' });
  assert.equal(await hidden(page, 'error-message'), true);
  gate.resolve(USER);
  assert.equal(await nextPage(page), 'onboarding.html');
  assert.deepEqual(await h.analyticsLog(page, 'signinCompleted'), [['signinCompleted', 'email']]);
});

test('the browser checks the sign-in fields before anything is sent', async () => {
  const { page, native } = await openWelcome();
  await openEmailForm(page, native);
  for (const [email, password] of [
    ['', 'secret'],
    ['ada@example.com', ''],
    ['not an address', 'secret'],
    ['   ', 'secret'],
  ]) {
    await page.fill('#email', email);
    await page.fill('#password', password);
    await page.click('#sign-in-btn');
  }
  assert.equal(native.callsOf('auth_sign_in_email').length, 0);
  assert.deepEqual(await shownViews(page), ['email-view']);
});

test('"Create Account": empty fields are named, failures are friendly, success goes on', async () => {
  const native = signedOutNative();
  const { page } = await openWelcome({ native });
  await openEmailForm(page, native);
  await page.fill('#email', 'ada@example.com');
  await page.click('#create-account-btn');
  assert.equal(await text(page, 'error-message'), 'Enter email and password to create account');
  assert.equal(native.callsOf('auth_sign_up_email').length, 0);

  native.fail('auth_sign_up_email', 'EMAIL_EXISTS');
  await page.fill('#password', 'secret1');
  await page.click('#create-account-btn');
  await h.waitFor(async () => (await text(page, 'error-message')) === 'Account already exists. Try signing in.', {
    what: 'the friendly error',
  });
  assert.deepEqual(await h.analyticsLog(page, 'signupFailed'), [['signupFailed', 'email', 'EMAIL_EXISTS']]);

  native.reply('auth_sign_up_email', USER);
  await page.click('#create-account-btn');
  assert.equal(await nextPage(page), 'onboarding.html');
  assert.deepEqual(
    native.callsOf('auth_sign_up_email').map((c) => c.args),
    [
      { email: 'ada@example.com', password: 'secret1' },
      { email: 'ada@example.com', password: 'secret1' },
    ]
  );
  assert.deepEqual(await h.analyticsLog(page, 'signupCompleted'), [['signupCompleted', 'email']]);
});

test('error texts become friendly messages, inserted as plain text', async () => {
  const long = 'x'.repeat(150);
  const cases = [
    ['', 'Something went wrong. Please try again.'],
    ['EMAIL_NOT_FOUND', 'No account found with this email.'],
    ['Sign in failed: invalid_password', 'Incorrect password.'],
    ['INVALID_LOGIN_CREDENTIALS', 'Incorrect password.'],
    ['EMAIL_EXISTS', 'Account already exists. Try signing in.'],
    ['WEAK_PASSWORD : Password should be at least 6 characters', 'Password must be at least 6 characters.'],
    ['TOO_MANY_ATTEMPTS_TRY_LATER', 'Too many attempts. Please wait and try again.'],
    ['Network unreachable', 'Network error. Check your internet connection.'],
    ['Failed to fetch', 'Network error. Check your internet connection.'],
    // The first match wins.
    ['EMAIL_NOT_FOUND after a NETWORK hiccup', 'No account found with this email.'],
    // A technical text is never shown: a transport failure is said in words,
    // anything else in the general sentence; Quorl's own sentences pass.
    [
      "error sending request: Couldn't connect to server: Failed to connect to 127.0.0.1 port 9 after 0 ms",
      'Quorl cannot reach its sign-in service. Check your internet connection and try again.',
    ],
    [
      'error sending request: Could not resolve host: identitytoolkit.googleapis.com',
      'Quorl cannot reach its sign-in service. Check your internet connection and try again.',
    ],
    [long, 'Sign-in failed. Please try again.'],
    ['y'.repeat(100), 'Sign-in failed. Please try again.'],
    ['<img src=x onerror="window.__owned=1">', 'Sign-in failed. Please try again.'],
    [
      "This build of Quorl has no Google sign-in, as it was made without a Google client (GOOGLE_CLIENT_ID). Sign in with e-mail, or use a build made with Quorl's settings.",
      "This build of Quorl has no Google sign-in, as it was made without a Google client (GOOGLE_CLIENT_ID). Sign in with e-mail, or use a build made with Quorl's settings.",
    ],
    [
      'Quorl could not reach its sign-in service, so you are not signed in yet.',
      'Quorl could not reach its sign-in service, so you are not signed in yet.',
    ],
  ];
  const native = signedOutNative();
  const { page } = await openWelcome({ native });
  await openEmailForm(page, native);
  await page.fill('#email', 'ada@example.com');
  await page.fill('#password', 'secret1');
  for (const [error, shown] of cases) {
    native.fail('auth_sign_up_email', error);
    await page.evaluate(() => {
      document.getElementById('error-message').textContent = '';
    });
    await page.click('#create-account-btn');
    await h.waitFor(async () => (await text(page, 'error-message')) !== '', { what: error });
    assert.equal(await text(page, 'error-message'), shown, JSON.stringify(error));
  }
  assert.equal(await page.$$eval('#error-message img', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
});

test('the reset form: required address, the sent message, back to sign-in 2 s later', async () => {
  const native = signedOutNative();
  const { page } = await openWelcome({ native, clock: true });
  await openEmailForm(page, native);
  await page.fill('#email', 'typed@example.com');
  await page.click('#forgot-password-link');
  assert.equal(new URL(page.url()).hash, '', 'the link does not navigate');
  const form = () =>
    page.evaluate(() => ({
      signIn: !document.getElementById('auth-form').hidden,
      reset: !document.getElementById('reset-form').hidden,
      title: document.getElementById('email-title').textContent,
      back: !document.getElementById('back-btn').hidden,
      message: document.getElementById('reset-message').hidden
        ? null
        : document.getElementById('reset-message').textContent,
      resetEmail: document.getElementById('reset-email').value,
    }));
  assert.deepEqual(await form(), {
    signIn: false,
    reset: true,
    title: 'Reset Password',
    back: false,
    message: null,
    resetEmail: '',
  });

  await page.click('#send-reset-btn');
  assert.equal((await form()).message, 'Please enter your email address.');
  assert.equal(native.callsOf('auth_send_password_reset').length, 0);

  native.fail('auth_send_password_reset', 'EMAIL_NOT_FOUND');
  await page.fill('#reset-email', ' nobody@example.com ');
  await page.click('#send-reset-btn');
  await h.waitFor(async () => (await form()).message === 'No account found with this email.', {
    what: 'the failure message',
  });

  native.reply('auth_send_password_reset', null);
  await page.evaluate(() => {
    const line = document.getElementById('error-message');
    line.textContent = 'old error';
    line.hidden = false;
  });
  await page.click('#send-reset-btn');
  await h.waitFor(async () => (await form()).message === 'Reset email sent! Check your inbox.', {
    what: 'the sent message',
  });
  assert.equal(await hidden(page, 'error-message'), true, 'the sign-in error line is hidden');
  assert.deepEqual(
    native.callsOf('auth_send_password_reset').map((c) => c.args),
    [{ email: 'nobody@example.com' }, { email: 'nobody@example.com' }]
  );
  await page.clock.runFor(1900);
  assert.equal((await form()).reset, true, 'still on the reset form');
  await page.clock.runFor(200);
  assert.deepEqual(await form(), {
    signIn: true,
    reset: false,
    title: 'Sign in with Email',
    back: true,
    message: null,
    resetEmail: 'nobody@example.com',
  });

  await page.click('#forgot-password-link');
  await page.click('#cancel-reset-btn');
  assert.equal((await form()).signIn, true);
  await page.click('#back-btn');
  assert.deepEqual(await shownViews(page), ['landing-view']);
});

test('"Continue with Google" shows its flow waiting and stays usable: a new press takes over from the waiting one', async () => {
  const native = signedOutNative();
  const gate = native.hold('auth_sign_in_google');
  const { page } = await openWelcome({ native });
  await landing(page, native);
  const button = () => page.$eval('#google-btn', (b) => [b.disabled, b.classList.contains('busy')]);
  await page.click('#google-btn');
  await h.waitFor(() => gate.waiting === 1, { what: 'the Google flow' });
  assert.deepEqual(await button(), [false, true]);

  // The user closed the browser tab and presses again: a second flow, which
  // ends the first one natively; the first one's answer is not shown.
  await page.click('#google-btn');
  await h.waitFor(() => gate.waiting === 2, { what: 'the second Google flow' });
  const delivered = native.delivered;
  gate.reject('Google sign-in was cancelled');
  await h.waitFor(() => native.delivered > delivered, { what: "the first flow's answer" });
  assert.equal(await hidden(page, 'landing-error'), true);
  assert.deepEqual(await button(), [false, true]);

  // An e-mail attempt meanwhile leaves the Google flow waiting and its button usable.
  native.fail('auth_sign_in_email', 'EMAIL_NOT_FOUND');
  await page.click('#email-btn-toggle');
  await page.fill('#email', 'ada@example.com');
  await page.fill('#password', 'secret1');
  await page.click('#sign-in-btn');
  await h.waitFor(async () => !(await hidden(page, 'error-message')), { what: 'the e-mail error' });
  assert.deepEqual(await button(), [false, true]);
  await page.click('#back-btn');

  // The waiting flow fails: shown, and the button is at rest.
  gate.reject('The browser sign-in was cancelled');
  await h.waitFor(async () => !(await hidden(page, 'landing-error')), { what: 'the Google error' });
  assert.equal(await text(page, 'landing-error'), 'The browser sign-in was cancelled');
  assert.deepEqual(await button(), [false, false]);
  assert.deepEqual(await h.analyticsLog(page, 'signinFailed'), [
    ['signinFailed', 'email', 'EMAIL_NOT_FOUND'],
    ['signinFailed', 'google', 'The browser sign-in was cancelled'],
  ]);

  await page.click('#google-btn');
  await h.waitFor(() => gate.waiting === 1, { what: 'the third Google flow' });
  gate.resolve(USER);
  assert.equal(await nextPage(page), 'onboarding.html');
  assert.deepEqual(await h.analyticsLog(page, 'signinCompleted'), [['signinCompleted', 'google']]);
});

test('a build without its settings says on the landing view what it lacks, as plain text', async () => {
  const missing = [
    "a key for Quorl's sign-in service (FIREBASE_API_KEY), so signing in cannot work",
    'a Google client (GOOGLE_CLIENT_ID), so Google sign-in cannot work',
    '<b>the address</b>',
  ];
  const cases = [
    [{ missing }, missing],
    [{ missing: [] }, null],
  ];
  for (const [setup, shown] of cases) {
    const native = signedOutNative().reply('get_build_setup', setup);
    const { page } = await openWelcome({ native });
    await h.waitFor(() => native.callsOf('get_build_setup').length === 1, { what: 'the question' });
    await native.settled();
    const seen = await page.evaluate(() => {
      const box = document.getElementById('build-setup');
      return box.hidden ? null : [...box.querySelectorAll('li')].map((li) => li.textContent);
    });
    assert.deepEqual(seen, shown);
    assert.equal(await page.$$eval('#build-setup b', (b) => b.length), 0);
    await suite.session.context.close();
    suite.session = null;
  }
});

test('with no browser to open, the Google sign-in address is shown to copy while the sign-in waits', async () => {
  const native = signedOutNative();
  native.hold('auth_sign_in_google');
  const { page } = await openWelcome({ native });
  await page.click('#google-btn');
  await h.waitFor(() => native.callsOf('auth_sign_in_google').length === 1, { what: 'the sign-in' });
  const url = 'https://accounts.example/o/oauth2/v2/auth?client_id=c&state=s';
  await h.emit(page, 'sign-in-address', url);
  assert.equal(await page.$eval('#sign-in-address', (e) => e.hidden), false);
  assert.equal(await page.$eval('#sign-in-address-url', (e) => e.value), url);
  assert.equal(
    await page.$eval('#sign-in-address-url', (e) => e.getAttribute('aria-labelledby')),
    'sign-in-address-text'
  );
  await page.click('#copy-sign-in-address');
  await h.waitFor(async () => (await text(page, 'copy-sign-in-address')) === 'Copied', { what: 'the copy' });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
});

test('before sign-in the page says when the keys cannot work on this desktop, why, and what to do', async () => {
  const report = { platform: 'linux-wayland', wayland: true, tray: true, hotkeys: 'pending' };
  const native = signedOutNative().reply('get_prereq_status', report);
  const { page } = await openWelcome({ native });
  await landing(page, native);
  await h.waitFor(() => native.callsOf('get_prereq_status').length === 1, { what: 'the report asked for' });
  await h.waitForListeners(native, ['prereq-status']);
  assert.equal(await hidden(page, 'welcome-hotkey-note'), true, 'nothing while the listeners look');

  const advice = (reason, words) => Object.assign({}, report, { hotkey_advice: { reason, text: words } });
  const cases = [
    // The devices gave no keyboard; the portal's toggles work.
    [
      Object.assign(advice('not-in-input-group', 'This user is not in the input group.'), { hotkeys: 'toggle' }),
      /^The keys work as toggles through your desktop's shortcuts.*Push-to-talk is not there: This user is not in the input group\.$/,
    ],
    // Neither: no key starts a session, and this desktop's way is said.
    [
      Object.assign(advice('no-keyboard, portal-missing', 'None is a keyboard. sway has no portal.'), {
        hotkeys: 'none',
      }),
      /^Quorl cannot hear its hotkeys on this desktop, so no dictation can start\. None is a keyboard\. sway has no portal\.$/,
    ],
    // A report without the listeners' reasons still says what can be done.
    [Object.assign({}, report, { hotkeys: 'none' }), /input group.*global shortcuts portal/],
  ];
  for (const [sent, says] of cases) {
    await h.emit(page, 'prereq-status', sent);
    await h.waitFor(async () => says.test(await text(page, 'welcome-hotkey-note')), { what: String(says) });
    assert.equal(await hidden(page, 'welcome-hotkey-note'), false);
  }
  // Push-to-talk works: the note goes; the words are text, never markup.
  await h.emit(page, 'prereq-status', Object.assign({}, report, { hotkeys: 'push-to-talk' }));
  await h.waitFor(() => hidden(page, 'welcome-hotkey-note'), { what: 'the note to go' });
  await h.emit(page, 'prereq-status', Object.assign(advice('x', '<b>bold</b>'), { hotkeys: 'toggle' }));
  await h.waitFor(async () => (await text(page, 'welcome-hotkey-note')).endsWith('<b>bold</b>'), { what: 'text' });
  assert.equal(await page.evaluate(() => document.querySelector('#welcome-hotkey-note b')), null);
});
