// Fixture page script: records policy violations, the clicks the page saw and the sizes it was
// given, for the tests to read.
window.__violations = [];
document.addEventListener('securitypolicyviolation', function (e) {
  window.__violations.push({ directive: e.violatedDirective || e.effectiveDirective, blocked: e.blockedURI });
});
window.__clicks = [];
// On the window in the capture phase, so it runs before the link script's document listener.
window.addEventListener('click', function (e) {
  window.__clicks.push(e.target ? e.target.id : null);
  if (e.target && e.target.id === 'prevented') e.preventDefault();
}, true);
window.__sizes = [];
window.addEventListener('resize', function () {
  window.__sizes.push([window.innerWidth, window.innerHeight]);
});
window.__fixtureReady = true;
// Timing runs read this line from the program's standard output.
if (window.__KORVEL__) window.__KORVEL__.invoke('fixture_log', { text: 'first-script=' + window.__firstScriptAt }).catch(function () {});
