// The page side of the command channel, installed by the shell before any page script runs.
// window.__KORVEL__.invoke(cmd, args) returns a promise of the command's reply;
// window.__KORVEL__.event.listen(name, handler) resolves to a function that stops listening.
(function () {
  'use strict';
  if (window.__KORVEL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.korvelIpc;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var listeners = new Map();
  var nextId = 1;

  function invoke(cmd, args) {
    var msg;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      msg = { cmd: String(cmd), bytes: true };
    } else {
      msg = { cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) };
    }
    return post(msg).then(function (text) {
      var r = JSON.parse(text);
      if (r.ok) return r.value;
      throw r.error;
    });
  }

  function unlisten(event, id) {
    listeners.delete(id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function listen(event, handler) {
    var id = nextId++;
    listeners.set(id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(
      function () { return function () { return unlisten(event, id); }; },
      function (e) { listeners.delete(id); throw e; });
  }

  // Called by the shell with the listener ids that it holds for the event.
  function deliver(ids, event, payload) {
    for (var i = 0; i < ids.length; i++) {
      var h = listeners.get(ids[i]);
      if (h) {
        try { h({ event: event, id: ids[i], payload: payload }); } catch (e) { setTimeout(function () { throw e; }); }
      }
    }
  }

  Object.defineProperty(window, '__KORVEL_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__KORVEL__', {
    value: Object.freeze({ invoke: invoke, event: Object.freeze({ listen: listen, unlisten: unlisten }) })
  });
})();
