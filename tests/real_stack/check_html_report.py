#!/usr/bin/env python3
"""The profiler's HTML report of a real multi-kernel program, read with a real
HTML parser: a well-formed page that loads nothing, whose header, tables and
bars carry the text reports', the log's and the program's own numbers (times
in the unit that fits each, equal within rounding), with the program's own
name and folder escaped.

usage: check_html_report.py <multi_kernel program> [runner...]

The trace a run streamed is read by tests/profiler/check_trace.py, named with
its Python and the module protoc made by KX_TRACE_CHECKER, KX_TRACE_PYTHON
and KX_TRACE_PROTO_DIR in the environment.
"""
import html.parser
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

VOID = {"meta", "br", "img", "input", "link", "hr", "wbr", "col", "area", "base", "source", "track", "embed"}
# Shapes that SVG closes itself.
SELF_CLOSING = {"rect", "path", "line", "circle", "polyline", "polygon"}


class Page(html.parser.HTMLParser):
    """The parts of the page the checks read, and every fault of its structure."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.faults = []
        self.open = []
        self.tables = {}  # id -> rows of cell texts (header row first)
        self.table = None
        self.cell = None
        self.bars = {}  # bar chart id -> [(name, value, width)]
        self.chart = None
        self.svg = None
        self.ids = set()
        self.texts = {}  # tag -> concatenated text, for title and h1
        self.strip_labels = []
        self.in_label = None
        self.attributes_seen = []
        self.dropped = []  # the items of the list of what was dropped
        self.in_dropped = False
        self.item = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.attributes_seen.extend(attrs)
        if "id" in a:
            if a["id"] in self.ids:
                self.faults.append("id %s twice" % a["id"])
            self.ids.add(a["id"])
        if tag not in VOID:
            self.open.append(tag)
        if tag == "table":
            self.table = self.tables.setdefault(a.get("id", "table %d" % len(self.tables)), [])
            if a.get("class") == "bars":
                self.chart = a["id"]
                self.bars.setdefault(self.chart, [])
        elif tag == "tr" and self.table is not None:
            self.table.append([])
        elif tag in ("td", "th") and self.table is not None:
            self.cell = []
        elif tag == "svg":
            self.svg = a.get("id")
        elif tag == "rect" and a.get("class") == "bar":
            self.bars[self.chart].append((a["data-name"], float(a["data-value"]), float(a["width"])))
        elif tag == "text" and a.get("class") == "label" and self.svg == "strips":
            self.in_label = []
        elif tag == "ul" and a.get("id") == "dropped":
            self.in_dropped = True
        elif tag == "li" and self.in_dropped:
            self.item = []
        if tag in ("title", "h1"):
            self.texts.setdefault(tag, "")
        if tag in SELF_CLOSING:
            self.handle_endtag(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID and tag not in SELF_CLOSING:
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        if tag in VOID:
            self.faults.append("end tag of void element %s" % tag)
            return
        if not self.open or self.open[-1] != tag:
            self.faults.append("end tag %s with %s open" % (tag, self.open[-3:]))
            return
        self.open.pop()
        if tag in ("td", "th") and self.cell is not None:
            self.table[-1].append("".join(self.cell).strip())
            self.cell = None
        elif tag == "table":
            self.table = None
            self.chart = None
        elif tag == "svg":
            self.svg = None
        elif tag == "text" and self.in_label is not None:
            self.strip_labels.append("".join(self.in_label))
            self.in_label = None
        elif tag == "ul":
            self.in_dropped = False
        elif tag == "li" and self.item is not None:
            self.dropped.append("".join(self.item))
            self.item = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)
        if self.in_label is not None:
            self.in_label.append(data)
        if self.item is not None:
            self.item.append(data)
        for tag in ("title", "h1"):
            if self.open and self.open[-1] == tag and tag in self.texts:
                self.texts[tag] += data


def text_rows(report, title):
    """Rows (name, numbers...) of the text table after the line starting `title`."""
    lines = report.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(title))
    rows = []
    for line in lines[start + 2:]:
        fields = line.split()
        if not fields or not re.fullmatch(r"[0-9.%]+", fields[-1]) or line.startswith("Device timing"):
            break
        rows.append(fields)
    return rows


UNITS = {"\u00b5s": 1.0, "ms": 1e3, "s": 1e6}


def duration(cell):
    """A time on the page ("313.994 \u00b5s", "21.964 ms", "75.158 s") as
    (microseconds, how far it may be from the text reports' figure: half its
    last digit and half of theirs), or None for a cell that is no time."""
    m = re.fullmatch(r"(\d+)\.(\d{3}) (\u00b5s|ms|s)", cell)
    if not m:
        return None
    scale = UNITS[m.group(3)]
    return float(m.group(1) + "." + m.group(2)) * scale, 0.0005 * scale + 0.0005 + 1e-6  # and float noise


def unit_fits(cell):
    """Whether a time is in the unit that fits it: below 1,000 of it, and at
    least 1 of it where a smaller unit exists."""
    m = re.fullmatch(r"(\d+\.\d{3}) (\u00b5s|ms|s)", cell)
    return bool(m) and (m.group(2) == "s" or float(m.group(1)) < 1000) and (m.group(2) == "\u00b5s" or float(m.group(1)) >= 1)


def same_row(text_fields, cells):
    """Whether a text report's row (split at blanks) and a page's row (its
    cells) say the same: names and counts equal, times within rounding."""
    page = []
    for cell in cells:
        page.extend([duration(cell)] if duration(cell) else cell.split())
    if len(page) != len(text_fields):
        return False
    for want, got in zip(text_fields, page):
        if isinstance(got, tuple):
            if not re.fullmatch(r"\d+\.\d{3}", want) or abs(float(want) - got[0]) > got[1]:
                return False
        elif want != got:
            return False
    return True


def same_rows(text_rows_, page_rows):
    return len(text_rows_) == len(page_rows) and all(same_row(t, p) for t, p in zip(text_rows_, page_rows))


def deadline(seconds):
    """A run's deadline: its base seconds times the factor ctest hands every
    test (cmake/test_time.cmake), for a hang, never a slow machine."""
    factor = float(os.environ.get("KX_TEST_TIME_FACTOR") or os.environ.get("KX_TEST_TIME_SCALE") or 1)
    return seconds * factor


def run_program(command, env, what, **options):
    """subprocess.run under the deadline of 120 s, a hang reported as such."""
    limit = deadline(120)
    try:
        return subprocess.run(command, env=env, capture_output=True, timeout=limit, **options)
    except subprocess.TimeoutExpired:
        sys.exit("hang: %s (%s) did not end within its deadline, %g s" % (what, " ".join(command), limit))


def trace_counts(path):
    """The checker's counts of a trace file (it exits 1 on a broken rule)."""
    env = dict(os.environ, PYTHONPATH=os.environ["KX_TRACE_PROTO_DIR"])
    done = subprocess.run([os.environ["KX_TRACE_PYTHON"], os.environ["KX_TRACE_CHECKER"], "--allow-open-flows", path],
                          env=env, capture_output=True, text=True, timeout=deadline(120))
    if done.returncode != 0:
        return {"broken": done.stdout + done.stderr}
    return json.loads(done.stdout)


def run(program, runner, folder, extra=""):
    os.makedirs(folder)
    properties = ("debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=%s,"
                  "debug.dvk.log_file=%s/log" % (folder, folder)) + extra
    env = dict(os.environ, OPENCLWRAPPER_PROPERTIES=properties)
    done = run_program(runner + [program, "65536"], env, "the profiled program", text=True)
    if done.returncode != 0 or "all correct" not in done.stdout:
        sys.exit("the program failed: %d\n%s%s" % (done.returncode, done.stdout, done.stderr))
    raw = open(os.path.join(folder, "report.html"), "rb").read()
    text = raw.decode("utf-8")  # strict: the page is valid UTF-8
    page = Page()
    page.feed(text)
    page.close()
    return text, page


def main():
    program, runner = sys.argv[1], sys.argv[2:]
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)

    work = tempfile.mkdtemp(prefix="kx-html-")
    try:
        # The program's own name and its output folder hold markup and UTF-8.
        name = "mk<b>&\"'\u00e9"
        copy = os.path.join(work, name)
        shutil.copy(program, copy)
        folder = os.path.join(work, "out <i>&amp;\"'\u00e9")
        text, page = run(copy, runner, folder)

        expect(not page.faults, "the page's structure: %s" % page.faults[:5])
        expect(not page.open, "elements left open: %s" % page.open)
        expect(text.startswith("<!DOCTYPE html>"), "a doctype first")
        # Nothing fetched, nothing run.
        for key, value in page.attributes_seen:
            expect(key not in ("src", "href", "srcset", "action", "xlink:href") and not key.startswith("on"),
                   "an attribute that loads or runs: %s=%s" % (key, value))
        expect("<script" not in text.lower(), "no script")
        expect("url(" not in text and "@import" not in text, "no style that fetches")
        expect("default-src 'none'" in text, "a policy that forbids every fetch")
        # Escaped where it is shown: the parser gives back the very name.
        expect(page.texts.get("h1") == name, "the heading %r" % page.texts.get("h1"))
        expect(page.texts.get("title", "").startswith("Profile of " + name + " ("), "the title %r" % page.texts.get("title"))
        expect("<b>" not in text and "<i>" not in text, "markup of the names left in the page")
        controls = {row[0]: row[1] for row in page.tables["controls"][1:]}
        expect(controls.get("debug.cl.profiler.output_dir") == folder, "the folder as given: %r" % controls.get(
            "debug.cl.profiler.output_dir"))
        expect(controls.get("debug.cl.profiler.html_report") == "1", "the control that writes the page")

        # The tables carry the text reports' numbers.
        device = open(os.path.join(folder, "device_timing.txt")).read()
        host = open(os.path.join(folder, "host_timing.txt")).read()
        for table, title in (("kernels", "Device timing by kernel"), ("commands", "Device timing by command type")):
            want = sorted(text_rows(device, title))
            got = sorted(page.tables[table][1:])
            expect(same_rows(want, got), "%s: the page has %s, the text report %s" % (table, got, want))
        # Dispatch shapes, transfers and utilisation: the same rows (names
        # with spaces are split in the text, whole in the page's cells).
        for table, title in (("shapes", "Device timing by dispatch shape"),
                             ("transfers", "Device timing by transfer type ("), ("transfer-sizes", "Device timing by transfer type and size"),
                             ("utilisation", "Device timing by queue"), ("kernel-facts", "Kernels at their first launch")):
            want = text_rows(device, title)
            got = page.tables.get(table, [[]])[1:]
            expect(want and same_rows(want, got), "%s: the page has %s, the text report %s" % (table, got, want))
        builds = [row[:3] for row in page.tables.get("builds", [[]])[1:]]
        expect(builds == [["1", "clBuildProgram", "CL_SUCCESS"]], "the page's builds: %s" % builds)
        kernels = {row[0]: float(row[2]) for row in text_rows(device, "Device timing by kernel")}
        expect(sorted(kernels) == ["blur", "checksum", "fill", "scale"], "the program's four kernels: %s" % kernels)
        want = text_rows(host, "Host timing")
        expect(same_rows(want, page.tables["host"][1:]),
               "host: the page has %s, the text report %s" % (page.tables["host"][1:], want))
        # Every time on the page in the unit that fits it.
        times = [cell for rows in page.tables.values() for row in rows for cell in row if duration(cell)]
        expect(times and all(unit_fits(t) for t in times), "times in units that fit: %s" % times)
        expect(any(t.endswith(" ms") for t in times) and any(t.endswith(" \u00b5s") for t in times),
               "both milliseconds and microseconds among %s" % times)
        leaks = open(os.path.join(folder, "leaks.txt")).read()
        expect(leaks.startswith("Leaks: none") == ("no-leaks" in page.ids), "the leaks: %s" % leaks)

        # The bars: each kernel's total, drawn longest for the longest.
        bars = page.bars["kernel-bars"]
        expect({b[0]: b[1] for b in bars} == kernels, "the bars' values %s against %s" % (bars, kernels))
        by_time = sorted(bars, key=lambda b: -b[1])
        expect([b[2] for b in by_time] == sorted((b[2] for b in bars), reverse=True), "bar lengths in time order: %s" % bars)
        expect(by_time[0][2] > by_time[-1][2], "bars of different lengths: %s" % bars)
        calls = {row[0]: float(row[2]) for row in want}
        functions = page.bars["function-bars"]
        expect(functions and all(calls[b[0]] == b[1] for b in functions), "the function bars' values: %s" % functions)
        labels = [row[2] for row in page.tables["kernel-bars"]]
        expect(all(unit_fits(label.split(";")[0]) for label in labels), "the bars' values in units that fit: %s" % labels)
        expect([b[0] for b in functions] == [row[0] for row in want[:len(functions)]], "the top functions first")

        # The header: the run as the text reports, the log and the program's
        # own counts have it, at the top of the page.
        head = {row[0]: row[1] for row in page.tables["run"]}
        expect(text.index('id="run"') < text.index("Top kernels") > text.index('id="dropped"'),
               "the header and what was dropped first")
        argv = shlex.split(head.get("Command line", ""))
        expect(argv == [copy, "65536"] if not runner else argv[-2:] == [copy, "65536"],
               "the command line %r, read back %s" % (head.get("Command line"), argv))
        log = open(os.path.join(folder, "log")).read()
        pids = set(re.findall(r"^\S+ \S+ +(\d+) ", log, re.M))
        titled = re.search(r"<title>Profile of [^<]* \((\d+)\)</title>", text)
        expect(pids == {head.get("Process id")} and titled and titled.group(1) == head.get("Process id"),
               "the process id %s, the log's %s" % (head.get("Process id"), pids))
        api_ms = float(re.match(r"Host timing: \d+ calls of \d+ functions, ([0-9.]+) ms", host).group(1))
        api = duration(head.get("Time in the API", "").split(" every")[0])
        expect(api and abs(api[0] - api_ms * 1e3) <= api[1] + 0.5, "API time %s, the host report %s ms" % (api, api_ms))
        run_time = duration(head.get("Run time", "").split(" from")[0])
        expect(run_time and api and run_time[0] >= api[0] - api[1], "the run %s no shorter than its one thread's calls %s"
               % (head.get("Run time"), api))
        command_rows = text_rows(device, "Device timing by command type")
        device_us = sum(float(row[2]) for row in command_rows)
        on_device = duration(head.get("Time on the device", "").split(" the")[0])
        expect(on_device and abs(on_device[0] - device_us) <= on_device[1] + 0.0005 * len(command_rows),
               "device time %s, the commands' %s us" % (head.get("Time on the device"), device_us))
        untimed_rows = sum(int(row[-1]) for row in command_rows)
        timed_rows = sum(int(row[1]) for row in command_rows) - untimed_rows
        # The program's commands: a write, 3 + 3 + 4 + 1 launches and a read.
        expect(head.get("Commands timed") == str(timed_rows) == "13" and
               head.get("Commands not timed") == str(untimed_rows) == "0",
               "commands %s timed, %s not; the device report %d and %d" % (
                   head.get("Commands timed"), head.get("Commands not timed"), timed_rows, untimed_rows))
        logged_errors = len(re.findall(r" log_error:\d+ ", log))
        expect(head.get("Failed calls") == str(logged_errors) and logged_errors >= 1,
               "failed calls %s, the log's %d" % (head.get("Failed calls"), logged_errors))
        expect(head.get("Failed builds") == "0", "failed builds %s of one good build" % head.get("Failed builds"))
        leaks_text = open(os.path.join(folder, "leaks.txt")).read()
        alive = "0" if leaks_text.startswith("Leaks: none") else re.match(r"Leaks: (\d+)", leaks_text).group(1)
        expect(head.get("Objects alive at the end") == alive, "alive %s, the leak report %s" % (
            head.get("Objects alive at the end"), alive))

        # The failed call the program makes is in the errors table and the log.
        logged = len(re.findall(r"log_error:\d+ clGetKernelWorkGroupInfo: CL_INVALID_VALUE", log))
        rows = page.tables.get("errors", [])[1:]
        expect(rows == [["clGetKernelWorkGroupInfo", "CL_INVALID_VALUE", str(logged)]] and logged >= 1,
               "errors: the page has %s, the log %d lines" % (rows, logged))

        # A strip per queue and per host thread; without the timeline only the queues'.
        expect(any(l.startswith("queue 1 (") for l in page.strip_labels), "a queue's strip: %s" % page.strip_labels)
        expect(any(l.startswith("thread ") for l in page.strip_labels), "a thread's strip: %s" % page.strip_labels)
        expect(len(text.encode()) < 200000, "a small page: %d bytes" % len(text.encode()))

        _, quiet = run(program, runner, os.path.join(work, "no-timeline"),
                       ",debug.cl.profiler.timeline=0,debug.cl.profiler.leaks=0")
        quiet_head = {row[0]: row[1] for row in quiet.tables["run"]}
        alive = quiet_head.get("Objects alive at the end", "")
        expect(alive.startswith("not tracked"), "no count of objects alive without the leak report: %r" % alive)
        # Without the timeline calls take the lean shims, which count a
        # failure as the full one does.
        quiet_log = open(os.path.join(work, "no-timeline", "log")).read()
        quiet_errors = len(re.findall(r" log_error:\d+ ", quiet_log))
        expect(quiet_errors >= 1 and quiet_head.get("Failed calls") == str(quiet_errors) and
               quiet.tables.get("errors", [[]])[1:] == [["clGetKernelWorkGroupInfo", "CL_INVALID_VALUE", str(quiet_errors)]],
               "failed calls without the timeline: %s and %s, the log's %d" % (
                   quiet_head.get("Failed calls"), quiet.tables.get("errors"), quiet_errors))
        _, unchecked = run(program, runner, os.path.join(work, "unchecked"),
                           ",debug.cl.profiler.timeline=0,debug.cl.profiler.errors=0")
        failed = {row[0]: row[1] for row in unchecked.tables["run"]}.get("Failed calls", "")
        expect(failed.startswith("not counted") and "errors" not in unchecked.tables,
               "failed calls not looked at are said to be not counted: %r" % failed)
        expect("no-host-strips" in quiet.ids, "the page says the host strips are left out")
        expect(quiet.strip_labels and all(l.startswith("queue ") for l in quiet.strip_labels),
               "only queue strips: %s" % quiet.strip_labels)
        expect(not quiet.faults, "the page's structure without the timeline: %s" % quiet.faults[:5])

        # Past the limits: what was dropped, as the device report and the log
        # count it, and the trace holds the rest.
        expect(page.dropped == ["nothing"], "nothing dropped by default: %s" % page.dropped)
        limited = os.path.join(work, "limited")
        small_text, small = run(program, runner, limited, ",debug.cl.profiler.device_commands=4,debug.cl.profiler.timeline_events=10")
        untimed = re.search(r"^(\d+) commands without device times", open(os.path.join(limited, "device_timing.txt")).read(), re.M)
        off_timeline = re.search(r"counted, not kept: (\d+) host calls off the timeline", open(os.path.join(limited, "log")).read())
        not_kept = int(off_timeline.group(1)) if off_timeline else 0
        expect(untimed and not_kept > 0, "the limits dropped something: %s, %s" % (untimed, not_kept))
        small_head = {row[0]: row[1] for row in small.tables["run"]}
        expect(untimed and small_head.get("Commands not timed") == untimed.group(1) and
               int(small_head.get("Commands timed", -1)) + int(untimed.group(1)) == 13,
               "commands in the header past the limit: %s, the device report %s" % (small_head, untimed))
        expect('id="dropped-box" class="partial"' in small_text and 'id="dropped-box" class="whole"' in text,
               "the dropped box marked where something was dropped")
        if untimed:
            expect([d.split()[0] for d in small.dropped] == [untimed.group(1), str(not_kept)] and
                   small.dropped[0].startswith(untimed.group(1) + " device commands counted without device times") and
                   small.dropped[1].startswith("%d host calls" % not_kept),
                   "dropped: the page has %s, the reports %s and %d" % (small.dropped, untimed.group(1), not_kept))
        counts = trace_counts(os.path.join(limited, "trace.pftrace"))
        calls = int(re.match(r"Host timing: (\d+) calls", open(os.path.join(limited, "host_timing.txt")).read()).group(1))
        queues = [name for name in counts.get("tracks", {}) if name.startswith("queue ")]
        threads = [t["slices"] for name, t in counts.get("tracks", {}).items() if not name.startswith("queue ")]
        expect(threads == [10] and calls == 10 + not_kept,
               "the trace keeps a thread's first 10 calls of %d: %s" % (calls, counts))
        expect(sum(counts["tracks"][q]["instants"] for q in queues) == int(untimed.group(1)) if untimed and queues else False,
               "the untimed commands at their enqueue on the trace: %s" % counts)

        off = os.path.join(work, "off")
        os.makedirs(off)
        env = dict(os.environ, OPENCLWRAPPER_PROPERTIES="debug.egl.profiler=1,debug.cl.profiler=1,"
                   "debug.cl.profiler.output_dir=%s,debug.cl.profiler.html_report=0" % off)
        run_program(runner + [program, "65536"], env, "the program without its page", check=True)
        expect(sorted(os.listdir(off)) == ["device_timing.txt", "host_timing.txt", "leaks.txt", "summary.json",
                                           "trace.pftrace"],
               "html_report=0 leaves only the page out: %s" % os.listdir(off))
    finally:
        if failures:
            print("kept for a look: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAILED:", f)
    if failures:
        sys.exit(1)
    print("report.html: parsed, its tables and bars equal to the text reports")


if __name__ == "__main__":
    main()
