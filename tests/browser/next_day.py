#!/usr/bin/env python3
"""Writes the fixture's report a night later: one more till failed to
download pay-gateway, so that the failure groups come in another order.

    next_day.py FIXTURE.json OUT.json

Python 3 standard library only.
"""

import copy
import json
import sys


def main(fixture, out):
    with open(fixture, encoding="utf-8") as source:
        doc = json.load(source)
    tills = doc["tills"]
    failed = next(t for t in tills if t["host"] == "POS-02")
    another = copy.deepcopy(failed)
    another["host"] = "POS-11"
    another["source"] = failed["source"].replace("POS-02", "POS-11")
    another["lines"] = [line.replace("POS-02", "POS-11") for line in failed["lines"]]
    tills.insert(tills.index(failed) + 1, another)
    doc["summary"]["tills"] += 1
    doc["summary"]["failed"] += 1
    with open(out, "w", encoding="utf-8") as target:
        json.dump(doc, target, ensure_ascii=False)


if __name__ == "__main__":
    main(*sys.argv[1:])
