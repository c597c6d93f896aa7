// The line view: polls /api/view once a second and draws what it answers. Every value
// from the journal goes in as text (textContent, SVG text nodes), never as markup.
'use strict';

const kPollMs = 1000;
const kSvg = 'http://www.w3.org/2000/svg';
// Write results taken as written without the device's word; the verify value of an item
// not read back.
const kUnconfirmed = [-2, -4];
const kNotVerified = 100;

// The access token, when the address carries one as #token=...: the fragment never
// reaches the server, its logs or a Referer.
function token() {
  const match = /(?:^#|&)token=([^&]*)/.exec(window.location.hash);
  return match ? decodeURIComponent(match[1]) : '';
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function svg(tag, attrs, text) {
  const node = document.createElementNS(kSvg, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function percent(part, whole) {
  return whole > 0 ? (100 * part / whole).toFixed(1) + '%' : '-';
}

function utc(ms) {
  return typeof ms === 'number' ? new Date(ms).toISOString().replace('.000Z', 'Z') : '-';
}

function status(text, kind) {
  const node = document.getElementById('status');
  node.textContent = text;
  node.className = kind;
}

function drawTotals(view) {
  const t = view.totals;
  document.getElementById('jobs').textContent = t.jobs;
  document.getElementById('succeeded').textContent = t.succeeded;
  document.getElementById('yield').textContent = percent(t.succeeded, t.jobs);
  document.getElementById('unconfirmed').textContent = t.unconfirmed_items;
}

function drawGrid(view) {
  const grid = document.getElementById('grid');
  const rows = [];
  for (const station of view.stations) {
    const line = el('div', 'station');
    line.dataset.station = station.name;
    line.appendChild(el('div', 'name', station.name)).title = station.name;
    for (const row of station.rows) {
      const outcome = row.last ? row.last.outcome : '';
      const cell = el('div', 'cell ' + (outcome === 'success' ? 'ok' : outcome === 'failure' ? 'bad' : 'none'));
      cell.dataset.row = row.row;
      cell.dataset.jobs = row.jobs;
      cell.dataset.succeeded = row.succeeded;
      cell.appendChild(el('div', 'row', row.row));
      cell.appendChild(el('div', 'row-yield', percent(row.succeeded, row.jobs)));
      cell.title = row.location + (row.last ? ' ' + row.last.status_key + ' (' + row.last.result_code + ')' : '');
      line.appendChild(cell);
    }
    line.appendChild(el('div', 'yield', percent(station.succeeded, station.jobs)));
    rows.push(line);
  }
  if (rows.length === 0) rows.push(el('p', 'empty', 'No jobs in this window.'));
  grid.replaceChildren(...rows);
}

function drawStationChart(view) {
  const width = 640, label = 180, bar = 18, gap = 6, span = width - label - 70;
  const chart = svg('svg', { width, height: view.stations.length * (bar + gap) + gap, role: 'img' });
  view.stations.forEach((station, i) => {
    const y = gap + i * (bar + gap);
    const good = station.jobs > 0 ? span * station.succeeded / station.jobs : 0;
    const name = [...station.name];
    chart.appendChild(svg('text', { x: 0, y: y + 13 }, name.length > 26 ? name.slice(0, 23).join('') + '...' : station.name));
    chart.appendChild(svg('rect', { class: 'bad', x: label, y, width: span, height: bar }));
    chart.appendChild(svg('rect', { class: 'ok', x: label, y, width: good, height: bar }));
    chart.appendChild(svg('text', { x: label + span + 6, y: y + 13 }, percent(station.succeeded, station.jobs)));
  });
  document.getElementById('station-chart').replaceChildren(chart);
}

function fillTable(id, lines) {
  const body = document.querySelector('#' + id + ' tbody');
  body.replaceChildren(...lines.map((cells) => {
    const tr = el('tr');
    for (const c of cells) tr.appendChild(el('td', '', c));
    return tr;
  }));
}

function drawFailures(view) {
  fillTable('failures', view.failures.map((f) => [f.status_key, f.result_code, f.jobs]));
  fillTable('last-failures', view.last_failures.map((f) => [
    utc(f.start_utc), f.station, f.row, f.location, f.serial, f.status_key, f.result_code,
    f.items.map((i) => i.id + ': ' + i.result + (kUnconfirmed.includes(i.result) ? ' unconfirmed' : '') +
      (i.verify !== kNotVerified ? ' verify ' + i.verify : '')).join(', '),
  ]));
}

// A start with no end for longer than any job takes: its station stopped mid-job.
function drawInFlight(view) {
  fillTable('in-flight', (view.in_flight || []).map((j) => [
    utc(j.start_utc), j.station, j.row, j.location, j.serial, j.stale ? 'stale' : 'in flight',
  ]));
  for (const [i, j] of (view.in_flight || []).entries()) {
    document.querySelectorAll('#in-flight tbody tr')[i].className = j.stale ? 'stale' : 'flying';
  }
}

async function poll() {
  const windowName = document.getElementById('window').value;
  try {
    const headers = {};
    const t = token();
    if (t) headers.Authorization = 'Bearer ' + t;
    const response = await fetch('api/view?window=' + encodeURIComponent(windowName), { headers, cache: 'no-store' });
    const view = await response.json();
    document.getElementById('source').textContent = view.source || '';
    if (!response.ok || !view.ok) {
      status('NOT AVAILABLE: ' + (view.error || response.status), 'error');
    } else {
      drawTotals(view);
      drawGrid(view);
      drawStationChart(view);
      drawFailures(view);
      drawInFlight(view);
      status('live, updated ' + utc(view.now_utc), 'ok');
      document.body.dataset.updated = String(view.now_utc);
    }
  } catch (e) {
    status('NOT AVAILABLE: the station does not answer', 'error');
  }
  setTimeout(poll, kPollMs);
}

poll();
