// The small front end of korvel-desktop: readiness of the coding-agent CLIs, chat sessions with
// their event streams, the page's own tools for the agents, history deletion and sign-out.
// What the page saw is kept on window (__korvelSeen, __korvelToolCalls, __korvelToolAnswers,
// __korvelCommands) so that a test driving the window can read it.
(function () {
  'use strict';
  var bridge = window.__KORVEL__;
  var $ = function (id) { return document.getElementById(id); };

  var seen = window.__korvelSeen = [];            // every "cli://event" payload, in arrival order
  var toolCalls = window.__korvelToolCalls = [];  // every "cli://tool-call" payload, in arrival order
  var toolAnswers = window.__korvelToolAnswers = [];  // every cli_tool_result the page sent, with its outcome
  var commands = window.__korvelCommands = [];    // every command the page sent, with its outcome

  var providerNames = { claude: 'Claude Code', codex: 'Codex' };
  var stateLabels = {
    Ready: 'ready',
    NotInstalled: 'not installed',
    LoggedOut: 'signed out',
    VersionUnsupported: 'version too old',
    LockdownFailed: 'cannot be locked down'
  };

  // The tools this page offers at session open and carries out itself.
  var toolDefinitions = [
    { name: 'page_state', description: 'The chat sessions open in this page.',
      input_schema: { type: 'object', properties: {} } },
    { name: 'echo', description: 'Returns its arguments unchanged.',
      input_schema: { type: 'object', properties: { text: { type: 'string' } } } }
  ];

  var sessions = new Map();   // sessionId -> session record (closed ones too), in the order they were opened
  var early = new Map();      // sessionId -> payloads that arrived before the session was known

  function errorText(e) {
    if (e && typeof e === 'object' && e.code) return e.code + ': ' + e.message;
    return typeof e === 'string' ? e : JSON.stringify(e);
  }

  function showError(where, e) {
    var li = document.createElement('li');
    li.textContent = where + ': ' + errorText(e);
    $('errors').append(li);
  }

  // Sends a command and records its outcome; the promise rejects with the command's error.
  function call(cmd, args) {
    var record = { cmd: cmd, args: args, ok: null };
    commands.push(record);
    if (!bridge) {
      record.ok = false;
      record.error = 'not running inside korvel-desktop';
      return Promise.reject(record.error);
    }
    return bridge.invoke(cmd, args).then(function (value) {
      record.ok = true;
      record.value = value === undefined ? null : value;
      return record.value;
    }, function (error) {
      record.ok = false;
      record.error = error;
      throw error;
    });
  }

  // Readiness --------------------------------------------------------------------------------

  function showReport(report) {
    var row = document.querySelector('tr[data-provider="' + report.provider + '"]');
    if (!row) return;
    var state = row.querySelector('.state');
    state.textContent = stateLabels[report.state] || report.state;
    state.dataset.ready = String(report.state === 'Ready');
    row.querySelector('.version').textContent = report.version || '';
    var detail = report.detail || '';
    if (report.loginUnconfirmed) detail = 'sign-in not confirmed';
    row.querySelector('.detail').textContent = detail;
  }

  function refresh() {
    var button = $('refresh');
    var note = $('status-note');
    if (!bridge) {
      note.textContent = 'not running inside korvel-desktop';
      return Promise.resolve();
    }
    button.disabled = true;
    note.textContent = 'checking…';
    return call('cli_status', {}).then(function (reply) {
      (reply.providers || []).forEach(showReport);
      note.textContent = '';
    }, function (error) {
      note.textContent = 'status failed: ' + errorText(error);
    }).then(function () { button.disabled = false; });
  }

  // Sessions ---------------------------------------------------------------------------------

  function setState(s, state) {
    s.state = state;
    s.el.dataset.state = state;
    s.el.querySelector('.state').textContent = state;
    s.el.querySelector('.interrupt').disabled = state !== 'busy';
    var closed = state === 'closed';
    s.el.querySelector('.send').disabled = closed;
    s.el.querySelector('.close').disabled = closed;
    s.el.querySelector('.message').disabled = closed;
  }

  function openSession(event) {
    event.preventDefault();
    var provider = $('open-provider').value;
    var model = $('open-model').value.trim();
    var params = {
      provider: provider,
      mode: 'chat',
      instructions: $('open-instructions').value,
      tools: toolDefinitions,
      model: model === '' ? null : model,
      resumeId: null
    };
    var button = $('open-session');
    var note = $('open-note');
    button.disabled = true;
    note.textContent = 'opening…';
    return call('cli_session_open', { params: params }).then(function (reply) {
      addSession(reply.sessionId, provider);
      note.textContent = '';
    }, function (error) {
      note.textContent = errorText(error);
      showError('open ' + provider, error);
    }).then(function () { button.disabled = false; });
  }

  function addSession(id, provider) {
    var el = $('session-template').content.firstElementChild.cloneNode(true);
    el.dataset.sessionId = id;
    el.dataset.provider = provider;
    el.querySelector('.title').textContent = providerNames[provider] + ' · ' + id;
    var s = { id: id, provider: provider, el: el, state: 'idle', turnId: null, doneTurns: new Set(), reply: null };
    sessions.set(id, s);
    el.querySelector('.composer').addEventListener('submit', function (e) { e.preventDefault(); send(s); });
    el.querySelector('.interrupt').addEventListener('click', function () { interrupt(s); });
    el.querySelector('.close').addEventListener('click', function () { closeSession(s); });
    $('sessions').prepend(el);
    $('no-sessions').hidden = true;
    var waiting = early.get(id);
    early.delete(id);
    (waiting || []).forEach(function (payload) { showEvent(s, payload); });
  }

  function note(s, text) { s.el.querySelector('.note').textContent = text; }

  function send(s) {
    var box = s.el.querySelector('.message');
    var text = box.value;
    var before = s.state;
    setState(s, 'busy');
    note(s, '');
    return call('cli_send', { sessionId: s.id, text: text, context: '' }).then(function (reply) {
      box.value = '';
      s.turnId = reply.turnId;
      // The turn's events may have come before this reply.
      if (s.doneTurns.has(reply.turnId) && s.state === 'busy') setState(s, 'idle');
    }, function (error) {
      note(s, errorText(error));
      showError('send', error);
      // A refused send starts no turn; a turn that was running goes on.
      if (error && error.code === 'session_closed') setState(s, 'closed');
      else if (s.state === 'busy' && before !== 'busy' && !(error && error.code === 'turn_in_progress')) setState(s, 'idle');
    });
  }

  function interrupt(s) {
    return call('cli_interrupt', { sessionId: s.id }).then(function () {
      note(s, 'stop requested');
    }, function (error) { note(s, errorText(error)); showError('stop', error); });
  }

  function closeSession(s) {
    var deleteHistory = s.el.querySelector('.delete-history').checked;
    return call('cli_session_close', { sessionId: s.id, deleteHistory: deleteHistory }).then(function () {
      note(s, deleteHistory ? 'closed, history deleted' : 'closed');
    }, function (error) {
      note(s, errorText(error));
      showError('close', error);
    }).then(function () {
      // Either way the session is gone from the host now; its card stays to show what came.
      setState(s, 'closed');
    });
  }

  // Events -----------------------------------------------------------------------------------

  function describeBridge(e) {
    var d = e.data;
    switch (e.type) {
      case 'session': return 'conversation ' + d;
      case 'init':
        return 'started' + (d.model ? ' with ' + d.model : '') + '; tools: ' + d.tools.join(', ') +
          '; servers: ' + d.mcp_servers.map(function (m) { return m.name + ' ' + m.status; }).join(', ');
      case 'text': return d.text;
      case 'thinking': return 'thinking: ' + d;
      case 'tool_use': return 'calls ' + (d.server ? d.server + '/' : '') + d.name + ' ' + d.input;
      case 'tool_result': return (d.is_error ? 'tool failed: ' : 'tool result: ') + d.output;
      case 'usage': return 'tokens: ' + d.input + ' in, ' + d.output + ' out';
      case 'permission_request': return 'asks permission for ' + d.tool;
      case 'turn_done': return d.error ? 'turn ended: ' + d.error : 'turn done';
      default: return typeof d === 'string' ? d : JSON.stringify(d);
    }
  }

  function describe(event) {
    switch (event.type) {
      case 'bridge': return describeBridge(event.data);
      case 'violation': return 'lockdown violation: ' + event.data.kind;
      case 'turn_error': return 'turn failed: ' + event.data.code;
      case 'resumable': return 'can be resumed as ' + event.data.resume_id;
      default: return JSON.stringify(event.data);
    }
  }

  function addLine(s, payload, kind, text) {
    var li = document.createElement('li');
    li.className = 'event';
    li.dataset.seq = String(payload.seq);
    li.dataset.kind = kind;
    li.dataset.turnId = payload.turnId;
    var seq = document.createElement('span');
    seq.className = 'seq';
    seq.textContent = payload.seq;
    var body = document.createElement('span');
    body.className = 'body';
    body.textContent = text;
    li.append(seq, body);
    s.el.querySelector('.events').append(li);
    return li;
  }

  // A streamed reply grows in one line: each piece is appended to the session's open reply
  // (data-streaming "true"), and the whole message replaces what the pieces showed. A turn that
  // ends before the whole message leaves the pieces, marked "stopped".
  function showText(s, payload, text) {
    var open = s.reply && s.reply.dataset.turnId === payload.turnId ? s.reply : null;
    if (text.kind === 'delta') {
      if (!open) {
        open = s.reply = addLine(s, payload, 'text', '');
        open.dataset.streaming = 'true';
      }
      open.querySelector('.body').textContent += text.text;
      open.dataset.lastSeq = String(payload.seq);
      return;
    }
    s.reply = null;
    if (!open) {
      addLine(s, payload, 'text', text.text);
      return;
    }
    open.querySelector('.body').textContent = text.text;
    open.dataset.lastSeq = String(payload.seq);
    delete open.dataset.streaming;
  }

  function showEvent(s, payload) {
    var ev = payload.event;
    var kind = ev.type === 'bridge' ? ev.data.type : ev.type;
    if (kind === 'text' && ev.type === 'bridge') {
      showText(s, payload, ev.data.data);
      return;
    }
    addLine(s, payload, kind, describe(ev));
    if (kind === 'turn_done') {
      if (s.reply && s.reply.dataset.turnId === payload.turnId) s.reply.dataset.streaming = 'stopped';
      s.reply = null;
      s.doneTurns.add(payload.turnId);
      if (s.state === 'busy') setState(s, 'idle');
      dropWaitingCalls(payload.turnId);
    }
  }

  function onEvent(message) {
    var payload = message.payload;
    seen.push(payload);
    var s = sessions.get(payload.sessionId);
    if (s) {
      showEvent(s, payload);
    } else {
      if (!early.has(payload.sessionId)) early.set(payload.sessionId, []);
      early.get(payload.sessionId).push(payload);
    }
  }

  // Tools ------------------------------------------------------------------------------------

  // Runs one of the page's tools: {ok, result}.
  function runTool(name, args) {
    if (name === 'echo') return { ok: true, result: { echo: args } };
    if (name === 'page_state') {
      var list = [];
      sessions.forEach(function (s) {
        if (s.state !== 'closed') list.push({ provider: s.provider, sessionId: s.id, state: s.state });
      });
      return { ok: true, result: { sessions: list } };
    }
    return { ok: false, result: { error: 'unknown tool ' + name } };
  }

  function answer(payload, outcome, li) {
    var record = { turnId: payload.turnId, callId: payload.callId, ok: outcome.ok, result: outcome.result };
    toolAnswers.push(record);
    if (li) li.querySelectorAll('button').forEach(function (b) { b.disabled = true; });
    return call('cli_tool_result', record).then(function (reply) {
      record.reply = { ok: true, value: reply };
      if (li) li.dataset.state = 'answered';
    }, function (error) {
      record.reply = { ok: false, error: error };
      if (li) li.dataset.state = 'refused';
      showError('tool ' + payload.name, error);
    });
  }

  // A turn's calls that still wait for Run/Decline leave the list when the turn ends: the host drops
  // a late answer anyway.
  function dropWaitingCalls(turnId) {
    $('tool-calls').querySelectorAll('li[data-state="waiting"]').forEach(function (li) {
      if (li.dataset.turnId === turnId) li.remove();
    });
  }

  function onToolCall(message) {
    var payload = message.payload;
    toolCalls.push(payload);
    // A call of a turn that has ended can arrive just after its turn_done: the host has ended it.
    var s = sessions.get(payload.sessionId);
    if (s && s.doneTurns.has(payload.turnId)) return;
    var li = document.createElement('li');
    li.dataset.callId = payload.callId;
    li.dataset.turnId = payload.turnId;
    li.dataset.state = 'waiting';
    var text = document.createElement('span');
    text.textContent = payload.name + ' ' + JSON.stringify(payload.arguments);
    li.append(text);
    $('tool-calls').append(li);
    if ($('tool-auto').checked) {
      answer(payload, runTool(payload.name, payload.arguments), li);
      return;
    }
    var run = document.createElement('button');
    run.type = 'button';
    run.className = 'run-tool';
    run.textContent = 'Run';
    run.addEventListener('click', function () { answer(payload, runTool(payload.name, payload.arguments), li); });
    var decline = document.createElement('button');
    decline.type = 'button';
    decline.className = 'decline-tool';
    decline.textContent = 'Decline';
    decline.addEventListener('click', function () {
      answer(payload, { ok: false, result: { error: 'declined by the user' } }, li);
    });
    li.append(' ', run, ' ', decline);
  }

  // History and sign-out ---------------------------------------------------------------------

  function deleteHistory() {
    var provider = $('history-provider').value;
    var out = $('history-note');
    out.textContent = 'deleting…';
    return call('cli_history_delete', { provider: provider }).then(function (reply) {
      out.textContent = 'deleted ' + reply.deleted;
    }, function (error) { out.textContent = errorText(error); showError('history', error); });
  }

  function signOut() {
    var out = $('sign-out-note');
    return call('cli_sign_out', {}).then(function () {
      sessions.forEach(function (s) {
        if (s.state !== 'closed') { setState(s, 'closed'); note(s, 'signed out'); }
      });
      out.textContent = 'signed out';
    }, function (error) { out.textContent = errorText(error); showError('sign out', error); });
  }

  // Start ------------------------------------------------------------------------------------

  $('refresh').addEventListener('click', refresh);
  $('open-form').addEventListener('submit', openSession);
  $('history-delete').addEventListener('click', deleteHistory);
  $('sign-out').addEventListener('click', signOut);

  var listening = bridge ? Promise.all([
    bridge.event.listen('cli://event', onEvent),
    bridge.event.listen('cli://tool-call', onToolCall)
  ]).then(function () { window.__korvelListening = true; }, function (e) { showError('listen', e); }) :
    Promise.resolve();
  window.__korvelStatus = listening.then(refresh);
  window.__korvelPageReady = true;
})();
