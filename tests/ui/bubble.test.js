// The status bubble page (index.html) against the stand-in shell: state
// words and their look, transcript, errors, the microphone display, tones.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const suite = h.pageSuite();

const EVENTS = [
  'hotkey-pressed',
  'hotkey-released',
  'wand-hotkey-pressed',
  'wand-hotkey-released',
  'agent-hotkey-pressed',
  'agent-hotkey-released',
  'state-changed',
  'final-text',
  'gateway-error',
  'injection-error',
  'injection-success',
  'mic-permission-needed',
  'history-not-saved',
  'bubble-listening-drawn',
];

async function openBubble({ storage, clock = false, native } = {}) {
  suite.session = await h.newPage(suite.browser, suite.server, { label: 'bubble', audioSpy: true, native });
  const { page } = suite.session;
  await page.setViewportSize({ width: 360, height: 64 });
  if (storage) await h.seedStorage(page, suite.server, storage);
  if (clock) await page.clock.install();
  await page.goto(`${suite.server.origin}/index.html`);
  await h.waitForListeners(suite.session.native, EVENTS);
  if (clock) await h.freezeClock(page);
  return suite.session;
}

const view = (page) =>
  page.evaluate(() => {
    const bubble = document.getElementById('bubble');
    return {
      status: document.getElementById('status-text').textContent,
      transcript: document.getElementById('transcript').textContent,
      classes: ['listening', 'processing', 'hidden'].filter((c) => bubble.classList.contains(c)),
      spinner: !document.getElementById('processing-spinner').hidden,
    };
  });

const tones = (page) => page.evaluate(() => window.__audioLog.map((t) => JSON.parse(JSON.stringify(t))));

test('the events are registered in order and the page starts at "Ready"', async () => {
  const { page, native } = await openBubble();
  assert.deepEqual(native.listens, EVENTS);
  assert.deepEqual(await view(page), { status: 'Ready', transcript: '', classes: [], spinner: false });
  assert.equal(native.calls.length, 0, 'the bubble sends no command by itself');
});

test('every state word and its display, by the key that started the session', async () => {
  const { page } = await openBubble();
  const cases = [
    // key event before the state, state word, expected display
    [null, 'ready', { status: 'Ready', classes: [], spinner: false }],
    [null, 'capturing', { status: 'Capturing selection...', classes: [], spinner: false }],
    [null, 'connecting', { status: 'Connecting...', classes: [], spinner: false }],
    ['hotkey-pressed', 'listening', { status: 'Listening', classes: ['listening'], spinner: false }],
    ['hotkey-pressed', 'processing', { status: 'Processing', classes: ['processing'], spinner: true }],
    ['wand-hotkey-pressed', 'listening', { status: 'Screen Awareness', classes: ['listening'], spinner: false }],
    ['wand-hotkey-pressed', 'processing', { status: 'Transforming', classes: ['processing'], spinner: true }],
    ['agent-hotkey-pressed', 'listening', { status: 'Voice Agent', classes: ['listening'], spinner: false }],
    ['agent-hotkey-pressed', 'processing', { status: 'Running', classes: ['processing'], spinner: true }],
    [null, 'injecting', { status: 'Done', classes: [], spinner: false }],
    [null, 'idle', { status: 'Ready', classes: ['hidden'], spinner: false }],
  ];
  for (const [key, word, expected] of cases) {
    await h.emit(page, 'state-changed', 'idle');
    if (key) await h.emit(page, key);
    await h.emit(page, 'state-changed', word);
    const got = await view(page);
    assert.deepEqual(
      { status: got.status, classes: got.classes, spinner: got.spinner },
      expected,
      `${key || '-'} then ${word}`
    );
  }

  // An unknown word only clears the state classes and the spinner.
  await h.emit(page, 'hotkey-pressed');
  await h.emit(page, 'state-changed', 'processing');
  await h.emit(page, 'state-changed', 'something-new');
  assert.deepEqual(await view(page), { status: 'Processing', transcript: '', classes: [], spinner: false });

  // The agent flag lasts until "idle": a dictation press after it does not clear it.
  await h.emit(page, 'state-changed', 'idle');
  await h.emit(page, 'agent-hotkey-pressed');
  await h.emit(page, 'hotkey-pressed');
  await h.emit(page, 'state-changed', 'listening');
  assert.equal((await view(page)).status, 'Voice Agent');
  await h.emit(page, 'state-changed', 'idle');
  await h.emit(page, 'hotkey-pressed');
  await h.emit(page, 'state-changed', 'listening');
  assert.equal((await view(page)).status, 'Listening');
});

test('the transcript follows "final-text" and is emptied only by idle and key presses', async () => {
  const { page } = await openBubble();
  await h.emit(page, 'hotkey-pressed');
  await h.emit(page, 'state-changed', 'listening');
  await h.emit(page, 'final-text', 'Hello <b>world</b> & more');
  await h.emit(page, 'state-changed', 'processing');
  await h.emit(page, 'state-changed', 'injecting');
  let v = await view(page);
  assert.equal(v.transcript, 'Hello <b>world</b> & more');
  assert.equal(await page.$$eval('#transcript b', (b) => b.length), 0, 'shown as plain text');

  for (const key of ['hotkey-pressed', 'wand-hotkey-pressed', 'agent-hotkey-pressed']) {
    await h.emit(page, 'final-text', 'some words');
    await h.emit(page, key);
    assert.equal((await view(page)).transcript, '', key);
  }
  await h.emit(page, 'final-text', 'again');
  await h.emit(page, 'hotkey-released');
  assert.equal((await view(page)).transcript, 'again');
  await h.emit(page, 'state-changed', 'idle');
  v = await view(page);
  assert.equal(v.transcript, '');
});

const MIC_SENTENCE =
  'Quorl cannot hear a microphone. Connect one, and check that the sound server (PipeWire or PulseAudio) is running.';
const GENERIC = 'Something went wrong. Please try again.';

test('gateway errors are shown in friendly words, never as the technical text', async () => {
  const { page } = await openBubble();
  const long = 'q'.repeat(150);
  const cases = [
    ['', 'Something went wrong.'],
    [null, 'Something went wrong.'],
    ['Connection refused', 'Cannot reach Quorl servers. Check your internet connection.'],
    ['UNAVAILABLE: failed to connect to all addresses', 'Cannot reach Quorl servers. Check your internet connection.'],
    ['DEADLINE_EXCEEDED: request timed out', 'Request timed out. Please try again.'],
    ['Gateway Timeout', 'Request timed out. Please try again.'],
    ['UNAUTHENTICATED: bad TOKEN', 'Session expired. Please sign in again.'],
    ['401 Unauthorized', 'Session expired. Please sign in again.'],
    ['Audio capture failed: No input device available', MIC_SENTENCE],
    ['Microphone busy', MIC_SENTENCE],
    ['INTERNAL: model crashed', GENERIC],
    [`code: 'Unknown error', message: "Exception iterating responses: boom"`, GENERIC],
    ['Exception iterating responses.', GENERIC],
    [long, GENERIC],
    ['\u{1F600}'.repeat(101), GENERIC],
    // Quorl's own sentences are shown as they come.
    [
      "Quorl's service did not answer in time, so nothing was typed. Please try again.",
      "Quorl's service did not answer in time, so nothing was typed. Please try again.",
    ],
    ['Your sign-in has expired. Sign in to Quorl again.', 'Your sign-in has expired. Sign in to Quorl again.'],
  ];
  for (const [payload, shown] of cases) {
    await h.emit(page, 'hotkey-pressed');
    await h.emit(page, 'state-changed', 'listening');
    await h.emit(page, 'gateway-error', payload);
    const v = await view(page);
    assert.equal(v.status, shown === MIC_SENTENCE ? 'No microphone' : 'Error', String(payload));
    assert.equal(v.transcript, shown, String(payload));
    assert.deepEqual(v.classes, [], 'listening and processing removed');
  }
});

test('a gateway error is shown whole inside the 360 x 64 window, on two lines or three', async () => {
  const { page } = await openBubble();
  const messages = [
    'Connection refused',
    'DEADLINE_EXCEEDED: request timed out',
    'UNAUTHENTICATED: bad token',
    'Microphone busy',
    'INTERNAL: the model could not finish the answer',
    'The speech service answered with a status that this version does not know, please update Quorl soon',
    MIC_SENTENCE,
    "Quorl's service did not answer in time, so nothing was typed. What you said is kept in History.",
  ];
  for (const message of messages) {
    await h.emit(page, 'hotkey-pressed');
    await h.emit(page, 'state-changed', 'listening');
    await h.emit(page, 'gateway-error', message);
    await h.animationsDone(page);
    const seen = await page.evaluate(() => {
      const t = document.getElementById('transcript');
      const r = document.getElementById('bubble').getBoundingClientRect();
      const lines = Math.round(t.clientHeight / parseFloat(getComputedStyle(t).lineHeight));
      return {
        cut: t.scrollHeight > t.clientHeight + 1 || t.scrollWidth > t.clientWidth + 1,
        inside: r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight,
        lines,
      };
    });
    assert.deepEqual({ cut: seen.cut, inside: seen.inside }, { cut: false, inside: true }, message);
    assert.ok(seen.lines <= 3, `${message}: ${seen.lines} lines`);
  }
  // The server message that used to be cut after "Check you" reads whole.
  assert.equal((await view(page)).status, 'Error');
});

test('a gateway error stays on the pill until the session ends it, and is announced at once', async () => {
  const { page } = await openBubble({ clock: true });
  const alert = () => page.$eval('[role="alert"]', (e) => e.textContent);

  await h.emit(page, 'state-changed', 'connecting');
  await h.emit(page, 'gateway-error', 'Connection refused');
  assert.equal(await alert(), 'Error: Cannot reach Quorl servers. Check your internet connection.');
  // The session keeps it on screen while the key is held and a while
  // after: the page does not take it away by itself.
  await page.clock.runFor(10000);
  assert.deepEqual((await view(page)).classes, []);
  assert.ok(await page.$eval('#bubble', (b) => b.classList.contains('error')));
  await h.emit(page, 'state-changed', 'idle');
  assert.deepEqual((await view(page)).classes, ['hidden']);
  assert.equal(await alert(), '');

  // The spinner keeps its visibility through the error display.
  await h.emit(page, 'hotkey-pressed');
  await h.emit(page, 'state-changed', 'processing');
  await h.emit(page, 'gateway-error', 'INTERNAL: hiccup');
  assert.equal((await view(page)).spinner, true);
  // The state word is a polite live region of its own.
  assert.deepEqual(await page.$eval('#status-text', (e) => [e.getAttribute('role'), e.getAttribute('aria-live')]), [
    'status',
    'polite',
  ]);
});

test('a history that cannot be saved is told on the pill', async () => {
  const { page } = await openBubble();
  const told =
    'Quorl cannot save your history: the data folder cannot be written (is the disk full?). Your text was still delivered.';
  await h.emit(page, 'history-not-saved', told);
  const v = await view(page);
  assert.equal(v.status, 'Not saved');
  assert.equal(v.transcript, told);
  assert.equal(await page.$eval('[role="alert"]', (e) => e.textContent), `Not saved: ${told}`);
});

test('an injection error turns the status red for 3 s; the words stay until the next state', async () => {
  const { page } = await openBubble({ clock: true });
  await h.addStyles(page, '* { transition: none !important; }');
  const colour = () => page.$eval('#status-text', (e) => getComputedStyle(e).color);
  const normal = await colour();
  assert.equal(normal, 'rgba(255, 255, 255, 0.5)');
  await h.emit(page, 'state-changed', 'injecting');
  await h.emit(page, 'injection-error', 'xdo: Connection refused by display');
  assert.equal(
    (await view(page)).status,
    'Could not type the text: Cannot reach Quorl servers. Check your internet connection.'
  );
  assert.equal(await colour(), 'rgb(239, 68, 68)');
  await page.clock.runFor(3100);
  assert.equal(await colour(), normal);
  assert.match((await view(page)).status, /^Could not type the text: /);
  await h.emit(page, 'state-changed', 'idle');
  assert.equal((await view(page)).status, 'Ready');
});

const MIC_ERROR = 'Audio capture failed: No input device available';
const linkOf = (page) => page.$$eval('#transcript a', (a) => a.map((e) => e.textContent));

test('after a microphone error "Open Settings" opens the desktop\'s sound settings, a refusal logged only', async () => {
  const native = new h.FakeNative()
    .reply('microphone_settings_available', true)
    .fail('open_microphone_settings', 'pavucontrol exited with status 1');
  const { page, logs } = await openBubble({ native });
  await h.emit(page, 'state-changed', 'listening');
  await h.emit(page, 'mic-permission-needed', MIC_ERROR);
  await h.waitFor(async () => (await linkOf(page)).length === 1, { what: 'the link' });
  let v = await view(page);
  assert.equal(v.status, 'No microphone');
  assert.equal(v.transcript, `${MIC_SENTENCE} Open Settings`);
  const link = await page.$eval('#transcript a', (a) => {
    const s = getComputedStyle(a);
    return { text: a.textContent, color: s.color, line: s.textDecorationLine, cursor: s.cursor };
  });
  assert.deepEqual(link, { text: 'Open Settings', color: 'rgb(255, 107, 53)', line: 'underline', cursor: 'pointer' });

  await page.click('#transcript a');
  await h.waitFor(() => logs.some((m) => m.includes('pavucontrol exited with status 1')), {
    what: 'logged refusal',
  });
  assert.deepEqual(
    native.callsOf('open_microphone_settings').map((c) => c.args),
    [{}]
  );
  v = await view(page);
  assert.equal(v.transcript, `${MIC_SENTENCE} Open Settings`, 'nothing changes on screen');

  // The gateway error that follows at once keeps the way to the settings
  // beside its own text; any other error has none.
  await h.emit(page, 'gateway-error', MIC_ERROR);
  await h.waitFor(async () => (await view(page)).transcript === `${MIC_SENTENCE} Open Settings`, {
    what: 'the error with its link',
  });
  assert.equal((await view(page)).status, 'No microphone');
  await page.click('#transcript a');
  await h.waitFor(() => native.callsOf('open_microphone_settings').length === 2, { what: 'the second open' });
  await h.emit(page, 'gateway-error', 'Connection refused');
  await native.settled();
  assert.equal((await view(page)).transcript, 'Cannot reach Quorl servers. Check your internet connection.');
  assert.deepEqual(await linkOf(page), []);
});

test('on a desktop without sound settings the microphone error offers no link', async () => {
  const native = new h.FakeNative().reply('microphone_settings_available', false);
  const { page } = await openBubble({ native });
  await h.emit(page, 'state-changed', 'listening');
  await h.emit(page, 'mic-permission-needed', MIC_ERROR);
  await h.waitFor(() => native.callsOf('microphone_settings_available').length === 1, { what: 'the question' });
  await native.settled();
  let v = await view(page);
  assert.equal(v.status, 'No microphone');
  assert.equal(v.transcript, MIC_SENTENCE);
  await h.emit(page, 'gateway-error', MIC_ERROR);
  await h.waitFor(() => native.callsOf('microphone_settings_available').length === 2, { what: 'the second question' });
  await native.settled();
  v = await view(page);
  assert.equal(v.transcript, MIC_SENTENCE);
  assert.deepEqual(await linkOf(page), []);
  assert.equal(native.callsOf('open_microphone_settings').length, 0);
});

const START_TONE = [
  { param: 'gain', kind: 'set', value: 0.15, time: 10 },
  { param: 'gain', kind: 'exponential', value: 0.001, time: 10.16 },
  { param: 'frequency', kind: 'set', value: 440, time: 10 },
  { param: 'frequency', kind: 'set', value: 587, time: 10.08 },
];
const STOP_TONE = [
  { param: 'gain', kind: 'set', value: 0.15, time: 10 },
  { param: 'gain', kind: 'exponential', value: 0.001, time: 10.15 },
  { param: 'frequency', kind: 'set', value: 587, time: 10 },
  { param: 'frequency', kind: 'exponential', value: 330, time: 10.15 },
];

const sortSchedule = (s) =>
  s.slice().sort((a, b) => a.param.localeCompare(b.param) || a.time - b.time || a.kind.localeCompare(b.kind));

// An audio context only while a tone plays: a context kept for the page's
// life keeps WebKit's media player on the desktop's bus.
test('listening and processing play their tones, each on an audio context closed once it ends', async () => {
  for (const storage of [undefined, { quorl_sounds: 'true' }, { quorl_sounds: 'yes' }]) {
    const { page } = await openBubble({ storage });
    assert.equal(await page.evaluate(() => window.__audioContexts || 0), 0, 'none at load');
    await h.emit(page, 'hotkey-pressed');
    await h.emit(page, 'state-changed', 'listening');
    await h.emit(page, 'state-changed', 'processing');
    await h.emit(page, 'state-changed', 'injecting');
    await h.emit(page, 'state-changed', 'idle');
    const played = await tones(page);
    assert.equal(played.length, 2, JSON.stringify(storage));
    assert.deepEqual(sortSchedule(played[0].schedule), sortSchedule(START_TONE));
    assert.deepEqual([played[0].type, played[0].started, played[0].stopped], ['sine', 10, 10.16]);
    assert.deepEqual(sortSchedule(played[1].schedule), sortSchedule(STOP_TONE));
    assert.deepEqual([played[1].started, played[1].stopped], [10, 10.15]);
    const made = await page.evaluate(() => window.__audioContexts);
    assert.ok(made === 1 || made === 2, `${made} contexts`);
    await h.waitFor(() => page.evaluate(() => window.__audioClosed === window.__audioContexts), {
      what: 'every context closed',
    });
    await suite.session.context.close();
    suite.session = null;
  }
});

test('with quorl_sounds "false" the states change the display but play no tone', async () => {
  const { page } = await openBubble({ storage: { quorl_sounds: 'false' } });
  await h.emit(page, 'wand-hotkey-pressed');
  await h.emit(page, 'state-changed', 'listening');
  assert.equal((await view(page)).status, 'Screen Awareness');
  await h.emit(page, 'state-changed', 'processing');
  assert.equal((await view(page)).status, 'Transforming');
  assert.deepEqual(await tones(page), []);
});

// With a compositor the pill's coming in is moved by the compositor
// alone; a colour that faded with it was a repaint in every frame.
test('the pill comes in by opacity and transform, and takes the colours of listening at once', async () => {
  const { page } = await openBubble();
  const look = () =>
    page.evaluate(() => {
      const style = getComputedStyle(document.getElementById('bubble'));
      return {
        transitions: style.transitionProperty,
        durations: style.transitionDuration,
        border: style.borderTopColor,
      };
    });
  await h.emit(page, 'state-changed', 'idle');
  await h.emit(page, 'state-changed', 'connecting');
  const connecting = await look();
  assert.equal(connecting.transitions, 'opacity, transform');
  assert.equal(connecting.durations, '0.3s, 0.3s');
  await h.emit(page, 'state-changed', 'listening');
  const listening = await look();
  assert.equal(listening.border, 'rgba(59, 130, 246, 0.4)');
  assert.notEqual(listening.border, connecting.border);
});

test('while listening the bars and the ring move on a beat of 0.25 s, and stop with it', async () => {
  const { page } = await openBubble({ clock: true });
  const frame = () =>
    page.evaluate(() => ({
      bars: Array.from(document.querySelectorAll('.waveform .bar'), (b) => b.style.transform),
      ring: [
        document.querySelector('.pulse-ring').style.transform,
        document.querySelector('.pulse-ring').style.opacity,
      ],
    }));
  await h.emit(page, 'state-changed', 'listening');
  const first = await frame();
  // Each bar one beat behind the one before, a wave over six beats:
  // 4 px, then 4 + 14 * 1/3 px... up to 18 px and down again.
  assert.deepEqual(first.bars, ['scaleY(0.2222)', 'scaleY(0.4815)', 'scaleY(0.7407)', 'scaleY(1)', 'scaleY(0.7407)']);
  assert.deepEqual(first.ring, ['scale(0.8)', '0.8']);
  await page.clock.runFor(249);
  assert.deepEqual(await frame(), first, 'nothing moves between beats');
  await page.clock.runFor(1);
  const second = await frame();
  assert.deepEqual(second.bars.slice(1), first.bars.slice(0, 4));
  assert.deepEqual(second.ring, ['scale(0.9)', '0.7']);
  await page.clock.runFor(1250);
  assert.deepEqual((await frame()).bars, first.bars, 'the bars come round in 1.5 s');
  await page.clock.runFor(500);
  assert.deepEqual((await frame()).ring, first.ring, 'the ring comes round in 2 s');
  await h.emit(page, 'state-changed', 'processing');
  const still = { bars: ['', '', '', '', ''], ring: ['', ''] };
  assert.deepEqual(await frame(), still);
  await page.clock.runFor(500);
  assert.deepEqual(await frame(), still, 'no beat after listening');
});

// The shell draws the bars and the ring natively while the page asks, so
// that their beat costs the web process nothing.
test('while listening the page asks the shell to draw its indicator, and stops its own beat once it does', async () => {
  const { page, native } = await openBubble({ clock: true });
  await h.addStyles(page, '*, *::before, *::after { transition: none !important; }');
  const asked = () =>
    native.ops.filter((o) => o.op === 'event.emit_to' && o.args.event === 'bubble-listening').map((o) => o.args);
  const box = () =>
    page.$eval('.indicator', (e) => {
      const r = e.getBoundingClientRect();
      return { x: Math.round(r.left), y: Math.round(r.top), size: Math.round(r.width) };
    });
  const own = () =>
    page.evaluate(() => ({
      bars: Array.from(document.querySelectorAll('.waveform .bar'), (b) => b.style.transform).join(''),
      shown: ['.waveform', '.pulse-ring'].map((sel) => getComputedStyle(document.querySelector(sel)).visibility),
    }));

  await h.emit(page, 'hotkey-pressed');
  await h.emit(page, 'state-changed', 'listening');
  await h.waitFor(() => asked().length === 1, { what: 'the ask' });
  assert.deepEqual(asked(), [{ target: 'bubble', event: 'bubble-listening', payload: await box() }]);
  assert.equal((await box()).size, 28);
  // Until the shell answers, the page beats itself.
  const before = await own();
  assert.notEqual(before.bars, '');
  assert.deepEqual(before.shown, ['visible', 'visible']);
  await page.clock.runFor(250);
  assert.notEqual((await own()).bars, before.bars);

  await h.emit(page, 'bubble-listening-drawn', true);
  assert.deepEqual(await own(), { bars: '', shown: ['hidden', 'hidden'] });
  await page.clock.runFor(1000);
  assert.deepEqual(await own(), { bars: '', shown: ['hidden', 'hidden'] }, 'no beat of its own');

  // A transcript widens the centred pill: the indicator moves, and the
  // shell is told where to.
  const narrow = await box();
  await h.emit(page, 'final-text', 'A transcript long enough to widen the pill');
  await h.waitFor(() => asked().length === 2, { what: 'the new box' });
  const wide = await box();
  assert.ok(wide.x < narrow.x, `${wide.x} < ${narrow.x}`);
  assert.deepEqual(asked()[1].payload, wide);

  // Listening ends: the shell stops, the page's own indicator is back for
  // the next time.
  await h.emit(page, 'state-changed', 'processing');
  await h.waitFor(() => asked().length === 3, { what: 'the stop' });
  assert.equal(asked()[2].payload, null);
  await h.emit(page, 'bubble-listening-drawn', true);
  assert.deepEqual((await own()).shown, ['visible', 'visible']);

  // So does an error while listening; an answer that comes late changes nothing.
  await h.emit(page, 'state-changed', 'idle');
  await h.emit(page, 'hotkey-pressed');
  await h.emit(page, 'state-changed', 'listening');
  await h.waitFor(() => asked().length === 4, { what: 'the second ask' });
  await h.emit(page, 'gateway-error', 'Connection refused');
  await h.waitFor(() => asked().length === 5, { what: 'the second stop' });
  assert.equal(asked()[4].payload, null);
  await h.emit(page, 'bubble-listening-drawn', true);
  assert.equal(await page.$eval('#bubble', (b) => b.classList.contains('drawn-natively')), false);
  await page.clock.runFor(1000);
  assert.equal(asked().length, 5);
});

test('the look of the pill in its states', async () => {
  const { page } = await openBubble();
  await h.addStyles(page, '*, *::before, *::after { transition: none !important; }');
  const look = () =>
    page.evaluate(() => {
      const s = (sel) => getComputedStyle(document.querySelector(sel));
      const pill = s('#bubble');
      return {
        page: getComputedStyle(document.body).backgroundColor,
        html: getComputedStyle(document.documentElement).backgroundColor,
        pill: {
          bg: pill.backgroundColor,
          border: pill.borderTopColor,
          radius: pill.borderTopLeftRadius,
          padding: pill.padding,
          maxWidth: pill.maxWidth,
          blur: pill.backdropFilter,
          opacity: pill.opacity,
          events: pill.pointerEvents,
          transform: pill.transform,
        },
        dot: { display: s('.status-dot').display, bg: s('.status-dot').backgroundColor, w: s('.status-dot').width },
        bars: s('.waveform').display,
        bar: { w: s('.waveform .bar').width, bg: s('.waveform .bar').backgroundColor },
        status: {
          size: s('#status-text').fontSize,
          weight: s('#status-text').fontWeight,
          color: s('#status-text').color,
        },
        transcript: { size: s('#transcript').fontSize, overflow: s('#transcript').textOverflow },
        spinnerDot: { w: s('#processing-spinner span').width, bg: s('#processing-spinner span').backgroundColor },
      };
    });

  let l = await look();
  assert.equal(l.page, 'rgba(0, 0, 0, 0)');
  assert.equal(l.html, 'rgba(0, 0, 0, 0)');
  assert.equal(l.pill.bg, 'rgba(12, 12, 16, 0.92)');
  assert.equal(l.pill.border, 'rgba(255, 255, 255, 0.08)');
  assert.equal(l.pill.padding, '10px 16px');
  assert.equal(l.pill.maxWidth, '340px');
  // No backdrop blur: nothing of the desktop shows behind the page to blur.
  assert.equal(l.pill.blur, 'none');
  assert.deepEqual(l.dot, { display: 'block', bg: 'rgb(85, 85, 85)', w: '10px' });
  assert.equal(l.bars, 'none');
  assert.deepEqual(l.status, { size: '12px', weight: '500', color: 'rgba(255, 255, 255, 0.5)' });
  assert.deepEqual(l.transcript, { size: '13px', overflow: 'ellipsis' });

  await h.emit(page, 'hotkey-pressed');
  await h.emit(page, 'state-changed', 'listening');
  l = await look();
  assert.equal(l.pill.border, 'rgba(59, 130, 246, 0.4)');
  assert.equal(l.dot.display, 'none');
  assert.equal(l.bars, 'flex');
  assert.deepEqual(l.bar, { w: '3px', bg: 'rgb(59, 130, 246)' });
  assert.equal(l.status.color, 'rgba(255, 255, 255, 0.7)');
  // Nothing animates frame by frame: the ring and the bars move on a beat
  // of 0.25 s, by transform and opacity (test above).
  assert.equal(await page.evaluate(() => document.getAnimations().length), 0);

  await h.emit(page, 'state-changed', 'processing');
  l = await look();
  assert.equal(l.pill.border, 'rgba(59, 130, 246, 0.4)');
  assert.equal(l.dot.bg, 'rgb(59, 130, 246)');
  // A lighter blue than the dot's, so that the word reads on the dark pill.
  assert.equal(l.status.color, 'rgba(147, 197, 253, 0.95)');
  assert.deepEqual(l.spinnerDot, { w: '5px', bg: 'rgb(59, 130, 246)' });

  // An error in red: the edge, the status word and the dot.
  await h.emit(page, 'gateway-error', 'Connection refused');
  l = await look();
  assert.equal(l.pill.border, 'rgba(239, 68, 68, 0.6)');
  assert.equal(l.status.color, 'rgb(252, 165, 165)');
  assert.equal(l.dot.bg, 'rgb(239, 68, 68)');

  await h.emit(page, 'state-changed', 'idle');
  l = await look();
  assert.equal(l.pill.opacity, '0');
  assert.equal(l.pill.events, 'none');
  assert.equal(l.pill.transform, 'matrix(0.9, 0, 0, 0.9, 0, -4)');
});

test('without appShell the page stays inert at "Ready"', async () => {
  suite.session = await h.newPage(suite.browser, suite.server, { shell: false, audioSpy: true });
  const { page, logs } = suite.session;
  await page.goto(`${suite.server.origin}/index.html`);
  await h.waitFor(() => logs.some((m) => m.includes('no shell API')), { what: 'inert notice' });
  assert.deepEqual(await view(page), { status: 'Ready', transcript: '', classes: [], spinner: false });
  assert.ok(!logs.some((m) => m.startsWith('pageerror')), logs.join('\n'));
});
