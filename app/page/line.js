// The line's page: four views over the server's API (README, "The line in a
// browser"). Every string that came from a station, an amplifier or a file
// is set as text (textContent, attribute values), never as markup; the page
// runs no inline script and asks nothing of any other server.
'use strict';

(function () {
  const $ = (selector) => document.querySelector(selector);

  // An element with attributes and text; children appended after.
  function el(tag, attributes, text) {
    const e = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {}))
      e.setAttribute(name, String(value));
    if (text !== undefined && text !== null)
      e.textContent = String(text);
    return e;
  }

  function say(text) {
    $('#status').textContent = text || '';
  }

  // A time as the history keeps it (UTC, 2024-05-01T12:00:00Z) without its
  // fraction.
  function utc(date) {
    return date.toISOString().replace(/\.\d{3}Z$/, 'Z');
  }

  function hhmm(text) {
    const d = new Date(text);
    return isNaN(d) ? String(text) : d.toLocaleTimeString([], {hour: '2-digit', minute: '2-digit', hour12: false});
  }

  function localTime(text) {
    const d = new Date(text);
    return isNaN(d) ? String(text || '') : d.toLocaleString([], {hour12: false});
  }

  function seconds(s) {
    if (s === null || s === undefined || isNaN(s))
      return '';
    s = Math.max(0, Math.round(s));
    const m = Math.floor(s / 60);
    return m > 0 ? m + ' min ' + (s % 60) + ' s' : s + ' s';
  }

  function oneDecimal(n) {
    return n === null || n === undefined ? null : (Math.round(n * 10) / 10).toFixed(1);
  }

  // The API's answer, or an Error whose message the server gave.
  async function api(path) {
    let reply;
    try {
      reply = await fetch(path, {headers: {Accept: 'application/json'}});
    } catch (e) {
      throw new Error('The server cannot be reached.');
    }
    let body = null;
    try {
      body = await reply.json();
    } catch (e) {
      body = null;
    }
    if (!reply.ok) {
      if (reply.status === 503)
        throw new Error('The history cannot be read now; the server tries again.');
      throw new Error(body && body.error ? body.error : 'The server answered ' + reply.status + '.');
    }
    return body;
  }

  // --- The views ----------------------------------------------------------

  const loaders = {};
  function showView() {
    const name = (location.hash || '#line').slice(1).split('/')[0];
    const known = ['line', 'yield', 'amplifier', 'jobs'];
    const view = known.includes(name) ? name : 'line';
    for (const section of document.querySelectorAll('[data-view]'))
      section.hidden = section.dataset.view !== view;
    for (const link of document.querySelectorAll('[data-view-link]')) {
      if (link.dataset.viewLink === view)
        link.setAttribute('aria-current', 'page');
      else
        link.removeAttribute('aria-current');
    }
    if (loaders[view])
      loaders[view]();
  }

  // --- Line ---------------------------------------------------------------

  let line = null;

  function tileOf(card, port) {
    for (const tile of card.querySelectorAll('[data-port]'))
      if (tile.dataset.port === port)
        return tile;
    const tile = el('div', {'class': 'tile', 'data-port': port});
    tile.append(el('div', {'class': 'port'}, port), el('div', {'class': 'state'}), el('div', {'class': 'phase'}),
                el('progress', {max: 100}), el('div', {'class': 'serial'}), el('div', {'class': 'meaning'}),
                el('div', {'class': 'elapsed'}));
    card.querySelector('.tiles').append(tile);
    return tile;
  }

  function cardOf(name) {
    for (const card of document.querySelectorAll('#stations [data-station]'))
      if (card.dataset.station === name)
        return card;
    const card = el('article', {'class': 'station', 'data-station': name});
    card.append(el('h2', {}, name), el('p', {'class': 'silent'}), el('p', {'class': 'shift'}),
                el('p', {'class': 'counts'}), el('div', {'class': 'tiles'}));
    $('#stations').append(card);
    return card;
  }

  function showTile(tile, p) {
    tile.dataset.state = p.state;
    tile.querySelector('.state').textContent = p.state;
    tile.querySelector('.phase').textContent = p.state === 'working' || p.state === 'failed' ? p.phase : '';
    const bar = tile.querySelector('progress');
    bar.hidden = p.state !== 'working';
    bar.value = p.percent || 0;
    bar.textContent = (p.percent || 0) + ' %';
    tile.querySelector('.serial').textContent = p.usb_serial;
    tile.querySelector('.meaning').textContent =
      p.state === 'failed' && p.result !== null ? p.result + ': ' + (p.meaning || '') : '';
    let elapsed = '';
    if (p.state === 'working' && p.started)
      elapsed = seconds((Date.now() - new Date(p.started)) / 1000);
    else if ((p.state === 'done' || p.state === 'failed') && p.seconds !== null)
      elapsed = seconds(p.seconds);
    tile.querySelector('.elapsed').textContent = elapsed;
  }

  function showLine() {
    if (!line)
      return;
    const stations = line.rows || [];
    $('#line-empty').hidden = stations.length > 0;
    if (line.published === false)
      $('#line-empty').textContent = 'No station has published to this history yet.';
    const names = new Set(stations.map((s) => s.station));
    for (const card of document.querySelectorAll('#stations [data-station]'))
      if (!names.has(card.dataset.station))
        card.remove();
    for (const s of stations) {
      const card = cardOf(s.station);
      card.classList.toggle('not-heard', !s.heard);
      card.querySelector('.silent').textContent = s.heard ? '' : 'not heard from since ' + hhmm(s.heartbeat);
      const file = s.file_path ? s.file_path + ' (CRC ' + s.file_crc + ')' : 'getversion';
      card.querySelector('.shift').textContent =
        (s.shift === 'gang' ? 'all at once' : 'station') + ': ' + file + (s.ended ? ', ended ' + hhmm(s.ended) : '');
      const yieldText = s.yield_percent === null ? '' : ', yield ' + oneDecimal(s.yield_percent) + ' %';
      const rate = s.units_per_hour === null ? '' : ', ' + oneDecimal(s.units_per_hour) + ' per hour';
      card.querySelector('.counts').textContent = 'done ' + s.done + ', failed ' + s.failed + yieldText + rate;
      const ports = new Set(s.ports.map((p) => p.port));
      for (const tile of card.querySelectorAll('[data-port]'))
        if (!ports.has(tile.dataset.port))
          tile.remove();
      for (const p of s.ports)
        showTile(tileOf(card, p.port), p);
    }
  }

  function follow() {
    const events = new EventSource('api/events');
    events.onmessage = (event) => {
      const doc = JSON.parse(event.data);
      if (doc.format === 'halvo-loader-error') {
        say('The history cannot be read now; the server tries again. The line below is as it was last read.');
        return;
      }
      line = doc;
      say('');
      showLine();
    };
    events.onerror = () => say('The server cannot be reached; the page tries again.');
    setInterval(showLine, 1000);   // the working tiles' elapsed time
  }

  // --- Yield --------------------------------------------------------------

  const charts = {};

  function yieldRange(form) {
    const range = form.range.value;
    if (range === 'day' && form.day.value) {
      const since = new Date(form.day.value + 'T00:00:00Z');
      const until = new Date(since.getTime() + 86400000);
      return {since: utc(since), until: utc(until)};
    }
    const hours = Number(range === 'day' ? 24 : range);
    return {since: utc(new Date(Date.now() - hours * 3600000))};
  }

  function query(params) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(params))
      if (v !== undefined && v !== null && v !== '')
        q.set(k, v);
    return q.toString();
  }

  function figure(name, value, unit) {
    const e = document.querySelector('[data-figure="' + name + '"]');
    e.textContent = value === null || value === undefined ? 'none' : value + (unit ? ' ' + unit : '');
  }

  function chart(id, label, series, field) {
    const hours = new Set();
    for (const s of series)
      for (const r of s.rows)
        hours.add(r.group);
    const labels = Array.from(hours).sort();
    const palette = ['#1d5fbf', '#1e7b34', '#b3261e', '#8a5a00', '#6a3fb5', '#00798c', '#c2185b', '#546e7a'];
    const datasets = series.map((s, i) => {
      const byHour = new Map(s.rows.map((r) => [r.group, r[field]]));
      const colour = palette[i % palette.length];
      return {label: s.name, data: labels.map((h) => (byHour.has(h) ? byHour.get(h) : null)), spanGaps: true,
              borderColor: colour, backgroundColor: colour, borderWidth: i === 0 ? 3 : 2};
    });
    const shown = labels.map(hhmm);
    if (typeof Chart === 'undefined')
      return;
    if (charts[id]) {
      charts[id].data.labels = shown;
      charts[id].data.datasets = datasets;
      charts[id].update();
      return;
    }
    charts[id] = new Chart(document.getElementById(id), {
      type: 'line',
      data: {labels: shown, datasets: datasets},
      options: {animation: false, responsive: true, plugins: {title: {display: false, text: label}}},
    });
  }

  async function loadYield() {
    const form = $('#yield-form');
    const section = $('#view-yield');
    const range = yieldRange(form);
    const by = form.by.value;
    section.dataset.since = range.since;
    if (range.until)
      section.dataset.until = range.until;
    else
      delete section.dataset.until;
    try {
      const all = await api('api/stats?' + query({since: range.since, until: range.until}));
      const totals = (all.rows || [])[0] || {};
      figure('first-pass-yield', oneDecimal(totals.first_pass_yield_percent), '%');
      figure('last-pass-yield', oneDecimal(totals.last_pass_yield_percent), '%');
      figure('jobs', totals.jobs === undefined ? 0 : totals.jobs);
      figure('units-per-hour', oneDecimal(totals.units_per_hour), 'per hour');

      const failures = $('#failures tbody');
      failures.replaceChildren();
      const failedJobs = (all.failures || []).reduce((n, f) => n + f.count, 0);
      for (const f of all.failures || []) {
        const row = el('tr', {tabindex: 0, 'data-result': f.result});
        row.append(el('td', {'class': 'number'}, f.result), el('td', {}, f.meaning), el('td', {'class': 'number'}, f.count),
                   el('td', {'class': 'number'}, oneDecimal((100 * f.count) / failedJobs) + ' %'));
        const open = () => {
          const jobs = $('#jobs-form');
          jobs.reset();
          jobs.result.value = f.result;
          // The range's start, to the second, and shown in the form to the minute.
          jobsSince = range.since;
          const since = new Date(range.since);
          jobs.since.value = new Date(since.getTime() - since.getTimezoneOffset() * 60000).toISOString().slice(0, 16);
          location.hash = '#jobs';
        };
        row.addEventListener('click', open);
        row.addEventListener('keydown', (e) => { if (e.key === 'Enter') open(); });
        failures.append(row);
      }

      const groups = await api('api/stats?' + query({by: by, since: range.since, until: range.until}));
      $('#yield-group').textContent = by;
      const body = $('#yield-table tbody');
      body.replaceChildren();
      for (const r of groups.rows || []) {
        const row = el('tr', {'data-group': r.group});
        row.append(el('td', {}, r.group));
        for (const v of [r.jobs, r.done, r.failed, oneDecimal(r.first_pass_yield_percent),
                         oneDecimal(r.last_pass_yield_percent), oneDecimal(r.units_per_hour), oneDecimal(r.median_seconds)])
          row.append(el('td', {'class': 'number'}, v === null ? '' : v));
        body.append(row);
      }

      // Over time: all, and each station when grouped by station.
      const series = [{name: 'all', rows: (await api('api/stats?' + query({by: 'hour', since: range.since,
                                                                           until: range.until}))).rows || []}];
      if (by === 'station')
        for (const r of groups.rows || [])
          series.push({name: r.group, rows: (await api('api/stats?' + query({by: 'hour', since: range.since,
                                                                          until: range.until, station: r.group}))).rows || []});
      chart('chart-yield', 'first-pass yield', series, 'first_pass_yield_percent');
      chart('chart-rate', 'units per hour', series, 'units_per_hour');
      section.dataset.loaded = String(Number(section.dataset.loaded || 0) + 1);
      say('');
    } catch (e) {
      say(e.message);
    }
  }

  // --- Amplifier ----------------------------------------------------------

  async function loadAmplifier(wanted) {
    const body = $('#amplifier-jobs tbody');
    const said = $('#amplifier-said');
    body.replaceChildren();
    said.textContent = '';
    if (!wanted)
      return;
    try {
      const doc = await api('api/amplifier/' + encodeURIComponent(wanted));
      const rows = doc.rows || [];
      said.textContent = rows.length === 0 ? 'No job of this amplifier is in the history.'
                                           : rows.length + ' job(s) of ' + doc.amplifier;
      for (const r of rows) {
        const row = el('tr', {'data-job': r.uuid});
        for (const v of [r.attempt, localTime(r.started), r.station, r.port, r.job, r.file_path, r.file_crc,
                         r.version_before, r.version_after, r.result === null ? 'unfinished' : r.result, r.meaning,
                         r.ended ? seconds((new Date(r.ended) - new Date(r.started)) / 1000) : ''])
          row.append(el('td', {}, v));
        body.append(row);
      }
    } catch (e) {
      said.textContent = e.message;
    }
  }

  // --- Jobs ---------------------------------------------------------------

  const kJobsPage = 50;
  let jobsOffset = 0;
  let jobsSince = null;   // a range handed over from the Yield view

  function jobsFilters() {
    const form = $('#jobs-form');
    const since = jobsSince || (form.since.value ? utc(new Date(form.since.value)) : null);
    return {station: form.station.value, port: form.port.value, usb_serial: form.usb_serial.value, since: since,
            result: form.result.value};
  }

  async function loadJobs() {
    const filters = jobsFilters();
    $('#jobs-csv').href = 'api/jobs?' + query(Object.assign({}, filters, {limit: 1000, format: 'csv'}));
    $('#jobs-json').href = 'api/jobs?' + query(Object.assign({}, filters, {limit: 1000}));
    const body = $('#jobs-table tbody');
    try {
      const doc = await api('api/jobs?' + query(Object.assign({}, filters, {limit: kJobsPage, offset: jobsOffset})));
      body.replaceChildren();
      for (const r of doc.rows || []) {
        const row = el('tr', {'data-job': r.uuid});
        for (const v of [localTime(r.started), r.station, r.port, r.usb_serial, r.amp_serial, r.job, r.file_path,
                         r.result === null ? 'unfinished' : r.result,
                         r.ended ? seconds((new Date(r.ended) - new Date(r.started)) / 1000) : ''])
          row.append(el('td', {}, v));
        body.append(row);
      }
      $('#jobs-page').textContent = 'jobs ' + (jobsOffset + 1) + ' to ' + (jobsOffset + (doc.rows || []).length);
      $('#jobs-newer').disabled = jobsOffset === 0;
      $('#jobs-older').disabled = (doc.rows || []).length < kJobsPage;
      say('');
    } catch (e) {
      say(e.message);
    }
  }

  // --- Start ----------------------------------------------------------------

  document.addEventListener('DOMContentLoaded', () => {
    loaders.yield = loadYield;
    loaders.jobs = () => { jobsOffset = 0; loadJobs(); };
    $('#yield-form').addEventListener('submit', (e) => { e.preventDefault(); loadYield(); });
    $('#amplifier-form').addEventListener('submit', (e) => {
      e.preventDefault();
      loadAmplifier($('#amplifier-form').serial.value.trim());
    });
    $('#jobs-form').addEventListener('submit', (e) => { e.preventDefault(); jobsSince = null; jobsOffset = 0; loadJobs(); });
    $('#jobs-newer').addEventListener('click', () => { jobsOffset = Math.max(0, jobsOffset - kJobsPage); loadJobs(); });
    $('#jobs-older').addEventListener('click', () => { jobsOffset += kJobsPage; loadJobs(); });
    window.addEventListener('hashchange', showView);
    showView();
    follow();
  });
})();
