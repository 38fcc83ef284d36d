// The fleet report page: reads the report document embedded in the page and
// draws the tiles, the charts, the failures grouped for triage, the table of
// tills and a till's detail.
//
// The page's data comes in three parts: the first view's data as JSON
// (#report-head), drawn at once; the list of tills without their log lines,
// deflated and in base64 (#report-tills), unpacked after the first view is
// drawn; and the log lines and earlier runs of each block of tills
// (#report-details-N), unpacked when a till of the block opens.
//
// Every text of the document comes from run logs, which is outside input: it
// reaches the page only as text nodes (textContent), never as markup.
//
// The page's state lives in the address's fragment so that a link shows the
// same view:  #status=failed&q=pay&sort=-lastRun&page=2&till=POS-01
//   status  uninstalled | failed | incomplete | stale | ok (empty: all)
//   failed, step, reason
//           the tills of a failure group of the triage table: its
//           integration (empty: the whole run), step and reason, so that a
//           link names the same group on another day's page
//   integration, version
//           tills with that version of the integration installed (an empty
//           version: none or unknown)
//   without tills that do not have that integration
//   q       text searched in host, reason, integration names and versions
//   sort    host | status | lastRun | reason, "-" first for descending
//           (empty: most urgent first, as the report orders the tills)
//   page    page of the table, from 1
//   till    host whose detail is open ("#N" for the Nth till of the
//           report when it has no host name)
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
  // The steps of an update as the log names them, in words.
  const STEP_WORDS = {
    list: 'Asking the installer which builds exist',
    'config/get': 'Reading the configuration',
    'config/set': 'Writing the configuration',
    'config.json': 'Correcting config.json',
    stop: 'Stopping the integration',
    remove: 'Removing the installed version',
    download: 'Downloading the new version',
    install: 'Installing the new version',
    start: 'Starting the integration',
    'restore logs': 'Restoring the integration\'s logs',
    update: 'Updating',
  };
  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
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
    // A part short of the whole never reads as all of it.
    if (p < 100 && p > 99.9) return '>99.9%';
    if (p < 100 && p >= 99.5) return p.toFixed(1) + '%';
    return (p >= 10 || p === 0 ? Math.round(p) : p.toFixed(1)) + '%';
  }

  // "2026-12-14T03:00:01+01:00" as "2026-12-14 03:00 +01:00", in the till's
  // own time with its offset ("Z" as UTC); other texts as they are.
  function shortTime(text) {
    const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2})(?::\d{2}(?:\.\d+)?)?([Zz]|[+-]\d{2}:\d{2})?/.exec(text || '');
    if (!m) return text || '';
    const zone = !m[3] ? '' : m[3].toUpperCase() === 'Z' ? ' UTC' : ' ' + m[3];
    return m[1] + ' ' + m[2] + zone;
  }

  function timeElement(text) {
    if (!text) return el('span', { class: 'muted' }, 'never');
    return el('time', { datetime: text, title: text }, shortTime(text));
  }

  function badge(status) {
    const label = STATUS_LABELS[status] || status;
    return el('span', { class: 'badge badge-' + status }, label);
  }

  // A till whose clock is ahead: some of its runs start after the time of
  // the report.
  function clockBadge() {
    return el('span', { class: 'badge badge-clock', title: 'Some runs start after the time of the report' }, 'Clock ahead');
  }

  function outcomeBadge(outcome) {
    const key = outcome === 'correction failed' ? 'failed' : outcome || 'unknown';
    return el('span', { class: 'badge badge-' + key }, OUTCOME_LABELS[outcome] || outcome);
  }

  function stepWords(step) {
    if (!step) return '';
    return STEP_WORDS[step] || 'At the step "' + step + '"';
  }

  // The night a run belongs to: the date of its start, in the log's own
  // time, 12 hours earlier, as the report's nights are ("2026-12-14T02:00"
  // belongs to the night of the 13th).
  function nightOf(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(text || '');
    if (!m) return '';
    const at = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4] - 12, +m[5]));
    return at.toISOString().slice(0, 10);
  }

  // The night "2026-12-13" as "13→14 Dec" (the night from the 13th to the
  // 14th), with the year when `withYear`.
  function nightLabel(night, withYear) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(night || '');
    if (!m) return String(night || '');
    const day = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
    const next = new Date(day.getTime() + 86400000);
    const month = (d) => MONTHS[d.getUTCMonth()];
    const text = day.getUTCMonth() === next.getUTCMonth()
      ? day.getUTCDate() + '→' + next.getUTCDate() + ' ' + month(next)
      : day.getUTCDate() + ' ' + month(day) + '→' + next.getUTCDate() + ' ' + month(next);
    return withYear ? text + ' ' + next.getUTCFullYear() : text;
  }

  // ---- The report document ----

  function readHead() {
    const head = JSON.parse(document.getElementById('report-head').textContent);
    if (!head || typeof head !== 'object' || head.error || typeof head.tillCount !== 'number') {
      throw new Error((head && head.error) || 'it has no list of tills');
    }
    return head;
  }

  // The JSON of a deflated, base64 data element of the page.
  async function unpack(id) {
    const element = document.getElementById(id);
    if (!element) throw new Error('the page lacks its part ' + id);
    const text = atob(element.textContent.trim());
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate'));
    return JSON.parse(await new Response(stream).text());
  }

  // A till of the table. What only a filter or a sort needs is worked out
  // the first time it is asked for, so that 100,000 tills are ready at once.
  class TillRow {
    constructor(till, index) {
      this.till = till;
      this.index = index;
      this.host = String(till.host || '');
      this.key = this.host || '#' + (index + 1);
      this.reason = String(till.reason || '');
      this.lastRun = String(till.lastRun || '');
      this.status = String(till.status || '');
      this.clockAheadRuns = Number(till.clockAheadRuns) || 0;
      this.integrations = Array.isArray(till.integrations) ? till.integrations : [];
      this.uninstalled = till.uninstalled
        ? this.integrations.filter((i) => i.uninstalled).map((i) => String(i.name))
        : [];
      this.rank = this.uninstalled.length ? URGENCY.uninstalled : URGENCY[this.status] ?? 5;
    }

    get lastRunTime() {
      if (this.cachedTime === undefined) {
        const parsed = Date.parse(this.lastRun);
        this.cachedTime = Number.isNaN(parsed) ? -Infinity : parsed;
      }
      return this.cachedTime;
    }

    // The failure groups of the triage table this till is counted in, as
    // the report names them (indexes of its failureGroups).
    get groups() {
      if (!this.cachedGroups) this.cachedGroups = new Set(Array.isArray(this.till.groups) ? this.till.groups.map(Number) : []);
      return this.cachedGroups;
    }

    versionOf(name) {
      const integration = this.integrations.find((i) => String(i.name || '') === name);
      return integration ? String(integration.version || '') : undefined;
    }

    get haystack() {
      if (this.cachedHaystack === undefined) {
        this.cachedHaystack = [this.host, this.reason, this.clockAheadRuns ? 'clock ahead' : '',
          ...this.integrations.map((i) => String(i.name) + ' ' + String(i.version || ''))]
          .join('\n')
          .toLowerCase();
      }
      return this.cachedHaystack;
    }
  }


  // A failure group by what failed, the same on every page whatever the
  // order of its groups.
  function groupKey(group) {
    return JSON.stringify([group.integration, group.step, group.reason].map((t) => String(t || '')));
  }

  // The index in the report's failure groups of the group the address
  // names; -1 when this page has no such group.
  let groupIndexes = null;
  function groupIndex(group) {
    if (!groupIndexes) {
      groupIndexes = new Map((head.failureGroups || []).map((g, index) => [groupKey(g), index]));
    }
    const index = groupIndexes.get(groupKey(group));
    return index === undefined ? -1 : index;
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
      // A failure group by its integration (empty: the whole run), step and
      // reason.
      group: params.has('failed')
        ? { integration: params.get('failed'), step: params.get('step') || '', reason: params.get('reason') || '' }
        : null,
      integration: params.get('integration') || '',
      version: params.get('version') || '',
      without: params.get('without') || '',
    };
  }

  function stateHash(state) {
    const params = new URLSearchParams();
    if (state.status) params.set('status', state.status);
    if (state.group) {
      params.set('failed', state.group.integration);
      params.set('step', state.group.step);
      params.set('reason', state.group.reason);
    }
    if (state.integration) {
      params.set('integration', state.integration);
      params.set('version', state.version);
    }
    if (state.without) params.set('without', state.without);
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
    const noticesRead = (summary.notices || []).map(String);
    if (noticesRead.length) {
      notices.push(
        el(
          'div',
          { class: 'notice notice-warning', 'data-notice': 'notices' },
          el('h3', {}, plural(noticesRead.length, 'note', 'notes') + ' on the locations read'),
          el('ul', { class: 'plain-list mono' }, noticesRead.map((what) => el('li', {}, what))),
        ),
      );
    }
    const stamps = (summary.unreadableStamps || []).map(String);
    if (stamps.length) {
      notices.push(
        el(
          'div',
          { class: 'notice notice-warning', 'data-notice': 'unreadableStamps' },
          el('h3', {}, plural(summary.unreadableStampRuns || stamps.length, 'run starts', 'runs start') + ' at a time that does not exist'),
          el('p', {}, 'Their start time stamps name no real instant, so they were not placed in time. The files they were read from:'),
          el(
            'details',
            {},
            el('summary', {}, 'Runs'),
            el('ul', { class: 'plain-list mono' }, stamps.map((what) => el('li', {}, what))),
          ),
        ),
      );
    }
    if (summary.duplicateRuns) {
      notices.push(
        el(
          'div',
          { class: 'notice notice-info', 'data-notice': 'duplicateRuns' },
          el('h3', {}, plural(summary.duplicateRuns, 'run was', 'runs were') + ' read more than once'),
          el('p', {}, 'The same till and start were found in more than one file (a folder given twice, a copy of a log); each run is counted once, read from the newest file.'),
        ),
      );
    }
    const ownReports = (summary.ownReports || []).map(String);
    if (ownReports.length) {
      notices.push(
        el(
          'div',
          { class: 'notice notice-info', 'data-notice': 'ownReports' },
          el('h3', {}, plural(ownReports.length, 'file is', 'files are') + ' this report\'s own output'),
          el('p', {}, 'Pages, JSON documents and tables written by the report are not read as logs.'),
          el(
            'details',
            {},
            el('summary', {}, 'Files'),
            el('ul', { class: 'plain-list mono' }, ownReports.map((name) => el('li', {}, name))),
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

  const EMPTY_STATE = { status: '', q: '', sort: '', page: 1, till: '', group: null, integration: '', version: '', without: '' };

  // What the stale tills lack: a run within the stale limit, or, for a till
  // whose every run starts after the time of the report, a run placed in time.
  function staleNote(stale, ahead, hours) {
    const within = 'no run within ' + count(hours) + ' h';
    if (!ahead) return within;
    if (ahead >= stale) return 'all with a clock ahead';
    return count(stale - ahead) + ' with ' + within + ', ' + count(ahead) + ' with a clock ahead';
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
        note: staleNote(summary.stale || 0, summary.staleClockAhead || 0, report.staleAfterHours) },
      { key: 'ok', label: 'OK', value: summary.ok || 0, status: 'ok' },
    ];
    const list = document.getElementById('tiles');
    for (const tile of tiles) {
      const classes = ['tile', 'tile-' + tile.key];
      if (tile.value === 0) classes.push('tile-zero');
      const share = tile.key === 'tills' ? 'in the report' : percent(tile.value, total) + ' of tills';
      const link = el(
        'a',
        { class: classes.join(' '), href: stateHash({ ...EMPTY_STATE, status: tile.status }),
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

  // Each integration's versions as a bar and a legend whose entries list
  // the tills on that version. Shares are of the whole fleet, so that an
  // integration some tills lack does not read as on every till.
  function renderVersions(report) {
    const box = document.getElementById('versions');
    const integrations = report.versions || [];
    if (!integrations.length) {
      box.append(el('p', { class: 'empty' }, 'No integration was seen in the logs.'));
      return;
    }
    const fleet = (report.summary || {}).tills || 0;
    for (const integration of integrations) {
      const versions = (integration.versions || [])
        .map((v) => ({ version: String(v.version || ''), tills: v.tills || 0 }))
        .sort((a, b) => compareVersions(a.version, b.version));
      const seen = versions.reduce((sum, v) => sum + v.tills, 0);
      const whole = Math.max(fleet, seen);
      const name = String(integration.name || '');
      const bar = svgEl('svg', {
        class: 'version-bar', width: '100%', height: '14', role: 'img',
        'aria-label': name + ': ' + versions.map((v) => (v.version || 'none or unknown') + ' on ' + plural(v.tills, 'till', 'tills')).join(', '),
      });
      const legend = el('ul', { class: 'legend' });
      let at = 0;
      versions.forEach((v, rank) => {
        const tone = v.version === '' ? 'none' : String(Math.min(rank, 4));
        const width = whole ? (100 * v.tills) / whole : 0;
        const label = v.version || 'none or unknown';
        bar.append(
          svgEl('rect', { class: 'tone-' + tone, x: at + '%', y: 0, width: width + '%', height: 14 },
            svgEl('title', {}, label + ': ' + plural(v.tills, 'till', 'tills') + ' (' + percent(v.tills, whole) + ')')),
        );
        at += width;
        legend.append(
          el('li', {},
            el('a', { class: 'legend-link', 'data-integration': name, 'data-version': v.version,
              href: stateHash({ ...EMPTY_STATE, integration: name, version: v.version }) },
              el('span', { class: 'swatch tone-' + tone, 'aria-hidden': 'true' }),
              el('span', { class: 'visually-hidden' }, 'List the tills with ' + name + ' '),
              el('span', { class: 'legend-version' + (v.version ? '' : ' legend-none') }, label), ' ',
              el('span', { class: 'legend-count' }, count(v.tills)), ' ',
              el('span', { class: 'legend-share' }, percent(v.tills, whole)))),
        );
      });
      if (whole > seen) {
        legend.append(
          el('li', { class: 'legend-absent' },
            el('a', { class: 'legend-link', 'data-without': name, href: stateHash({ ...EMPTY_STATE, without: name }) },
              el('span', { class: 'swatch tone-absent', 'aria-hidden': 'true' }),
              el('span', { class: 'visually-hidden' }, 'List the tills without ' + name + ': '),
              el('span', { class: 'legend-version' }, 'not on'), ' ',
              el('span', { class: 'legend-count' }, count(whole - seen)), ' ',
              el('span', { class: 'legend-share' }, percent(whole - seen, whole)))),
        );
      }
      box.append(
        el('div', { class: 'version-row', 'data-integration': name },
          el('div', { class: 'version-head' },
            el('span', { class: 'version-name' }, name),
            el('span', { class: 'muted' }, plural(versions.length, 'version', 'versions'))),
          bar, legend),
      );
    }
  }

  // Every night from the first to the last, those without runs included.
  function allNights(nights) {
    const byNight = new Map(nights.map((n) => [String(n.night || ''), n]));
    const first = Date.parse(String(nights[0].night) + 'T00:00:00Z');
    const last = Date.parse(String(nights[nights.length - 1].night) + 'T00:00:00Z');
    if (Number.isNaN(first) || Number.isNaN(last) || last < first || (last - first) / 86400000 > 400) {
      return nights;
    }
    const all = [];
    for (let t = first; t <= last; t += 86400000) {
      const night = new Date(t).toISOString().slice(0, 10);
      all.push(byNight.get(night) || { night, ok: 0, failed: 0, incomplete: 0, empty: true });
    }
    return all;
  }

  // The runs of each night, each row on its own scale, named beside it: the
  // failed and incomplete runs of a large fleet are a few in a hundred of
  // the OK ones, and on one scale they would be dashes at the baseline. A
  // night without runs is a marked gap.
  function renderNights(report) {
    const box = document.getElementById('nights');
    const given = report.nights || [];
    if (!given.length) {
      box.append(el('p', { class: 'empty' }, 'No run was found in the logs.'));
      return;
    }
    const nights = allNights(given);
    const height = 44;
    const rows = [
      { key: 'ok', label: 'OK' },
      { key: 'failed', label: 'Failed' },
      { key: 'incomplete', label: 'Incomplete' },
    ];
    const slot = 100 / nights.length;
    const gaps = nights.filter((n) => n.empty).length;
    for (const row of rows) {
      const values = nights.map((n) => n[row.key] || 0);
      const total = values.reduce((a, b) => a + b, 0);
      const peak = Math.max(1, ...values);
      const svg = svgEl('svg', {
        class: 'night-bars', width: '100%', height, role: 'img',
        'aria-label': row.label + ' runs per night, ' + count(total) + ' in all' +
          (gaps ? ', ' + plural(gaps, 'night', 'nights') + ' without runs' : ''),
      });
      svg.append(svgEl('line', { class: 'baseline', x1: '0', x2: '100%', y1: height - 0.5, y2: height - 0.5 }));
      nights.forEach((night, i) => {
        const label = 'Night of ' + nightLabel(night.night, true);
        if (night.empty) {
          svg.append(
            svgEl('rect', { class: 'night-gap', x: i * slot + slot * 0.15 + '%', y: 2,
              width: slot * 0.7 + '%', height: height - 4, rx: 1.5 },
              svgEl('title', {}, label + ': no runs')),
          );
          return;
        }
        const value = values[i];
        if (!value) return;
        const h = Math.max(2, Math.round(((height - 2) * value) / peak));
        svg.append(
          svgEl('rect', { class: 'bar-' + row.key, x: i * slot + slot * 0.15 + '%', y: height - 1 - h,
            width: slot * 0.7 + '%', height: h, rx: 1.5 },
            svgEl('title', {}, label + ': ' + count(value) + ' ' + row.label.toLowerCase())),
        );
      });
      box.append(
        el('div', { class: 'night-row night-' + row.key },
          el('div', { class: 'night-label' },
            el('span', { class: 'swatch bar-' + row.key, 'aria-hidden': 'true' }),
            el('span', {}, row.label),
            el('span', { class: 'night-total' }, count(total)),
            el('span', { class: 'night-scale muted' }, 'scale up to ' + count(peak))),
          svg),
      );
    }
    box.append(
      el('div', { class: 'night-axis' },
        el('span', {}, nightLabel(nights[0].night, false)),
        el('span', { class: 'muted' }, plural(nights.length, 'night', 'nights') +
          (gaps ? ', ' + count(gaps) + ' without runs (hatched)' : '') + '; each row on its own scale'),
        el('span', {}, nightLabel(nights[nights.length - 1].night, false))),
    );
  }

  // Last night's coverage: how many tills have a run in the night before
  // the time of the report, as the report counts them.
  function renderCoverage(report) {
    const box = document.getElementById('coverage');
    const coverage = report.coverage || {};
    if (!coverage.night) return;
    const ran = coverage.ran || 0;
    const total = coverage.tills || 0;
    box.dataset.ran = String(ran);
    box.replaceChildren(
      el('strong', {}, count(ran)),
      ' of ' + plural(total, 'till', 'tills') + ' ran in the night of ' + nightLabel(coverage.night, true),
      ' (' + percent(ran, total) + ')',
    );
  }

  // A group of the triage table as the address names it.
  function groupOfTriage(group) {
    return { integration: String(group.integration || ''), step: String(group.step || ''), reason: String(group.reason || '') };
  }

  // The failures grouped by integration, step and reason; each group lists
  // its tills.
  function renderTriage(report) {
    const groups = report.failureGroups || [];
    const body = document.getElementById('triage-rows');
    document.getElementById('triage-empty').hidden = groups.length > 0;
    document.getElementById('triage').hidden = groups.length === 0;
    body.replaceChildren(
      ...groups.map((group, index) =>
        el('tr', { 'data-group': String(index) },
          el('th', { scope: 'row', class: 'triage-count' },
            el('a', { href: stateHash({ ...EMPTY_STATE, group: groupOfTriage(group) }),
              'aria-label': 'List the ' + plural(group.tills || 0, 'till', 'tills') + ' of this failure' },
              count(group.tills))),
          el('td', {}, String(group.integration || '') || el('span', { class: 'muted' }, 'the whole run')),
          el('td', {}, stepWords(String(group.step || '')) || el('span', { class: 'muted' }, '—')),
          el('td', { class: 'triage-reason' }, String(group.reason || '') || el('span', { class: 'muted' }, 'no reason given')))),
    );
  }

  // ---- The table ----

  function matches(row, state, needle) {
    if (state.status === 'uninstalled') {
      if (!row.uninstalled.length) return false;
    } else if (state.status && row.status !== state.status) {
      return false;
    }
    if (state.group && !row.groups.has(groupIndex(state.group))) return false;
    if (state.integration && row.versionOf(state.integration) !== state.version) return false;
    if (state.without && row.versionOf(state.without) !== undefined) return false;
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
    if (row.clockAheadRuns) statusCell.append(' ', clockBadge());
    const link = row.host
      ? el('a', { href: stateHash({ ...state, till: row.key }), class: 'host-link' }, row.host)
      : el('a', { href: stateHash({ ...state, till: row.key }), class: 'host-link host-none' },
          'no host name (till ' + row.key.slice(1) + ')');
    const reasonCell = el('td', { class: 'reason-cell' }, row.reason || '—');
    if (row.reason) reasonCell.title = row.reason;
    return el(
      'tr',
      { 'data-host': row.host, class: row.key === state.till ? 'selected' : null },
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
    // The link's name is its visible text with " page" read after the word.
    const go = (page, before, after) => {
      const disabled = page < 1 || page > pages || page === state.page;
      const text = [before, el('span', { class: 'visually-hidden' }, ' page'), after];
      return disabled
        ? el('span', { class: 'pager-link', 'aria-disabled': 'true' }, ...text)
        : el('a', { class: 'pager-link', href: stateHash({ ...state, page, till: state.till }) }, ...text);
    };
    const first = (state.page - 1) * PAGE_SIZE + 1;
    const last = Math.min(total, state.page * PAGE_SIZE);
    append(pager, [
      go(state.page - 1, '← Previous', ''),
      el('span', { class: 'pager-status' }, count(first) + '–' + count(last) + ' of ' + count(total) + ' · page ' + count(state.page) + ' of ' + count(pages)),
      go(state.page + 1, 'Next', ' →'),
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
    renderActiveFilter(state);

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
    return filtered;
  }

  // Says which triage group, version or missing integration the list is
  // narrowed to, with a way back to every till.
  function renderActiveFilter(state) {
    const box = document.getElementById('active-filter');
    const parts = [];
    const group = state.group;
    if (group) {
      parts.push('with Failed: ' + [group.integration, stepWords(group.step), group.reason].filter(Boolean).join(' · '));
    }
    if (state.integration) {
      parts.push('with ' + state.integration + ' ' + (state.version || 'none or unknown'));
    }
    if (state.without) parts.push('without ' + state.without);
    if (!parts.length) {
      box.hidden = true;
      box.replaceChildren();
      return;
    }
    box.replaceChildren(
      el('span', {}, 'Showing tills ' + parts.join(' and ') + ' '),
      el('a', { href: stateHash({ ...state, group: null, integration: '', version: '', without: '', page: 1 }) }, 'Show all tills'),
    );
    box.hidden = false;
  }

  // ---- A till's detail ----

  function definition(term, value) {
    if (value === undefined || value === null || value === '') return null;
    return [el('dt', {}, term), el('dd', {}, value)];
  }

  function renderIntegration(integration, lastRun) {
    const name = String(integration.name || '');
    // Left out when it is the last run.
    const seenIn = String(integration.seenIn || lastRun || '');
    const seen = seenIn
      ? ['night of ' + nightLabel(nightOf(seenIn), true), seenIn === lastRun ? ' (the last run)' : ' (an earlier run: the last run did not check it)']
      : '';
    const outcome = String(integration.outcome || '');
    const from = String(integration.from || '');
    const to = String(integration.to || '');
    // Only an update that happened is shown as a change.
    const change = outcome === 'updated' && from && to && from !== to ? from + ' → ' + to : '';
    return el(
      'li',
      { class: 'integration' + (integration.uninstalled ? ' integration-uninstalled' : ''), 'data-integration': name },
      el('div', { class: 'integration-head' },
        el('span', { class: 'integration-name' }, name),
        outcomeBadge(outcome),
        integration.uninstalled ? badge('uninstalled') : null),
      el('dl', { class: 'facts' },
        definition('Installed', integration.version ? String(integration.version)
          : integration.uninstalled ? 'nothing: removed and not installed again' : 'unknown'),
        definition('Asked for', outcome === 'updated' ? '' : to),
        definition('Updated', change),
        definition('Failed at', stepWords(String(integration.step || ''))),
        definition('Reason', String(integration.reason || '')),
        definition('Logs kept in', integration.logsKept ? el('span', { class: 'mono' }, String(integration.logsKept)) : ''),
        definition('Seen', seen ? el('span', { class: 'seen' + (seenIn === lastRun ? '' : ' seen-earlier') }, ...seen) : '')),
    );
  }

  // The log lines and earlier runs of the block of tills that holds the
  // till at `index`, unpacked once.
  const detailBlocks = new Map();
  function detailsOf(index) {
    const size = head.detailBlockTills || 1;
    const block = Math.floor(index / size);
    if (!detailBlocks.has(block)) detailBlocks.set(block, unpack('report-details-' + block));
    return detailBlocks.get(block).then((details) => details[index % size] || {});
  }

  // The kept lines of a run, with a mark where lines were left out.
  function logItems(lines, gaps) {
    const before = new Map(gaps.map((gap) => [Number(gap.before), Number(gap.lines) || 0]));
    const items = [];
    const gap = (n) => el('li', { class: 'log-gap', 'data-gap': String(n) },
      '… ' + plural(n, 'line', 'lines') + ' of this run not kept here; the lines that tell how it ended follow …');
    lines.forEach((line, i) => {
      if (before.get(i)) items.push(gap(before.get(i)));
      items.push(el('li', { class: /^\S+ \t/.test(line) ? 'log-detail' : null }, String(line)));
    });
    if (before.get(lines.length)) items.push(gap(before.get(lines.length)));
    return items;
  }

  function renderHistory(details) {
    const lines = Array.isArray(details.lines) ? details.lines : [];
    const gaps = Array.isArray(details.lineGaps) ? details.lineGaps : [];
    const earlier = Array.isArray(details.earlierRuns) ? details.earlierRuns.slice().reverse() : [];
    return [
      el('h3', {}, 'Last run\'s log'),
      lines.length
        ? el('ol', { class: 'log', 'aria-label': 'Log lines of the last run' }, logItems(lines, gaps))
        : el('p', { class: 'empty' }, 'No log lines were kept for this run.'),
      el('h3', {}, 'Earlier runs'),
      earlier.length
        ? el('ul', { class: 'runs' },
            earlier.map((run) => el('li', {}, timeElement(String(run.start || '')), badge(String(run.status || '')))))
        : el('p', { class: 'empty' }, 'The logs hold no earlier run of this till.'),
    ];
  }

  // Links to the previous and next till of the filtered list.
  function detailNavigation(state, filtered, row) {
    const at = filtered.indexOf(row);
    const nav = el('nav', { class: 'detail-nav', 'aria-label': 'Other tills of the list' });
    if (at < 0) {
      nav.append(el('span', { class: 'muted' }, 'This till is not in the filtered list.'));
      return nav;
    }
    const go = (other, rel, text) => {
      if (!other) return el('span', { class: 'pager-link', 'aria-disabled': 'true' }, text);
      const page = Math.floor(filtered.indexOf(other) / PAGE_SIZE) + 1;
      return el('a', { class: 'pager-link', rel, 'data-nav': rel, href: stateHash({ ...state, page, till: other.key }) },
        text, el('span', { class: 'visually-hidden' }, ' till: ' + (other.host || 'no host name')));
    };
    append(nav, [
      go(filtered[at - 1], 'prev', '← Previous'),
      el('span', { class: 'pager-status' }, 'Till ' + count(at + 1) + ' of ' + count(filtered.length)),
      go(filtered[at + 1], 'next', 'Next →'),
    ]);
    return nav;
  }

  let detailShown = 0;
  function renderDetail(byKey, state, filtered) {
    const aside = document.getElementById('detail');
    const row = state.till ? byKey.get(state.till) : undefined;
    document.body.classList.toggle('has-detail', Boolean(row));
    if (!row) {
      aside.hidden = true;
      return;
    }
    const till = row.till;
    const heading = document.getElementById('detail-host');
    heading.textContent = row.host || 'No host name (till ' + row.key.slice(1) + ')';
    const badges = document.getElementById('detail-badges');
    badges.replaceChildren(badge(row.status));
    if (row.uninstalled.length) badges.append(' ', badge('uninstalled'));
    if (row.clockAheadRuns) badges.append(' ', clockBadge());
    document.getElementById('detail-close').href = stateHash({ ...state, till: '' });

    const body = document.getElementById('detail-body');
    const parts = [detailNavigation(state, filtered, row)];
    if (till.interleaved) {
      parts.push(
        el('div', { class: 'notice notice-warning' },
          el('p', {}, 'This till\'s last run was read from a file where several tills\' runs interleave, so only its start is known. ',
            el('strong', {}, 'This till needs its own log file.'))),
      );
    }
    if (row.clockAheadRuns) {
      const latest = String(till.clockAheadLatest || '');
      parts.push(
        el('div', { class: 'notice notice-warning', 'data-notice': 'clockAhead' },
          el('p', {},
            el('strong', {}, 'Clock ahead: '),
            plural(row.clockAheadRuns, 'run starts', 'runs start') + ' after the time of the report',
            latest ? [', the latest at ', el('time', { datetime: latest, title: latest }, shortTime(latest))] : '',
            '. ',
            row.lastRun ? 'Such runs are never taken as the last run.' : 'No run of this till is placed in time, so it has no last run.',
            ' Check the till\'s clock.')),
      );
    }
    const unreadableStamps = Number(till.unreadableStampRuns) || 0;
    if (unreadableStamps) {
      parts.push(
        el('div', { class: 'notice notice-info' },
          el('p', {}, plural(unreadableStamps, 'run starts', 'runs start') + ' at a time that does not exist: not counted.')),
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
        ? el('ul', { class: 'integrations' }, integrations.map((i) => renderIntegration(i, row.lastRun)))
        : el('p', { class: 'empty' }, 'The last run named no integration.'),
    );
    const history = el('div', { class: 'history', 'aria-busy': 'true' }, el('p', { class: 'empty' }, 'Loading the log lines…'));
    parts.push(history);
    body.replaceChildren(...parts.flat().filter(Boolean));
    aside.hidden = false;
    const shown = ++detailShown;
    detailsOf(row.index).then(
      (details) => {
        if (shown !== detailShown) return;
        history.replaceChildren(...renderHistory(details));
        history.removeAttribute('aria-busy');
        aside.dataset.loaded = 'true';
      },
      (error) => {
        if (shown !== detailShown) return;
        history.replaceChildren(el('p', { class: 'notice notice-error' }, 'The log lines could not be read: ' + error.message));
        history.removeAttribute('aria-busy');
      },
    );
    delete aside.dataset.loaded;
  }

  // The rows of the list of tills, a block at a time: each block is read in
  // a task of its own, so the page stays responsive while a large fleet is
  // unpacked.
  async function unpackTills() {
    const blocks = Math.ceil(head.tillCount / (head.listBlockTills || 1));
    const rows = [];
    for (let block = 0; block < blocks; block++) {
      const part = await unpack('report-tills-' + block);
      if (!Array.isArray(part)) throw new Error('it has no list of tills');
      for (const till of part) rows.push(new TillRow(till, rows.length));
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    if (rows.length !== head.tillCount) throw new Error('its list of tills is cut short');
    return rows;
  }

  // ---- Wiring ----

  let head = null;

  function failed(error) {
    const box = document.getElementById('load-error');
    box.textContent = 'The report data could not be read: ' + error.message;
    box.hidden = false;
    document.documentElement.dataset.ready = 'error';
    document.documentElement.dataset.drawn = 'true';
  }

  function start() {
    try {
      head = readHead();
    } catch (error) {
      failed(error);
      return;
    }
    renderMeta(head);
    renderNotices(head);
    renderTiles(head);
    renderCoverage(head);
    renderTriage(head);
    renderVersions(head);
    renderNights(head);

    const statusFilter = document.getElementById('status-filter');
    const search = document.getElementById('search');
    let state = readState();
    let rows = null;
    let byKey = new Map();
    let filtered = [];
    let openTill = '';
    let openGroup = '';

    // What was typed before the page was ready is kept.
    if (search.value && search.value !== state.q) state = { ...state, q: search.value, page: 1 };

    function show() {
      statusFilter.value = state.status;
      if (search.value !== state.q) search.value = state.q;
      if (!rows) return;
      filtered = renderTable(rows, state);
      renderDetail(byKey, state, filtered);
      if (state.till && state.till !== openTill && byKey.has(state.till)) {
        document.getElementById('detail-host').focus({ preventScroll: true });
      }
      openTill = byKey.has(state.till) ? state.till : '';
      const groupOpened = state.group ? groupKey(state.group) : '';
      if (groupOpened && groupOpened !== openGroup) showGroupTills();
      openGroup = groupOpened;
    }

    // A failure group just opened: its tills are brought into view and
    // read out, since the list stands below the triage table.
    function showGroupTills() {
      const g = state.group;
      const what = [g.integration || 'the whole run', stepWords(g.step), g.reason].filter(Boolean).join(' · ');
      document.getElementById('announce').textContent =
        'Showing ' + plural(filtered.length, 'till', 'tills') + ' that failed with ' + what;
      if (!state.till) {
        document.getElementById('tills-panel').scrollIntoView({ block: 'start' });
        document.getElementById('tills-heading').focus({ preventScroll: true });
      }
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
    document.documentElement.dataset.drawn = 'true';

    const parsed = document.readyState === 'loading'
      ? new Promise((resolve) => document.addEventListener('DOMContentLoaded', resolve, { once: true }))
      : Promise.resolve();
    parsed.then(unpackTills).then(
      (unpacked) => {
        rows = unpacked;
        byKey = new Map(rows.map((row) => [row.key, row]));
        document.getElementById('tills-panel').removeAttribute('aria-busy');
        document.getElementById('loading').hidden = true;
        // Search typed while the tills were unpacked is kept.
        if (search.value !== state.q) update({ q: search.value, page: 1 });
        else show();
        document.documentElement.dataset.ready = 'true';
      },
    ).catch(failed);
  }

  start();
})();
