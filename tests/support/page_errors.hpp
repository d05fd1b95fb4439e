#pragma once
// A user script for tests that drive the real shell: from the start of each
// document it keeps every uncaught error, unhandled rejection, failed load
// of a script, style or image and refusal by the page's content policy in
// window.__pageErrors.
namespace quorl::test {

inline constexpr const char* kPageErrorRecorder = R"((() => {
  const errors = [];
  Object.defineProperty(window, '__pageErrors', {value: errors});
  window.addEventListener('error', (e) => {
    const t = e.target;
    if (t && t !== window && (t.src || t.href)) errors.push('failed to load ' + (t.src || t.href));
    else errors.push(String(e.message) + ' at ' + e.filename + ':' + e.lineno);
  }, true);
  window.addEventListener('unhandledrejection', (e) => errors.push('unhandled: ' + String(e.reason)));
  document.addEventListener('securitypolicyviolation',
    (e) => errors.push('refused by the content policy: ' + e.effectiveDirective + ' ' + e.blockedURI));
})();)";

}  // namespace quorl::test
