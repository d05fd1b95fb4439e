// Markdown in the Agents section (run results, the creator's messages):
// rendered and cleaned by markdown.js, which the section reads with the
// renderer and the sanitiser when it first opens.
import { el } from '../shared/dom.js';
import { invoke, hasShell } from '../shared/shell.js';
import { asText } from './text.js';

// Markdown to safe HTML (breaks: a single line feed breaks the line);
// without markdown.js the text is shown as text.
export function renderMarkdown(text, breaks) {
  const md = window.QuorlMarkdown;
  if (md) return md.render(text, { breaks });
  const p = document.createElement('p');
  p.textContent = asText(text);
  return p.outerHTML;
}

export function markdownNode(tag, className, text, breaks) {
  const node = el(tag, { class: className + ' agents-md' });
  node.innerHTML = renderMarkdown(text, breaks);
  return node;
}

// A link in rendered Markdown opens in the desktop browser when it is
// https; the dashboard itself never navigates.
export function onMarkdownClick(event) {
  const md = window.QuorlMarkdown;
  const url = md ? md.linkClicked(event, '.agents-md') : null;
  if (!url || !hasShell()) return;
  invoke('open_url', { url }).catch((err) => console.error('open_url failed:', err));
}

// The Markdown renderer, its sanitiser and their allow-list are read when
// the section first opens, not with the dashboard: most starts never show
// Agents, and the dashboard's first frame does not wait for them. In
// order, since markdown.js finds the other two when it runs.
const MARKDOWN_SCRIPTS = ['marked.umd.js', 'purify.min.js', 'markdown.js'];

function loadScript(src) {
  return new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = src;
    script.onload = () => resolve();
    script.onerror = () => {
      console.error(`agents: ${src} could not be loaded; Markdown shows as text`);
      resolve();
    };
    document.head.append(script);
  });
}

export async function loadMarkdown() {
  if (window.QuorlMarkdown) return;
  for (const src of MARKDOWN_SCRIPTS) await loadScript(src);
}
