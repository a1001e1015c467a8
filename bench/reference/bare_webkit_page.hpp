// The page side of the event-rate benchmark, the same for the shell and for the bare WebKitGTK
// program: window.__benchHandle(payload) counts one event; the event marked last makes the page send
// its figures through window.__benchReport, which each program defines for its own channel.
// Payloads are {"seq":n,"t":<emit time, µs of the wall clock>,"last":bool,"pad":"..."}.
#pragma once

namespace korvel::bench {

inline constexpr const char* kCountingScript = R"(
(function () {
  var next = 0, inOrder = true, latencies = [], first = 0, last = 0;
  window.__benchHandle = function (p) {
    var now = (performance.timeOrigin + performance.now()) * 1000;
    if (p.seq !== next) inOrder = false;
    if (p.seq === 0) first = p.t;
    next++;
    latencies.push(now - p.t);
    last = now;
    if (!p.last) return;
    latencies.sort(function (a, b) { return a - b; });
    var at = function (f) { return Math.round(latencies[Math.min(latencies.length - 1, Math.floor(f * latencies.length))]); };
    window.__benchReport('received=' + next + ' in_order=' + (inOrder ? 1 : 0) + ' elapsed_us=' + Math.round(last - first) +
                         ' p50_us=' + at(0.5) + ' p99_us=' + at(0.99) + ' max_us=' + at(1));
  };
})();
)";

}  // namespace korvel::bench
