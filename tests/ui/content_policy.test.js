// Every page runs only the application's own scripts and styles: an inline
// script or style, an inline event handler and a script from another origin
// are refused (what a text that slipped into the markup could bring), while
// scripts of the page's own origin, modules too, still run.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const suite = h.pageSuite();

const PAGES = ['index.html', 'welcome.html', 'onboarding.html', 'app.html', 'response.html'];

// Adds each kind of content to the loaded page; what ran and what the
// policy refused gather in window.__ran and window.__refused.
function probe(origin) {
  window.__ran = [];
  window.__refused = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__refused.push(e.effectiveDirective));
  const inline = document.createElement('script');
  inline.textContent = "window.__ran.push('inline script')";
  document.body.appendChild(inline);
  const handler = document.createElement('div');
  handler.setAttribute('onclick', "window.__ran.push('inline handler')");
  document.body.appendChild(handler);
  handler.click();
  const style = document.createElement('style');
  style.textContent = 'body { --probe: 1; }';
  document.head.appendChild(style);
  const remote = document.createElement('script');
  remote.src = `${origin}/__fixtures__/policy-probe.js`;
  document.body.appendChild(remote);
  const own = document.createElement('script');
  own.type = 'module';
  own.src = '/__fixtures__/policy-probe.js';
  document.body.appendChild(own);
}

const REFUSED = ['script-src-attr', 'script-src-elem', 'style-src-elem'];

for (const file of PAGES) {
  test(`${file} refuses inline and remote code and runs its own`, async () => {
    suite.session = await h.newPage(suite.browser, suite.server, { native: new h.FakeNative().hotkeys() });
    const { page } = suite.session;
    await page.goto(`${suite.server.origin}/${file}`);
    // Another origin of this machine stands for any remote one.
    const elsewhere = suite.server.origin.replace('127.0.0.1', 'localhost');
    await page.evaluate(probe, elsewhere);
    await h.waitFor(() => page.evaluate(() => window.__ran.length > 0), { what: 'the own module' });
    await h.waitFor(() => page.evaluate((all) => all.every((d) => window.__refused.includes(d)), REFUSED), {
      what: 'the refusals',
    });
    const seen = await page.evaluate(() => ({
      ran: window.__ran,
      refused: [...new Set(window.__refused)].sort(),
      style: getComputedStyle(document.body).getPropertyValue('--probe'),
    }));
    assert.deepEqual(seen, { ran: ['module from the same origin'], refused: REFUSED, style: '' });
  });
}

// What else a page could be made to load from elsewhere: an image (a pixel
// that reports the user's reading), a request, a frame, a font. Each is
// refused; the page's own images still load.
async function reach(origin) {
  const refused = [];
  document.addEventListener('securitypolicyviolation', (e) => refused.push(e.effectiveDirective));
  const load = (el) =>
    new Promise((resolve) => {
      el.onload = () => resolve('loaded');
      el.onerror = () => resolve('refused');
      document.body.append(el);
    });
  const image = (src) => {
    const img = document.createElement('img');
    img.src = src;
    return load(img);
  };
  const fetched = await fetch(`${origin}/logo.png`).then(
    () => 'loaded',
    () => 'refused'
  );
  const frame = document.createElement('iframe');
  frame.src = `${origin}/__fixtures__/blank.html`;
  document.body.append(frame);
  const font = new FontFace('probe', `url(${origin}/logo.png)`);
  const fontLoad = await font.load().then(
    () => 'loaded',
    () => 'refused'
  );
  const seen = {
    ownImage: await image('/logo.png'),
    remoteImage: await image(`${origin}/logo.png`),
    fetched,
    font: fontLoad,
  };
  // The frame's refusal is reported, not thrown.
  const deadline = Date.now() + 5000;
  while (!refused.includes('frame-src') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  return { ...seen, refused: [...new Set(refused)].sort() };
}

for (const file of PAGES) {
  test(`${file} loads images, requests, frames and fonts from its own origin only`, async () => {
    suite.session = await h.newPage(suite.browser, suite.server, { native: new h.FakeNative().hotkeys() });
    const { page } = suite.session;
    await page.goto(`${suite.server.origin}/${file}`);
    const elsewhere = suite.server.origin.replace('127.0.0.1', 'localhost');
    assert.deepEqual(await page.evaluate(reach, elsewhere), {
      ownImage: 'loaded',
      remoteImage: 'refused',
      fetched: 'refused',
      font: 'refused',
      refused: ['connect-src', 'font-src', 'frame-src', 'img-src'],
    });
  });
}
