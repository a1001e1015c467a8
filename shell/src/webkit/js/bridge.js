// The page side of the command channel, installed by the shell in the top frame before any page script runs.
// window.__KORVEL__.invoke(cmd, args) returns a promise of the command's reply;
// window.__KORVEL__.event.listen(name, handler) resolves to a function that stops listening.
// Calls go to the shell's relay in its own script world of this frame, as events on this window.
(function () {
  'use strict';
  if (window.__KORVEL__) return;
  var CALL = '__korvel_ipc_call__';
  var REPLY = '__korvel_ipc_reply__';
  var dispatch = window.dispatchEvent.bind(window);
  var Custom = window.CustomEvent;
  var pending = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var nextId = 1;

  window.addEventListener(REPLY, function (event) {
    var detail = event.detail;
    if (typeof detail !== 'string') return;
    var space = detail.indexOf(' ');
    var id = Number(detail.slice(0, space));
    var resolve = pending.get(id);
    if (!resolve) return;
    pending.delete(id);
    resolve(detail.slice(space + 1));
  });

  // The call as one text, "<id> <kind> <name length> <name><arguments>": kind "a" when the JSON
  // arguments follow, "n" when there are none, "b" for a bytes payload.
  function post(cmd, kind, args) {
    var id = nextCall++;
    var text = id + ' ' + kind + ' ' + cmd.length + ' ' + cmd + (kind === 'a' ? args : '');
    return new Promise(function (resolve) {
      pending.set(id, resolve);
      dispatch(new Custom(CALL, { detail: text }));
    });
  }

  function invoke(cmd, args) {
    var name = String(cmd);
    var sent;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      sent = post(name, 'b');
    } else {
      var json = JSON.stringify(args === undefined ? {} : args);
      sent = typeof json === 'string' ? post(name, 'a', json) : post(name, 'n');
    }
    return sent.then(function (text) {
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

  // Called by the shell with the events queued for this page, in order, each as [the listener ids
  // that the shell holds for it, event name, payload]: every listener gets one call per event, and
  // one that throws stops neither the others nor the events after it.
  function deliver(batch) {
    for (var k = 0; k < batch.length; k++) {
      var ids = batch[k][0], event = batch[k][1], payload = batch[k][2];
      for (var i = 0; i < ids.length; i++) {
        var h = listeners.get(ids[i]);
        if (h) {
          try { h({ event: event, id: ids[i], payload: payload }); } catch (e) { setTimeout(function () { throw e; }); }
        }
      }
    }
  }

  Object.defineProperty(window, '__KORVEL_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__KORVEL__', {
    value: Object.freeze({ invoke: invoke, event: Object.freeze({ listen: listen, unlisten: unlisten }) })
  });
})();
