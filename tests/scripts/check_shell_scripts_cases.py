#!/usr/bin/env python3
"""check_shell_scripts.py on planted scripts, so that it is seen to fail: a
table of pipelines it must refuse (each reader that can stop early, also in
$(...), <(...), a continued line, a here-document, a function or a loop) and
of lines it must let pass (a reader behind whole, readers that read to the
end, a q inside s///, a case pattern's |), and the rule on the first
command. Exits 1 on any case that goes the wrong way. scripts/test.sh runs
it before the check of the tree.
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_shell_scripts as check  # noqa: E402

REFUSED = [  # (script text, what the fault names)
    ("x=$(ldconfig -p | awk '/x/ { print $NF; exit }')", "awk with exit"),
    ("ldconfig -p \\\n  | head -1", "head"),
    ("ldconfig -p |\n  grep -q foo", "grep that stops"),
    ("x=$(seq 10 | grep -Eqw -- nan)", "grep that stops"),
    ("seq 10 | grep -m1 x", "grep that stops"),
    ("seq 10 | grep -A5 -l x", "grep that stops"),
    ("seq 10 | grep --quiet x", "grep that stops"),
    ("seq 10 | sed -n '/x/{p;q}'", "sed with q"),
    ("seq 10 | sed 5q", "sed with q"),
    ("seq 10 | read -r first", "a single read"),
    ("seq 10 | { read -r a; echo \"$a\"; }", "a single read"),
    ("first() { head -1; }\nseq 10 | first", "first (head)"),
    ("seq 10 | while read -r l; do break; done", "a loop that can break"),
    ("seq 10 | LC_ALL=C timeout 5 head -1", "head"),
    ("diff <(seq 3 | head -1) /dev/null", "head"),
    ("cat <<EOT\n$(seq 3 | head -1)\nEOT", "head"),
    ("seq 10 | cmp -s - /dev/null", "cmp"),
    ("seq 10 | gawk 'NR == 2 { nextfile }'", "awk with exit"),
    ("seq 10 | head -3 | sort", "head"),
    ("head -1 /etc/hostname | grep -q x", "grep that stops"),
]
PASSED = [
    "x=$(seq 10 | whole | head -1)",
    "seq 10 | whole | awk '{ print; exit }'",
    "seq 10 | sed -n 's/q/Q/p; 1,5p'",
    "seq 10 | grep -c q",
    "seq 10 | awk '{ s += $1 } END { print s }'",
    "seq 10 | while read -r l; do echo \"$l\"; done",
    "seq 10 | tail -1",
    "case x in a|b) echo ;; esac",
    "grep -q x <<<\"$(seq 10)\"",
    "head -1 /etc/hostname",
    "cat <<'EOT'\n$(seq 3 | head -1)\nEOT",
]


def faults_of(text, first_line):
    with tempfile.TemporaryDirectory() as top:
        os.mkdir(os.path.join(top, "scripts"))
        path = os.path.join(top, "scripts", "planted.sh")
        source = (first_line + "\n" + text + "\n").encode()
        with open(path, "wb") as f:
            f.write(source)
        tree = check.parse(source)
        faults = check.Checker(path, tree).check()
        if not check.starts_with_support(source, tree, path, top):
            faults.append("first command")
        return faults


def main():
    start = 'source "$(dirname "${BASH_SOURCE[0]}")/script_support.sh" || exit 1'
    wrong = []
    for text, why in REFUSED:
        faults = faults_of(text, start)
        if len(faults) != 1 or why not in faults[0]:
            wrong.append("should be refused for %s: %r, found %s" % (why, text, faults))
    for text in PASSED:
        faults = faults_of(text, start)
        if faults:
            wrong.append("should pass: %r, found %s" % (text, faults))
    for first in ("set -euo pipefail", 'source "$(dirname "${BASH_SOURCE[0]}")/../scripts/script_support.sh" || exit 1'):
        if faults_of("echo hi", first) != ["first command"]:
            wrong.append("a script starting with %r should be refused" % first)
    for line in wrong:
        print(line)
    print("%d planted cases, %d wrong" % (len(REFUSED) + len(PASSED) + 2, len(wrong)))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
