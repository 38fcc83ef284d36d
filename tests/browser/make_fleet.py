#!/usr/bin/env python3
"""Writes a report document of a made-up fleet, for the page's screenshot and
for measuring the page with many tills.

    make_fleet.py TILLS OUT.json [--nights N] [--seed S]

The tills' outcomes follow a night of the real updater: most already current
or updated, some failed at a step (one of them left without its
integration), a few incomplete or stale. Python 3 standard library only.
"""

import argparse
import datetime
import json
import random

INTEGRATIONS = {
    "pay-gateway": ["v2.4.1", "v2.4.0", "v2.3.9"],
    "receipt-printer": ["v1.2.0", "v1.1.4"],
    "tarko-integration": ["v3.0.2", "v3.0.1", "v2.9.7"],
    "loyalty-bridge": ["v0.9.3", "v0.9.2"],
}
FAILURES = [
    ("download", "build not found"),
    ("stop", "installer answered 500: service did not stop in time"),
    ("install", "installer answered 500: disk full"),
    ("start", "installer answered 500: service exited with code 3"),
]
STATUS_ORDER = {"failed": 1, "incomplete": 2, "stale": 3, "ok": 4}


LAST_NIGHT = datetime.date(2026, 12, 14)


def stamp(day, hour, minute, second):
    """The time of a run `day` days after the month's start (may be < 1)."""
    date = LAST_NIGHT + datetime.timedelta(days=day - 14)
    return f"{date.isoformat()}T{hour:02d}:{minute:02d}:{second:02d}+01:00"


def make_till(rng, index, nights):
    host = f"POS-{index + 1:05d}"
    roll = rng.random()
    status = ("failed" if roll < 0.06 or index == 0 else "incomplete" if roll < 0.08
              else "stale" if roll < 0.10 else "ok")
    day = 11 if status == "stale" else 14
    start = stamp(day, 3, rng.randrange(60), rng.randrange(60))
    lines = [f"{start} Starting update process on host {host}...",
             f"{start} Version of the installer: v1.8.2"]
    integrations = []
    reason = ""
    for name, versions in INTEGRATIONS.items():
        if name == "loyalty-bridge" and index % 3:
            continue
        newest = versions[0]
        installed = newest if rng.random() < 0.7 else rng.choice(versions[1:])
        # Some tills are held at an older build by their update list.
        if installed != newest and rng.random() < 0.4:
            newest = installed
        if index == 0 and name == "pay-gateway":
            installed = versions[1]
        lines.append(f"{start} \tChecking {name} for available updates...")
        item = {"name": name, "version": installed, "outcome": "current", "from": "",
                "to": "", "step": "", "reason": "", "logsKept": "", "uninstalled": False}
        if installed == newest:
            lines.append(f"{start} \tThe required version ({name} {newest}) has already been installed!")
        elif status == "failed" and not reason:
            step, why = FAILURES[2] if index == 0 else rng.choice(FAILURES)
            uninstalled = index == 0 or (step in ("install", "start") and rng.random() < 0.3)
            kept = f"C:\\Vorlo\\vorlo_installer_updater_temp_{rng.randrange(1000, 9999)}"
            item.update(outcome="failed", step=step, reason=why, to=newest,
                        logsKept=kept, uninstalled=uninstalled,
                        version="" if uninstalled else installed)
            item["from"] = installed
            reason = f"{name}: [{step}] action failed: {why}"
            lines.append(f"{start} \tNewer version is available for download! Installed: {installed}; Available: {newest}")
            lines.append(f"{start} \tFailed while updating to the specified version! Reason: "
                         f"Failed while processign [{step}] action. Reason: {why}. Aborting...;")
            lines.append(f"{start} \tLogs kept in {kept}")
        elif status in ("ok", "stale"):
            item.update(outcome="updated", version=newest, to=newest)
            item["from"] = installed
            lines.append(f"{start} \tNewer version is available for download! Installed: {installed}; Available: {newest}")
            lines.append(f"{start} \tSpecified version {newest} of {name} was successfully installed!")
        integrations.append(item)
    if status == "failed" and not reason:
        reason = "the installer is unreachable: connection refused"
    if status == "incomplete":
        reason = "no completion entry: the run stopped"
    elif status == "stale":
        reason = f"no run since {start}"
    else:
        lines.append(f"{start} Update process completed!")
    earlier = [{"start": stamp(14 - nights + n if day == 14 else 11 - nights + n, 3, 0, 2),
                "status": "failed" if rng.random() < 0.03 else "ok"}
               for n in range(nights - 1)]
    return {"host": host, "lastRun": start, "status": status, "reason": reason,
            "source": f"\\\\srv\\logs\\{host}.log", "interleaved": False,
            "integrations": integrations, "earlierRuns": earlier, "lines": lines}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tills", type=int)
    parser.add_argument("out")
    parser.add_argument("--nights", type=int, default=14)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    tills = [make_till(rng, i, min(args.nights, 10)) for i in range(args.tills)]

    def uninstalled(till):
        return any(i["uninstalled"] for i in till["integrations"])

    tills.sort(key=lambda t: (0 if uninstalled(t) else STATUS_ORDER[t["status"]], t["host"]))
    counts = {s: sum(t["status"] == s for t in tills) for s in STATUS_ORDER}
    versions = []
    for name in INTEGRATIONS:
        seen = {}
        for till in tills:
            for item in till["integrations"]:
                if item["name"] == name:
                    seen[item["version"]] = seen.get(item["version"], 0) + 1
        versions.append({"name": name, "versions": [{"version": v, "tills": n}
                                                    for v, n in sorted(seen.items(), key=lambda kv: -kv[1])]})
    nights = []
    for n in range(args.nights):
        day = (LAST_NIGHT - datetime.timedelta(days=args.nights - n)).isoformat()
        failed = rng.randrange(0, max(2, args.tills // 40))
        incomplete = rng.randrange(0, max(2, args.tills // 100))
        nights.append({"night": day, "ok": args.tills - failed - incomplete - rng.randrange(0, 3),
                       "failed": failed, "incomplete": incomplete})
    nights[-1].update(ok=counts["ok"], failed=counts["failed"], incomplete=counts["incomplete"])
    doc = {
        "generatedAt": "2026-12-14T07:00:00+01:00",
        "staleAfterHours": 36,
        "summary": {"tills": len(tills), **counts,
                    "uninstalled": sum(uninstalled(t) for t in tills),
                    "runs": len(tills) * args.nights, "linesRead": sum(len(t["lines"]) for t in tills) * args.nights,
                    "unknownLines": 0, "unknownExamples": [], "unreadable": [], "notLogs": [], "interleaved": []},
        "nights": nights,
        "versions": versions,
        "tills": tills,
    }
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump(doc, out, ensure_ascii=False)


if __name__ == "__main__":
    main()
