#!/usr/bin/env python3
"""Runs the cases of one session file against the real binaries; see tests/README.md."""

import argparse
import difflib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SECTIONS = {"args", "env", "setup", "stdin", "stdout", "stderr", "status", "after", "file"}
FLAGS = {"noeol", "escaped"}


class Case:
    def __init__(self, name, line):
        self.name = name
        self.line = line
        self.sections = {}  # name -> (flags, text)
        self.files = []  # (path, flags, text)


class SessionError(Exception):
    pass


def unescape(text):
    """\\xHH, \\n, \\t, \\r, \\0 and \\\\ in an 'escaped' section."""
    out = bytearray()
    i = 0
    raw = text.encode("utf-8", "surrogateescape")
    while i < len(raw):
        c = raw[i]
        if c == 0x5C and i + 1 < len(raw):
            n = chr(raw[i + 1])
            if n == "x" and i + 3 < len(raw) + 1:
                out.append(int(raw[i + 2:i + 4], 16))
                i += 4
                continue
            out.append({"n": 10, "t": 9, "r": 13, "0": 0, "\\": 0x5C}.get(n, raw[i + 1]))
            i += 2
            continue
        out.append(c)
        i += 1
    return bytes(out)


def parse(path):
    cases = []
    case = None
    current = None  # (name, flags, lines, file path or None)
    lineno = 0

    def close_section():
        nonlocal current
        if current is None:
            return
        name, flags, lines, fpath = current
        text = "".join(lines)
        if name == "file":
            case.files.append((fpath, flags, text))
        else:
            if name in case.sections:
                raise SessionError(f"{path}:{lineno}: section '{name}' given twice in case '{case.name}'")
            case.sections[name] = (flags, text)
        current = None

    with open(path, encoding="utf-8", errors="surrogateescape") as fh:
        for line in fh:
            lineno += 1
            if line.startswith("=== "):
                close_section()
                case = Case(line[4:].strip(), lineno)
                cases.append(case)
                continue
            if line.startswith("--- ") and case is not None:
                close_section()
                words = line[4:].split()
                if not words or words[0] not in SECTIONS:
                    raise SessionError(f"{path}:{lineno}: unknown section '{line.strip()}'")
                name = words[0]
                fpath = None
                rest = words[1:]
                if name == "file":
                    if not rest:
                        raise SessionError(f"{path}:{lineno}: '--- file' needs a file name")
                    fpath, rest = rest[0], rest[1:]
                bad = [w for w in rest if w not in FLAGS]
                if bad:
                    raise SessionError(f"{path}:{lineno}: unknown flag {bad[0]}")
                current = (name, set(rest), [], fpath)
                continue
            if current is None:
                if line.strip() == "" or line.startswith("#"):
                    continue
                raise SessionError(f"{path}:{lineno}: text outside a section")
            current[2].append(line)
    close_section()
    return cases


def section_bytes(flags, text, subst):
    text = subst(text)
    if "noeol" in flags and text.endswith("\n"):
        text = text[:-1]
    if "escaped" in flags:
        return unescape(text)
    return text.encode("utf-8", "surrogateescape")


def matches(expected, actual):
    """Line-wise comparison; a line holding only '...' matches any run of lines (also none)."""
    exp = expected.split("\n")
    act = actual.split("\n")
    memo = {}

    def m(i, j):
        key = (i, j)
        if key in memo:
            return memo[key]
        if i == len(exp):
            r = j == len(act)
        elif exp[i] == "...":
            r = any(m(i + 1, k) for k in range(j, len(act) + 1))
        else:
            r = j < len(act) and exp[i] == act[j] and m(i + 1, j + 1)
        memo[key] = r
        return r

    sys.setrecursionlimit(max(10000, 4 * (len(exp) + len(act))))
    return m(0, 0)


def show(b):
    return b.decode("utf-8", "backslashreplace")


def run_case(case, opts, fixtures, samples):
    tmp = tempfile.mkdtemp(prefix="session-")
    try:
        def subst(text):
            return (text.replace("@BIN@", opts.bin).replace("@SRC@", opts.source)
                    .replace("@BUILD@", opts.build).replace("@FIXTURES@", fixtures)
                    .replace("@SAMPLES@", samples).replace("@TMP@", tmp))

        env = {
            "PATH": opts.bin + os.pathsep + "/usr/local/bin:/usr/bin:/bin",
            "HOME": tmp,
            "LANG": "C",
            "LC_ALL": "C",
            "TZ": "UTC",
            "TMPDIR": tmp,
        }
        for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if var in os.environ:
                env[var] = os.environ[var]
        if "env" in case.sections:
            for line in subst(case.sections["env"][1]).splitlines():
                if line.strip() and not line.startswith("#"):
                    k, _, v = line.partition("=")
                    env[k.strip()] = v
        for fpath, flags, text in case.files:
            full = os.path.join(tmp, subst(fpath))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as fh:
                fh.write(section_bytes(flags, text, subst))

        failures = []
        for step in ("setup",):
            if step in case.sections:
                r = subprocess.run(["bash", "-e", "-c", subst(case.sections[step][1])], cwd=tmp,
                                   env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
                if r.returncode != 0:
                    return [f"setup failed with status {r.returncode}\n{show(r.stdout)}{show(r.stderr)}"]

        if "args" not in case.sections:
            return ["case has no '--- args' section"]
        argv = shlex.split(subst(case.sections["args"][1]))
        if not argv:
            return ["'--- args' is empty"]
        prog = argv[0]
        if "/" not in prog and os.path.exists(os.path.join(opts.bin, prog)):
            argv[0] = os.path.join(opts.bin, prog)
        stdin = b""
        if "stdin" in case.sections:
            flags, text = case.sections["stdin"]
            stdin = section_bytes(flags, text, subst)
        try:
            r = subprocess.run(argv, cwd=tmp, env=env, input=stdin, capture_output=True, timeout=600)
        except subprocess.TimeoutExpired:
            return ["timed out after 600 s"]
        except OSError as e:
            return [f"cannot start {argv[0]}: {e}"]

        for stream, actual in (("stdout", r.stdout), ("stderr", r.stderr)):
            if stream not in case.sections:
                continue
            flags, text = case.sections[stream]
            expected = section_bytes(flags, text, subst)
            if not matches(show(expected), show(actual)):
                diff = difflib.unified_diff(show(expected).splitlines(True), show(actual).splitlines(True),
                                            f"expected {stream}", f"actual {stream}")
                failures.append(f"{stream} differs:\n" + "".join(diff) +
                                ("" if actual.endswith(b"\n") or not actual else "\n(no final newline)\n"))
        want = 0
        if "status" in case.sections:
            want = int(case.sections["status"][1].strip())
        if r.returncode != want:
            failures.append(f"exit status {r.returncode}, expected {want}")
            if "stderr" not in case.sections and r.stderr:
                failures.append("stderr was:\n" + show(r.stderr))
        if "after" in case.sections and not failures:
            a = subprocess.run(["bash", "-e", "-c", subst(case.sections["after"][1])], cwd=tmp, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
            if a.returncode != 0:
                failures.append(f"after-check failed with status {a.returncode}\n{show(a.stdout)}{show(a.stderr)}")
        return failures
    finally:
        if not opts.keep:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print(f"  kept {tmp}")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin", required=True, help="folder of the built programs")
    ap.add_argument("--source", required=True, help="source tree")
    ap.add_argument("--build", required=True, help="build tree")
    ap.add_argument("--keep", action="store_true", help="keep each case's folder")
    ap.add_argument("--only", help="run only cases whose name matches this regular expression")
    ap.add_argument("files", nargs="+")
    opts = ap.parse_args()
    opts.bin = os.path.abspath(opts.bin)
    opts.source = os.path.abspath(opts.source)
    opts.build = os.path.abspath(opts.build)
    fixtures = os.path.join(opts.source, "tests", "fixtures")
    samples = os.path.join(opts.source, "samples")
    passed = failed = 0
    for path in opts.files:
        try:
            cases = parse(path)
        except SessionError as e:
            print(e)
            failed += 1
            continue
        if not cases:
            print(f"{path}: no cases")
            failed += 1
        for case in cases:
            if opts.only and not re.search(opts.only, case.name):
                continue
            problems = run_case(case, opts, fixtures, samples)
            where = f"{os.path.basename(path)}:{case.line}"
            if problems:
                failed += 1
                print(f"FAIL {case.name} ({where})")
                for p in problems:
                    print("  " + p.replace("\n", "\n  ").rstrip())
            else:
                passed += 1
                print(f"ok   {case.name}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
