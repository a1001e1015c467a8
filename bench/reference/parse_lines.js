// The Node.js reference of the stream parser benchmarks: reads a file of JSON lines and times
// `passes` passes over them after one untimed pass (so the JIT has warmed up).
//   node parse_lines.js <file> parse <passes>     JSON.parse of every line
//   node parse_lines.js <file> tool_use <passes>  JSON.parse, then the compact text of every
//                                                 tool_use block's input with keys sorted
// Prints the nanoseconds of the timed passes.
'use strict';
const fs = require('fs');

const [file, mode, passesText] = process.argv.slice(2);
const lines = fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.length > 0);
const passes = Number(passesText);

function sorted(v) {
  if (Array.isArray(v)) return v.map(sorted);
  if (v !== null && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v).sort()) out[k] = sorted(v[k]);
    return out;
  }
  return v;
}

// A line that is not JSON counts for nothing, as in our parser.
function parsed(line) {
  try {
    return JSON.parse(line);
  } catch {
    return null;
  }
}

function parseOnly() {
  let n = 0;
  for (const line of lines) {
    const o = parsed(line);
    if (o !== null && typeof o === 'object' && o.type) ++n;
  }
  return n;
}

function toolUse() {
  let n = 0;
  for (const line of lines) {
    const o = parsed(line);
    const content = o !== null && typeof o === 'object' && o.message && o.message.content;
    if (!Array.isArray(content)) continue;
    for (const block of content)
      if (block && block.type === 'tool_use') n += JSON.stringify(sorted(block.input === undefined ? {} : block.input)).length;
  }
  return n;
}

const run = mode === 'tool_use' ? toolUse : parseOnly;
let sink = run();
const t0 = process.hrtime.bigint();
for (let i = 0; i < passes; ++i) sink += run();
const t1 = process.hrtime.bigint();
if (sink < 0) console.error(sink);
console.log(String(t1 - t0));
