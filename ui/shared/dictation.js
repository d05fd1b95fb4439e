// A dictation spoken while a window of Quorl's own has the focus: the
// native side does not type into its own pages (it would send keys to
// itself through the display server), it sends the text as the event
// "own-field-text" and the page puts it where the caret is, as typing
// would: in the focused text field, replacing its selection, with the
// input events the page's own handlers listen to.

import { listen } from './shell.js';

// The input types a user types words into.
const TEXT_INPUTS = new Set(['text', 'search', 'url', 'tel', 'email', 'password']);

// The latest text a field took, until a page asks (see tookDictation).
let placed = null;

// The focused element that takes typed text, looking into shadow roots;
// null when there is none. A field marked data-dictation="self" fills
// itself from the session's events and is left alone.
export function focusedField(doc = document) {
  let node = doc.activeElement;
  while (node && node.shadowRoot && node.shadowRoot.activeElement) {
    node = node.shadowRoot.activeElement;
  }
  if (!node || node === doc.body || node.dataset?.dictation === 'self') return null;
  if (node.disabled || node.readOnly) return null;
  if (node instanceof HTMLTextAreaElement) return node;
  if (node instanceof HTMLInputElement) return TEXT_INPUTS.has(node.type) ? node : null;
  return node.isContentEditable ? node : null;
}

// The editing command keeps the field's undo history and fires the events
// that typing fires; where it is refused, the text goes in by hand with an
// input event of the same kind.
function insert(field, text) {
  if (document.execCommand('insertText', false, text)) return;
  if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) {
    const start = field.selectionStart ?? field.value.length;
    const end = field.selectionEnd ?? start;
    field.setRangeText(text, start, end, 'end');
  } else {
    const selection = window.getSelection();
    const range = selection.rangeCount > 0 ? selection.getRangeAt(0) : null;
    if (!range || !field.contains(range.commonAncestorContainer)) {
      field.append(text);
    } else {
      range.deleteContents();
      range.insertNode(document.createTextNode(text));
      range.collapse(false);
    }
  }
  field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: text }));
}

// Puts the text into the focused field of this page while its window has
// the focus; whether it did.
export function placeDictation(text) {
  if (typeof text !== 'string' || text === '' || !document.hasFocus()) return false;
  const field = focusedField();
  if (!field) return false;
  insert(field, text);
  placed = text;
  return true;
}

// Whether a field took this text (the latest one given), so that a page's
// own catch-all for dictated texts leaves it; asked once.
export function tookDictation(text) {
  const took = placed !== null && placed === text;
  placed = null;
  return took;
}

// Listens for the texts dictated into this window; resolves once listening.
export function takeDictations() {
  return listen('own-field-text', (event) => placeDictation(event ? event.payload : null));
}
