// The pages' start in Debian's Chromium, through the page tests' harness
// and stand-in shell: the main thread's work until a page's first
// contentful paint (the browser's own task and script times, read once the
// page has loaded and painted) and the scripts it has read, for the welcome
// page and the dashboard opening on Home. Not a test; run it from the repository:
//
//   node bench/pages_start.js [--runs 5] [--tree DIR]
//
// --tree measures the pages of another checkout (its ui/, tests/ui/support/,
// config/ and node_modules), to put two builds of the pages side by side.
'use strict';

const { arg, tree, fromTree } = require('./page_bench');

const runs = Number(arg('--runs', 5));
const h = fromTree('harness');

const USER = { uid: 'u-1', email: 'ada@example.com', display_name: null, provider: 'password' };

const native = () =>
  new h.FakeNative()
    .reply('auth_get_user', USER)
    .reply('check_mic_access', true)
    .reply('auth_check_saved', null)
    .reply('get_hotkey_config', { dictation_key: 'ControlRight', wand_key: 'AltRight', agent_key: 'CapsLock' })
    .reply('fetch_user_stats', { streak: 1, total_time_saved_ms: 0, total_words: 0 })
    .reply('get_prereq_status', { gateway_url: 'https://api.quorl.test' });

const PAGES = ['/welcome.html', '/app.html#home'];

async function once(browser, server, address) {
  const { context, page } = await h.newPage(browser, server, { native: native() });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.goto(`${server.origin}${address}`);
  await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
  const { metrics } = await cdp.send('Performance.getMetrics');
  const metric = (name) => metrics.find((m) => m.name === name).value * 1000;
  const scripts = await page.evaluate(() => {
    const paint = performance.getEntriesByName('first-contentful-paint')[0].startTime;
    const read = performance
      .getEntriesByType('resource')
      .filter((e) => e.initiatorType === 'script' || e.name.endsWith('.js'));
    return { count: read.length, kib: read.reduce((n, e) => n + e.decodedBodySize, 0) / 1024, paint };
  });
  await context.close();
  return { task: metric('TaskDuration'), script: metric('ScriptDuration'), ...scripts };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

(async () => {
  const server = await h.startUiServer();
  const browser = await h.launchChromium();
  try {
    console.log(`pages of ${tree}, ${runs} runs each`);
    for (const address of PAGES) {
      const seen = [];
      for (let i = 0; i < runs; i++) seen.push(await once(browser, server, address));
      const of = (key) => median(seen.map((s) => s[key]));
      console.log(
        `${address}: main thread ${of('task').toFixed(0)} ms (scripts ${of('script').toFixed(0)} ms), ` +
          `first contentful paint at ${of('paint').toFixed(0)} ms, ` +
          `${of('count')} scripts (${of('kib').toFixed(0)} KiB) read once loaded`
      );
    }
  } finally {
    await browser.close();
    await server.close();
  }
})();
