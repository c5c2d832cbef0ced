#!/usr/bin/env python3
"""Checks kxprof --compare's text against the runs' summary.json, read here
with Python's own JSON reader: every table holds one row per name of either
run, each row's figures are the sums over the run's processes, the rows go
by the size of the change, a row of one run only is "new" or "gone" and one
whose counts differ says so, the totals are the runs' own, and when rows are
left out the table says how many.

usage: check_comparison.py OUT [--shown N] [--page PAGE] --before FOLDER... --after FOLDER...
  --shown N: the rows each table shows (default: every row, as with --all)
  --page PAGE: the --compare-html page, whose tables must hold every row, the text's first
"""
import html.parser
import json
import re
import sys

# Each table's title in the text, and its rows from one process's summary:
# name -> (count, timed, total_us, bytes).
TABLES = {
    "Kernels: device execution time":
        lambda s: [(k["name"], k) for k in s["kernels"]],
    "Command types: device execution time":
        lambda s: [(c["name"], c) for c in s["commands_by_type"]],
    "Dispatch shapes: device execution time":
        lambda s: [(f'{x["kernel"]} {x["global"]} / {x["local"]} / {x["offset"]}', x) for x in s["shapes"]],
    "Transfers: device execution time":
        lambda s: [(t["command"], t) for t in s["transfers"] if t["range"] == "all"],
    "Transfers by size: device execution time":
        lambda s: [(f'{t["command"]} {t["range"]}', t) for t in s["transfers"] if t["range"] != "all"],
    "API functions: host time":
        lambda s: [(f["name"], dict(f, timed=f["count"])) for f in s["functions"]],
}
TOTALS = {
    "time in API calls": lambda s: (s["calls"], s["calls"], s["api_us"]),
    "device time of commands": lambda s: (s["commands"], s["commands_timed"], s["device_us"]),
    "run time (count: processes)": lambda s: (1, 1, s["run_us"]),
}
PRECISION = 0.0015  # the text's three decimals, and sums of rounded figures


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def shown(name):
    """A name as a terminal is shown it: control characters (C0, DEL, C1) as
    \\xNN escapes of their UTF-8 bytes."""
    return "".join("".join(f"\\x{b:02x}" for b in c.encode()) if ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0 else c
                   for c in name)


def shown_on_page(name):
    """A name as the page shows it: C0 controls and DEL as their control
    pictures, C1 controls as U+FFFD."""
    return "".join(chr(0x2400 + ord(c)) if ord(c) < 0x20 else "\u2421" if ord(c) == 0x7f
                   else "\ufffd" if 0x80 <= ord(c) < 0xa0 else c for c in name)


# The names of the text, each with the page's form of the same name.
PAGE_NAMES = {}


def summed(summaries, rows_of):
    sums = {}
    for summary in summaries:
        for name, row in rows_of(summary):
            PAGE_NAMES[shown(name)] = shown_on_page(name)
            name = shown(name)
            s = sums.setdefault(name, [0, 0, 0.0, 0])
            s[0] += row["count"]
            s[1] += row["timed"]
            s[2] += row["total_us"]
            s[3] += row.get("bytes", 0)
    return sums


def near(text, value):
    return text != "-" and abs(float(text.rstrip("%")) - value) <= PRECISION


def check_side(where, text_count, text_total, text_mean, side):
    if side is None:
        if (text_count, text_total, text_mean) != ("-", "-", "-"):
            fail(f"{where}: a side without the row shows {text_count} {text_total} {text_mean}")
        return
    count, timed, total = side[0], side[1], side[2]
    if text_count != str(count) or not near(text_total, total):
        fail(f"{where}: {text_count} {text_total}, summary.json {count} {total:.3f}")
    mean_ok = text_mean == "-" if not timed else near(text_mean, total / timed)
    if not mean_ok:
        fail(f"{where}: mean {text_mean}, summary.json {total:.3f} over {timed}")


def check_row(where, fields, a, b):
    _, total_a, total_b, change, percent, count_a, count_b, mean_a, mean_b = fields[:9]
    note = fields[9] if len(fields) > 9 else ""
    check_side(where + " A", count_a, total_a, mean_a, a)
    check_side(where + " B", count_b, total_b, mean_b, b)
    expected = (b[2] if b else 0.0) - (a[2] if a else 0.0)
    if not near(change, expected):
        fail(f"{where}: change {change}, expected {expected:.3f}")
    if a and b and a[2] > 0 and abs(float(percent.rstrip("%")) - 100 * expected / a[2]) > 0.06:
        fail(f"{where}: change {percent}, expected {100 * expected / a[2]:.1f}%")
    if a is None:
        wanted = "new"
    elif b is None:
        wanted = "gone"
    elif a[0] != b[0] or a[1] != b[1]:
        wanted = "counts differ"
    elif len(a) > 3 and a[3] != b[3]:
        wanted = "bytes differ"
    else:
        wanted = ""
    if note != wanted:
        fail(f"{where}: note '{note}', expected '{wanted}'")


def sections(lines):
    """{title: (rows' fields, the 'more rows' count or None)} of the text."""
    found, title = {}, None
    for line in lines:
        if line and not line.startswith(" "):
            title = line
            found.setdefault(title, ([], None))
            continue
        if title is None or not line.startswith("  "):
            continue
        more = re.fullmatch(r"  \.\.\. (\d+) more rows? of smaller change not shown", line)
        if more:
            found[title] = (found[title][0], int(more.group(1)))
            continue
        fields = re.split(r" {2,}", line.strip())
        if len(fields) >= 9 and fields[1] != "Before":
            found[title][0].append(fields)
    return found


class PageTables(html.parser.HTMLParser):
    """The page's tables: {the h2 before it: [cells of each row]}."""

    def __init__(self):
        super().__init__()
        self.tables, self.title, self.row, self.cell, self.where = {}, None, None, None, None

    def handle_starttag(self, tag, attrs):
        if tag == "h2":
            self.where, self.title = "h2", ""
        elif tag == "tr":
            self.row = []
        elif tag == "td" and self.row is not None:
            self.cell = ""

    def handle_endtag(self, tag):
        if tag == "h2":
            self.where = None
            self.tables[self.title] = []
        elif tag == "td" and self.cell is not None:
            self.row.append(self.cell)
            self.cell = None
        elif tag == "tr" and self.row:
            self.tables[self.title].append(self.row)
            self.row = None

    def handle_data(self, data):
        if self.where == "h2":
            self.title += data
        elif self.cell is not None:
            self.cell += data


def main(argv):
    out, shown, page, sides, side = argv[0], None, None, {"--before": [], "--after": []}, None
    rest = iter(argv[1:])
    for arg in rest:
        if arg == "--shown":
            shown = int(next(rest))
        elif arg == "--page":
            page = next(rest)
        elif arg in sides:
            side = sides[arg]
        else:
            side.append(arg)
    runs = [[json.load(open(f + "/summary.json")) for f in sides[s]] for s in ("--before", "--after")]
    text = open(out).read().splitlines()
    found = sections(text)

    totals, _ = found.get("Totals", ([], None))
    if [r[0] for r in totals] != list(TOTALS):
        fail(f"totals rows {[r[0] for r in totals]}")
    for fields in totals:
        a, b = (tuple(map(sum, zip(*[TOTALS[fields[0]](s) for s in run]))) for run in runs)
        check_row("Totals " + fields[0], fields, a, b)

    hidden = 0
    for title, rows_of in TABLES.items():
        if title not in found:
            fail(f"no table {title}")
        rows, more = found[title]
        a, b = summed(runs[0], rows_of), summed(runs[1], rows_of)
        names = set(a) | set(b)
        expected_shown = len(names) if shown is None else min(shown, len(names))
        if len(rows) != expected_shown or len({r[0] for r in rows}) != len(rows) or not {r[0] for r in rows} <= names:
            fail(f"{title}: rows {[r[0] for r in rows]}, of {sorted(names)}, {expected_shown} shown")
        if (more or 0) != len(names) - expected_shown:
            fail(f"{title}: says {more} more rows, {len(names) - expected_shown} left out")
        hidden += len(names) - expected_shown
        if not names and "  none in either run" not in text[text.index(title) + 1]:
            fail(f"{title}: empty, not said")
        changes = [abs(float(r[3])) for r in rows]
        if changes != sorted(changes, reverse=True):
            fail(f"{title}: not by the size of the change: {changes}")
        # The rows shown are the largest changes: none left out is larger.
        left_out = [abs(b.get(n, [0, 0, 0.0])[2] - a.get(n, [0, 0, 0.0])[2]) for n in names - {r[0] for r in rows}]
        if rows and left_out and max(left_out) > changes[-1] + PRECISION:
            fail(f"{title}: a row of change {max(left_out):.3f} left out, {changes[-1]} shown")
        for fields in rows:
            check_row(f"{title}: {fields[0]}", fields, a.get(fields[0]), b.get(fields[0]))
    said = any(re.fullmatch(rf"{hidden} rows? not shown: kxprof --compare --all shows every row\.", l) for l in text)
    if hidden and not said:
        fail(f"{hidden} rows left out, not said with --all")

    if page:
        parser = PageTables()
        parser.feed(open(page, encoding="utf-8").read())
        # Every row, the text's first.
        for title in ["Totals", *TABLES]:
            rows = [r[:9] + ([r[9]] if r[9] else []) for r in parser.tables.get(title, [])]
            text_rows, more = found[title]
            text_rows = [[PAGE_NAMES.get(r[0], r[0])] + r[1:] for r in text_rows]
            if rows[:len(text_rows)] != text_rows or len(rows) != len(text_rows) + (more or 0):
                fail(f"the page's {title}: {rows}, the text's {text_rows} and {more} more")
    print(f"comparison checked: {sum(len(f[0]) for f in found.values())} rows, {hidden} left out")


if __name__ == "__main__":
    main(sys.argv[1:])
