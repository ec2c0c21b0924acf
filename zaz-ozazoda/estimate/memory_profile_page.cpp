// Implements zaz-ozazoda/estimate/memory_profile.h.
// The page of a planner memory profile: one self-contained document whose
// script draws the embedded profile. Every text of the profile reaches the
// page through DOM text nodes, never as markup.
#include <string>
#include <string_view>

#include "support/error.h"
#include "zaz-ozazoda/estimate/memory_profile.h"

namespace zaz_ozazoda::estimate::memory_profile {

namespace {

// State is the selected step position and tile. `select` is the one place that changes it: it
// clamps both, updates the controls and redraws chart, details and table. The peak buttons go
// through `jump`, which turns a step index into a position and picks that step's peak tile. For
// each live root the table shows the member with the most bytes on the tile: 96 bytes in 2 copies
// of a 40-byte shard split into payload 80 and padding (96 / 2 - 40) * 2 = 16. The raw string
// needs its delimiter because the markup is full of quotes; `)PAGE"` must not occur inside.
constexpr std::string_view kTemplate = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Planner memory profile</title>
<style>
body{font:14px/1.4 sans-serif;margin:16px;color:#222;background:#fafafa}
h1{font-size:20px;margin:0 0 4px}
.sub{color:#555;margin-bottom:12px}
.figures{display:flex;flex-wrap:wrap;gap:10px;margin-bottom:10px}
.figure{background:#fff;border:1px solid #ddd;border-radius:4px;padding:6px 10px}
.figure b{display:block;font-size:16px}
.pass{color:#176e2a}.fail{color:#b00020}
.warn{background:#fff4d6;border:1px solid #e0b84c;padding:6px 10px;margin-bottom:10px}
.controls{display:flex;flex-wrap:wrap;gap:8px;align-items:center;margin:10px 0}
.controls select{max-width:60em}
svg{background:#fff;border:1px solid #ddd;cursor:crosshair}
.legend span{margin-right:14px}
.detail{background:#fff;border:1px solid #ddd;padding:6px 10px;margin:10px 0}
table{border-collapse:collapse;background:#fff;width:100%}
th,td{border:1px solid #ddd;padding:3px 6px;text-align:right;vertical-align:top}
th:first-child,td:first-child{text-align:left}
td ul{margin:4px 0;padding-left:18px;text-align:left}
</style>
</head>
<body>
<script id="profile-data" type="application/json">__PROFILE_JSON__</script>
<h1>Planner memory profile</h1>
<div class="sub" id="heading"></div>
<div class="figures" id="figures"></div>
<div id="warnings"></div>
<div class="legend"><span style="color:#1f5fbf">&#9632; standard + reserve</span><span style="color:#c06010">&#9632; interleaved</span><span style="color:#444">&#9632; total + reserve</span><span style="color:#b00020">&#9472; budget</span></div>
<svg id="chart" width="960" height="260"></svg>
<div class="controls">
<label>Tile <input id="tile" type="number" min="0" value="0" style="width:6em"></label>
<button id="peak-tile">Peak tile of step</button>
<button id="total-peak">Total peak step</button>
<button id="standard-peak">Standard peak step</button>
<button id="interleaved-peak">Interleaved peak step</button>
<select id="steps"></select>
</div>
<div class="detail" id="detail"></div>
<div class="controls">
<label><input id="grouping" type="checkbox" checked> Group by group and class</label>
<label>Filter <input id="filter" type="text"></label>
</div>
<table><thead><tr><th>Allocation</th><th>Class</th><th>Copies</th><th>Payload</th><th>Padding</th><th>Total bytes</th></tr></thead><tbody id="live"></tbody></table>
<script>
(function () {
  "use strict";
  var profile = JSON.parse(document.getElementById("profile-data").textContent);
  var values = profile.timeline.values, steps = profile.timeline.steps;
  var reserve = profile.support_reserve_bytes, tiles = Math.max(1, profile.tile_count);
  var state = {step: 0, tile: 0};

  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function svg(tag, attrs) {
    var e = document.createElementNS("http://www.w3.org/2000/svg", tag);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }
  function clear(e) { while (e.firstChild) e.removeChild(e.firstChild); }
  function kib(bytes) { return (bytes / 1024).toFixed(1) + " KiB"; }
  function pair(step, tile) { var u = step.tile_usage[tile]; return u ? u : [0, 0]; }
  function scratchPair(step, tile) { var u = step.tile_scratch[tile]; return u ? u : [0, 0]; }
  function figure(label, text, cls) {
    var f = el("div", null, "figure");
    f.appendChild(el("span", label));
    f.appendChild(el("b", text, cls));
    document.getElementById("figures").appendChild(f);
  }
  // The tile with the largest measure; the lower tile on a tie.
  function peakTile(step, measure) {
    var best = 0, bestValue = -1;
    for (var t = 0; t < step.tile_usage.length; t++) {
      var v = measure(step.tile_usage[t]);
      if (v > bestValue) { best = t; bestValue = v; }
    }
    return best;
  }
  function both(u) { return u[0] + u[1]; }
  function standardOf(u) { return u[0]; }
  function interleavedOf(u) { return u[1]; }
  function stepAt(index) {
    for (var i = 0; i < steps.length; i++) if (steps[i].index === index) return i;
    return 0;
  }

  document.getElementById("heading").textContent =
      "Scope " + profile.scope + ", " + profile.tile_count + " tiles. " + profile.model;
  figure("Effective peak / budget",
         kib(profile.effective_peak_bytes) + " / " + kib(profile.budget_bytes) + " " +
         (profile.fits_budget ? "PASS" : "FAIL"), profile.fits_budget ? "pass" : "fail");
  var oldBound = 0;
  steps.forEach(function (s) { oldBound = Math.max(oldBound, s.coarse_usage.standard + s.coarse_usage.interleaved); });
  figure("Old bound", kib(oldBound + reserve));
  figure("Support reserve", kib(reserve));
  figure("Exchange estimate", kib(profile.peak.exchange_rows));
  figure("Interleaved limit", kib(profile.interleaved_budget_bytes));
  if (profile.standard_contiguous_overflow_bytes !== 0) {
    figure("Contiguous overflow", kib(profile.standard_contiguous_overflow_bytes), "fail");
  }
  var broken = values.filter(function (v) { return v.layout_error !== null; });
  if (broken.length) {
    document.getElementById("warnings").appendChild(el("div",
        broken.length + " value(s) with an unknown shard size, first: " + broken[0].name + ": " +
        broken[0].layout_error, "warn"));
  }

  var tileInput = document.getElementById("tile");
  tileInput.max = String(tiles - 1);
  var list = document.getElementById("steps");
  steps.forEach(function (s, i) {
    var label = s.index + " | " + (s.source === null ? "none" : s.source) + " | " + s.operation.slice(0, 110);
    var o = el("option", label);
    o.value = String(i);
    list.appendChild(o);
  });

  var chart = document.getElementById("chart");
  var W = 960, H = 260, L = 60, R = 10, T = 10, B = 24;
  function xAt(i) { return L + (steps.length > 1 ? i * (W - L - R) / (steps.length - 1) : (W - L - R) / 2); }
  function drawChart() {
    clear(chart);
    var series = [[], [], []], top = profile.budget_bytes;
    steps.forEach(function (s) {
      var u = pair(s, state.tile);
      series[0].push(u[0] + reserve);
      series[1].push(u[1]);
      series[2].push(u[0] + u[1] + reserve);
      top = Math.max(top, u[0] + u[1] + reserve);
    });
    top = Math.max(top, 1);
    function yAt(v) { return T + (H - T - B) * (1 - v / top); }
    chart.appendChild(svg("line", {x1: L, x2: W - R, y1: H - B, y2: H - B, stroke: "#999"}));
    var axis = svg("text", {x: 4, y: T + 10, "font-size": 11, fill: "#555"});
    axis.textContent = kib(top);
    chart.appendChild(axis);
    var colours = ["#1f5fbf", "#c06010", "#444"];
    series.forEach(function (points, k) {
      var d = points.map(function (v, i) { return (i ? "L" : "M") + xAt(i).toFixed(1) + " " + yAt(v).toFixed(1); });
      if (d.length) chart.appendChild(svg("path", {d: d.join(" "), fill: "none", stroke: colours[k], "stroke-width": 1.5}));
    });
    var y = yAt(profile.budget_bytes);
    chart.appendChild(svg("line", {x1: L, x2: W - R, y1: y, y2: y, stroke: "#b00020", "stroke-dasharray": "6 3"}));
    if (steps.length) {
      var x = xAt(state.step);
      chart.appendChild(svg("line", {x1: x, x2: x, y1: T, y2: H - B, stroke: "#2a2", "stroke-width": 2}));
    }
  }
  chart.addEventListener("click", function (event) {
    if (!steps.length) return;
    var box = chart.getBoundingClientRect();
    var x = (event.clientX - box.left) * W / box.width, best = 0;
    for (var i = 0; i < steps.length; i++) if (Math.abs(xAt(i) - x) < Math.abs(xAt(best) - x)) best = i;
    select(best, state.tile);
  });

  function drawDetail() {
    var d = document.getElementById("detail");
    clear(d);
    if (!steps.length) { d.appendChild(el("div", "The program has no steps.")); return; }
    var s = steps[state.step], u = pair(s, state.tile), c = scratchPair(s, state.tile);
    d.appendChild(el("div", "Step " + s.index + ", source " + (s.source === null ? "none" : s.source) +
                             ", executed " + s.execution_count + " times"));
    d.appendChild(el("div", s.operation));
    d.appendChild(el("div", "Tile " + state.tile + ": standard " + u[0] + " B, interleaved " + u[1] +
                             " B; scratch standard " + c[0] + " B, interleaved " + c[1] + " B"));
  }

  function drawLive() {
    var body = document.getElementById("live");
    clear(body);
    if (!steps.length) return;
    var s = steps[state.step], tile = state.tile, byRoot = {};
    values.forEach(function (v) { (byRoot[v.root] = byRoot[v.root] || []).push(v); });
    var allocations = [];
    s.live.forEach(function (root) {
      var members = byRoot[root] || [], shown = null;
      members.forEach(function (v) {
        if (!shown || (v.tile_bytes[tile] || 0) > (shown.tile_bytes[tile] || 0)) shown = v;
      });
      if (!shown || !(shown.tile_bytes[tile] > 0)) return;
      var copies = Math.max(1, shown.copies), bytes = shown.tile_bytes[tile], shard = shown.tile_shards[tile] || 0;
      allocations.push({root: root, value: shown, members: members, copies: shown.copies,
                        payload: shard * shown.copies, padding: (bytes / copies - shard) * shown.copies,
                        total: bytes, cls: shown["class"].replace(/^Ipu21/, "")});
    });
    var rows = [];
    if (document.getElementById("grouping").checked) {
      var groups = {};
      allocations.forEach(function (a) {
        var key = JSON.stringify([a.value.group, a.cls]), g = groups[key];
        if (!g) {
          g = groups[key] = {label: a.value.group, cls: a.cls, copies: 0, payload: 0, padding: 0, total: 0, parts: []};
          rows.push(g);
        }
        g.copies += a.copies; g.payload += a.payload; g.padding += a.padding; g.total += a.total; g.parts.push(a);
      });
    } else {
      allocations.forEach(function (a) {
        rows.push({label: "root " + a.root + " " + a.value.name, cls: a.cls, copies: a.copies, payload: a.payload,
                   padding: a.padding, total: a.total, parts: [a]});
      });
    }
    rows.sort(function (a, b) { return b.total - a.total; });
    var filter = document.getElementById("filter").value.toLowerCase();
    rows.forEach(function (r) {
      var lines = r.parts.map(function (a) {
        var v = a.value;
        return "root " + a.root + " (" + a.value.name + "), values " +
               a.members.map(function (m) { return m.id; }).join(", ") + ", origin " + v.origin + ", " +
               v.precision + ", shape [" + v.shape.join(", ") + "], " + v.layout;
      });
      var text = [r.label, r.cls, r.copies, r.payload, r.padding, r.total].concat(lines).join(" ").toLowerCase();
      if (filter && text.indexOf(filter) < 0) return;
      var tr = el("tr"), first = el("td"), details = el("details"), list = el("ul");
      details.appendChild(el("summary", r.label));
      lines.forEach(function (line) { list.appendChild(el("li", line)); });
      details.appendChild(list);
      first.appendChild(details);
      tr.appendChild(first);
      [r.cls, r.copies, r.payload, r.padding, r.total].forEach(function (c) { tr.appendChild(el("td", c)); });
      body.appendChild(tr);
    });
  }

  function select(stepPosition, tile) {
    state.step = Math.max(0, Math.min(stepPosition, Math.max(0, steps.length - 1)));
    state.tile = Math.max(0, Math.min(tile, tiles - 1));
    tileInput.value = String(state.tile);
    if (steps.length) list.value = String(state.step);
    drawChart(); drawDetail(); drawLive();
  }
  function jump(index, measure) {
    if (index === null || !steps.length) return;
    var i = stepAt(index);
    select(i, peakTile(steps[i], measure));
  }

  tileInput.addEventListener("change", function () { select(state.step, parseInt(tileInput.value, 10) || 0); });
  list.addEventListener("change", function () { select(parseInt(list.value, 10) || 0, state.tile); });
  document.getElementById("peak-tile").addEventListener("click", function () {
    if (steps.length) select(state.step, peakTile(steps[state.step], both));
  });
  document.getElementById("total-peak").addEventListener("click", function () { jump(profile.total_peak_step, both); });
  document.getElementById("standard-peak").addEventListener("click", function () {
    jump(profile.standard_peak_step, standardOf);
  });
  document.getElementById("interleaved-peak").addEventListener("click", function () {
    jump(profile.interleaved_peak_step, interleavedOf);
  });
  document.getElementById("grouping").addEventListener("change", drawLive);
  document.getElementById("filter").addEventListener("input", drawLive);

  var opening = profile.total_peak_step === null ? 0 : stepAt(profile.total_peak_step);
  select(opening, steps.length ? peakTile(steps[opening], both) : 0);
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

std::string page(std::string_view json) {
  // A "<" could open "</script>" inside the data block; its JSON escape reads back the same.
  std::string data;
  // A lower bound: each "<" grows from one byte to six, so a document with many of them still
  // reallocates.
  data.reserve(json.size());
  // Going byte by byte is sound for UTF-8 text, because the bytes of a multi-byte character all
  // have the high bit set and cannot equal "<".
  for (char c : json) {
    // The escape has to be JSON's and not an HTML entity: a browser does not decode entities
    // inside a script element, so "&lt;" would reach the parser as four literal characters. The
    // doubled backslash puts a single one into the output.
    if (c == '<') data += "\\u003c";
    else data += c;
  }
  // Searches the template and not the joined page, so a profile text that happens to contain the
  // placeholder is left as it is. Only the first occurrence is replaced, which is why the template
  // may hold just one, inside the data element.
  const std::size_t at = kTemplate.find(kPagePlaceholder);
  // Without this check a missing placeholder would make the first `substr` return the whole
  // template and the offset of the second one wrap around.
  KORVEL_INVARIANT(at != std::string_view::npos, "the page template has no placeholder");
  std::string out;
  // Slightly more than needed, by the length of the placeholder that drops out, so the three
  // appends below do not reallocate.
  out.reserve(kTemplate.size() + data.size());
  // Everything up to the opening tag of the data element. The data element stands before the
  // script that reads it, so the element already exists when the script runs.
  out.append(kTemplate.substr(0, at));
  // Plain appending instead of a format string, because styles, script and JSON are full of braces
  // that a formatter would take for fields.
  out.append(data);
  // Resumes right behind the placeholder, whose 16 characters are skipped, so the closing tag
  // follows the document directly with no stray text for the JSON parser to trip over.
  out.append(kTemplate.substr(at + kPagePlaceholder.size()));
  return out;
}

}  // namespace zaz_ozazoda::estimate::memory_profile
