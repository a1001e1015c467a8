// The Node.js reference of the host's envelope benchmark: a minimal host that starts the fake
// Claude Code, sends it one turn line per run and, for every output line (readline), does what
// the host does with it: JSON.parse, the event of each part, one numbered envelope per event
// handed to a consumer. One untimed run first (the JIT warms up), then `runs` timed runs.
//   FAKE_CLAUDE_SCRIPT=... node host_flood.js <fake claude program> <runs>
// Prints the envelopes of the timed runs and their nanoseconds.
'use strict';
const { spawn } = require('child_process');
const readline = require('readline');

const [program, runsText] = process.argv.slice(2);
const runs = Number(runsText);
const child = spawn(program, ['--print', '--input-format', 'stream-json', '--output-format', 'stream-json'], {
  stdio: ['pipe', 'pipe', 'inherit'],
});
const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });

const sessionId = '6d7d7e58-3b0e-4d55-9a52-0c2f3b9f1a11';
let turnId = '';
let seq = 0;
let received = 0;
let onTurnDone = null;

function consume(envelope) {
  ++received;
  if (envelope.event.kind === 'turn_done' && onTurnDone) onTurnDone();
}

function emit(event) {
  consume({ session_id: sessionId, turn_id: turnId, seq: ++seq, event });
}

lines.on('line', (line) => {
  let o;
  try {
    o = JSON.parse(line);
  } catch {
    return;
  }
  if (o === null || typeof o !== 'object') return;
  if (o.type === 'system' && o.subtype === 'init') {
    emit({ kind: 'session', id: o.session_id });
    emit({ kind: 'init', model: o.model, tools: o.tools });
  } else if (o.type === 'assistant' && o.message && Array.isArray(o.message.content)) {
    for (const block of o.message.content)
      if (block && block.type === 'text' && typeof block.text === 'string') emit({ kind: 'text', text: block.text });
  } else if (o.type === 'stream_event' && o.event && o.event.type === 'content_block_delta') {
    const d = o.event.delta;
    if (d && d.type === 'text_delta' && typeof d.text === 'string') emit({ kind: 'text_delta', text: d.text });
  } else if (o.type === 'result') {
    const u = o.usage || {};
    emit({ kind: 'usage', input: u.input_tokens || 0, output: u.output_tokens || 0 });
    emit({ kind: 'turn_done', error: o.is_error ? String(o.result) : null });
  }
});

function turn() {
  return new Promise((resolve) => {
    onTurnDone = resolve;
    turnId = `turn-${seq}`;
    child.stdin.write(JSON.stringify({ type: 'user', message: { role: 'user', content: 'go' } }) + '\n');
  });
}

(async () => {
  await turn();
  const before = received;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < runs; ++i) await turn();
  const t1 = process.hrtime.bigint();
  console.log(`${received - before} ${t1 - t0}`);
  child.stdin.end();
})();
