#!/usr/bin/env python3
"""Checks that the API list names each parameter as the Khronos headers do.

usage: check_parameter_names.py KX_API_DEF HEADER_DIR
       check_parameter_names.py --self-test KX_API_DEF HEADER_DIR

The compiler already compares each row's types with the headers' declaration
(kx_cl.h declares every entry point again from the list), but C lets a
redeclaration name its parameters as it likes, so a name swapped or misspelt
in the list would reach the driver tier and the call log unseen. A function
the headers do not declare (the vendor's own) must spell a name for each
parameter all the same. --self-test spoils a copy of the list in memory in
each way the check must catch and fails unless every spoilt copy is refused.
"""
import pathlib
import re
import sys

HEADERS = ("cl.h", "cl_ext.h", "cl_gl.h", "cl_egl.h")
ROW = re.compile(r"(KX_API|KX_ML|KX_DIRECT)\((.*)\)\s*$")


def split_top(text):
    """Splits at the commas outside every parenthesis."""
    parts, depth, current = [], 0, ""
    for c in text:
        if c == "," and depth == 0:
            parts.append(current)
            current = ""
            continue
        depth += (c == "(") - (c == ")")
        current += c
    if current.strip():
        parts.append(current)
    return [p.strip() for p in parts]


def header_name(parameter):
    """The name a header's parameter declaration gives, callbacks included."""
    if "(" in parameter:
        m = re.search(r"\(\s*(?:CL_CALLBACK|CL_API_CALL)?\s*\*\s*(\w+)\s*\)", parameter)
        return m.group(1) if m else None
    m = re.search(r"(\w+)\s*(?:\[\s*\])?\s*$", parameter)
    return m.group(1) if m else None


def header_declarations(header_dir):
    """{function: [parameter names]} of every entry point the headers declare."""
    declared = {}
    for header in HEADERS:
        text = (pathlib.Path(header_dir) / "CL" / header).read_text()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        for m in re.finditer(r"CL_API_CALL\s+(cl\w+)\s*\(", text):
            at, depth = m.end(), 1
            while depth:
                depth += (text[at] == "(") - (text[at] == ")")
                at += 1
            parameters = split_top(text[m.end():at - 1])
            if parameters == ["void"]:
                parameters = []
            declared.setdefault(m.group(1), [header_name(p) for p in parameters])
    return declared


def list_rows(lines):
    """(line number, function, [parameter spellings]) of each row."""
    for number, line in enumerate(lines, 1):
        m = ROW.match(line)
        if not m:
            continue
        fields = split_top(m.group(2))
        at = 0 if m.group(1) == "KX_DIRECT" else 1
        params = fields[at + 2]
        if not (params.startswith("(") and params.endswith(")")):
            yield number, fields[at], None
            continue
        yield number, fields[at], split_top(params[1:-1])


def spelt_name(parameter):
    """The name of a list's "(type) name", or None if it is not spelt so."""
    if not parameter.startswith("("):
        return None
    depth = 0
    for at, c in enumerate(parameter):
        depth += (c == "(") - (c == ")")
        if depth == 0:
            rest = parameter[at + 1:].strip()
            return rest if re.fullmatch(r"[A-Za-z_]\w*", rest) else None
    return None


def faults(lines, declared):
    found = []
    for number, line in enumerate(lines, 1):
        if re.match(r"KX_(API|ML|DIRECT)\(", line) and not ROW.match(line):
            found.append(f"kx_api.def:{number}: a row must sit on one line, its own")
    for number, function, parameters in list_rows(lines):
        where = f"kx_api.def:{number}: {function}"
        if parameters is None:
            found.append(f"{where}: no parenthesised parameter list")
            continue
        names = [spelt_name(p) for p in parameters]
        for parameter, name in zip(parameters, names):
            if name is None:
                found.append(f"{where}: '{parameter}' is not spelt '(type) name'")
        if len(set(names)) != len(names):
            found.append(f"{where}: a name is given twice: {names}")
        if function in declared and names != declared[function]:
            found.append(f"{where}: names {names}, the header's {declared[function]}")
    return found


def self_test(lines, declared):
    """Every way of spoiling a row that the check must refuse."""
    def spoilt(line_of, change):
        copy = list(lines)
        for i, line in enumerate(copy):
            if line_of(line):
                copy[i] = change(line)
                if copy[i] == line:
                    raise SystemExit(f"self-test: the row is not spoilt: {line}")
                return "\n".join(copy).split("\n")
        raise SystemExit("self-test: no row to spoil")

    cases = {
        "two names swapped": spoilt(
            lambda l: "clGetDeviceInfo," in l,
            lambda l: l.replace(") param_name,", ") @,").replace(") param_value_size,", ") param_name,")
                       .replace(") @,", ") param_value_size,")),
        "a callback misnamed": spoilt(
            lambda l: "clBuildProgram," in l, lambda l: l.replace(") pfn_notify", ") callback")),
        "a name left out": spoilt(
            lambda l: "clFinish," in l, lambda l: l.replace("(cl_command_queue) command_queue", "(cl_command_queue)")),
        "a type without parentheses": spoilt(
            lambda l: "clFlush," in l, lambda l: l.replace("(cl_command_queue) command_queue", "cl_command_queue queue")),
        "a row broken across lines": spoilt(
            lambda l: "clCreateBuffer," in l, lambda l: l.replace(", nullptr, PROTOCOL", ",\n    nullptr, PROTOCOL")),
        "a vendor name given twice": spoilt(
            lambda l: "clSetPerfHintMERO," in l, lambda l: l.replace(") perf_hint", ") context")),
    }
    failed = 0
    for kind, copy in cases.items():
        if not faults(copy, declared):
            print(f"self-test: {kind}: not refused")
            failed += 1
    if faults(lines, declared):
        print("self-test: the list itself is refused; run the check without --self-test")
        failed += 1
    return failed


def main(argv):
    test = argv[1:2] == ["--self-test"]
    args = argv[2:] if test else argv[1:]
    if len(args) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    lines = pathlib.Path(args[0]).read_text().split("\n")
    declared = header_declarations(args[1])
    if test:
        return 1 if self_test(lines, declared) else 0
    found = faults(lines, declared)
    rows = sum(1 for _ in list_rows(lines))
    checked = sum(1 for _, function, _ in list_rows(lines) if function in declared)
    for fault in found:
        print(fault)
    print(f"{rows} rows, {checked} compared with the headers, {len(found)} faults")
    return 1 if found or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
