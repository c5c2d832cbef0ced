#!/usr/bin/env python3
"""The launcher's index.html and text summary of a run of many processes
against each process's summary.json.

usage: check_process_index.py <output folder> <launcher's standard error> <how the launcher's child ended>

Every folder of the run (those holding run_token.txt) has one row: with a
summary, its pid, command line, times and counts as the summary says and a
link to its report.html; without, a row saying so. The launcher's own child
ended as the launcher saw it, the others as their summaries say. The text
summary's totals are the sums over the summaries, and its busiest processes
are the first by device time, then API time. Prints what is wrong and exits
1, else exits 0.
"""
import html.parser
import json
import os
import re
import sys
import urllib.parse

failures = []


def fail(what):
    failures.append(what)


class IndexPage(html.parser.HTMLParser):
    """The rows of table#processes: data-folder, each cell's text by its
    class, the command line's arguments (one <code> each) and the links."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.rows, self.totals = [], {}
        self.row = self.cell = self.table = None
        self.code = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "table":
            self.table = a.get("id")
        elif tag == "tr" and "process" in (a.get("class") or "").split():
            self.row = {"folder_attr": a.get("data-folder"), "cells": {}, "args": [], "links": [], "file_links": [],
                        "unread": "unread" in a.get("class").split()}
            self.rows.append(self.row)
        elif tag == "td":
            self.cell = a.get("class")
            target = self.row["cells"] if self.row is not None else self.totals if self.table == "totals" else None
            if target is not None and self.cell:
                target[self.cell] = ""
        elif tag == "code" and self.row is not None and self.cell == "command_line":
            self.code = ""
        elif tag == "a" and self.row is not None:
            self.row["file_links" if self.cell == "files" else "links"].append(a.get("href"))

    def handle_endtag(self, tag):
        if tag == "code" and self.code is not None:
            self.row["args"].append(self.code)
            self.code = None
        elif tag == "td":
            self.cell = None
        elif tag == "tr":
            self.row = None
        elif tag == "table":
            self.table = None

    def handle_data(self, data):
        if self.code is not None:
            self.code += data
        target = self.row["cells"] if self.row is not None else self.totals if self.table == "totals" else None
        if self.cell and target is not None:
            target[self.cell] += data


def as_page_shows(text):
    """Text as the page shows it: control characters as their pictures."""
    out = ""
    for ch in text:
        o = ord(ch)
        out += chr(0x2400 + o) if o < 0x20 else "\u2421" if o == 0x7F else "\ufffd" if 0x80 <= o < 0xA0 else ch
    return out


def close(shown, us, what):
    if abs(float(shown) - us / 1000.0) > 0.0015:
        fail(f"{what}: shown {shown} ms, the summary's {us} us")


UNITS = {"\u00b5s": 1.0, "ms": 1e3, "s": 1e6}
DURATION = r"(-?[0-9]+\.[0-9]{3} (?:\u00b5s|ms|s))"


def close_duration(shown, us, what):
    """A time the text shows in the unit that fits it, against microseconds:
    the unit the one that fits, the figure within its rounding."""
    value, unit = shown.split(" ")
    fits = "\u00b5s" if abs(us) < 999.9995 else "ms" if abs(us) < 999999.5 else "s"
    if unit != fits or abs(float(value) * UNITS[unit] - us) > 0.0015 * UNITS[unit]:
        fail(f"{what}: shown {shown}, the summary's {us} us")


def main():
    out_dir, err_file, child_ended = os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3]
    err = open(err_file, encoding="utf-8", errors="replace").read()
    m = re.search(r"runs as pid (\d+)", err)
    child_pid = int(m.group(1)) if m else -1
    token = None
    folders = {}
    for name in sorted(os.listdir(out_dir)):
        path = os.path.join(out_dir, name)
        if not os.path.isdir(path) or not os.path.isfile(os.path.join(path, "run_token.txt")):
            continue
        summary_path = os.path.join(path, "summary.json")
        folders[name] = json.load(open(summary_path, encoding="utf-8")) if os.path.isfile(summary_path) else None
    if len(folders) < 2:
        fail(f"{len(folders)} folders: a run of many processes expected")

    page = IndexPage()
    page.feed(open(os.path.join(out_dir, "index.html"), encoding="utf-8").read())
    rows = {r["folder_attr"]: r for r in page.rows}
    if len(page.rows) != len(folders) or set(rows) != set(folders):
        fail(f"rows for {sorted(rows)}, folders {sorted(folders)}")
    for name, s in folders.items():
        row = rows.get(name)
        if row is None:
            continue
        cells = row["cells"]
        # Every file the folder holds (less the run's mark), each a link to it.
        held = sorted(f for f in os.listdir(os.path.join(out_dir, name)) if f[0] != "." and f != "run_token.txt")
        if sorted(urllib.parse.unquote(h) for h in row["file_links"]) != [name + "/" + f for f in held]:
            fail(f"{name}: files {row['file_links']!r}, the folder holds {held}")
        if s is None:
            if not row["unread"] or "no summary" not in cells.get("ended", ""):
                fail(f"{name}: no summary.json, the row says {cells}")
            continue
        if token is None:
            token = s["run_token"]
        if s["run_token"] != token:
            fail(f"{name}: another token")
        if cells.get("pid") != str(s["pid"]):
            fail(f"{name}: pid {cells.get('pid')}, summary {s['pid']}")
        if row["args"] != [as_page_shows(a) for a in s["command_line"]]:
            fail(f"{name}: command line {row['args']!r}, summary {s['command_line']!r}")
        expected = child_ended if s["pid"] == child_pid else {
            "release": "ended as usual"}.get(s["ended"], "ended by " + s["ended"][7:])
        if cells.get("ended") != expected:
            fail(f"{name}: ended '{cells.get('ended')}', expected '{expected}'")
        for key in ("run", "api", "device"):
            close(cells.get(key + "_ms", "nan"), s[key + "_us"], f"{name} {key}")
        for key in ("calls", "failed_calls", "commands_timed", "commands_untimed", "builds", "failed_builds"):
            if cells.get(key) != str(s[key]):
                fail(f"{name}: {key} {cells.get(key)}, summary {s[key]}")
        if cells.get("dropped") != str(sum(s["dropped"].values())):
            fail(f"{name}: dropped {cells.get('dropped')}")
        report = os.path.join(out_dir, name, "report.html")
        links = [urllib.parse.unquote(h) for h in row["links"]]
        if os.path.isfile(report) and links != [name + "/report.html"]:
            fail(f"{name}: links {row['links']!r}")

    read = [s for s in folders.values() if s is not None]
    totals = {k: sum(s[k] for s in read) for k in ("run_us", "api_us", "device_us", "calls", "failed_calls",
                                                     "commands_timed", "commands_untimed", "builds", "failed_builds")}
    for key in ("run", "api", "device"):
        close(page.totals.get(key + "_ms", "nan"), totals[key + "_us"], f"the page's total {key}")
    for key in ("calls", "failed_calls", "commands_timed", "commands_untimed", "builds", "failed_builds"):
        if page.totals.get(key) != str(totals[key]):
            fail(f"the page's total {key}: {page.totals.get(key)}, summaries {totals[key]}")

    # The text summary: its totals, and the busiest processes in order.
    m = re.search(r"^  totals over (\d+) processes \((\d+) with a summary\): run time " + DURATION + " added up "
                  r"\(the longest " + DURATION + r"\), " + DURATION + " in the API, " + DURATION + " on the device$",
                  err, re.M)
    if not m:
        fail("no totals line in the text summary")
    else:
        if (int(m.group(1)), int(m.group(2))) != (len(folders), len(read)):
            fail(f"text totals over {m.group(1)} ({m.group(2)}), folders {len(folders)} ({len(read)})")
        close_duration(m.group(3), totals["run_us"], "the text's run time")
        close_duration(m.group(4), max(s["run_us"] for s in read), "the text's longest run")
        close_duration(m.group(5), totals["api_us"], "the text's API time")
        close_duration(m.group(6), totals["device_us"], "the text's device time")
    m = re.search(r"^  (\d+) calls?, (\d+) failed; (\d+) device commands? timed, (\d+) not timed; (\d+) builds?, "
                  r"(\d+) failed; ", err, re.M)
    if not m or [int(g) for g in m.groups()] != [totals[k] for k in ("calls", "failed_calls", "commands_timed",
                                                                      "commands_untimed", "builds",
                                                                      "failed_builds")]:
        fail(f"the text's counts {m.groups() if m else None}, summaries {totals}")
    m = re.search(r"^kxprof: (\d+) profiled processes, every one in (.*); the busiest (\d+) by device time, then "
                  r"host API time:\n((?:  .*\n)*)", err, re.M)
    if not m:
        fail("no list of the busiest processes")
    else:
        if m.group(2) != os.path.join(out_dir, "index.html"):
            fail(f"index named as {m.group(2)}")
        shown = [line[2:].split(": ")[0] for line in m.group(4).splitlines()]
        by_load = sorted((n for n in folders if folders[n]), key=lambda n: (-folders[n]["device_us"],
                                                                            -folders[n]["api_us"], n))
        by_load += sorted(n for n in folders if not folders[n])
        if shown != [os.path.join(out_dir, n) for n in by_load[:5]]:
            fail(f"busiest shown {shown}, expected {by_load[:5]}")
    if failures:
        print("\n".join(failures))
        sys.exit(1)


main()
