// The fleet report page: reads the report document embedded in the page and
// draws the tiles, the charts, the table of tills and a till's detail.
//
// Every text of the document comes from run logs, which is outside input: it
// reaches the page only as text nodes (textContent), never as markup.
//
// The page's state lives in the address's fragment so that a link shows the
// same view:  #status=failed&q=pay&sort=-lastRun&page=2&till=POS-01
//   status  uninstalled | failed | incomplete | stale | ok (empty: all)
//   q       text searched in host, reason and integration names
//   sort    host | status | lastRun | reason, "-" first for descending
//           (empty: most urgent first, as the report orders the tills)
//   page    page of the table, from 1
//   till    host whose detail is open
'use strict';

(function () {
  const PAGE_SIZE = 50;
  const STATUS_LABELS = {
    uninstalled: 'Uninstalled',
    failed: 'Failed',
    incomplete: 'Incomplete',
    stale: 'Stale',
    ok: 'OK',
  };
  // Most urgent first; a till with an uninstalled integration ranks first.
  const URGENCY = { uninstalled: 0, failed: 1, incomplete: 2, stale: 3, ok: 4 };
  const OUTCOME_LABELS = {
    current: 'Current',
    updated: 'Updated',
    failed: 'Failed',
    'correction failed': 'Correction failed',
    '': 'Unknown',
  };
  const SORT_KEYS = ['host', 'status', 'lastRun', 'reason'];
  const SVG = 'http://www.w3.org/2000/svg';
  const numberFormat = new Intl.NumberFormat('en-US');

  // Makes an element; `attrs` are attributes (text values only), children
  // are nodes or strings (added as text).
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    setAttributes(node, attrs);
    append(node, children);
    return node;
  }

  function svgEl(tag, attrs, ...children) {
    const node = document.createElementNS(SVG, tag);
    setAttributes(node, attrs);
    append(node, children);
    return node;
  }

  function setAttributes(node, attrs) {
    for (const [name, value] of Object.entries(attrs || {})) {
      if (value !== undefined && value !== null && value !== false) {
        node.setAttribute(name, value === true ? '' : String(value));
      }
    }
  }

  function append(node, children) {
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      node.append(typeof child === 'string' ? document.createTextNode(child) : child);
    }
  }

  function clear(node) {
    node.replaceChildren();
  }

  function count(n) {
    return numberFormat.format(n || 0);
  }

  function plural(n, one, many) {
    return count(n) + ' ' + (n === 1 ? one : many);
  }

  function percent(part, whole) {
    if (!whole) return '0%';
    const p = (100 * part) / whole;
    if (p > 0 && p < 0.1) return '<0.1%';
    return (p >= 10 || p === 0 ? Math.round(p) : p.toFixed(1)) + '%';
  }

  // "2026-12-14T03:00:01+01:00" as "2026-12-14 03:00"; other texts as they are.
  function shortTime(text) {
    const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2})/.exec(text || '');
    return m ? m[1] + ' ' + m[2] : text || '';
  }

  function timeElement(text) {
    if (!text) return el('span', { class: 'muted' }, 'never');
    return el('time', { datetime: text, title: text }, shortTime(text));
  }

  function badge(status) {
    const label = STATUS_LABELS[status] || status;
    return el('span', { class: 'badge badge-' + status }, label);
  }

  function outcomeBadge(outcome) {
    const key = outcome === 'correction failed' ? 'failed' : outcome || 'unknown';
    return el('span', { class: 'badge badge-' + key }, OUTCOME_LABELS[outcome] || outcome);
  }

  // ---- The report document ----

  function readReport() {
    const text = document.getElementById('report-data').textContent;
    const report = JSON.parse(text);
    if (!report || typeof report !== 'object' || !Array.isArray(report.tills)) {
      throw new Error('it has no list of tills');
    }
    return report;
  }

  // Each till with what the table needs precomputed once, so that filtering
  // and sorting 10,000 tills stays quick.
  function prepareTills(report) {
    return report.tills.map((till, index) => {
      const integrations = Array.isArray(till.integrations) ? till.integrations : [];
      const uninstalled = integrations.filter((i) => i.uninstalled).map((i) => String(i.name));
      const host = String(till.host || '');
      const reason = String(till.reason || '');
      const lastRun = String(till.lastRun || '');
      const parsed = Date.parse(lastRun);
      return {
        till,
        index,
        host,
        reason,
        lastRun,
        lastRunTime: Number.isNaN(parsed) ? -Infinity : parsed,
        status: String(till.status || ''),
        uninstalled,
        rank: uninstalled.length ? URGENCY.uninstalled : URGENCY[till.status] ?? 5,
        haystack: [host, reason, ...integrations.map((i) => String(i.name))]
          .join('\n')
          .toLowerCase(),
      };
    });
  }

  // ---- State in the address ----

  function readState() {
    const params = new URLSearchParams(location.hash.replace(/^#/, ''));
    const sort = params.get('sort') || '';
    const page = parseInt(params.get('page') || '1', 10);
    return {
      status: STATUS_LABELS[params.get('status')] ? params.get('status') : '',
      q: params.get('q') || '',
      sort: SORT_KEYS.includes(sort.replace(/^-/, '')) ? sort : '',
      page: Number.isFinite(page) && page > 0 ? page : 1,
      till: params.get('till') || '',
    };
  }

  function stateHash(state) {
    const params = new URLSearchParams();
    if (state.status) params.set('status', state.status);
    if (state.q) params.set('q', state.q);
    if (state.sort) params.set('sort', state.sort);
    if (state.page > 1) params.set('page', String(state.page));
    if (state.till) params.set('till', state.till);
    const text = params.toString();
    return text ? '#' + text : '#';
  }

  // ---- Header, notices, tiles ----

  function renderMeta(report) {
    const meta = document.getElementById('meta');
    const summary = report.summary || {};
    const item = (term, value) => el('div', {}, el('dt', {}, term), el('dd', {}, value));
    append(meta, [
      item('Generated', timeElement(report.generatedAt)),
      item('Stale after', count(report.staleAfterHours) + ' h'),
      item('Runs read', count(summary.runs)),
      item('Lines read', count(summary.linesRead)),
    ]);
  }

  function renderNotices(report) {
    const summary = report.summary || {};
    const notices = [];
    const unreadable = summary.unreadable || [];
    if (unreadable.length) {
      notices.push(
        el(
          'div',
          { class: 'notice notice-error', 'data-notice': 'unreadable' },
          el('h3', {}, plural(unreadable.length, 'location', 'locations') + ' could not be read'),
          el('p', {}, 'The tills whose logs lie there are missing from this report.'),
          el('ul', { class: 'plain-list mono' }, unreadable.map((what) => el('li', {}, String(what)))),
        ),
      );
    }
    const notLogs = summary.notLogs || [];
    if (notLogs.length) {
      notices.push(
        el(
          'div',
          { class: 'notice notice-info', 'data-notice': 'notLogs' },
          el('h3', {}, plural(notLogs.length, 'file is not a run log', 'files are not run logs')),
          el('p', {}, 'None of their first lines is an entry of the updater, so they were skipped.'),
          el(
            'details',
            {},
            el('summary', {}, 'Files'),
            el('ul', { class: 'plain-list mono' }, notLogs.map((name) => el('li', {}, String(name)))),
          ),
        ),
      );
    }
    for (const source of summary.interleaved || []) {
      const hosts = (source.hosts || []).map(String);
      notices.push(
        el(
          'div',
          { class: 'notice notice-warning', 'data-notice': 'interleaved' },
          el('h3', {}, 'Runs of ' + plural(hosts.length, 'till', 'tills') + ' are interleaved in one file'),
          el('p', {}, el('span', { class: 'mono' }, String(source.source || '')), ' holds the runs of ', hosts.join(', '), '.'),
          el(
            'p',
            {},
            'Their lines cannot be told apart, so only when each run started is known. ',
            el('strong', {}, 'Those tills need their own log file'),
            ': run the updater with ',
            el('code', {}, '-logFileName \\\\srv\\logs\\%COMPUTERNAME%.log'),
            '.',
          ),
        ),
      );
    }
    if (summary.unknownLines) {
      const examples = summary.unknownExamples || [];
      notices.push(
        el(
          'div',
          { class: 'notice notice-info', 'data-notice': 'unknown' },
          el('h3', {}, plural(summary.unknownLines, 'line was', 'lines were') + ' not recognised'),
          el('p', {}, 'They may come from an older or newer updater, or from a file that is not a run log. They were counted and skipped.'),
          examples.length
            ? el(
                'details',
                {},
                el('summary', {}, 'Examples'),
                el('ul', { class: 'plain-list mono' }, examples.map((line) => el('li', {}, String(line)))),
              )
            : null,
        ),
      );
    }
    const section = document.getElementById('notices');
    append(section, notices);
    section.hidden = notices.length === 0;
  }

  function renderTiles(report) {
    const summary = report.summary || {};
    const total = summary.tills || 0;
    const tiles = [
      { key: 'tills', label: 'Tills', value: total, status: '' },
      { key: 'uninstalled', label: 'Uninstalled', value: summary.uninstalled || 0, status: 'uninstalled',
        note: 'an integration removed and not installed again' },
      { key: 'failed', label: 'Failed', value: summary.failed || 0, status: 'failed' },
      { key: 'incomplete', label: 'Incomplete', value: summary.incomplete || 0, status: 'incomplete',
        note: 'no completion entry' },
      { key: 'stale', label: 'Stale', value: summary.stale || 0, status: 'stale',
        note: 'no run within ' + count(report.staleAfterHours) + ' h' },
      { key: 'ok', label: 'OK', value: summary.ok || 0, status: 'ok' },
    ];
    const list = document.getElementById('tiles');
    for (const tile of tiles) {
      const classes = ['tile', 'tile-' + tile.key];
      if (tile.value === 0) classes.push('tile-zero');
      const share = tile.key === 'tills' ? 'in the report' : percent(tile.value, total) + ' of tills';
      const link = el(
        'a',
        { class: classes.join(' '), href: stateHash({ status: tile.status, q: '', sort: '', page: 1, till: '' }),
          'data-tile': tile.key, 'data-status': tile.status },
        el('span', { class: 'tile-label' }, tile.label),
        el('span', { class: 'tile-count' }, count(tile.value)),
        el('span', { class: 'tile-note' }, tile.note && tile.value ? tile.note : share),
      );
      list.append(el('li', {}, link));
    }
  }

  // ---- Charts ----

  // Orders version texts newest first ("v2.10.0" after "v2.9.1"); texts that
  // are not versions come after them, "" (none or unknown) last.
  function compareVersions(a, b) {
    if (a === b) return 0;
    if (a === '') return 1;
    if (b === '') return -1;
    const pa = /^v?(\d+)\.(\d+)\.(\d+)/.exec(a);
    const pb = /^v?(\d+)\.(\d+)\.(\d+)/.exec(b);
    if (pa && !pb) return -1;
    if (!pa && pb) return 1;
    if (pa && pb) {
      for (let i = 1; i <= 3; i++) {
        const d = Number(pb[i]) - Number(pa[i]);
        if (d) return d;
      }
    }
    return a < b ? -1 : 1;
  }

  function renderVersions(report) {
    const box = document.getElementById('versions');
    const integrations = report.versions || [];
    if (!integrations.length) {
      box.append(el('p', { class: 'empty' }, 'No integration was seen in the logs.'));
      return;
    }
    for (const integration of integrations) {
      const versions = (integration.versions || [])
        .map((v) => ({ version: String(v.version || ''), tills: v.tills || 0 }))
        .sort((a, b) => compareVersions(a.version, b.version));
      const total = versions.reduce((sum, v) => sum + v.tills, 0);
      const name = String(integration.name || '');
      const bar = svgEl('svg', {
        class: 'version-bar', width: '100%', height: '14', role: 'img',
        'aria-label': name + ': ' + versions.map((v) => (v.version || 'none or unknown') + ' on ' + plural(v.tills, 'till', 'tills')).join(', '),
      });
      const legend = el('ul', { class: 'legend' });
      let at = 0;
      versions.forEach((v, rank) => {
        const tone = v.version === '' ? 'none' : String(Math.min(rank, 4));
        const width = total ? (100 * v.tills) / total : 0;
        const label = v.version || 'none or unknown';
        bar.append(
          svgEl('rect', { class: 'tone-' + tone, x: at + '%', y: 0, width: width + '%', height: 14 },
            svgEl('title', {}, label + ': ' + plural(v.tills, 'till', 'tills') + ' (' + percent(v.tills, total) + ')')),
        );
        at += width;
        legend.append(
          el('li', {},
            el('span', { class: 'swatch tone-' + tone, 'aria-hidden': 'true' }),
            el('span', { class: 'legend-version' + (v.version ? '' : ' legend-none') }, label),
            el('span', { class: 'legend-count' }, count(v.tills)),
            el('span', { class: 'legend-share' }, percent(v.tills, total))),
        );
      });
      box.append(
        el('div', { class: 'version-row', 'data-integration': name },
          el('div', { class: 'version-head' },
            el('span', { class: 'version-name' }, name),
            el('span', { class: 'muted' }, plural(versions.length, 'version', 'versions'))),
          bar, legend),
      );
    }
  }

  function renderNights(report) {
    const box = document.getElementById('nights');
    const nights = report.nights || [];
    if (!nights.length) {
      box.append(el('p', { class: 'empty' }, 'No run was found in the logs.'));
      return;
    }
    const height = 44;
    const rows = [
      { key: 'ok', label: 'OK' },
      { key: 'failed', label: 'Failed' },
      { key: 'incomplete', label: 'Incomplete' },
    ];
    const slot = 100 / nights.length;
    for (const row of rows) {
      const values = nights.map((n) => n[row.key] || 0);
      const peak = Math.max(...values);
      const total = values.reduce((a, b) => a + b, 0);
      const svg = svgEl('svg', {
        class: 'night-bars', width: '100%', height, role: 'img',
        'aria-label': row.label + ' runs per night, ' + count(total) + ' in all, at most ' + count(peak) + ' in a night',
      });
      svg.append(svgEl('line', { class: 'baseline', x1: '0', x2: '100%', y1: height - 0.5, y2: height - 0.5 }));
      nights.forEach((night, i) => {
        const value = values[i];
        if (!value) return;
        const h = Math.max(2, Math.round(((height - 2) * value) / peak));
        svg.append(
          svgEl('rect', { class: 'bar-' + row.key, x: i * slot + slot * 0.15 + '%', y: height - 1 - h,
            width: slot * 0.7 + '%', height: h, rx: 1.5 },
            svgEl('title', {}, String(night.night || '') + ': ' + count(value) + ' ' + row.label.toLowerCase())),
        );
      });
      box.append(
        el('div', { class: 'night-row night-' + row.key },
          el('div', { class: 'night-label' },
            el('span', { class: 'swatch bar-' + row.key, 'aria-hidden': 'true' }),
            el('span', {}, row.label),
            el('span', { class: 'night-total' }, count(total)),
            el('span', { class: 'muted night-peak' }, 'peak ' + count(peak))),
          svg),
      );
    }
    const first = String(nights[0].night || '');
    const last = String(nights[nights.length - 1].night || '');
    box.append(
      el('div', { class: 'night-axis' },
        el('span', {}, first),
        el('span', { class: 'muted' }, plural(nights.length, 'night', 'nights')),
        el('span', {}, last)),
    );
  }

  // ---- The table ----

  function matches(row, state, needle) {
    if (state.status === 'uninstalled') {
      if (!row.uninstalled.length) return false;
    } else if (state.status && row.status !== state.status) {
      return false;
    }
    return !needle || row.haystack.includes(needle);
  }

  function comparator(sort) {
    const descending = sort.startsWith('-');
    const key = sort.replace(/^-/, '');
    const byHost = (a, b) => (a.host < b.host ? -1 : a.host > b.host ? 1 : 0);
    let compare;
    if (key === 'host') compare = byHost;
    else if (key === 'status') compare = (a, b) => a.rank - b.rank || byHost(a, b);
    else if (key === 'lastRun') compare = (a, b) => a.lastRunTime - b.lastRunTime || byHost(a, b);
    else if (key === 'reason') compare = (a, b) => (a.reason < b.reason ? -1 : a.reason > b.reason ? 1 : byHost(a, b));
    else return (a, b) => a.index - b.index;
    return descending ? (a, b) => compare(b, a) : compare;
  }

  function renderRow(row, state) {
    const statusCell = el('td', { class: 'status-cell' }, badge(row.status));
    if (row.uninstalled.length) statusCell.append(' ', badge('uninstalled'));
    const link = el('a', { href: stateHash({ ...state, till: row.host }), class: 'host-link' }, row.host);
    const reasonCell = el('td', { class: 'reason-cell' }, row.reason || '—');
    if (row.reason) reasonCell.title = row.reason;
    return el(
      'tr',
      { 'data-host': row.host, class: row.host === state.till ? 'selected' : null },
      el('th', { scope: 'row' }, link),
      statusCell,
      el('td', { class: 'time-cell' }, timeElement(row.lastRun)),
      reasonCell,
    );
  }

  function renderPager(state, total, pages) {
    const pager = document.getElementById('pager');
    clear(pager);
    if (pages <= 1) return;
    const go = (page, label, text) => {
      const disabled = page < 1 || page > pages || page === state.page;
      return disabled
        ? el('span', { class: 'pager-link', 'aria-disabled': 'true' }, text)
        : el('a', { class: 'pager-link', href: stateHash({ ...state, page, till: state.till }), 'aria-label': label }, text);
    };
    const first = (state.page - 1) * PAGE_SIZE + 1;
    const last = Math.min(total, state.page * PAGE_SIZE);
    append(pager, [
      go(state.page - 1, 'Previous page', '← Previous'),
      el('span', { class: 'pager-status' }, count(first) + '–' + count(last) + ' of ' + count(total) + ' · page ' + count(state.page) + ' of ' + count(pages)),
      go(state.page + 1, 'Next page', 'Next →'),
    ]);
  }

  function renderTable(rows, state) {
    const needle = state.q.trim().toLowerCase();
    const filtered = rows.filter((row) => matches(row, state, needle));
    filtered.sort(comparator(state.sort));
    const pages = Math.max(1, Math.ceil(filtered.length / PAGE_SIZE));
    state.page = Math.min(state.page, pages);
    const shown = filtered.slice((state.page - 1) * PAGE_SIZE, state.page * PAGE_SIZE);

    const body = document.getElementById('till-rows');
    const fragment = document.createDocumentFragment();
    for (const row of shown) fragment.append(renderRow(row, state));
    body.replaceChildren(fragment);

    document.getElementById('tills').dataset.pageSize = String(PAGE_SIZE);
    const countText = document.getElementById('match-count');
    countText.dataset.count = String(filtered.length);
    countText.textContent =
      filtered.length === rows.length
        ? plural(rows.length, 'till', 'tills')
        : count(filtered.length) + ' of ' + plural(rows.length, 'till', 'tills') + ' match';
    document.getElementById('no-match').hidden = filtered.length > 0;
    document.getElementById('tills').classList.toggle('is-empty', filtered.length === 0);
    renderPager(state, filtered.length, pages);

    const key = state.sort.replace(/^-/, '');
    for (const th of document.querySelectorAll('#tills thead th')) {
      const sorted = th.dataset.sort === key;
      if (sorted) th.setAttribute('aria-sort', state.sort.startsWith('-') ? 'descending' : 'ascending');
      else th.removeAttribute('aria-sort');
    }
    for (const link of document.querySelectorAll('#tiles a')) {
      if (state.status && link.dataset.status === state.status) link.setAttribute('aria-current', 'true');
      else link.removeAttribute('aria-current');
    }
  }

  // ---- A till's detail ----

  function definition(term, value) {
    if (value === undefined || value === null || value === '') return null;
    return [el('dt', {}, term), el('dd', {}, value)];
  }

  function renderIntegration(integration) {
    const name = String(integration.name || '');
    const from = String(integration.from || '');
    const to = String(integration.to || '');
    const change = from || to ? (from || '?') + ' → ' + (to || '?') : '';
    return el(
      'li',
      { class: 'integration' + (integration.uninstalled ? ' integration-uninstalled' : ''), 'data-integration': name },
      el('div', { class: 'integration-head' },
        el('span', { class: 'integration-name' }, name),
        outcomeBadge(String(integration.outcome || '')),
        integration.uninstalled ? badge('uninstalled') : null),
      el('dl', { class: 'facts' },
        definition('Installed', integration.version ? String(integration.version)
          : integration.uninstalled ? 'nothing: removed and not installed again' : 'unknown'),
        definition('Change', change),
        definition('Step', String(integration.step || '')),
        definition('Reason', String(integration.reason || '')),
        definition('Logs kept in', integration.logsKept ? el('span', { class: 'mono' }, String(integration.logsKept)) : '')),
    );
  }

  function renderDetail(byHost, state) {
    const aside = document.getElementById('detail');
    const row = state.till ? byHost.get(state.till) : undefined;
    document.body.classList.toggle('has-detail', Boolean(row));
    if (!row) {
      aside.hidden = true;
      return;
    }
    const till = row.till;
    const heading = document.getElementById('detail-host');
    heading.textContent = row.host;
    const badges = document.getElementById('detail-badges');
    badges.replaceChildren(badge(row.status));
    if (row.uninstalled.length) badges.append(' ', badge('uninstalled'));
    document.getElementById('detail-close').href = stateHash({ ...state, till: '' });

    const body = document.getElementById('detail-body');
    const parts = [];
    if (till.interleaved) {
      parts.push(
        el('div', { class: 'notice notice-warning' },
          el('p', {}, 'This till\'s last run was read from a file where several tills\' runs interleave, so only its start is known. ',
            el('strong', {}, 'This till needs its own log file.'))),
      );
    }
    parts.push(
      el('dl', { class: 'facts facts-wide' },
        definition('Last run', timeElement(row.lastRun)),
        definition('Reason', row.reason),
        definition('Read from', till.source ? el('span', { class: 'mono' }, String(till.source)) : '')),
    );

    const integrations = Array.isArray(till.integrations) ? till.integrations : [];
    parts.push(el('h3', {}, 'Integrations'));
    parts.push(
      integrations.length
        ? el('ul', { class: 'integrations' }, integrations.map(renderIntegration))
        : el('p', { class: 'empty' }, 'The last run named no integration.'),
    );

    const lines = Array.isArray(till.lines) ? till.lines : [];
    parts.push(el('h3', {}, 'Last run\'s log'));
    parts.push(
      lines.length
        ? el('ol', { class: 'log', 'aria-label': 'Log lines of the last run' },
            lines.map((line) => el('li', { class: /^\S+ \t/.test(line) ? 'log-detail' : null }, String(line))))
        : el('p', { class: 'empty' }, 'No log lines were kept for this run.'),
    );

    const earlier = Array.isArray(till.earlierRuns) ? till.earlierRuns.slice().reverse() : [];
    parts.push(el('h3', {}, 'Earlier runs'));
    parts.push(
      earlier.length
        ? el('ul', { class: 'runs' },
            earlier.map((run) => el('li', {}, timeElement(String(run.start || '')), badge(String(run.status || '')))))
        : el('p', { class: 'empty' }, 'The logs hold no earlier run of this till.'),
    );
    body.replaceChildren(...parts.flat().filter(Boolean));
    aside.hidden = false;
  }

  // ---- Wiring ----

  function start() {
    let report;
    try {
      report = readReport();
    } catch (error) {
      const box = document.getElementById('load-error');
      box.textContent = 'The report data could not be read: ' + error.message;
      box.hidden = false;
      document.documentElement.dataset.ready = 'error';
      return;
    }
    renderMeta(report);
    renderNotices(report);
    renderTiles(report);
    renderVersions(report);
    renderNights(report);

    const rows = prepareTills(report);
    const byHost = new Map(rows.map((row) => [row.host, row]));
    const statusFilter = document.getElementById('status-filter');
    const search = document.getElementById('search');
    let state = readState();
    let openTill = '';

    function show() {
      statusFilter.value = state.status;
      if (search.value !== state.q) search.value = state.q;
      renderTable(rows, state);
      renderDetail(byHost, state);
      if (state.till && state.till !== openTill && byHost.has(state.till)) {
        document.getElementById('detail-host').focus({ preventScroll: true });
      }
      openTill = byHost.has(state.till) ? state.till : '';
    }

    // Typing replaces the address's state rather than adding a history entry
    // for every key.
    function update(changes) {
      state = { ...state, ...changes };
      history.replaceState(null, '', stateHash(state));
      show();
    }

    statusFilter.addEventListener('change', () => update({ status: statusFilter.value, page: 1 }));
    search.addEventListener('input', () => update({ q: search.value, page: 1 }));
    document.getElementById('filters').addEventListener('submit', (event) => event.preventDefault());
    for (const th of document.querySelectorAll('#tills thead th')) {
      th.querySelector('button').addEventListener('click', () => {
        const key = th.dataset.sort;
        const sort = state.sort === key ? '-' + key : key;
        location.hash = stateHash({ ...state, sort, page: 1 });
      });
    }
    window.addEventListener('hashchange', () => {
      state = readState();
      show();
    });
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && state.till) location.hash = stateHash({ ...state, till: '' });
    });

    show();
    document.documentElement.dataset.ready = 'true';
  }

  start();
})();
