// Markdown from the product's services (agent answers, run results, the
// agent creator's messages) as safe HTML: rendered by the vendored marked
// and cleaned by the vendored DOMPurify against one allow-list, the same in
// every page that shows such text. Without either library the text is
// shown escaped.
//
//   render(text, {breaks}) -> an HTML text; breaks: true makes a single
//     line feed a line break.
//   linkClicked(event, selector) -> for a click on a link in rendered text
//     (a link inside an element matching `selector`): keeps the page where
//     it is and gives the link's address when it is https, the only kind the
//     desktop browser is given; else null.
//   loadLibraries() -> reads the two libraries into a page that does not
//     load them with its markup (they are published as plain scripts that
//     define window.marked and window.DOMPurify).
import { addScript, el } from './dom.js';
import { asText } from './text.js';

// The elements and attributes that survive: formatting only. Everything
// else (images, frames, media, scripts, styles, forms, event attributes)
// goes, and a link keeps its address only when it is http, https or mailto.
const MARKDOWN_TAGS = [
  'p',
  'br',
  'hr',
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'strong',
  'b',
  'em',
  'i',
  'del',
  's',
  'code',
  'pre',
  'ul',
  'ol',
  'li',
  'blockquote',
  'table',
  'thead',
  'tbody',
  'tr',
  'th',
  'td',
  'a',
];
const MARKDOWN_ATTRS = ['href', 'title', 'align', 'start'];
const LINK_ADDRESSES = /^(?:https?|mailto):/i;

function escapedParagraph(text) {
  const lines = asText(text).split('\n');
  return el(
    'p',
    {},
    lines.flatMap((line, i) => (i > 0 ? [el('br'), line] : [line]))
  ).outerHTML;
}

export function render(text, { breaks = false } = {}) {
  const source = asText(text);
  const marked = window.marked;
  const purify = window.DOMPurify;
  if (!marked || typeof marked.parse !== 'function' || !purify || typeof purify.sanitize !== 'function') {
    return escapedParagraph(source);
  }
  let html;
  try {
    html = marked.parse(source, { gfm: true, breaks, async: false });
  } catch (err) {
    console.error('Markdown could not be rendered:', err);
    return escapedParagraph(source);
  }
  return purify.sanitize(String(html), {
    ALLOWED_TAGS: MARKDOWN_TAGS,
    ALLOWED_ATTR: MARKDOWN_ATTRS,
    ADD_URI_SAFE_ATTR: ['align', 'start'],
    ALLOWED_URI_REGEXP: LINK_ADDRESSES,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    ALLOW_UNKNOWN_PROTOCOLS: false,
  });
}

export function linkClicked(event, selector) {
  const target = event.target instanceof Element ? event.target : null;
  const link = target && target.closest(`${selector} a`);
  if (!link) return null;
  event.preventDefault();
  let url;
  try {
    url = new URL(link.getAttribute('href') || '', window.location.href);
  } catch (err) {
    return null;
  }
  return url.protocol === 'https:' ? url.href : null;
}

const LIBRARIES = ['marked.umd.js', 'purify.min.js'];

const loadScript = (src) =>
  addScript(src).catch(() => console.error(`markdown: ${src} could not be loaded; Markdown shows as text`));

let loading = null;

export function loadLibraries() {
  if (!loading) {
    loading = (async () => {
      for (const src of LIBRARIES) await loadScript(src);
    })();
  }
  return loading;
}
