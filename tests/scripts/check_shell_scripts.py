#!/usr/bin/env python3
"""Every shell script of the tree, read by a real shell parser (shfmt), follows
the rules that scripts/script_support.sh sets up:

  - its first command sources scripts/script_support.sh, by the line that
    that file shows, so that it runs in the strict mode and a failure names
    its command and line;
  - in no pipeline is a stage after the first a reader that can stop before
    the end of its input (head; grep -q, -m, -l or -L; awk or gawk with exit
    or nextfile; sed with q or Q; a single read; cmp; a function or a loop
    that does one of these), unless the stage before it is whole: every
    script runs under pipefail, where such a reader ends the command before
    it with SIGPIPE whenever that command had not finished writing.

Continued lines, $(...), <(...), here-documents' expansions, functions and
loops are all parsed, as the shell reads them. Prints each fault with its
file and line, and exits 1 on any.

usage: check_shell_scripts.py [file...]   (default: every shell script of
the git tree the script is in, untracked ones included); scripts/test.sh
runs it.
"""
import json
import os
import re
import shutil
import subprocess
import sys

PIPE_OPS = {12, 13}  # shfmt's codes for | and |&
BUFFER = "whole"  # scripts/script_support.sh
LIBRARY = "script_support.sh"  # in scripts/
# Commands that run the command after their own options.
WRAPPERS = {"command", "exec", "env", "nice", "nohup", "stdbuf", "timeout", "setarch", "sudo"}


def shell_scripts(top):
    listed = subprocess.run(["git", "-C", top, "ls-files", "-co", "--exclude-standard", "-z"],
                            capture_output=True, text=True, check=True).stdout.split("\0")
    found = []
    for name in filter(None, listed):
        path = os.path.join(top, name)
        if not os.path.isfile(path) or "/node_modules/" in path:
            continue
        if name.endswith((".sh", ".bash")):
            found.append(path)
            continue
        with open(path, "rb") as f:
            first = f.readline(200)
        if re.match(rb"#!\s*(/usr)?/bin/(env\s+)?(ba)?sh\b", first):
            found.append(path)
    return sorted(found)


def parse(source):
    done = subprocess.run(["shfmt", "-ln", "bash", "--to-json"], input=source, capture_output=True)
    if done.returncode != 0:
        raise SyntaxError(done.stderr.decode(errors="replace").strip())
    return json.loads(done.stdout)


def support_line(path, top):
    """The line by which the script at `path` sources the support library."""
    up = os.path.relpath(os.path.join(top, "scripts"), os.path.dirname(os.path.abspath(path)))
    library = LIBRARY if up == "." else up + "/" + LIBRARY
    return 'source "$(dirname "${BASH_SOURCE[0]}")/%s" || exit 1' % library


def starts_with_support(source, tree, path, top):
    stmts = tree.get("Stmts") or []
    if not stmts:
        return False
    first = source[stmts[0]["Pos"]["Offset"]:stmts[0]["End"]["Offset"]].decode(errors="replace")
    return first == support_line(path, top)


def literal(word):
    """A word's text where it is fixed, None where it expands to something."""
    text = ""
    for part in (word or {}).get("Parts", []):
        kind = part.get("Type")
        if kind in ("Lit", "SglQuoted"):
            text += part.get("Value", "")
        elif kind == "DblQuoted":
            inner = literal(part)
            if inner is None:
                return None
            text += inner
        else:
            return None
    return text


def words(call):
    return [literal(w) for w in call.get("Args", [])]


def children(node):
    for key, value in node.items():
        if key in ("Pos", "End", "OpPos", "ValuePos", "ValueEnd", "Position"):
            continue
        if isinstance(value, dict):
            yield value
        elif isinstance(value, list):
            yield from (v for v in value if isinstance(v, dict))


def walk(node):
    yield node
    for child in children(node):
        yield from walk(child)


def sed_quits(script):
    """Whether a sed script has a q or Q command."""
    i, n = 0, len(script)

    def skip_delimited(i, count):
        delimiter = script[i]
        i += 1
        while i < n and count:
            if script[i] == "\\":
                i += 2
                continue
            if script[i] == delimiter:
                count -= 1
            i += 1
        return i

    while i < n:
        c = script[i]
        if c in " \t\n;{}!":
            i += 1
            continue
        # An address: a number, $, /regex/ or \cregexc, maybe a step or a second one.
        while i < n and (script[i].isdigit() or script[i] in "$,~+" or script[i] == "/" or script[i] == "\\"):
            if script[i] == "/":
                i = skip_delimited(i, 1)
            elif script[i] == "\\":
                i = skip_delimited(i + 1, 1)
            else:
                i += 1
            while i < n and script[i] in "IM":
                i += 1
        if i >= n:
            break
        c = script[i]
        if c in "qQ":
            return True
        if c in "sy":
            i = skip_delimited(i + 1, 2)
            while i < n and script[i] not in ";\n}":
                i += 1
        elif c in "aicrRwWbtT:e":  # text, file names and labels run to the end of the line (or a ;)
            stop = "\n" if c in "aicrRwW" else ";\n}"
            while i < n and script[i] not in stop:
                i += 1
        elif c == "#":
            while i < n and script[i] != "\n":
                i += 1
        else:
            i += 1
    return False


def awk_program(args):
    rest = args[1:]
    i = 0
    while i < len(rest):
        a = rest[i]
        if a is None:
            return None
        if a in ("-f", "--file"):
            return None  # the program is in a file
        if a in ("-v", "-F", "--assign", "--field-separator"):
            i += 2
            continue
        if a in ("-e", "--source"):
            return rest[i + 1] if i + 1 < len(rest) else None
        if a.startswith("-") and a != "-":
            i += 1
            continue
        return a
    return None


def grep_stops(args):
    takes_value = set("ABCDdefm")
    for a in args[1:]:
        if a is None:
            continue
        if a == "--":
            break
        if a.startswith("--"):
            if a.split("=")[0] in ("--quiet", "--silent", "--max-count", "--files-with-matches",
                                   "--files-without-match"):
                return True
            continue
        if a.startswith("-") and len(a) > 1:
            for j, c in enumerate(a[1:]):
                if c in "qlLm":
                    return True
                if c in takes_value:
                    break  # the rest of the word is that option's value
    return False


def sed_script(args):
    scripts, first_operand = [], None
    rest = args[1:]
    i = 0
    while i < len(rest):
        a = rest[i]
        if a is None:
            return None
        if a in ("-e", "--expression"):
            scripts.append(rest[i + 1] if i + 1 < len(rest) else "")
            i += 2
            continue
        if a.startswith("--expression="):
            scripts.append(a.split("=", 1)[1])
        elif a in ("-f", "--file") or a.startswith("--file="):
            return None
        elif a in ("-l", "--line-length"):
            i += 1
        elif a.startswith("-") and a != "-":
            pass
        elif first_operand is None:
            first_operand = a
        i += 1
    if not scripts and first_operand is not None:
        scripts.append(first_operand)
    return "\n".join(scripts)


def command_of(args):
    """The command a call runs, past wrappers such as env and timeout."""
    i = 0
    while i < len(args):
        name = args[i]
        if name in WRAPPERS:
            i += 1
            while i < len(args) and args[i] is not None and (args[i].startswith("-") or "=" in args[i]
                                                                or re.fullmatch(r"[0-9.]+[smhd]?", args[i])):
                i += 1
            continue
        return args[i:]
    return []


class Checker:
    def __init__(self, path, tree):
        self.path = path
        self.tree = tree
        self.faults = []
        # Functions that stop reading early when they read a pipe.
        self.early_functions = {}
        functions = {n["Name"]["Value"]: n for n in walk(tree) if n.get("Type") == "FuncDecl"}
        changed = True
        while changed:  # a function that calls one that stops early stops early
            changed = False
            for name, decl in functions.items():
                if name not in self.early_functions:
                    why = self.first_reader_stops(decl["Body"])
                    if why:
                        self.early_functions[name] = why
                        changed = True

    def first_reader_stops(self, stmt):
        """Why the command that reads a compound command's input first can stop early, or None."""
        cmd = stmt.get("Cmd") or {}
        kind = cmd.get("Type")
        if kind == "CallExpr":
            return self.stops_early(cmd)
        if kind in ("Block", "Subshell"):
            stmts = cmd.get("Stmts") or []
            return self.first_reader_stops(stmts[0]) if stmts else None
        if kind == "BinaryCmd":
            if cmd.get("Op") in PIPE_OPS:
                return self.first_reader_stops(cmd["X"])
            return self.first_reader_stops(cmd["X"]) or self.first_reader_stops(cmd["Y"])
        if kind == "WhileClause":  # while and until
            for node in walk(cmd):
                leaves = words(node)[:1] if node.get("Type") == "CallExpr" else []
                if leaves in (["break"], ["exit"], ["return"]):
                    return "a loop that can " + leaves[0]
            return None
        return None

    def stops_early(self, call):
        args = command_of(words(call))
        if not args or args[0] is None:
            return None
        name = os.path.basename(args[0])
        if name == "head":
            return "head"
        if name in ("grep", "egrep", "fgrep", "zgrep") and grep_stops(args):
            return "grep that stops at a match"
        if name in ("awk", "gawk", "mawk", "nawk"):
            program = awk_program(args)
            if program and re.search(r"\b(exit|nextfile)\b", program):
                return "awk with exit or nextfile"
        if name == "sed":
            script = sed_script(args)
            if script and sed_quits(script):
                return "sed with q"
        if name == "read":
            return "a single read"
        if name in ("mapfile", "readarray") and any(a and re.match(r"-\w*n", a) for a in args[1:]):
            return name + " -n"
        if name == "cmp":
            return "cmp"
        if name in self.early_functions:
            return "%s (%s)" % (name, self.early_functions[name])
        return None

    def check(self):
        seen = set()
        for node in walk(self.tree):
            cmd = node.get("Cmd") if isinstance(node.get("Cmd"), dict) else None
            if not cmd or not (cmd.get("Type") == "BinaryCmd" and cmd.get("Op") in PIPE_OPS):
                continue
            if id(cmd) in seen:
                continue  # a part of a pipeline already checked
            stmts = self.pipeline(node, seen)
            for before, stage in zip(stmts, stmts[1:]):
                why = self.first_reader_stops(stage)
                if why and not self.is_buffer(before):
                    line = stage["Pos"]["Line"]
                    self.faults.append("%s:%d: %s reads a pipe under pipefail and can stop before its end, which "
                                       "ends the command before it by SIGPIPE: put whole before it "
                                       "(... | whole | ...) or read from a variable" % (self.path, line, why))
        return self.faults

    def pipeline(self, stmt, seen):
        """The stages of the pipeline `stmt` (a | b | c nests as (a | b) | c)."""
        cmd = stmt.get("Cmd") or {}
        if cmd.get("Type") == "BinaryCmd" and cmd.get("Op") in PIPE_OPS:
            seen.add(id(cmd))
            return self.pipeline(cmd["X"], seen) + self.pipeline(cmd["Y"], seen)
        return [stmt]

    @staticmethod
    def is_buffer(stmt):
        cmd = stmt.get("Cmd") or {}
        return cmd.get("Type") == "CallExpr" and words(cmd) == [BUFFER]


def main():
    top = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse", "--show-toplevel"],
                         capture_output=True, text=True, check=True).stdout.strip()
    if not shutil.which("shfmt"):
        print("shfmt is needed to read the scripts (scripts/install-deps.sh installs it)")
        return 1
    paths = sys.argv[1:] or shell_scripts(top)
    faults = []
    for path in paths:
        shown = os.path.relpath(path, top) if os.path.abspath(path).startswith(top + os.sep) else path
        with open(path, "rb") as f:
            source = f.read()
        try:
            tree = parse(source)
        except SyntaxError as error:
            faults.append("%s: shfmt cannot parse it: %s" % (shown, error))
            continue
        is_library = os.path.abspath(path) == os.path.join(top, "scripts", LIBRARY)
        if not is_library and not starts_with_support(source, tree, path, top):
            faults.append("%s: its first command is not %s" % (shown, support_line(path, top)))
        faults += Checker(shown, tree).check()
    for fault in faults:
        print(fault)
    print("%d shell scripts checked, %d faults" % (len(paths), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
