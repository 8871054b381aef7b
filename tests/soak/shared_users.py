#!/usr/bin/env python3
"""Shared mode between real processes: user ids, lock tables, tools and writers.

    shared_users.py --bin BUILD/bin --source SRC [--only NAME] [--writer-rounds N] [--keep]

Each check runs on its own copy of the sample database with its own lock table:

  duplicates   a live session's user id is refused at login (-34 with the id and the holder's
               process id) five times, its work files stay as they were, then 20 new users open
               and the first session still answers;
  two_tables   an open through a second lock table (another LOCKMGR) is refused while the first
               has users of the database, naming both files; once they are gone it opens;
  tools        `orvandel init --force` and `orvandel load` refuse while a session has the
               database open, naming it, and work once it has ended;
  writers      16 readers and 3 writers (staff_changes): every writer run gets its locks within
               the lock time-out, and no process reports a stranded lock.

Exit status 0 when every check passed; 1 otherwise (each failure is printed).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

COUNT = "select count(*) from employee;"


def employee_count(source):
    """The number of employees the sample loads (data lines of its CSV file)."""
    with open(os.path.join(source, "samples", "data", "employees.csv")) as f:
        lines = [line for line in f.read().splitlines() if line.strip()]
    return len(lines) - 1  # the heading line


def answered(text, count):
    """Whether a COUNT(*) answer with the value count stands in a session's output."""
    return any(line.strip() == str(count) for line in text.splitlines())


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


class Place:
    """A copy of the sample database with a start-time marker and a lock table of its own."""

    def __init__(self, bindir, source, root, name):
        self.bin = bindir
        self.employees = employee_count(source)
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        orvandel = os.path.join(bindir, "orvandel")
        samples = os.path.join(source, "samples")
        for args in (["compile", os.path.join(samples, "sample.ddl"), "-o", "."],
                     ["init", "sample"],
                     ["load", "sample", "-m", os.path.join(samples, "data", "sample.load")]):
            subprocess.run([orvandel] + args, cwd=self.dir, check=True,
                           stdout=subprocess.DEVNULL, env=self.env())
        open(os.path.join(self.dir, "marker"), "w").close()

    def env(self, user=None, lockmgr="lkmf", **extra):
        e = {
            "PATH": self.bin + os.pathsep + os.environ.get("PATH", ""),
            "HOME": self.dir,
            "LANG": "C",
            "LC_ALL": "C",
            "TZ": "UTC",
            "LOCKMGR": os.path.join(self.dir, lockmgr),
            "SMLM_START_MARKER": os.path.join(self.dir, "marker"),
        }
        if user is not None:
            e["DBUSERID"] = user
        e.update(extra)
        return e

    def run(self, args, user=None, stdin="", timeout=120, **env):
        return subprocess.run(args, cwd=self.dir, env=self.env(user, **env), input=stdin.encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)

    def orvandel(self, *args):
        return self.run([os.path.join(self.bin, "orvandel")] + list(args))


class Session:
    """A kestrune -s session fed statements through a pipe."""

    def __init__(self, place, user, tag, **env):
        self.out_path = os.path.join(place.dir, "%s.out" % tag)
        self.err_path = os.path.join(place.dir, "%s.err" % tag)
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([os.path.join(place.bin, "kestrune"), "-n", "-s", "sample"],
                                     cwd=place.dir, env=place.env(user, **env),
                                     stdin=subprocess.PIPE, stdout=self.out, stderr=self.err)

    def text(self, which="out"):
        with open(self.out_path if which == "out" else self.err_path, "rb") as f:
            return f.read().decode("latin-1")

    def wait_for(self, what, seconds=60):
        end = time.time() + seconds
        while time.time() < end:
            if what in self.text():
                return True
            if self.proc.poll() is not None:
                return what in self.text()
            time.sleep(0.05)
        return False

    def opened(self):
        return self.wait_for("query>")

    def send(self, statement):
        self.proc.stdin.write((statement + "\n").encode())
        self.proc.stdin.flush()

    def end(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.err.close()
        return self.proc.returncode


def file_state(path):
    st = os.stat(path)
    with open(path, "rb") as f:
        return (st.st_ino, f.read())


def check_duplicates(place):
    bob = Session(place, "bob", "bob")
    expect(bob.opened(), "bob's session did not open: " + bob.text("err"))
    work = [os.path.join(place.dir, "bob" + s) for s in (".qsd", ".qsk", ".qgd", ".qgk")]
    before = [file_state(p) for p in work]
    for n in range(5):
        r = place.run([os.path.join(place.bin, "kestrune"), "-n", "-s", "sample"], user="bob",
                      stdin=COUNT + "\n")
        err = r.stderr.decode("latin-1")
        expect(r.returncode != 0, "duplicate %d was let in" % n)
        expect("-34" in err and "user id bob is in use by process %d" % bob.proc.pid in err,
               "duplicate %d: no -34 naming bob and process %d: %s" % (n, bob.proc.pid, err))
        expect([file_state(p) for p in work] == before,
               "duplicate %d changed bob's work files" % n)
    sessions = [Session(place, "w%d" % n, "w%d" % n) for n in range(20)]
    for n, s in enumerate(sessions):
        expect(s.opened(), "new user w%d did not open: %s" % (n, s.text("err")))
    for s in sessions:
        s.send(COUNT)
    for n, s in enumerate(sessions):
        expect(s.end() == 0 and answered(s.text(), place.employees), "w%d: %s" % (n, s.text("err")))
    bob.send(COUNT)
    expect(bob.end() == 0 and answered(bob.text(), place.employees) and bob.text("err") == "",
           "bob's session after the duplicates: %s" % bob.text("err"))


def check_two_tables(place):
    first = Session(place, "ann", "ann")
    expect(first.opened(), "the first table's session did not open: " + first.text("err"))
    r = place.run([os.path.join(place.bin, "kestrune"), "-n", "-s", "sample"], user="cid",
                  stdin=COUNT + "\n", lockmgr="other-lkmf")
    err = r.stderr.decode("latin-1")
    expect(r.returncode != 0, "the open through a second lock table was let in")
    expect(os.path.join(place.dir, "lkmf") in err and os.path.join(place.dir, "other-lkmf") in err,
           "the refusal does not name both lock tables: " + err)
    first.send(COUNT)
    expect(first.end() == 0 and answered(first.text(), place.employees), "the first session: " + first.text("err"))
    r = place.run([os.path.join(place.bin, "kestrune"), "-n", "-s", "sample"], user="cid",
                  stdin=COUNT + "\n", lockmgr="other-lkmf")
    expect(r.returncode == 0 and answered(r.stdout.decode("latin-1"), place.employees),
           "the second table once the first has no users: " + r.stderr.decode("latin-1"))


def check_tools(place):
    s = Session(place, "tom", "tom")
    expect(s.opened(), "tom's session did not open: " + s.text("err"))
    samples_load = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "samples", "data", "sample.load")
    for args in (["init", "sample", "--force"], ["load", "sample", "-m", samples_load]):
        r = place.orvandel(*args)
        err = r.stderr.decode("latin-1")
        expect(r.returncode != 0, "orvandel %s ran under an open session" % " ".join(args))
        expect("process %d" % s.proc.pid in err,
               "orvandel %s does not name the session: %s" % (args[0], err))
    s.send(COUNT)
    expect(s.end() == 0 and answered(s.text(), place.employees), "tom's session: " + s.text("err"))
    r = place.orvandel("init", "sample", "--force")
    expect(r.returncode == 0, "init --force once the session ended: " + r.stderr.decode())


def check_writers(place, readers=16, writers=3, rounds=50):
    sessions = [Session(place, "r%d" % n, "r%d" % n) for n in range(readers)]
    for n, s in enumerate(sessions):
        expect(s.opened(), "reader r%d did not open: %s" % (n, s.text("err")))
    statements = ["select surname, dept_code from staff where emp_no le 1010;",
                  "select dept_code, count(*) from staff group by dept_code order by dept_code;",
                  "select count(*) from employee;"]
    procs = []
    for n in range(writers):
        out = open(os.path.join(place.dir, "writer%d.txt" % n), "wb")
        procs.append((subprocess.Popen([os.path.join(place.bin, "staff_changes"), str(rounds)],
                                       cwd=place.dir, env=place.env("wr%d" % n), stdout=out,
                                       stderr=subprocess.STDOUT), out))
    k = 0
    while any(p.poll() is None for p, _ in procs):
        for s in sessions:
            s.send(statements[k % len(statements)])
            k += 1
        time.sleep(0.05)
    failures = []
    for n, (p, out) in enumerate(procs):
        out.close()
        text = open(out.name, "rb").read().decode("latin-1")
        if p.returncode != 0 or "timed out" in text:
            failures.append("writer %d (%s): %s" % (n, p.returncode, text[-400:]))
    for n, s in enumerate(sessions):
        rc = s.end()
        err = s.text("err")
        if rc != 0 or "stranded" in err or "timed out" in err:
            failures.append("reader r%d (%s): %s" % (n, rc, err[-400:]))
    expect(not failures, "; ".join(failures))
    print("  writers: %d readers, %d writers x %d rounds, %d statements" %
          (readers, writers, rounds, k))


CHECKS = [("duplicates", check_duplicates), ("two_tables", check_two_tables),
          ("tools", check_tools), ("writers", check_writers)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--only", default=None)
    ap.add_argument("--writer-rounds", type=int, default=50,
                    help="transaction rounds of each writer in the writers check")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    bindir = os.path.abspath(a.bin)
    source = os.path.abspath(a.source)
    root = tempfile.mkdtemp(prefix="kestrune-users-")
    failed = 0
    for name, check in CHECKS:
        if a.only and name != a.only:
            continue
        try:
            place = Place(bindir, source, root, name)
            if check is check_writers:
                check(place, rounds=a.writer_rounds)
            else:
                check(place)
            print("ok   %s" % name, flush=True)
        except (Failure, subprocess.TimeoutExpired) as e:
            failed += 1
            print("FAIL %s: %s" % (name, e), flush=True)
    if a.keep:
        print("work directory: " + root)
    else:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
