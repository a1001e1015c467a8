// The native end of the command channel, in a script world of its own in the top frame only: the
// message handler lives in this world, so no frame's page script can reach it through its own window.
// The page's bridge hands each call over as an event on the top window, which only the page (and
// frames of its own origin, which can script it anyway) can dispatch; the reply goes back the same way.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.korvelIpc;
  if (!channel) return;
  var CALL = '__korvel_ipc_call__';
  var REPLY = '__korvel_ipc_reply__';

  function answer(id, text) {
    window.dispatchEvent(new CustomEvent(REPLY, { detail: id + ' ' + text }));
  }

  // One call as the page's bridge writes it: "<id> <kind> <name length> <name><arguments>".
  window.addEventListener(CALL, function (event) {
    var text = event.detail;
    if (typeof text !== 'string') return;
    var a = text.indexOf(' ');
    var b = text.indexOf(' ', a + 1);
    var c = text.indexOf(' ', b + 1);
    var id = Number(text.slice(0, a));
    var kind = text.slice(a + 1, b);
    var length = Number(text.slice(b + 1, c));
    if (a < 1 || c < 0 || !(id > 0) || !(length >= 0)) return;
    // The address of the document that holds this world: the shell checks it besides the view's own.
    var msg = { cmd: text.substr(c + 1, length), page: String(window.location.href) };
    if (kind === 'b') msg.bytes = true;
    else if (kind === 'a') msg.args = text.slice(c + 1 + length);
    channel.postMessage(msg).then(function (reply) { answer(id, reply); }, function (e) {
      answer(id, JSON.stringify({ ok: false, error: String(e && e.message ? e.message : e) }));
    });
  });
})();
