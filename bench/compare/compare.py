#!/usr/bin/env python3
"""Side-by-side timing of orvandel/kestrune and sqlite3 on the same data.

    compare.py --bin DIR [--rows N] [--runs R] [--load-runs L] [--work DIR] [--steps a,b]

Both systems get the same CSV files (generate.py), the same indexes and the same six steps:

  load    orvandel init + load of both files, every key and the set  |  sqlite3 .import, then
          CREATE INDEX of the same four indexes
  scan    a filtered scan on a field without a key (salary range, 0.5 % of the rows)
  lookup  one row by its unique key, the start of the process included
  sort    a filter and ORDER BY a column without a key (25 % of the rows)
  group   GROUP BY the department number with COUNT, SUM and AVG
  path    departments 1-11 and their employees (kestrune: the set; sqlite3: the join)

Every query step writes its rows to a file (kestrune: INTO ASCII FILE, sqlite3: .mode csv).
The runs of the two systems alternate (kestrune first in even rounds, sqlite3 first in odd
ones), so that load from other programs weighs on both alike; the table gives the median wall
time of each side, their ratio (kestrune or orvandel / sqlite3: below 1 is faster) and the peak
resident memory of the processes of one run. After the first round the rows of both sides are
compared: the same number of rows, the same values (numbers equal to 6 decimals), and for the
sorted step the same order of the sort column.
"""

import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Step name, goal ratio, kestrune statement, sqlite3 statement, sort column for the order check.
QUERIES = [
    ("scan", 0.8,
     'select emp_no, surname, salary from employee where salary between 50000 and 50499.99',
     "SELECT emp_no, surname, salary FROM employee WHERE salary BETWEEN 50000 AND 50499.99;",
     None),
    ("lookup", 0.8,
     'select emp_no, surname, first_name, salary, city from employee where emp_no = {key}',
     "SELECT emp_no, surname, first_name, salary, city FROM employee WHERE emp_no = {key};",
     None),
    ("sort", 1.0,
     'select emp_no, surname, salary from employee where hired >= 20160101 order by salary',
     "SELECT emp_no, surname, salary FROM employee WHERE hired >= '2016-01-01' ORDER BY salary;",
     2),
    ("group", 0.5,
     'select dept_no, count(*), sum(salary), avg(salary) from employee group by dept_no',
     "SELECT dept_no, count(*), sum(salary), avg(salary) FROM employee GROUP BY dept_no;",
     0),
    ("path", 0.5,
     'select dept_name, surname, salary from staff where dept_id <= 11',
     "SELECT d.dept_name, e.surname, e.salary FROM department d JOIN employee e "
     "ON e.dept_no = d.dept_id WHERE d.dept_id <= 11;",
     None),
]
LOAD_GOAL = 1.0

SQLITE_LOAD = """.read {schema}
.import --csv --skip 1 {data}/departments.csv department
.import --csv --skip 1 {data}/employees.csv employee
CREATE UNIQUE INDEX department_id ON department(dept_id);
CREATE UNIQUE INDEX employee_no ON employee(emp_no);
CREATE INDEX employee_surname ON employee(surname);
CREATE INDEX employee_dept ON employee(dept_no);
"""


def run(argv, cwd, stdin_text=None, env=None, peak=False):
    """Runs one process; returns (seconds, peak RSS in KiB or 0). Fails loudly.

    The peak is taken by /usr/bin/time: a child forked from this (large) Python process would
    report Python's own resident size as its high-water mark.
    """
    rss_file = None
    if peak:
        rss_file = os.path.join(cwd, ".peak_rss")
        argv = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv
    start = time.perf_counter()
    p = subprocess.run(argv, cwd=cwd, env=env, input=(stdin_text or "").encode(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if p.returncode != 0 or p.stderr.strip():
        sys.exit("failed (%d): %s\n%s" % (p.returncode, " ".join(argv),
                                          p.stderr.decode(errors="replace")))
    kib = 0
    if rss_file:
        with open(rss_file) as f:
            kib = int(f.read().split()[-1])
        os.unlink(rss_file)
    return seconds, kib


class Sides:
    def __init__(self, args):
        self.bin = os.path.abspath(args.bin)
        self.rows = args.rows
        self.work = os.path.abspath(args.work)
        self.data = os.path.join(self.work, "data-%d" % args.rows)
        self.kdir = os.path.join(self.work, "orvandel")
        self.sdir = os.path.join(self.work, "sqlite")
        self.env = dict(os.environ, DBUSERID="bench")
        self.env.pop("DBTAF", None)
        self.cache = args.cache

    def prepare(self):
        if not os.path.exists(os.path.join(self.data, "bench.load")):
            print("generating %d employees in %s" % (self.rows, self.data), flush=True)
            subprocess.check_call([sys.executable, os.path.join(HERE, "generate.py"),
                                   str(self.rows), self.data])
        for d in (self.kdir, self.sdir):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        run([os.path.join(self.bin, "orvandel"), "compile", os.path.join(HERE, "bench.ddl")],
            self.kdir)

    # One timed run of a step on one side: (seconds, peak KiB).
    def load_k(self):
        t1, m1 = run([os.path.join(self.bin, "orvandel"), "init", "--force", "bench"], self.kdir,
                     env=self.env, peak=True)
        t2, m2 = run([os.path.join(self.bin, "orvandel"), "load", "bench", "-m",
                      os.path.join(self.data, "bench.load")], self.kdir, env=self.env, peak=True)
        return t1 + t2, max(m1, m2)

    def load_s(self):
        db = os.path.join(self.sdir, "bench.sqlite")
        if os.path.exists(db):
            os.unlink(db)
        script = SQLITE_LOAD.format(schema=os.path.join(HERE, "bench.sql"), data=self.data)
        return run(["sqlite3", db], self.sdir, stdin_text=script, peak=True)

    def key(self):
        return 1000000 + (self.rows * 3) // 7 + 1

    def query_k(self, step, peak):
        stmt = "report %s into ascii file \"%s.asc\";\n" % (step[2].format(key=self.key()),
                                                            step[0])
        argv = [os.path.join(self.bin, "kestrune"), "-o", "-n"]
        if self.cache:
            argv += ["-p", str(self.cache)]
        return run(argv + ["bench"], self.kdir, stdin_text=stmt, env=self.env, peak=peak)

    def query_s(self, step, peak):
        script = ".mode csv\n.output %s.csv\n%s\n" % (step[0], step[3].format(key=self.key()))
        return run(["sqlite3", os.path.join(self.sdir, "bench.sqlite")], self.sdir,
                   stdin_text=script, peak=peak)


def read_rows(path):
    with open(path, newline="") as f:
        return [[c.strip() for c in r] for r in csv.reader(f)]


def same_value(a, b):
    if a == b:
        return True
    try:
        x, y = float(a), float(b)
    except ValueError:
        return False
    return abs(x - y) <= 1e-6 * max(1.0, abs(x), abs(y))


def check_step(sides, step):
    """Compares the rows of both sides; returns a short verdict."""
    krows = read_rows(os.path.join(sides.kdir, step[0] + ".asc"))
    srows = read_rows(os.path.join(sides.sdir, step[0] + ".csv"))
    if len(krows) != len(srows):
        return "ROWS DIFFER %d/%d" % (len(krows), len(srows))
    if step[4] is not None:
        col = step[4]
        korder = [float(r[col]) for r in krows]
        sorder = [float(r[col]) for r in srows]
        if korder != sorted(korder) or korder != sorder:
            return "ORDER DIFFERS"

    def norm(r):
        return tuple("%.6f" % float(c) if c.replace(".", "", 1).replace("-", "", 1).isdigit()
                     else c for c in r)

    kset, sset = sorted(map(norm, krows)), sorted(map(norm, srows))
    for a, b in zip(kset, sset):
        if len(a) != len(b) or not all(same_value(x, y) for x, y in zip(a, b)):
            return "VALUES DIFFER: %s / %s" % (",".join(a), ",".join(b))
    return "same %d rows" % len(krows)


def fmt_time(s):
    return "%.3f" % s if s < 10 else "%.2f" % s


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", required=True, help="folder of the built orvandel and kestrune")
    ap.add_argument("--rows", type=int, default=int(os.environ.get("N", "100000")))
    ap.add_argument("--runs", type=int, default=int(os.environ.get("RUNS", "5")),
                    help="timed rounds of the query steps")
    ap.add_argument("--load-runs", type=int, default=int(os.environ.get("LOAD_RUNS", "3")))
    ap.add_argument("--work", default=os.environ.get("WORK", "/tmp/kestrune-compare"))
    ap.add_argument("--cache", type=int, default=0, help="kestrune -p, 0 for its default")
    ap.add_argument("--steps", default="load,scan,lookup,sort,group,path")
    args = ap.parse_args()
    wanted = args.steps.split(",")

    sides = Sides(args)
    sides.prepare()
    times = {}  # step -> ([kestrune seconds], [sqlite seconds], [k KiB], [s KiB])

    def record(name, k, s):
        t = times.setdefault(name, ([], [], [], []))
        t[0].append(k[0])
        t[1].append(s[0])
        t[2].append(k[1])
        t[3].append(s[1])

    print("%d employees, %d load rounds, %d query rounds, work folder %s" %
          (args.rows, args.load_runs, args.runs, sides.work), flush=True)
    for r in range(max(1, args.load_runs)):
        if r % 2 == 0:
            k = sides.load_k()
            s = sides.load_s()
        else:
            s = sides.load_s()
            k = sides.load_k()
        if "load" in wanted:
            record("load", k, s)
    verdicts = {}
    peaks = {}  # query step -> (kestrune KiB, sqlite3 KiB), measured in the checking round
    for r in range(args.runs + 1):  # round 0 warms the file cache and gives the rows to check
        for step in QUERIES:
            if step[0] not in wanted:
                continue
            if r % 2 == 0:
                k = sides.query_k(step, r == 0)
                s = sides.query_s(step, r == 0)
            else:
                s = sides.query_s(step, r == 0)
                k = sides.query_k(step, r == 0)
            if r == 0:
                verdicts[step[0]] = check_step(sides, step)
                peaks[step[0]] = (k[1], s[1])
            else:
                record(step[0], k, s)

    print()
    print("| step | kestrune s | sqlite3 s | ratio | goal | peak MiB k / s | rows |")
    print("|---|---|---|---|---|---|---|")
    goals = dict((q[0], q[1]) for q in QUERIES)
    goals["load"] = LOAD_GOAL
    failed = False
    for name in ["load"] + [q[0] for q in QUERIES]:
        if name not in times:
            continue
        kt, st, km, sm = times[name]
        if name in peaks:
            km, sm = [peaks[name][0]], [peaks[name][1]]
        mk, ms = statistics.median(kt), statistics.median(st)
        verdict = verdicts.get(name, "%d records" % args.rows)
        if not verdict.startswith("same") and name != "load":
            failed = True
        print("| %s | %s | %s | %.2f | %s %.1f | %.1f / %.1f | %s |" % (
            name, fmt_time(mk), fmt_time(ms), mk / ms, "<=", goals[name], max(km) / 1024.0,
            max(sm) / 1024.0, verdict), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
