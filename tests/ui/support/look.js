// What a user sees and reaches in a page, measured in the browser: axe-core
// (pinned in package.json, read from node_modules) over the page or a part
// of it, the colours an element is drawn in against what lies behind it,
// the focus ring of the focused element, and a walk with Tab.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { ROOT } = require('./harness');

const AXE_FILE = path.join(ROOT, 'node_modules', 'axe-core', 'axe.min.js');
// The options of every axe run, here and in the WebKitGTK program tests
// (tests/support/page_axe.hpp), so that both browsers check the same rules.
const AXE_OPTIONS = JSON.parse(fs.readFileSync(path.join(__dirname, 'axe-options.json'), 'utf8'));

function axeSource() {
  if (!fs.existsSync(AXE_FILE)) {
    throw new Error(`${AXE_FILE} is missing: run scripts/setup, which runs npm ci`);
  }
  return fs.readFileSync(AXE_FILE, 'utf8');
}

// Runs through the DevTools protocol, so a page's content-security policy
// does not keep it out.
async function injectAxe(page) {
  const present = await page.evaluate(() => typeof window.axe === 'object');
  if (!present) await page.evaluate(axeSource());
}

// The violations of axe's rules (WCAG 2.x A and AA, and its best
// practices) in the page, or inside `within` (a selector), as readable
// lines: rule, what it says, and the elements with axe's reason.
async function axeViolations(page, { within = null } = {}) {
  await injectAxe(page);
  return page.evaluate(
    async ([selector, options]) => {
      const context = selector ? { include: [selector] } : document;
      const result = await window.axe.run(context, options);
      return result.violations.map(
        (v) =>
          `${v.id}: ${v.help}\n` +
          v.nodes.map((n) => `    ${n.target.join(' ')}: ${n.failureSummary.replace(/\n\s*/g, ' ')}`).join('\n')
      );
    },
    [within, AXE_OPTIONS]
  );
}

async function assertNoViolations(page, what, options) {
  const violations = await axeViolations(page, options);
  assert.ok(violations.length === 0, `${what}:\n${violations.join('\n')}`);
}

// In the page: the text colour of the element and the colour behind it
// (its own background, else the nearest painted ancestor's, blended down
// to an opaque colour), and their contrast ratio.
const CONTRAST = `(() => {
  const parse = (text) => {
    const m = /rgba?\\(([^)]+)\\)/.exec(text || '');
    if (!m) return null;
    const p = m[1].split(/[ ,\\/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const behind = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const bg = parse(getComputedStyle(e).backgroundColor);
      if (bg && bg.a > 0) {
        layers.push(bg);
        if (bg.a >= 1) break;
      }
    }
    let colour = { r: 255, g: 255, b: 255, a: 1 };
    for (const layer of layers.reverse()) colour = over(layer, colour);
    return colour;
  };
  const lum = (c) => {
    const ch = (v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
  };
  window.__quorlContrast = (el) => {
    const back = behind(el);
    const text = over(parse(getComputedStyle(el).color), back);
    const [hi, lo] = [lum(text), lum(back)].sort((a, b) => b - a);
    const rgb = (c) => 'rgb(' + [c.r, c.g, c.b].map(Math.round).join(', ') + ')';
    return { text: rgb(text), background: rgb(back), ratio: (hi + 0.05) / (lo + 0.05) };
  };
})()`;

// The drawn colours of the first element matching the selector.
async function contrastOf(page, selector) {
  await page.evaluate(CONTRAST);
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    return el ? window.__quorlContrast(el) : null;
  }, selector);
}

async function assertReadable(page, selector, what, minimum = 4.5) {
  const seen = await contrastOf(page, selector);
  assert.ok(seen, `${what}: nothing matches ${selector}`);
  assert.ok(
    seen.ratio >= minimum,
    `${what}: ${seen.text} on ${seen.background} has a contrast of ${seen.ratio.toFixed(2)}, below ${minimum}`
  );
  return seen;
}

// The focused element, described: its text or name, and whether a focus
// ring is drawn around it: an outline or a ring drawn as a shadow, on the
// element when it is drawn at all, else on what draws it (a switch's
// hidden box draws as the slider after it), once what the focus changes
// has faded in.
function focused(page) {
  return page.evaluate(async () => {
    await Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
        .map((a) => a.finished.catch(() => undefined))
    );
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const ringed = (e) => {
      if (!e) return false;
      const style = getComputedStyle(e);
      const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 1;
      return outline || (style.boxShadow && style.boxShadow !== 'none');
    };
    let seen = true;
    for (let e = el; e; e = e.parentElement) if (parseFloat(getComputedStyle(e).opacity) === 0) seen = false;
    const ring = seen ? ringed(el) : ringed(el.nextElementSibling);
    const name = (
      el.getAttribute('aria-label') ||
      el.textContent ||
      el.getAttribute('placeholder') ||
      el.id ||
      el.tagName
    )
      .replace(/\s+/g, ' ')
      .trim();
    if (!el.dataset.tabStop) el.dataset.tabStop = String((window.__tabStops = (window.__tabStops || 0) + 1));
    return { name, id: el.id, tag: el.tagName.toLowerCase(), ring: Boolean(ring), stop: el.dataset.tabStop };
  });
}

// Presses Tab until the focus comes back to where it started (at most
// `limit` presses) and gives every element it stopped on, in order.
async function tabThrough(page, limit = 150) {
  const stops = [];
  let first = null;
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const now = await focused(page);
    const key = now && now.stop;
    if (now && key === first) break;
    if (now && first === null) first = key;
    if (now) stops.push(now);
  }
  return stops;
}

module.exports = { axeViolations, assertNoViolations, contrastOf, assertReadable, focused, tabThrough };
