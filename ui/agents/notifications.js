// The Agents section's notifications: the dashboard's own (shared/dialogs.js),
// one at a time.
import { notify } from '../shared/dialogs.js';

const TOAST_MS = 4000;

export function toast(text, kind) {
  notify(text, kind === 'error' ? 'error' : 'success', TOAST_MS);
}
