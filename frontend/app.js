// The small front end of korvel-desktop: shows whether each coding-agent CLI is ready.
(function () {
  'use strict';
  var bridge = window.__KORVEL__;
  var note = document.getElementById('status-note');
  var button = document.getElementById('refresh');

  var labels = {
    Ready: 'ready',
    NotInstalled: 'not installed',
    LoggedOut: 'signed out',
    VersionUnsupported: 'version too old',
    LockdownFailed: 'cannot be locked down'
  };

  function show(report) {
    var row = document.querySelector('tr[data-provider="' + report.provider + '"]');
    if (!row) return;
    var state = row.querySelector('.state');
    state.textContent = labels[report.state] || report.state;
    state.dataset.ready = String(report.state === 'Ready');
    row.querySelector('.version').textContent = report.version || '';
    var detail = report.detail || '';
    if (report.loginUnconfirmed) detail = 'sign-in not confirmed';
    row.querySelector('.detail').textContent = detail;
  }

  function refresh() {
    if (!bridge) {
      note.textContent = 'not running inside korvel-desktop';
      return Promise.resolve();
    }
    button.disabled = true;
    note.textContent = 'checking…';
    return bridge.invoke('cli_status', {}).then(function (reply) {
      (reply.providers || []).forEach(show);
      note.textContent = '';
    }, function (error) {
      note.textContent = 'status failed: ' + (error && error.message ? error.message : String(error));
    }).then(function () { button.disabled = false; });
  }

  button.addEventListener('click', refresh);
  window.__korvelStatus = refresh();
  window.__korvelPageReady = true;
})();
