// The welcome page's first frame, the account check's spinner, needs none
// of its script: the script is read once that frame has been drawn, so that
// the start of the program shows its window sooner. A page loaded where it
// is not drawn (a hidden window) reads it at once.
const read = () => {
  import('./welcome.js').catch((error) => console.error('welcome: the page script failed:', error));
};

if (document.visibilityState === 'hidden') {
  read();
} else {
  // The callback runs as the first frame is made; the task it queues runs
  // once that frame has been drawn.
  requestAnimationFrame(() => setTimeout(read, 0));
}
