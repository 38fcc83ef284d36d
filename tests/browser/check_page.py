#!/usr/bin/env python3
"""Checks the fleet report page as a person sees it, in headless Chromium.

Opens PAGE (an HTML file written by `fleet-report -html`) in Debian's
`chromium --headless`, lets the page's script run, and checks the rendered
page against the expectations given. Exits 0 when all hold, 1 with one line
per failed expectation otherwise, 2 on a usage error or when Chromium cannot
run. Python 3 standard library only.

    check_page.py PAGE [options]

  --hash STATE             open the page at #STATE, e.g. 'status=failed&q=pay'
                           (keys: status, failed, step, reason,
                           integration, version, q, sort, page, till)
  --open-triage-link PAGE ROW
                           open the page at the address the link of failure
                           group ROW (from 0) of PAGE leads to, as a link
                           copied from another page
  --open-link ATTR=VALUE   open the page at the address its link with the
                           attribute ATTR=VALUE leads to, as a click on it
  --type TEXT              type TEXT into the search box before the page's
                           script has run (kept when the tills are ready)
  --type-loading TEXT      type TEXT while the tills are being unpacked
  --expect-tile NAME=N     the tile NAME shows N (tills, uninstalled, failed,
                           incomplete, stale, ok); repeatable
  --expect-rows N          N tills match the filter (the count above the
                           table), and the table shows them a page at a time
  --expect-row-host HOST   a row of the table shows HOST; repeatable
  --expect-no-row-host HOST
                           no row of the table shows HOST; repeatable
  --expect-first-host HOST the table's first row shows HOST
  --expect-detail-host HOST
                           the till's detail is open and shows HOST
  --expect-detail-text TEXT
                           the till's detail shows TEXT; repeatable
  --expect-detail-no-text TEXT
                           the till's detail does not show TEXT; repeatable
  --expect-detail-nav REL=HOST
                           the detail links to HOST as the previous (prev)
                           or next (next) till of the list; REL=none: no
                           such link; repeatable
  --expect-triage ROW=N    the failure group ROW (from 0) counts N tills
  --expect-triage-text TEXT
                           a failure group's row shows TEXT; repeatable
  --expect-coverage N      N tills ran in the last night
  --expect-notice KIND     a notice of KIND is shown (unreadable, notLogs,
                           interleaved, unknown, ownReports, duplicateRuns,
                           unreadableStamps, notices); repeatable
  --expect-text TEXT       the page shows TEXT somewhere; repeatable
  --figures FILE           write the figures the page shows as JSON: the
                           tiles, last night's coverage, each failure
                           group's count and cells, each version's count,
                           each night row's total and the table's rows
                           (host, status badges, last run) of the state
  --screenshot FILE        also save a PNG of the page
  --window-size W,H        window size for the screenshot (1280,900)
  --measure                print the page's load-to-first-render time and
                           the time to filter by --measure-query and redraw
  --measure-query TEXT     search text typed for --measure (POS-01)
  --chromium PATH          the browser (default: $CHROMIUM or chromium)

Every run also checks that the page's script finished and that no text from
the report became markup: no <img>, <iframe>, <object>, <embed> or extra
<script> element (the page has its one script and its data elements) and no
on* attribute in the rendered page.
"""

import argparse
import html.parser
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

CHROMIUM_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--no-first-run",
    "--disable-quic",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-extensions",
    "--hide-scrollbars",
    "--run-all-compositor-stages-before-draw",
    "--virtual-time-budget=10000",
]
VOID_ELEMENTS = {
    "area", "base", "br", "col", "embed", "hr", "img", "input", "link",
    "meta", "source", "track", "wbr",
}
# The page's data elements: JSON and compressed data, never run.
DATA_TYPES = {"application/json", "application/octet-stream"}
FORBIDDEN_ELEMENTS = {"img", "iframe", "object", "embed", "frame", "video",
                      "audio", "link", "base"}


class Node:
    """An element of the rendered page."""

    def __init__(self, tag, attrs, parent):
        self.tag = tag
        self.attrs = dict(attrs)
        self.parent = parent
        self.children = []

    def hidden(self):
        node = self
        while node is not None:
            if "hidden" in node.attrs or node.tag in ("script", "style", "template"):
                return True
            node = node.parent
        return False

    def text(self):
        """The text a person sees in the element, whitespace collapsed."""
        if self.hidden():
            return ""
        parts = []
        self._collect(parts)
        return re.sub(r"\s+", " ", "".join(parts)).strip()

    def _collect(self, parts):
        for child in self.children:
            if isinstance(child, str):
                parts.append(child)
            elif not ("hidden" in child.attrs or child.tag in ("script", "style")):
                if child.tag in ("td", "th", "li", "p", "div", "dd", "dt", "h2", "h3"):
                    parts.append(" ")
                child._collect(parts)
                parts.append(" " if child.tag in ("td", "th", "li", "dd") else "")

    def walk(self):
        yield self
        for child in self.children:
            if isinstance(child, Node):
                yield from child.walk()

    def find_all(self, test):
        return [node for node in self.walk() if test(node)]

    def find(self, test):
        found = self.find_all(test)
        return found[0] if found else None


class DomBuilder(html.parser.HTMLParser):
    """Builds a tree of Nodes from Chromium's serialised DOM."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document", [], None)
        self.current = self.root

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.current)
        self.current.children.append(node)
        if tag not in VOID_ELEMENTS:
            self.current = node

    def handle_startendtag(self, tag, attrs):
        self.current.children.append(Node(tag, attrs, self.current))

    def handle_endtag(self, tag):
        node = self.current
        while node is not None and node.tag != tag:
            node = node.parent
        if node is not None and node.parent is not None:
            self.current = node.parent

    def handle_data(self, data):
        self.current.children.append(data)


def cannot_check(message):
    """Ends the run with status 2: the page could not be checked at all."""
    print(f"check_page: {message}", file=sys.stderr)
    sys.exit(2)


def by_id(name):
    return lambda node: node.attrs.get("id") == name


def run_chromium(chromium, url, extra, timeout=120):
    with tempfile.TemporaryDirectory(prefix="check_page_") as profile:
        command = [chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", *extra, url]
        try:
            done = subprocess.run(command, capture_output=True, text=True,
                                  timeout=timeout, check=False)
        except FileNotFoundError:
            cannot_check(f"cannot run {chromium}: not found")
        except subprocess.TimeoutExpired:
            cannot_check(f"{chromium} did not finish within {timeout} s")
    if done.returncode != 0:
        cannot_check(f"{chromium} failed ({done.returncode}):\n{done.stderr[-2000:]}")
    return done


def render(chromium, page, state):
    url = page.resolve().as_uri() + ("#" + state if state else "")
    done = run_chromium(chromium, url, ["--dump-dom"])
    builder = DomBuilder()
    builder.feed(done.stdout)
    builder.close()
    return builder.root, done.stderr


def screenshot(chromium, page, state, target, size):
    url = page.resolve().as_uri() + ("#" + state if state else "")
    target = pathlib.Path(target).resolve()
    target.parent.mkdir(parents=True, exist_ok=True)
    run_chromium(chromium, url, [f"--screenshot={target}", f"--window-size={size}"])
    if not target.is_file():
        cannot_check(f"no screenshot was written to {target}")


# Appended to a copy of the page: after the page's first render, times a
# search typed into the filter and the redraw that follows (layout forced).
MEASURE_SCRIPT = """<script>
(function () {
  const firstRender = performance.now();
  const search = document.getElementById('search');
  const t0 = performance.now();
  search.value = %s;
  search.dispatchEvent(new Event('input'));
  void document.body.offsetHeight;
  const filter = performance.now() - t0;
  const out = document.createElement('output');
  out.id = 'measure';
  out.textContent = firstRender.toFixed(1) + ' ' + filter.toFixed(1) + ' ' +
      document.getElementById('match-count').dataset.count;
  document.body.append(out);
})();
</script>"""


# Types into the search box: before the page's script runs, as a person
# typing while a large page still loads, or right after, while the tills are
# unpacked.
TYPE_SCRIPT = """<script>
(function () {
  const search = document.getElementById('search');
  search.value = %s;
  if (%s) search.dispatchEvent(new Event('input'));
})();
</script>"""


def page_copy(page, folder, before_script="", after_script=""):
    """A copy of the page with test scripts around its own; the copy drops
    the policy that lets only the page's own script run."""
    text = page.read_text(encoding="utf-8")
    text = re.sub(r'<meta http-equiv="Content-Security-Policy"[^>]*>', "", text, count=1)
    own = text.rindex("<script>")
    end = text.index("</script>", own) + len("</script>")
    text = text[:own] + before_script + text[own:end] + after_script + text[end:]
    copy = pathlib.Path(folder) / "page.html"
    copy.write_text(text, encoding="utf-8")
    return copy


def measure(chromium, page, query):
    """The page's first render and a filter's redraw, in milliseconds."""
    text = page.read_text(encoding="utf-8")
    # The page lets only its own script run; the copy measured here drops
    # that policy to add the timing script.
    text = re.sub(r'<meta http-equiv="Content-Security-Policy"[^>]*>', "", text, count=1)
    text = text.replace("</body>", MEASURE_SCRIPT % json.dumps(query) + "</body>", 1)
    with tempfile.TemporaryDirectory(prefix="check_page_measure_") as folder:
        copy = pathlib.Path(folder) / "page.html"
        copy.write_text(text, encoding="utf-8")
        root, _ = render(chromium, copy, "")
    out = root.find(by_id("measure"))
    if out is None:
        cannot_check("the measurement did not run (a script error?)")
    first, filtered, matched = out.text().split()
    return float(first), float(filtered), int(matched)


def number(text):
    digits = re.sub(r"[^\d]", "", text)
    return int(digits) if digits else None


def rows_on_page(matched, page_size, state):
    """The rows the table shows on the page that `state` opens."""
    pages = max(1, -(-matched // page_size)) if page_size else 1
    page = re.search(r"(?:^|&)page=(\d+)", state.lstrip("#"))
    page = min(max(1, int(page.group(1))), pages) if page else 1
    return max(0, min(page_size, matched - (page - 1) * page_size))


def table_hosts(root):
    body = root.find(by_id("till-rows"))
    if body is None:
        return []
    return [row.find(lambda n: n.tag == "th").text() for row in body.find_all(lambda n: n.tag == "tr")]


def triage_link(chromium, page, row):
    """The state the link of failure group `row` of `page` leads to."""
    root, _ = render(chromium, page, "")
    triage = root.find(by_id("triage-rows"))
    groups = triage.find_all(lambda n: n.tag == "tr") if triage is not None else []
    if row >= len(groups):
        cannot_check(f"{page.name} has no failure group {row}")
    link = groups[row].find(lambda n: n.tag == "a")
    href = link.attrs.get("href", "") if link is not None else ""
    if not href.startswith("#"):
        cannot_check(f"failure group {row} of {page.name} links to {href!r}")
    return href[1:]


def link_target(chromium, page, attr, value):
    """The state the link of `page` with the attribute `attr`=`value` leads to."""
    root, _ = render(chromium, page, "")
    link = root.find(lambda n: n.tag == "a" and n.attrs.get(attr) == value)
    href = link.attrs.get("href", "") if link is not None else ""
    if not href.startswith("#"):
        cannot_check(f"{page.name} has no link with {attr}={value!r} to a state of the page")
    return href[1:]


def check(root, args):
    """Returns the failed expectations, one message each."""
    failures = []
    html_element = root.find(lambda n: n.tag == "html")
    ready = html_element.attrs.get("data-ready") if html_element else None
    if ready != "true":
        error = root.find(by_id("load-error"))
        why = error.text() if error is not None and error.text() else "a script error?"
        return [f"the page did not finish drawing ({why})"]

    scripts = root.find_all(lambda n: n.tag == "script")
    code = [n for n in scripts if n.attrs.get("type") not in DATA_TYPES]
    if len(code) != args.own_scripts:
        failures.append(f"the page has {len(code)} scripts that run, expected its own {args.own_scripts}")
    for node in scripts:
        if node.attrs.get("type") in DATA_TYPES and not node.attrs.get("id", "").startswith("report-"):
            failures.append(f"a data element {node.attrs.get('id')!r} that is not the report's")
    for node in root.walk():
        if node.tag in FORBIDDEN_ELEMENTS:
            failures.append(f"the page holds a <{node.tag}> element: report text became markup")
        handlers = [name for name in node.attrs if name.startswith("on")]
        if handlers:
            failures.append(f"<{node.tag}> has event attributes {handlers}: report text became markup")

    for expectation in args.expect_tile:
        name, _, value = expectation.partition("=")
        tile = root.find(lambda n, name=name: n.attrs.get("data-tile") == name)
        if tile is None:
            failures.append(f"no tile {name!r}")
            continue
        shown = tile.find(lambda n: "tile-count" in n.attrs.get("class", "").split())
        shown_value = number(shown.text()) if shown else None
        if shown_value != int(value):
            failures.append(f"tile {name!r} shows {shown.text() if shown else 'nothing'!r}, expected {value}")

    if args.expect_rows is not None:
        counter = root.find(by_id("match-count"))
        matched = int(counter.attrs.get("data-count", "-1")) if counter else None
        hosts = table_hosts(root)
        table = root.find(by_id("tills"))
        page_size = int(table.attrs.get("data-page-size", "0")) if table else 0
        if matched != args.expect_rows:
            failures.append(f"{matched} tills match ({counter.text() if counter else ''!r}), expected {args.expect_rows}")
        elif len(hosts) != rows_on_page(args.expect_rows, page_size, args.hash):
            failures.append(f"the table shows {len(hosts)} rows for {matched} matching tills")
        elif str(args.expect_rows) not in counter.text().replace(",", ""):
            failures.append(f"the count reads {counter.text()!r}, expected it to say {args.expect_rows}")

    hosts = table_hosts(root)
    for host in args.expect_row_host:
        if host not in hosts:
            failures.append(f"no row shows {host!r}; rows: {hosts[:20]}")
    for host in args.expect_no_row_host:
        if host in hosts:
            failures.append(f"a row shows {host!r}, expected none")
    if args.expect_first_host is not None:
        first = hosts[0] if hosts else None
        if first != args.expect_first_host:
            failures.append(f"the first row shows {first!r}, expected {args.expect_first_host!r}")

    detail = root.find(by_id("detail"))
    detail_text = detail.text() if detail is not None else ""
    if args.expect_detail_host is not None:
        heading = root.find(by_id("detail-host"))
        if not detail_text:
            failures.append("no till's detail is open")
        elif heading is None or heading.text() != args.expect_detail_host:
            failures.append(f"the detail shows {heading.text() if heading else None!r}, expected {args.expect_detail_host!r}")
    for text in args.expect_detail_text:
        if text not in detail_text:
            failures.append(f"the till's detail does not show {text!r}")

    for text in args.expect_detail_no_text:
        if text in detail_text:
            failures.append(f"the till's detail shows {text!r}, expected it not to")
    if args.expect_detail_nav and detail is not None and detail.attrs.get("data-loaded") != "true":
        failures.append("the till's log lines were not unpacked")
    for expectation in args.expect_detail_nav:
        rel, _, host = expectation.partition("=")
        link = detail.find(lambda n, rel=rel: n.attrs.get("data-nav") == rel) if detail else None
        if host == "none":
            if link is not None:
                failures.append(f"the detail links to a {rel} till, expected none")
        elif link is None:
            failures.append(f"the detail has no link to the {rel} till")
        else:
            label = link.text()
            if not label.endswith(": " + host):
                failures.append(f"the {rel} till is {label!r}, expected {host!r}")
            target = link.attrs.get("href", "")
            if "till=" not in target:
                failures.append(f"the {rel} link {target!r} opens no till")

    triage = root.find(by_id("triage-rows"))
    groups = triage.find_all(lambda n: n.tag == "tr") if triage is not None else []
    for expectation in args.expect_triage:
        index, _, value = expectation.partition("=")
        row = groups[int(index)] if int(index) < len(groups) else None
        shown = number(row.find(lambda n: n.tag == "th").text()) if row else None
        if shown != int(value):
            failures.append(f"failure group {index} counts {shown}, expected {value}")
    triage_text = " | ".join(row.text() for row in groups)
    for text in args.expect_triage_text:
        if text not in triage_text:
            failures.append(f"no failure group shows {text!r}; groups: {triage_text[:400]!r}")
    if args.expect_coverage is not None:
        coverage = root.find(by_id("coverage"))
        ran = coverage.attrs.get("data-ran") if coverage is not None else None
        if ran != str(args.expect_coverage):
            failures.append(f"{ran} tills ran last night ({coverage.text() if coverage else ''!r}), expected {args.expect_coverage}")
    for kind in args.expect_notice:
        notice = root.find(lambda n, kind=kind: n.attrs.get("data-notice") == kind)
        if notice is None or not notice.text():
            failures.append(f"no {kind!r} notice is shown")

    page_text = root.find(lambda n: n.tag == "body").text()
    for text in args.expect_text:
        if text not in page_text:
            failures.append(f"the page does not show {text!r}")
    return failures


def number_in(text):
    match = re.search(r"\d[\d,]*", text or "")
    return int(match.group(0).replace(",", "")) if match else None


def figures(root):
    """What the page shows, as numbers and texts a test compares."""
    shown = {"tiles": {}, "triage": [], "versions": [], "nights": {}, "rows": []}
    for tile in root.find_all(lambda n: "data-tile" in n.attrs):
        count = tile.find(lambda n: "tile-count" in n.attrs.get("class", ""))
        shown["tiles"][tile.attrs["data-tile"]] = number_in(count.text() if count else "")
    coverage = root.find(by_id("coverage"))
    shown["coverage"] = {"ran": number_in(coverage.attrs.get("data-ran", "")) if coverage else None,
                         "text": coverage.text() if coverage else ""}
    triage = root.find(by_id("triage-rows"))
    for row in triage.find_all(lambda n: n.tag == "tr") if triage is not None else []:
        cells = [cell.text() for cell in row.children if isinstance(cell, Node) and cell.tag in ("th", "td")]
        shown["triage"].append({"tills": number_in(cells[0]) if cells else None, "cells": cells[1:]})
    for link in root.find_all(lambda n: "data-version" in n.attrs and n.tag == "a"):
        count = link.find(lambda n: n.attrs.get("class") == "legend-count")
        shown["versions"].append({"integration": link.attrs.get("data-integration", ""),
                                  "version": link.attrs.get("data-version", ""),
                                  "tills": number_in(count.text() if count else "")})
    for row in root.find_all(lambda n: n.tag == "div" and "night-row" in n.attrs.get("class", "")):
        total = row.find(lambda n: n.attrs.get("class") == "night-total")
        kind = [c for c in row.attrs["class"].split() if c.startswith("night-") and c != "night-row"]
        shown["nights"][kind[0][len("night-"):] if kind else ""] = number_in(total.text() if total else "")
    body = root.find(by_id("till-rows"))
    for row in body.find_all(lambda n: n.tag == "tr") if body is not None else []:
        cells = [cell for cell in row.children if isinstance(cell, Node) and cell.tag in ("th", "td")]
        badges = [b.text() for b in row.find_all(lambda n: "badge" in n.attrs.get("class", "").split())]
        time = row.find(lambda n: n.tag == "time")
        shown["rows"].append({"host": cells[0].text() if cells else "", "badges": badges,
                              "lastRun": time.attrs.get("datetime", "") if time else ""})
    return shown


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description="Check the fleet report page in headless Chromium.")
    parser.add_argument("page", type=pathlib.Path)
    parser.add_argument("--hash", default="")
    parser.add_argument("--expect-tile", action="append", default=[], metavar="NAME=N")
    parser.add_argument("--expect-rows", type=int)
    parser.add_argument("--expect-row-host", action="append", default=[])
    parser.add_argument("--expect-no-row-host", action="append", default=[])
    parser.add_argument("--expect-first-host")
    parser.add_argument("--expect-detail-host")
    parser.add_argument("--expect-detail-text", action="append", default=[])
    parser.add_argument("--expect-detail-no-text", action="append", default=[])
    parser.add_argument("--expect-detail-nav", action="append", default=[], metavar="REL=HOST")
    parser.add_argument("--expect-triage", action="append", default=[], metavar="ROW=N")
    parser.add_argument("--expect-triage-text", action="append", default=[])
    parser.add_argument("--expect-coverage", type=int)
    parser.add_argument("--open-triage-link", nargs=2, metavar=("PAGE", "ROW"))
    parser.add_argument("--open-link", metavar="ATTR=VALUE")
    parser.add_argument("--type")
    parser.add_argument("--type-loading")
    parser.add_argument("--expect-notice", action="append", default=[],
                        choices=["unreadable", "notLogs", "interleaved", "unknown", "ownReports",
                                 "duplicateRuns", "unreadableStamps", "notices"])
    parser.add_argument("--expect-text", action="append", default=[])
    parser.add_argument("--figures", type=pathlib.Path)
    parser.add_argument("--screenshot")
    parser.add_argument("--window-size", default="1280,900")
    parser.add_argument("--measure", action="store_true")
    parser.add_argument("--measure-query", default="POS-01")
    parser.add_argument("--chromium", default=os.environ.get("CHROMIUM", "chromium"))
    args = parser.parse_args(argv)
    for expectation in args.expect_tile:
        name, sep, value = expectation.partition("=")
        if not sep or not value.isdigit():
            parser.error(f"--expect-tile wants NAME=N, got {expectation!r}")
    if not args.page.is_file():
        parser.error(f"no page at {args.page}")
    if shutil.which(args.chromium) is None:
        parser.error(f"cannot find the browser {args.chromium!r}")
    return args


def main(argv):
    args = parse_arguments(argv)
    args.own_scripts = 1
    if args.open_triage_link:
        other, row = args.open_triage_link
        args.hash = triage_link(args.chromium, pathlib.Path(other), int(row))
    if args.open_link:
        attr, _, value = args.open_link.partition("=")
        args.hash = link_target(args.chromium, args.page, attr, value)
    if args.type is not None or args.type_loading is not None:
        before = TYPE_SCRIPT % (json.dumps(args.type), "false") if args.type is not None else ""
        after = TYPE_SCRIPT % (json.dumps(args.type_loading), "true") if args.type_loading is not None else ""
        args.own_scripts += bool(before) + bool(after)
        with tempfile.TemporaryDirectory(prefix="check_page_typed_") as folder:
            copy = page_copy(args.page, folder, before, after)
            root, _ = render(args.chromium, copy, args.hash.lstrip("#"))
    else:
        root, _ = render(args.chromium, args.page, args.hash.lstrip("#"))
    failures = check(root, args)
    if args.figures:
        args.figures.write_text(json.dumps(figures(root), indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
    if args.screenshot:
        screenshot(args.chromium, args.page, args.hash.lstrip("#"), args.screenshot, args.window_size)
    if args.measure:
        first, filtered, matched = measure(args.chromium, args.page, args.measure_query)
        print(f"first render {first:.1f} ms; filter by {args.measure_query!r} "
              f"({matched} match) {filtered:.1f} ms")
    state = f"#{args.hash.lstrip('#')}" if args.hash else "the page"
    if failures:
        for failure in failures:
            print(f"check_page: {args.page.name} {state}: {failure}", file=sys.stderr)
        return 1
    print(f"check_page: {args.page.name} {state}: as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
