#!/usr/bin/env python3
"""Side-by-side timing of orvandel/kestrune, sqlite3, PostgreSQL, DuckDB and the floor.

    compare.py --bin DIR [--rows N] [--runs R] [--load-runs L] [--work DIR] [--steps a,b]
               [--peers sqlite3,postgres,duckdb,floor] [--duckdb-modules DIR] [--floor FILE]

Every system gets the same CSV files (generate.py), the same indexes and the same six steps:

  load    orvandel init + load of both files, every key and the set  |  sqlite3 .import, then
          CREATE INDEX of the same four indexes  |  PostgreSQL COPY, CREATE INDEX × 4, ANALYZE  |
          DuckDB read_csv into tables, CREATE INDEX × 4  |  floor: read the CSV files once and
          write and sync as many bytes as orvandel's database files hold
  scan    a filtered scan on a field without a key (salary range, 0.5 % of the rows)
  lookup  one row by its unique key, the start of the process included
  sort    a filter and ORDER BY a column without a key (25 % of the rows)
  group   GROUP BY the department number with COUNT, SUM and AVG
  path    departments 1-11 and their employees (kestrune: the set; the others: the join)

Every query step writes its rows to a file (kestrune: INTO ASCII FILE, sqlite3: .mode csv,
psql: --csv, DuckDB: COPY ... TO). The runs of the systems alternate (the order turns by one
every round), so that load from other programs weighs on all alike; the table gives the median
wall time of each and the ratio kestrune (or orvandel) ÷ that system (below 1 is kestrune
faster). PostgreSQL runs as a server the script starts on a private socket in the work folder
(as the user postgres when run as root) and stops at the end; its times are those of psql,
connection included. DuckDB runs in a Node.js process per step (@duckdb/node-api): its column
gives the work inside the process (open to last statement) for the queries, the whole process
for the load, and runs the queries with one thread (--duckdb-threads) and the load with its own
number. The floor (floor.cc) is one small static process doing the least each step needs.
After the first round the rows of every system are compared with sqlite3's: the same number of
rows, the same values (numbers equal to 6 decimals), and for the sorted step the same order of
the sort column.
"""

import argparse
import csv
import os
import pwd
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Step name, goal ratio against sqlite3, goal against the floor, kestrune statement, SQL
# statement (sqlite3, PostgreSQL and DuckDB), sort column for the order check, order checked for
# every system (ORDER BY) or kestrune's alone.
QUERIES = [
    ("scan", 0.45, 1.3,
     'select emp_no, surname, salary from employee where salary between 50000 and 50499.99',
     "SELECT emp_no, surname, salary FROM employee WHERE salary BETWEEN 50000 AND 50499.99",
     None, False),
    ("lookup", 0.5, 1.3,
     'select emp_no, surname, first_name, salary, city from employee where emp_no = {key}',
     "SELECT emp_no, surname, first_name, salary, city FROM employee WHERE emp_no = {key}",
     None, False),
    ("sort", 0.4, 2.5,
     'select emp_no, surname, salary from employee where hired >= 20160101 order by salary',
     "SELECT emp_no, surname, salary FROM employee WHERE hired >= '2016-01-01' ORDER BY salary",
     2, True),
    ("group", 0.05, 2.0,
     'select dept_no, count(*), sum(salary), avg(salary) from employee group by dept_no',
     "SELECT dept_no, count(*), sum(salary), avg(salary) FROM employee GROUP BY dept_no",
     0, False),
    ("path", 0.3, 2.5,
     'select dept_name, surname, salary from staff where dept_id <= 11',
     "SELECT d.dept_name, e.surname, e.salary FROM department d JOIN employee e "
     "ON e.dept_no = d.dept_id WHERE d.dept_id <= 11",
     None, False),
]
LOAD_GOAL = (0.4, None)

INDEXES = ["CREATE UNIQUE INDEX department_id ON department(dept_id)",
           "CREATE UNIQUE INDEX employee_no ON employee(emp_no)",
           "CREATE INDEX employee_surname ON employee(surname)",
           "CREATE INDEX employee_dept ON employee(dept_no)"]

SQLITE_LOAD = """.read {schema}
.import --csv --skip 1 {data}/departments.csv department
.import --csv --skip 1 {data}/employees.csv employee
""" + "".join(i + ";\n" for i in INDEXES)

PG_TABLES = """SET client_min_messages = warning;
DROP TABLE IF EXISTS employee;
DROP TABLE IF EXISTS department;
CREATE TABLE department(dept_id integer NOT NULL, dept_name text, location text,
                        budget double precision);
CREATE TABLE employee(emp_no integer NOT NULL, surname text, first_name text, dept_no integer,
                      salary double precision, hired date, city text, staff integer);
"""
PG_LOAD = """COPY department FROM '{data}/departments.csv' (FORMAT csv, HEADER true);
COPY employee FROM '{data}/employees.csv' (FORMAT csv, HEADER true);
""" + "".join(i + ";\n" for i in INDEXES) + "ANALYZE;\n"

DUCK_LOAD = [
    "CREATE TABLE department AS SELECT * FROM read_csv('{data}/departments.csv', header = true, "
    "columns = {{'dept_id': 'INTEGER', 'dept_name': 'VARCHAR', 'location': 'VARCHAR', "
    "'budget': 'DOUBLE'}})",
    "CREATE TABLE employee AS SELECT * FROM read_csv('{data}/employees.csv', header = true, "
    "columns = {{'emp_no': 'INTEGER', 'surname': 'VARCHAR', 'first_name': 'VARCHAR', "
    "'dept_no': 'INTEGER', 'salary': 'DOUBLE', 'hired': 'DATE', 'city': 'VARCHAR', "
    "'staff': 'INTEGER'}})",
] + INDEXES


def run(argv, cwd, stdin_text=None, env=None, peak=False, capture=False):
    """Runs one process; returns (seconds, peak RSS in KiB or 0, stdout). Fails loudly.

    The peak is taken by /usr/bin/time: a child forked from this (large) Python process would
    report Python's own resident size as its high-water mark.
    """
    rss_file = None
    if peak:
        rss_file = os.path.join(cwd, ".peak_rss")
        argv = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv
    start = time.perf_counter()
    p = subprocess.run(argv, cwd=cwd, env=env, input=(stdin_text or "").encode(),
                       stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if p.returncode != 0 or p.stderr.strip():
        sys.exit("failed (%d): %s\n%s" % (p.returncode, " ".join(argv),
                                          p.stderr.decode(errors="replace")))
    kib = 0
    if rss_file:
        with open(rss_file) as f:
            kib = int(f.read().split()[-1])
        os.unlink(rss_file)
    return seconds, kib, (p.stdout.decode() if capture else "")


def pg_bin():
    root = "/usr/lib/postgresql"
    if os.path.isdir(root):
        for v in sorted(os.listdir(root), key=lambda x: int(x) if x.isdigit() else 0,
                        reverse=True):
            d = os.path.join(root, v, "bin")
            if os.path.exists(os.path.join(d, "postgres")):
                return d
    found = shutil.which("postgres")
    return os.path.dirname(found) if found else None


class Postgres:
    """A PostgreSQL server of the bench's own: a fresh cluster in the work folder, no TCP port,
    its socket in the work folder. Run as the user postgres when this script runs as root."""

    def __init__(self, work):
        self.bin = pg_bin()
        if self.bin is None:
            sys.exit("PostgreSQL not found (install postgresql, or leave out --peers postgres)")
        self.dir = os.path.join(work, "postgres")
        self.data = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "sock")
        self.as_user = []
        self.started = False
        if os.getuid() == 0:
            self.as_user = ["runuser", "-u", "postgres", "--"]

    def _own(self, argv):
        return self.as_user + argv

    def start(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.sock)
        if self.as_user:
            pw = pwd.getpwnam("postgres")
            for d in (self.dir, self.sock):
                os.chown(d, pw.pw_uid, pw.pw_gid)
        subprocess.check_call(self._own([os.path.join(self.bin, "initdb"), "-D", self.data,
                                         "-U", "bench", "-A", "trust", "--no-sync", "-E",
                                         "UTF8", "--locale", "C"]),
                              stdout=subprocess.DEVNULL)
        subprocess.check_call(self._own([
            os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-w", "-s", "-l",
            os.path.join(self.dir, "server.log"), "-o",
            "-k %s -c listen_addresses= -c max_connections=10" % self.sock, "start"]))
        self.started = True

    def stop(self):
        if self.started:
            subprocess.call(self._own([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-w",
                                       "-s", "-m", "fast", "stop"]))
            self.started = False

    def psql(self, extra):
        return ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.sock, "-U", "bench",
                "-d", "postgres"] + extra


class Sides:
    def __init__(self, args):
        self.bin = os.path.abspath(args.bin)
        self.rows = args.rows
        self.work = os.path.abspath(args.work)
        self.data = os.path.join(self.work, "data-%d" % args.rows)
        self.dirs = {"kestrune": os.path.join(self.work, "orvandel"),
                     "before": os.path.join(self.work, "orvandel-before"),
                     "sqlite3": os.path.join(self.work, "sqlite"),
                     "postgres": os.path.join(self.work, "postgres-out"),
                     "duckdb": os.path.join(self.work, "duckdb"),
                     "floor": os.path.join(self.work, "floor")}
        self.env = dict(os.environ, DBUSERID="bench")
        self.env.pop("DBTAF", None)
        self.cache = args.cache
        self.peers = args.peers
        self.pg = Postgres(self.work) if "postgres" in self.peers else None
        self.duck_modules = os.path.abspath(args.duckdb_modules)
        self.duck_threads = args.duckdb_threads
        self.floor = os.path.abspath(args.floor)
        self.layout = {}
        self.out_bytes = {}  # step -> bytes of kestrune's result (the floor writes as many)
        self.db_bytes = 0
        self.before_bin = os.path.abspath(args.before) if args.before else None
        self.before_schema = os.path.abspath(args.before_schema or
                                             os.path.join(HERE, "bench.ddl"))

    def prepare(self):
        if not os.path.exists(os.path.join(self.data, "bench.load")):
            print("generating %d employees in %s" % (self.rows, self.data), flush=True)
            subprocess.check_call([sys.executable, os.path.join(HERE, "generate.py"),
                                   str(self.rows), self.data])
        for name, d in self.dirs.items():
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        kdir = self.dirs["kestrune"]
        run([os.path.join(self.bin, "orvandel"), "compile", os.path.join(HERE, "bench.ddl")],
            kdir)
        if self.before_bin:
            run([os.path.join(self.before_bin, "orvandel"), "compile", self.before_schema],
                self.dirs["before"])
        self.read_layout()
        if "postgres" in self.peers:
            self.pg.start()
        if "duckdb" in self.peers and not os.path.isdir(
                os.path.join(self.duck_modules, "@duckdb", "node-api")):
            sys.exit("@duckdb/node-api not found in %s (make bench-compare installs it)" %
                     self.duck_modules)
        if "floor" in self.peers and not os.access(self.floor, os.X_OK):
            sys.exit("the floor program %s is not built (make bench-compare builds it)" %
                     self.floor)

    def read_layout(self):
        """The employee file's page layout and field offsets, from orvandel describe."""
        _, _, text = run([os.path.join(self.bin, "orvandel"), "describe", "bench"],
                         self.dirs["kestrune"], env=self.env, capture=True)
        lay = {}
        for line in text.splitlines():
            w = line.split()
            if line.startswith("dictionary"):
                lay["page"] = int(w[-1])
            if len(w) > 4 and w[1] == "data" and w[3] == '"bench.emp":':
                lay["slot_size"] = int(w[5])
                lay["slots"] = int(w[7])
            if len(w) > 5 and w[1].rstrip(":") in ("SALARY", "HIRED", "DEPT_NO") and "at" in w:
                lay[w[1].rstrip(":").lower()] = int(w[w.index("at") + 1])
        self.layout = lay

    def db_files(self):
        kdir = self.dirs["kestrune"]
        return [os.path.join(kdir, f) for f in os.listdir(kdir) if f.startswith("bench.") and
                f.split(".")[-1] in ("dep", "emp", "kdp", "kno", "ksn", "kdn")]

    def key(self):
        return 1000000 + (self.rows * 3) // 7 + 1

    # ---- load: (seconds, peak KiB) of one timed run --------------------------------------
    def load(self, side):
        d = self.dirs[side]
        if side in ("kestrune", "before"):
            b = self.bin if side == "kestrune" else self.before_bin
            t1, m1, _ = run([os.path.join(b, "orvandel"), "init", "--force", "bench"], d,
                            env=self.env, peak=True)
            t2, m2, _ = run([os.path.join(b, "orvandel"), "load", "bench", "-m",
                             os.path.join(self.data, "bench.load")], d, env=self.env, peak=True)
            if side == "kestrune":
                self.db_bytes = sum(os.path.getsize(f) for f in self.db_files())
            return t1 + t2, max(m1, m2)
        if side == "sqlite3":
            db = os.path.join(d, "bench.sqlite")
            if os.path.exists(db):
                os.unlink(db)
            script = SQLITE_LOAD.format(schema=os.path.join(HERE, "bench.sql"), data=self.data)
            t, m, _ = run(["sqlite3", db], d, stdin_text=script, peak=True)
            return t, m
        if side == "postgres":
            run(self.pg.psql([]), d, stdin_text=PG_TABLES)  # not timed: drop and create
            t, m, _ = run(self.pg.psql([]), d, stdin_text=PG_LOAD.format(data=self.data))
            return t, m
        if side == "duckdb":
            db = os.path.join(d, "bench.duckdb")
            for f in (db, db + ".wal"):
                if os.path.exists(f):
                    os.unlink(f)
            stmts = [s.format(data=self.data) for s in DUCK_LOAD]
            t, m, _ = run(["node", os.path.join(HERE, "duck.js"), db, "0"] + stmts, d,
                          env=dict(os.environ, DUCKDB_MODULES=self.duck_modules), peak=True,
                          capture=True)
            return t, m
        if side == "floor":
            if not self.db_bytes:
                return 0.0, 0
            t, m, _ = run([self.floor, "load", "--out", os.path.join(d, "load.out"), "--bytes",
                           str(self.db_bytes), os.path.join(self.data, "departments.csv"),
                           os.path.join(self.data, "employees.csv")], d, peak=True,
                          capture=True)
            return t, m
        raise ValueError(side)

    # ---- queries: (seconds, peak KiB) and the result file ---------------------------------
    def result_file(self, side, step):
        ext = {"kestrune": ".asc", "before": ".asc", "floor": ".out"}.get(side, ".csv")
        return os.path.join(self.dirs[side], step[0] + ext)

    def query(self, side, step, peak):
        d = self.dirs[side]
        out = self.result_file(side, step)
        sql = step[4].format(key=self.key())
        if side in ("kestrune", "before"):
            stmt = "report %s into ascii file \"%s\";\n" % (step[3].format(key=self.key()),
                                                          os.path.basename(out))
            b = self.bin if side == "kestrune" else self.before_bin
            argv = [os.path.join(b, "kestrune"), "-o", "-n"]
            if self.cache:
                argv += ["-p", str(self.cache)]
            t, m, _ = run(argv + ["bench"], d, stdin_text=stmt, env=self.env, peak=peak)
            if peak and side == "kestrune":
                self.out_bytes[step[0]] = os.path.getsize(out)
            return t, m
        if side == "sqlite3":
            script = ".mode csv\n.output %s\n%s;\n" % (os.path.basename(out), sql)
            t, m, _ = run(["sqlite3", os.path.join(self.dirs["sqlite3"], "bench.sqlite")], d,
                          stdin_text=script, peak=peak)
            return t, m
        if side == "postgres":
            t, m, _ = run(self.pg.psql(["--csv", "-t", "-o", out, "-c", sql]), d, peak=peak)
            return t, m
        if side == "duckdb":
            copy = "COPY (%s) TO '%s' (FORMAT csv, HEADER false)" % (sql, out)
            t, m, text = run(["node", os.path.join(HERE, "duck.js"),
                              os.path.join(self.dirs["duckdb"], "bench.duckdb"),
                              str(self.duck_threads), copy], d,
                             env=dict(os.environ, DUCKDB_MODULES=self.duck_modules), peak=peak,
                             capture=True)
            return float(text.split()[-1]) / 1000.0, m
        if side == "floor":
            lay = self.layout
            emp = os.path.join(self.dirs["kestrune"], "bench.emp")
            argv = [self.floor, step[0], "--data", emp, "--page", str(lay["page"]), "--out", out,
                    "--bytes", str(self.out_bytes.get(step[0], 0))]
            if step[0] == "lookup":
                argv += ["--key", os.path.join(self.dirs["kestrune"], "bench.kno")]
            else:
                argv += ["--slots", str(lay["slots"]), "--slot-size", str(lay["slot_size"]),
                         "--salary", str(lay["salary"]), "--hired", str(lay["hired"]),
                         "--dept", str(lay["dept_no"])]
            t, m, _ = run(argv, d, peak=peak, capture=True)
            return t, m
        raise ValueError(side)

    def close(self):
        if self.pg is not None:
            self.pg.stop()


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


def compare_rows(rows, ref, col, sorted_check):
    """rows against the reference rows (sqlite3's); returns a short verdict."""
    if len(rows) != len(ref):
        return "ROWS DIFFER %d/%d" % (len(rows), len(ref))
    if col is not None and sorted_check:
        order = [float(r[col]) for r in rows]
        rorder = [float(r[col]) for r in ref]
        if order != sorted(order) or order != rorder:
            return "ORDER DIFFERS"

    def norm(r):
        return tuple("%.6f" % float(c) if c.replace(".", "", 1).replace("-", "", 1).isdigit()
                     else c for c in r)

    aset, bset = sorted(map(norm, rows)), sorted(map(norm, ref))
    for a, b in zip(aset, bset):
        if len(a) != len(b) or not all(same_value(x, y) for x, y in zip(a, b)):
            return "VALUES DIFFER: %s / %s" % (",".join(a), ",".join(b))
    return "same %d rows" % len(rows)


def check_step(sides, step, side):
    ref = read_rows(sides.result_file("sqlite3", step))
    rows = read_rows(sides.result_file(side, step))
    # kestrune's group rows come in key order as sqlite3's do; the peers' need no order.
    return compare_rows(rows, ref, step[5], step[6] or side in ("kestrune", "before"))


def fmt_time(s):
    if s == 0:
        return "-"
    return "%.4f" % s if s < 0.01 else "%.3f" % s if s < 10 else "%.2f" % s


NAMES = {"kestrune": "kestrune", "before": "kestrune before", "sqlite3": "sqlite3", "postgres": "PostgreSQL",
         "duckdb": "DuckDB", "floor": "floor"}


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
    ap.add_argument("--peers", default=os.environ.get("PEERS", "sqlite3,postgres,duckdb,floor"),
                    help="systems beside kestrune; sqlite3 is always among them")
    ap.add_argument("--duckdb-modules", default=os.environ.get(
        "DUCKDB_MODULES", os.path.join("build-bench", "duckdb", "node_modules")),
        help="the node_modules folder holding @duckdb/node-api")
    ap.add_argument("--duckdb-threads", type=int, default=1,
                    help="DuckDB's threads for the queries (the load uses its own number)")
    ap.add_argument("--before", help="the bin folder of an earlier build, run beside as one "
                    "more system ('kestrune before') for before/after ratios")
    ap.add_argument("--before-schema", help="the schema of --before (default bench.ddl)")
    ap.add_argument("--floor", default=os.path.join("build-bench", "floor"),
                    help="the built floor program")
    args = ap.parse_args()
    wanted = args.steps.split(",")
    args.peers = ["sqlite3"] + [p for p in args.peers.split(",") if p and p != "sqlite3"]
    for p in args.peers:
        if p not in NAMES:
            sys.exit("unknown peer %s" % p)
    if args.before:
        args.peers.append("before")
    systems = ["kestrune"] + args.peers

    sides = Sides(args)
    try:
        sides.prepare()
        return measure(sides, args, systems, wanted)
    finally:
        sides.close()


def measure(sides, args, systems, wanted):
    times = {}  # step -> system -> [seconds]
    peaks = {}  # step -> system -> KiB

    def record(name, side, res, keep_peak):
        times.setdefault(name, {}).setdefault(side, []).append(res[0])
        if keep_peak:
            p = peaks.setdefault(name, {})
            p[side] = max(p.get(side, 0), res[1])

    def turn(r):
        k = r % len(systems)
        return systems[k:] + systems[:k]

    print("%d employees, %d load rounds, %d query rounds, work folder %s, systems %s" %
          (args.rows, args.load_runs, args.runs, sides.work, ", ".join(systems)), flush=True)
    for r in range(max(1, args.load_runs)):
        order = turn(r)
        if "floor" in order:  # the floor writes as many bytes as orvandel's load left
            order.remove("floor")
            order.append("floor")
        for side in order:
            res = sides.load(side)
            if "load" in wanted:
                record("load", side, res, True)
    verdicts = {}
    for r in range(args.runs + 1):  # round 0 warms the file cache and gives the rows to check
        for step in QUERIES:
            if step[0] not in wanted:
                continue
            order = turn(r)
            if r == 0 and "floor" in order:  # the floor writes as many bytes as kestrune's rows
                order.remove("floor")
                order.append("floor")
            for side in order:
                res = sides.query(side, step, r == 0)
                if r == 0:
                    peaks.setdefault(step[0], {})[side] = res[1]
                else:
                    record(step[0], side, res, False)
            if r == 0:
                verdicts[step[0]] = dict((side, check_step(sides, step, side))
                                         for side in systems
                                         if side not in ("sqlite3", "floor"))

    print()
    head = "| step | kestrune s |"
    for p in args.peers:
        head += " %s s (k ÷) |" % NAMES[p]
    head += " goal ÷ sqlite3 / floor | peak MiB %s | rows |" % " / ".join(
        NAMES[s] for s in systems if s not in ("postgres",))
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    goals = dict((q[0], (q[1], q[2])) for q in QUERIES)
    goals["load"] = LOAD_GOAL
    failed = False
    for name in ["load"] + [q[0] for q in QUERIES]:
        if name not in times:
            continue
        med = dict((s, statistics.median(v)) for s, v in times[name].items())
        line = "| %s | %s |" % (name, fmt_time(med["kestrune"]))
        for p in args.peers:
            m = med.get(p, 0)
            line += " %s (%s) |" % (fmt_time(m), "%.2f" % (med["kestrune"] / m) if m else "-")
        g = goals[name]
        line += " <= %.2f%s |" % (g[0], " / <= %.1f" % g[1] if g[1] else "")
        pk = peaks.get(name, {})
        line += " %s |" % " / ".join("%.1f" % (pk.get(s, 0) / 1024.0) for s in systems
                                     if s not in ("postgres",))
        v = verdicts.get(name)
        if v is None:
            line += " %d records |" % args.rows
        else:
            line += " %s |" % "; ".join("%s %s" % (NAMES[s], t) for s, t in v.items())
            if any(not t.startswith("same") for t in v.values()):
                failed = True
        print(line, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
