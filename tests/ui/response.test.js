// The response window page (response.html) against the stand-in shell:
// its modes, the fetched and awaited results, Copy, Inject and close.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const look = require('./support/look');

const suite = h.pageSuite();

// The native final-text slot: get_final_text takes the text out of it.
function nativeWithText(text, reason = null) {
  let slot = text;
  return new h.FakeNative()
    .reply('get_untyped_reason', reason)
    .on('get_final_text', () => {
      const taken = slot;
      slot = null;
      return taken;
    })
    .reply('stop_speaking', null)
    .reply('close_response_popup', null)
    .reply('response_popup_inject', null);
}

// In the dark look, whose colours the tests below name; the light one is
// checked beside it at the end.
async function openResponse(query, { native, clock = false } = {}) {
  suite.session = await h.newPage(suite.browser, suite.server, {
    label: 'response-popup',
    native,
    colorScheme: 'dark',
  });
  await suite.session.page.setViewportSize({ width: 420, height: 380 });
  if (clock) await suite.session.page.clock.install();
  await suite.session.page.goto(`${suite.server.origin}/response.html${query}`);
  return suite.session;
}

const view = (page) =>
  page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      icon: el('header-icon').textContent,
      title: el('response-title').textContent,
      processing: !el('processing-state').hidden,
      result: !el('result-state').hidden,
      text: el('response-text').textContent,
      copyDisabled: el('copy-btn').disabled,
      injectDisabled: el('inject-btn').disabled,
    };
  });

const settled = (native, name) => h.waitFor(() => native.callsOf(name).length > 0, { what: `${name} call` });

test('the mode chooses icon, title and icon colour; the document title is fixed', async () => {
  const cases = [
    ['', '\u{1F399}', 'Voice Typing', 'rgba(59, 130, 246, 0.15)'],
    ['?mode=dictation', '\u{1F399}', 'Voice Typing', 'rgba(59, 130, 246, 0.15)'],
    ['?mode=command', '\u2728', 'Screen Awareness', 'rgba(139, 92, 246, 0.15)'],
    ['?mode=agent', '\u{1F916}', 'Voice Agent', 'rgba(13, 148, 136, 0.15)'],
    ['?mode=something', '\u{1F399}', 'Voice Typing', 'rgba(59, 130, 246, 0.15)'],
  ];
  for (const [query, icon, title, background] of cases) {
    const native = nativeWithText('text of ' + query);
    const { page } = await openResponse(query, { native });
    await h.waitFor(async () => (await view(page)).title !== 'Quorl', { what: 'mode applied' });
    const v = await view(page);
    assert.deepEqual([v.icon, v.title], [icon, title], query);
    assert.equal(await page.$eval('#header-icon', (e) => getComputedStyle(e).backgroundColor), background, query);
    assert.equal(await page.title(), 'Quorl Response');
    if (query === '?mode=agent') {
      assert.equal(native.callsOf('get_final_text').length, 0, 'agent mode waits for events');
    } else {
      await settled(native, 'get_final_text');
      await h.waitFor(async () => (await view(page)).text === 'text of ' + query, { what: 'text' });
    }
    await suite.session.context.close();
    suite.session = null;
  }
});

test('dictation: the fetched text is shown; a second load finds none', async () => {
  const native = nativeWithText('First line\nsecond   line <i>plain</i>');
  const { page } = await openResponse('?mode=dictation', { native });
  await h.waitFor(async () => (await view(page)).text.startsWith('First'), { what: 'text' });
  assert.deepEqual(await view(page), {
    icon: '\u{1F399}',
    title: 'Voice Typing',
    processing: false,
    result: true,
    text: 'First line\nsecond   line <i>plain</i>',
    copyDisabled: false,
    injectDisabled: false,
  });
  assert.equal(await page.$$eval('#response-text i', (e) => e.length), 0, 'plain text');
  assert.equal(await page.$eval('#response-text', (e) => getComputedStyle(e).whiteSpace), 'pre-wrap');

  await page.reload();
  await h.waitFor(async () => (await view(page)).text === '(No response available)', {
    what: 'empty slot',
  });
  const v = await view(page);
  assert.equal(v.copyDisabled && v.injectDisabled, true);
  await h.waitFor(() => page.$eval('#copy-btn', (e) => getComputedStyle(e).opacity === '0.4'), {
    what: 'dimmed buttons',
  });
  // Disabled buttons do nothing.
  await page.click('#inject-btn', { force: true });
  await page.click('#copy-btn', { force: true });
  assert.equal(native.callsOf('response_popup_inject').length, 0);
  assert.equal(await page.$eval('#copy-btn', (e) => e.textContent), 'Copy');
});

test('a text that could not be typed says why above it, in the words the native side gives', async () => {
  const why =
    'No typing tool reaches the focused Wayland window: Text reaches only XWayland windows: ' +
    'ydotool is not installed (sudo apt install ydotool).';
  const cases = [
    [
      'typed nowhere: the reason',
      () => nativeWithText('Hello there', why),
      'Hello there',
      `Quorl could not type this into your window. ${why}`,
    ],
    ['no reason: no note', () => nativeWithText('Hello there'), 'Hello there', null],
    [
      'the reason unreadable: no note',
      () => nativeWithText('Hello there').fail('get_untyped_reason', 'gone'),
      'Hello there',
      null,
    ],
    ['no text: nothing to explain', () => nativeWithText('', why), '(No response available)', null],
  ];
  for (const [name, make, text, note] of cases) {
    const native = make();
    const { page } = await openResponse('?mode=dictation', { native });
    await h.waitFor(async () => (await view(page)).text === text, { what: `${name}: text` });
    if (text !== '(No response available)') await settled(native, 'get_untyped_reason');
    const shown = () =>
      page.$eval('#untyped-reason', (e) => (e.hidden || getComputedStyle(e).display === 'none' ? null : e.textContent));
    await h.waitFor(async () => (await shown()) === note, { what: `${name}: note` });
    if (note) {
      assert.equal(await page.$eval('#untyped-reason', (e) => e.getAttribute('role')), 'status', name);
      assert.equal((await view(page)).copyDisabled, false, `${name}: Copy stays`);
    } else if (text === '(No response available)') {
      assert.equal(native.callsOf('get_untyped_reason').length, 0, name);
    }
    await suite.session.context.close();
    suite.session = null;
  }
});

test('dictation: an empty text counts as none; a refused fetch shows the loading error', async () => {
  let { page } = await openResponse('', { native: nativeWithText('') });
  await h.waitFor(async () => (await view(page)).text === '(No response available)', { what: 'none' });
  await suite.session.context.close();

  const native = new h.FakeNative().fail('get_final_text', 'lock poisoned');
  ({ page } = await openResponse('?mode=command', { native }));
  await h.waitFor(async () => (await view(page)).text === '(Error loading response)', { what: 'error' });
  const v = await view(page);
  assert.equal(v.copyDisabled || v.injectDisabled, false, 'buttons stay enabled');
  await page.click('#inject-btn');
  await page.click('#copy-btn');
  assert.equal(native.callsOf('response_popup_inject').length, 0, 'with no text they do nothing');
  assert.equal(await page.$eval('#copy-btn', (e) => e.textContent), 'Copy');
});

test('Copy writes the text to the clipboard and says "Copied!" for 2 s after each click', async () => {
  const native = nativeWithText('Grüße, 世界! €');
  const { page } = await openResponse('?mode=dictation', { native, clock: true });
  await h.waitFor(async () => (await view(page)).text === 'Grüße, 世界! €', { what: 'text' });
  await h.freezeClock(page);
  await page.evaluate(() => navigator.clipboard.writeText('before'));

  await page.click('#copy-btn');
  await h.waitFor(() => page.$eval('#copy-btn', (e) => e.textContent === 'Copied!'), { what: 'Copied!' });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Grüße, 世界! €');
  await h.addStyles(page, '* { transition: none !important; }');
  assert.equal(await page.$eval('#copy-btn', (e) => getComputedStyle(e).color), 'rgb(34, 197, 94)');

  await page.clock.runFor(1500);
  await page.evaluate(() => navigator.clipboard.writeText('changed'));
  await page.click('#copy-btn');
  await h.waitFor(() => page.evaluate(() => navigator.clipboard.readText().then((t) => t !== 'changed')), {
    what: 'second copy',
  });
  await page.clock.runFor(1500);
  assert.equal(await page.$eval('#copy-btn', (e) => e.textContent), 'Copied!', '2 s after the last click');
  await page.clock.runFor(600);
  assert.equal(await page.$eval('#copy-btn', (e) => e.textContent), 'Copy');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Grüße, 世界! €');
});

test('Inject sends the text; a refusal is only logged; a double click types it once', async () => {
  const native = nativeWithText('type me').fail('response_popup_inject', 'Typing failed: no display');
  const { page, logs } = await openResponse('?mode=command', { native });
  await h.waitFor(async () => (await view(page)).text === 'type me', { what: 'text' });
  await page.click('#inject-btn');
  await h.waitFor(() => logs.some((m) => m.includes('Typing failed: no display')), { what: 'log' });
  assert.deepEqual(native.callsOf('response_popup_inject')[0].args, { text: 'type me' });
  assert.equal((await view(page)).text, 'type me');

  // The native side closes the window and types for a while: a second
  // click meanwhile sends nothing.
  let typed;
  native.on('response_popup_inject', () => new Promise((resolve) => (typed = resolve)));
  await page.dblclick('#inject-btn');
  await h.waitFor(() => native.callsOf('response_popup_inject').length === 2, { what: 'retry' });
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(native.callsOf('response_popup_inject').length, 2);
  assert.deepEqual(native.callsOf('response_popup_inject')[1].args, { text: 'type me' });
  typed(null);
});

test('agent: processing until an answer; the first of final-text and agent-result wins', async () => {
  const native = nativeWithText(null).reply('get_agent_outcome', null);
  const { page } = await openResponse('?mode=agent', { native });
  await h.waitForListeners(native, ['final-text', 'agent-result', 'agent-error']);
  assert.deepEqual(native.listens, ['final-text', 'agent-result', 'agent-error']);
  await settled(native, 'get_agent_outcome');
  let v = await view(page);
  assert.deepEqual([v.processing, v.result], [true, false]);
  assert.equal(
    await page.$eval('#processing-state .processing-label', (e) => e.textContent),
    'Processing your command...'
  );

  await h.emit(page, 'final-text', 'It is 21 degrees in Lisbon.');
  await h.emit(page, 'agent-result', 'It is 21 °C in Lisbon.');
  v = await view(page);
  assert.deepEqual([v.processing, v.result, v.text], [false, true, 'It is 21 degrees in Lisbon.']);
  assert.equal(v.copyDisabled || v.injectDisabled, false);
  await page.click('#inject-btn');
  await settled(native, 'response_popup_inject');
  assert.deepEqual(native.callsOf('response_popup_inject')[0].args, { text: 'It is 21 degrees in Lisbon.' });
  assert.equal(native.callsOf('get_final_text').length, 0);
});

test('agent: the answer is drawn from its Markdown, cleaned; Copy keeps the text', async () => {
  const answer = [
    'The **weather** in *Lisbon*:',
    '',
    '| Day | Max |',
    '|---|---|',
    '| Mon | 21 °C |',
    '',
    'More at [the forecast](https://weather.example/lisbon) or [here](javascript:alert(1)).',
    '<img src=x onerror="window.__ran = 1"><script>window.__ran = 2</script>',
  ].join('\n');
  const native = nativeWithText(null).reply('get_agent_outcome', null).reply('open_url', null);
  const { page, context } = await openResponse('?mode=agent', { native });
  await h.waitForListeners(native, ['final-text', 'agent-result', 'agent-error']);
  await h.emit(page, 'agent-result', answer);
  const drawn = await page.evaluate(() => {
    const t = document.getElementById('response-text');
    return {
      text: t.textContent,
      strong: Array.from(t.querySelectorAll('strong'), (e) => e.textContent),
      cells: Array.from(t.querySelectorAll('table td'), (e) => e.textContent),
      links: Array.from(t.querySelectorAll('a'), (a) => a.getAttribute('href')),
      unsafe: t.querySelectorAll('img, script, [onerror]').length,
      ran: window.__ran || 0,
    };
  });
  assert.deepEqual(drawn.strong, ['weather']);
  assert.deepEqual(drawn.cells, ['Mon', '21 °C']);
  assert.deepEqual(drawn.links, ['https://weather.example/lisbon', null]);
  assert.equal(drawn.unsafe, 0);
  assert.equal(drawn.ran, 0);
  assert.ok(!drawn.text.includes('**') && !drawn.text.includes('|---|'), drawn.text);

  // A link goes to the desktop browser through open_url; the window stays.
  await page.click('#response-text a[href^="https"]');
  await settled(native, 'open_url');
  assert.deepEqual(native.callsOf('open_url')[0].args, { url: 'https://weather.example/lisbon' });
  assert.ok(page.url().includes('/response.html'));

  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: suite.server.origin });
  await page.click('#copy-btn');
  await h.waitFor(async () => (await page.textContent('#copy-btn')) === 'Copied!', { what: 'the copy' });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), answer);
  await page.click('#inject-btn');
  await settled(native, 'response_popup_inject');
  assert.deepEqual(native.callsOf('response_popup_inject')[0].args, { text: answer });
});

test('agent: an error replaces a shown result and disables both buttons', async () => {
  const native = nativeWithText(null).reply('get_agent_outcome', null);
  let { page } = await openResponse('?mode=agent', { native });
  await settled(native, 'get_agent_outcome');
  await h.emit(page, 'agent-result', 'Done.');
  await h.emit(page, 'agent-error', 'No response received');
  await h.addStyles(page, '* { transition: none !important; }');
  let v = await view(page);
  assert.deepEqual([v.text, v.copyDisabled, v.injectDisabled], ['No response received', true, true]);
  assert.equal(await page.$eval('#response-text', (e) => getComputedStyle(e).color), 'rgb(156, 163, 175)');

  // A later result does not change the text once set; an empty error payload reads as none received.
  await h.emit(page, 'agent-result', 'Other');
  assert.equal((await view(page)).text, 'No response received');
  await suite.session.context.close();

  const second = nativeWithText(null).reply('get_agent_outcome', null);
  ({ page } = await openResponse('?mode=agent', { native: second }));
  await settled(second, 'get_agent_outcome');
  await h.emit(page, 'agent-error', '');
  v = await view(page);
  assert.deepEqual([v.processing, v.text, v.copyDisabled], [false, 'No response received', true]);
});

test('agent: an outcome sent before the page listened is not lost', async () => {
  // The answer was emitted while the page loaded: only the outcome command knows it.
  const native = nativeWithText(null).on('get_agent_outcome', () => ({
    kind: 'result',
    text: 'Sent before you listened.',
  }));
  let { page } = await openResponse('?mode=agent', { native });
  await h.waitFor(async () => (await view(page)).text === 'Sent before you listened.', { what: 'result' });
  // It is asked only after the three listeners exist.
  const order = native.listens.length;
  assert.equal(order, 3);
  await suite.session.context.close();

  const failed = nativeWithText(null).reply('get_agent_outcome', {
    kind: 'error',
    text: 'No response received',
  });
  ({ page } = await openResponse('?mode=agent', { native: failed }));
  await h.waitFor(async () => (await view(page)).copyDisabled, { what: 'error shown' });
  assert.equal((await view(page)).text, 'No response received');
  await suite.session.context.close();

  // Without the command the page keeps waiting for the events.
  const older = nativeWithText(null);
  ({ page } = await openResponse('?mode=agent', { native: older }));
  await settled(older, 'get_agent_outcome');
  assert.equal((await view(page)).processing, true);
  await h.emit(page, 'agent-result', 'Late but here.');
  assert.equal((await view(page)).text, 'Late but here.');
});

test('close button and Escape stop speaking first, then close the window', async () => {
  let releaseStop;
  const native = nativeWithText('x')
    .reply('get_agent_outcome', null)
    .on('stop_speaking', () => new Promise((resolve) => (releaseStop = resolve)));
  const { page, logs } = await openResponse('?mode=agent', { native });
  await settled(native, 'get_agent_outcome');
  assert.equal((await view(page)).processing, true);

  await page.keyboard.press('Escape');
  await settled(native, 'stop_speaking');
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(native.callsOf('close_response_popup').length, 0, 'waits for stop_speaking');
  releaseStop(null);
  await settled(native, 'close_response_popup');
  assert.deepEqual(native.callsOf('close_response_popup')[0].args, {});

  native.reply('stop_speaking', null);
  const before = native.calls.length;
  await page.click('#close-btn');
  await h.waitFor(() => native.callsOf('close_response_popup').length === 2, { what: 'second close' });
  assert.deepEqual(
    native.calls.slice(before).map((c) => c.name),
    ['stop_speaking', 'close_response_popup']
  );
  assert.equal(await page.$eval('#close-btn', (e) => e.title), 'Close (Esc)');

  // A refused stop is logged; the window still closes.
  native.fail('stop_speaking', 'speech output unavailable');
  await page.keyboard.press('Escape');
  await h.waitFor(() => native.callsOf('close_response_popup').length === 3, { what: 'third close' });
  assert.ok(
    logs.some((m) => m.includes('speech output unavailable')),
    logs.join('\n')
  );
});

test('pressing on the icon or title and moving drags the window; the close button does not', async () => {
  const native = nativeWithText('drag me');
  const { page } = await openResponse('?mode=dictation', { native });
  await h.waitFor(async () => (await view(page)).text === 'drag me', { what: 'text' });
  await h.animationsDone(page);
  assert.equal(await page.$eval('#response-header', (e) => e.hasAttribute('data-drag-region')), true);

  const drag = async (selector, button = 'left') => {
    const box = await page.locator(selector).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down({ button });
    await page.mouse.move(box.x + box.width / 2 + 30, box.y + box.height / 2 + 10);
    await page.mouse.up({ button });
  };
  await drag('#response-title');
  await drag('#header-icon');
  await drag('#close-btn');
  await drag('#response-title', 'right');
  await h.waitFor(() => native.windowOps.length >= 2, { what: 'drags' });
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(native.windowOps, ['window.start_dragging', 'window.start_dragging']);
  assert.equal(native.callsOf('close_response_popup').length, 0);
});

test('a press on the header itself drags through the shell; a double click there toggles maximize', async () => {
  const native = nativeWithText('drag me');
  const { page } = await openResponse('?mode=dictation', { native });
  await h.waitFor(async () => (await view(page)).text === 'drag me', { what: 'text' });
  await h.animationsDone(page);
  // Below the icon and title: the header's padding, the header element itself.
  const box = await page.locator('#response-header').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height - 3;
  assert.equal(await page.evaluate(([px, py]) => document.elementFromPoint(px, py).id, [x, y]), 'response-header');

  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 30, y + 10);
  await page.mouse.up();
  await h.waitFor(() => native.windowOps.length >= 1, { what: 'drag' });
  await page.mouse.dblclick(x, y);
  await h.waitFor(() => native.windowOps.length >= 2, { what: 'maximize' });
  await page.mouse.dblclick(x, y);
  await h.waitFor(() => native.windowOps.length >= 3, { what: 'restore' });
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(native.windowOps, ['window.start_dragging', 'window.toggle_maximize', 'window.toggle_maximize']);
  assert.equal(native.maximized, false, 'maximized, then restored');
});

test('the look of the window', async () => {
  const { page } = await openResponse('?mode=dictation', { native: nativeWithText('look') });
  await h.waitFor(async () => (await view(page)).text === 'look', { what: 'text' });
  await h.addStyles(page, '* { transition: none !important; animation: none !important; }');
  const look = await page.evaluate(() => {
    const s = (sel) => getComputedStyle(document.querySelector(sel));
    return {
      page: s('body').backgroundColor,
      panel: [
        s('#response-popup').backgroundColor,
        s('#response-popup').borderTopLeftRadius,
        s('#response-popup').padding,
      ],
      header: [s('#response-header').cursor],
      title: [
        s('#response-title').fontSize,
        s('#response-title').fontWeight,
        s('#response-title').textTransform,
        s('#response-title').letterSpacing,
      ],
      close: [s('#close-btn').fontSize, s('#close-btn').color],
      text: [s('#response-text').fontSize, s('#response-text').overflowY],
      copy: [s('#copy-btn').fontSize, s('#copy-btn').fontWeight, s('#copy-btn').borderTopLeftRadius],
      inject: [s('#inject-btn').color, s('#inject-btn').backgroundColor],
      icon: [s('#header-icon').width, s('#header-icon').borderTopLeftRadius],
    };
  });
  assert.deepEqual(look, {
    page: 'rgb(12, 12, 16)',
    panel: ['rgba(12, 12, 16, 0.94)', '16px', '14px 16px'],
    header: ['grab'],
    title: ['12px', '700', 'uppercase', '1px'],
    close: ['18px', 'rgba(255, 255, 255, 0.55)'],
    text: ['13.5px', 'auto'],
    copy: ['12px', '600', '8px'],
    inject: ['rgb(167, 139, 250)', 'rgba(139, 92, 246, 0.15)'],
    icon: ['24px', '6px'],
  });
});

test('without appShell the page keeps its first header and shows neither view', async () => {
  suite.session = await h.newPage(suite.browser, suite.server, { shell: false });
  const { page, logs } = suite.session;
  await page.goto(`${suite.server.origin}/response.html?mode=agent`);
  await h.waitFor(() => logs.some((m) => m.includes('no shell API')), { what: 'inert notice' });
  const v = await view(page);
  assert.deepEqual([v.icon, v.title, v.processing, v.result], ['\u26a1', 'Quorl', false, false]);
  await page.keyboard.press('Escape');
  assert.ok(!logs.some((m) => m.startsWith('pageerror')), logs.join('\n'));
});

test('the window follows the light and the dark look, its text readable in both', async () => {
  const seen = {};
  for (const colorScheme of ['light', 'dark']) {
    const native = nativeWithText('Dear team, the report is attached.', 'The focused window took no text.');
    suite.session = await h.newPage(suite.browser, suite.server, {
      label: 'response-popup',
      native,
      colorScheme,
      viewport: { width: 420, height: 380 },
    });
    const { page } = suite.session;
    await page.goto(`${suite.server.origin}/response.html?mode=dictation`);
    await h.waitFor(() => page.evaluate(() => !document.getElementById('result-state').hidden), {
      what: 'the result',
    });
    seen[colorScheme] = await page.evaluate(() => ({
      page: getComputedStyle(document.body).backgroundColor,
      text: getComputedStyle(document.getElementById('response-text')).color,
      insert: document.getElementById('inject-btn').textContent,
    }));
    await h.waitFor(() => page.evaluate(() => !document.getElementById('untyped-reason').hidden), {
      what: 'why the text was not typed',
    });
    for (const selector of ['#untyped-reason', '#response-text', '#response-title', '#copy-btn', '#inject-btn']) {
      await look.assertReadable(page, selector, `${selector} (${colorScheme})`);
    }
    await suite.session.context.close();
    suite.session = null;
  }
  assert.deepEqual(seen.light, { page: 'rgb(248, 250, 252)', text: 'rgba(15, 23, 42, 0.88)', insert: 'Insert' });
  assert.deepEqual(seen.dark, { page: 'rgb(12, 12, 16)', text: 'rgba(255, 255, 255, 0.88)', insert: 'Insert' });
});
