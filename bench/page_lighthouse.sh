#!/usr/bin/env bash
# The fleet report page at large fleets, measured in Debian's Chromium: its
# size, Lighthouse 12's performance figures (desktop preset, no throttling),
# the time until its table of tills is usable (page_ready.mjs), and axe's
# accessibility violations in the main view, a filtered view and a
# till's detail. The fleets are built from real run logs by
# fleet_logs_generate, and the page is what `fleet-report -html` writes.
# Lighthouse and axe-core are installed, pinned, into the build directory
# (page-bench-node) on the first run; they are never part of the sources.
# Usage: bench/page_lighthouse.sh [build directory] [nights] [tills...]
#        (defaults: build 30 10000 100000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
nights=${2:-30}
shift $(($# > 2 ? 2 : $#))
fleets=("$@")
((${#fleets[@]})) || fleets=(10000 100000)
chromium=${CHROMIUM:-/usr/bin/chromium}

node_dir=$build/page-bench-node
if [[ ! -x $node_dir/node_modules/.bin/lighthouse || ! -f $node_dir/node_modules/axe-core/axe.min.js ]]; then
  mkdir -p "$node_dir"
  (cd "$node_dir" && { [[ -f package.json ]] || npm init -y >/dev/null; } &&
    npm install --no-audit --no-fund -E lighthouse@12.2.3 axe-core@4.10.2 >/dev/null)
fi

work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The pages are served over HTTP from a port the system picks.
mkdir -p "$work/site"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/site" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 50); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n ${port:-} ]] || { echo "the page server did not start" >&2; exit 2; }

flags="--headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
flags+=" --disable-background-networking --disable-component-update --disable-sync"
status=0
for tills in "${fleets[@]}"; do
  rm -rf "$work/logs"
  "$build/bench/fleet_logs_generate" bench/fleet_logs "$work/logs" "$tills" "$nights" >/dev/null
  page=$work/site/fleet-$tills.html
  /usr/bin/time -f "%e %M" -o "$work/time" "$build/fleet-report" \
    -now=2026-12-14T07:00:00+01:00 -html="$page" "$work/logs" >/dev/null || true
  read -r seconds kib < <(tail -1 "$work/time")
  url=http://127.0.0.1:$port/fleet-$tills.html
  report=$work/lighthouse-$tills.json
  # Each run gets a new, empty profile.
  profile=$(mktemp -d)
  "$node_dir/node_modules/.bin/lighthouse" "$url" --quiet --preset=desktop \
    --throttling-method=provided --only-categories=performance,accessibility \
    --chrome-path="$chromium" --chrome-flags="$flags --user-data-dir=$profile" \
    --output=json --output-path="$report" >/dev/null 2>"$work/lighthouse.log" ||
    { cat "$work/lighthouse.log" >&2; exit 2; }
  rm -rf "$profile"
  python3 - "$report" "$tills" "$nights" "$(stat -c %s "$page")" "$seconds" "$kib" <<'EOF' || status=1
import json, sys
report, tills, nights, size, seconds, kib = sys.argv[1:]
lh = json.load(open(report))
audits = lh["audits"]
perf = lh["categories"]["performance"]["score"]
a11y = lh["categories"]["accessibility"]["score"]
lcp = audits["largest-contentful-paint"]["numericValue"] / 1000
cls = audits["cumulative-layout-shift"]["numericValue"]
tbt = audits["total-blocking-time"]["numericValue"]
fcp = audits["first-contentful-paint"]["numericValue"] / 1000
print(f"{int(tills):,} tills x {nights} nights: page {int(size) / 1e6:.2f} MB "
      f"(fleet-report -html {float(seconds):.1f} s, peak {int(kib) / 1024:.0f} MiB)")
print(f"  Lighthouse: performance {perf:.2f}, FCP {fcp:.2f} s, LCP {lcp:.2f} s, "
      f"CLS {cls:.3f}, TBT {tbt:.0f} ms; accessibility {a11y:.2f}")
failed = [a["id"] for a in audits.values()
          if a.get("scoreDisplayMode") == "binary" and a.get("score") == 0
          and a["id"] in {r["id"] for r in lh["categories"]["accessibility"]["auditRefs"]}]
if failed:
    print("  Lighthouse accessibility audits failed: " + ", ".join(failed))
goal_lcp = 1.0 if int(tills) <= 10000 else 2.5
ok = lcp <= goal_lcp and cls < 0.1 and (int(tills) > 10000 or (perf >= 0.9 and int(size) <= 5e6))
print(f"  goal: {'met' if ok else 'NOT met'} (LCP within {goal_lcp} s, CLS < 0.1"
      + (", performance >= 0.9, page at most 5 MB" if int(tills) <= 10000 else "") + ")")
sys.exit(0 if ok else 1)
EOF
  # The time until the table of tills is usable.
  NODE_PATH=$node_dir/node_modules CHROMIUM=$chromium node bench/page_ready.mjs "$url" 5 ||
    status=1
  # axe in the main view, filtered views and the first failed till's detail.
  NODE_PATH=$node_dir/node_modules CHROMIUM=$chromium node bench/page_axe.mjs "$url" \
    "" "status=failed" "failed=pay-gateway&step=list&reason=there+is+no+such+version" \
    "without=receipt-printer" "status=failed&detail" || status=1
done
exit $status
