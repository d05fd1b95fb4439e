// The update the dashboard's background check found, which Your Quorl
// shows: `available` (the updater's update, not yet installed) and `ready`
// (the version installed, waiting for a restart); and the restart.
import { shell } from './shell.js';

export const updates = { available: null, ready: null };

// Starts the program again, the installed update with it.
export function relaunch() {
  const api = shell();
  if (!api || !api.process || typeof api.process.relaunch !== 'function') return;
  Promise.resolve()
    .then(() => api.process.relaunch())
    .catch((err) => console.error('Relaunch failed:', err));
}
