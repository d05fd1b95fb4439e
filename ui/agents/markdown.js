// Markdown in the Agents section (run results, the creator's messages),
// rendered and cleaned by shared/markdown.js; the renderer and the
// sanitiser are read when the section first opens, not with the dashboard:
// most starts never show Agents, and the dashboard's first frame does not
// wait for them.
import { el } from '../shared/dom.js';
import { linkClicked, loadLibraries, render } from '../shared/markdown.js';
import { hasShell, invoke } from '../shared/shell.js';

export const loadMarkdown = loadLibraries;

// Markdown to safe HTML; breaks: a single line feed breaks the line.
export function renderMarkdown(text, breaks) {
  return render(text, { breaks });
}

export function markdownNode(tag, className, text, breaks) {
  const node = el(tag, { class: className + ' agents-md' });
  node.innerHTML = renderMarkdown(text, breaks);
  return node;
}

// A link in rendered Markdown opens in the desktop browser when it is
// https; the dashboard itself never navigates.
export function onMarkdownClick(event) {
  const url = linkClicked(event, '.agents-md');
  if (!url || !hasShell()) return;
  invoke('open_url', { url }).catch((err) => console.error('open_url failed:', err));
}
