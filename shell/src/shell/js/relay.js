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

  window.addEventListener(CALL, function (event) {
    var call;
    try {
      call = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    if (!call || typeof call.id !== 'number') return;
    // The address of the document that holds this world: the shell checks it besides the view's own.
    var msg = { cmd: String(call.cmd), page: String(window.location.href) };
    if (call.bytes) msg.bytes = true;
    else if (typeof call.args === 'string') msg.args = call.args;
    channel.postMessage(msg).then(function (text) { answer(call.id, text); }, function (e) {
      answer(call.id, JSON.stringify({ ok: false, error: String(e && e.message ? e.message : e) }));
    });
  });
})();
