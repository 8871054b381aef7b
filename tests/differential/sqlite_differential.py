#!/usr/bin/env python3
"""Differential test of kestrune's select results against sqlite3.

Each round makes a random schema (an owner record type and a member record type joined by a
set, with fields of every plain type, unique, duplicate, compound and descending keys), random
data loaded with `orvandel load` (members connected through their owner-key column, some owners
without members), and random selects in the part of the query language whose meaning maps
exactly onto SQL. The same rows go into an in-memory sqlite3 database, and each select is
translated into SQL with this system's rules written out rather than SQL's:

- arithmetic on integers is 64-bit: an int column that passes 2^31 (int + int, SUM) keeps its
  value;
- a float field holds what a 32-bit float holds; doubles are shown with 6 decimals;
- AVG is the sum over the count of the present values, truncated for integers;
- a path row whose member is missing has no member values (LEFT JOIN), and a comparison with a
  missing value is unknown, so the row is not selected (as with NULL);
- LIKE patterns use * and ? (GLOB, which is case-sensitive as LIKE is here);
- text compares and sorts by its bytes;
- rows come as a CSV file (INTO CSV FILE), so no display width cuts a value.

Results are compared as multisets of rows; with ORDER BY the ordered columns must also come in
order. Prints the seed, the number of queries, the agreements and the mismatches by cause, and
fails on any mismatch. `--rounds` and `--queries` make a larger run.
"""
import argparse
import csv
import os
import random
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile

INT_MIN, INT_MAX = -2**31, 2**31 - 1


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class Field:
    def __init__(self, name, kind, key=None, length=0):
        self.name = name
        self.kind = kind      # int, uint, long, short, float, double, char
        self.key = key        # None, "key", "unique key"
        self.length = length  # char: declared length

    def ddl(self):
        decl = {"int": "int", "uint": "unsigned int", "long": "long", "short": "short",
                "float": "float", "double": "double", "char": "char"}[self.kind]
        text = "%s %s" % (decl, self.name)
        if self.kind == "char":
            text += "[%d]" % self.length
        return ((self.key + " ") if self.key else "") + text + ";"

    def numeric(self):
        return self.kind != "char"

    def integer(self):
        return self.kind in ("int", "uint", "long", "short")

    def random_value(self, rnd, distinct_from=None):
        k = self.kind
        if k == "int":
            return rnd.choice([rnd.randint(-50, 50), rnd.randint(-50, 50),
                               rnd.choice([INT_MAX, INT_MAX - 1, INT_MIN + 1, 0])])
        if k == "uint":
            return rnd.choice([rnd.randint(0, 100), rnd.choice([3000000000, 4000000000, 5])])
        if k == "short":
            return rnd.randint(-300, 300)
        if k == "long":  # 32 bits in the schema language
            return rnd.choice([rnd.randint(-1000, 1000), rnd.randint(INT_MIN, INT_MAX)])
        if k == "float":
            return f32(rnd.choice([0.5, 0.25, -1.5, 3.0, 10.0, 1e10, 0.1, 2.75, 100.5]))
        if k == "double":
            return rnd.choice([0.5, -2.25, 3.0, 1234.5, 0.1, 1e9, 7.0])
        return "".join(rnd.choice("abcAB") for _ in range(rnd.randint(0, min(5, self.length - 1))))


class Schema:
    def __init__(self, rnd):
        self.owner = [Field("ok", "int", "unique key")]
        kinds = ["int", "uint", "long", "short", "float", "double", "char"]
        for i in range(rnd.randint(3, 5)):
            kind = rnd.choice(kinds)
            key = rnd.choice([None, None, "key"])
            self.owner.append(Field("o%d" % i, kind, key, rnd.choice([2, 8, 12])))
        # A compound key over two integer fields, its first part descending or not.
        ints = [f for f in self.owner[1:] if f.kind in ("int", "long", "short")]
        self.compound = None
        if len(ints) >= 2 and rnd.random() < 0.7:
            self.compound = (ints[0].name, rnd.choice(["descending", "ascending"]), ints[1].name)
        self.member = []
        for i in range(rnd.randint(2, 4)):
            kind = rnd.choice(kinds)
            key = rnd.choice([None, "key"])
            self.member.append(Field("m%d" % i, kind, key, rnd.choice([2, 6, 10])))

    def ddl(self):
        keys = ["own.%s" % f.name for f in self.owner if f.key]
        keys += ["mem.%s" % f.name for f in self.member if f.key]
        lines = ["database dq page size 1024;",
                 'data file "dq.dat" contains system, own, mem;']
        if self.compound:
            keys.append("own.ck")
        lines.append('key file "dq.key" contains %s;' % ", ".join(keys))
        body = " ".join(f.ddl() for f in self.owner)
        if self.compound:
            body += " compound key ck (%s %s, %s ascending);" % self.compound
        lines.append("record own { %s }" % body)
        lines.append("record mem { %s }" % " ".join(f.ddl() for f in self.member))
        lines.append("set sy { owner system; member own by ok; order ascending; }")
        lines.append("set s { owner own; member mem; order last; }")
        return "\n".join(lines) + "\n"

    def field(self, name):
        for f in self.owner + self.member:
            if f.name == name:
                return f
        raise KeyError(name)


def make_data(rnd, schema):
    owners = []
    used = set()
    for _ in range(rnd.randint(4, 12)):
        ok = rnd.randint(1, 60)
        while ok in used:
            ok = rnd.randint(1, 60)
        used.add(ok)
        owners.append([ok] + [f.random_value(rnd) for f in schema.owner[1:]])
    members = []
    okeys = [o[0] for o in owners]
    for _ in range(rnd.randint(0, 20)):
        members.append([f.random_value(rnd) for f in schema.member] + [rnd.choice(okeys)])
    return owners, members


def csv_text(v):
    if isinstance(v, float):
        return repr(v)
    return str(v)


def write_csv(path, names, rows):
    with open(path, "w", newline="") as out:
        w = csv.writer(out, lineterminator="\n")
        w.writerow(names)
        for r in rows:
            w.writerow([csv_text(v) for v in r])


# ---- queries ---------------------------------------------------------------------------------

class Query:
    def __init__(self, kq, sql, ordered=None, kinds=None):
        self.kq = kq            # the statement without "report" and the INTO clause
        self.sql = sql
        self.ordered = ordered or []  # (column index, descending) that must come in order
        self.kinds = kinds      # per column: "int", "double" or "text"


def literal(rnd, f):
    if f.kind == "char":
        return '"%s"' % f.random_value(rnd), "'%s'" % None
    v = f.random_value(rnd)
    if f.kind in ("float", "double"):
        text = "%.2f" % v if abs(v) < 1e6 else "%.1f" % v
    else:
        text = str(v)
    return text, text


def lit(rnd, f):
    if f.kind == "char":
        t = f.random_value(rnd)
        return '"%s"' % t, "'%s'" % t
    if f.kind in ("float", "double"):
        v = rnd.choice([0.5, 3.0, 0.25, 100.5, -1.5, 1e10])
        return repr(v), repr(v)
    v = f.random_value(rnd)
    if rnd.random() < 0.2:
        # A whole number written as a double: the integer it stands for.
        return "%d.0" % v, "%d.0" % v
    return str(v), str(v)


def condition(rnd, fields, qual):
    """One predicate: (kestrune text, SQL text). NOT belongs to the predicate (x not in ...)."""
    # Unsigned fields take part in no comparison: the comparison of an unsigned 32-bit value
    # with a negative literal is not SQL's.
    fields = [f for f in fields if f.kind != "uint"] or [fields[0]]
    f = rnd.choice(fields)
    col = qual(f)
    negate = rnd.random() < 0.15
    knot = "not " if negate else ""
    r = rnd.random()
    if r < 0.45:
        op = rnd.choice(["=", "<>", "<", "<=", ">", ">="])
        k, sq = lit(rnd, f)
        kop = {"<>": "ne"}.get(op, op)
        kq, sql = "%s %s%s %s" % (f.name, knot, kop, k), "%s %s %s" % (col, op, sq)
    elif r < 0.6:
        a, sa = lit(rnd, f)
        b, sb = lit(rnd, f)
        kq, sql = ("%s %sbetween %s and %s" % (f.name, knot, a, b),
                   "%s BETWEEN %s AND %s" % (col, sa, sb))
    elif r < 0.8:
        vals = [lit(rnd, f) for _ in range(rnd.randint(1, 3))]
        kq, sql = ("%s %sin (%s)" % (f.name, knot, ", ".join(v[0] for v in vals)),
                   "%s IN (%s)" % (col, ", ".join(v[1] for v in vals)))
    elif f.kind == "char":
        prefix = "".join(rnd.choice("abA") for _ in range(rnd.randint(0, 2)))
        kq, sql = '%s %slike "%s*"' % (f.name, knot, prefix), "%s GLOB '%s*'" % (col, prefix)
    else:
        k, sq = lit(rnd, f)
        kq, sql = "%s %sge %s" % (f.name, knot, k), "%s >= %s" % (col, sq)
    return kq, ("NOT (%s)" % sql) if negate else sql


def where(rnd, fields, qual):
    if rnd.random() < 0.3:
        return "", ""
    k, s = condition(rnd, fields, qual)
    if rnd.random() < 0.4:
        k2, s2 = condition(rnd, fields, qual)
        conn = rnd.choice(["and", "or"])
        k, s = "%s %s %s" % (k, conn, k2), "(%s) %s (%s)" % (s, conn.upper(), s2)
    return " where " + k, " WHERE " + s


def kind_of(f):
    if f.integer():
        return "int"
    if f.numeric():
        return "double"
    return "text"


def column(rnd, f, qual, may_be_missing=False):
    """A select column over field f: (kestrune text, SQL text, kind). The arithmetic follows
    this system's rules: an int field minus an integer is a 32-bit difference, a missing value
    plus or minus a number gives that number, times or divided by a number gives nothing."""
    col = qual(f)
    r = rnd.random()
    arithmetic = f.numeric() and f.kind != "uint"  # unsigned arithmetic is not SQL's
    if arithmetic and f.integer() and r < 0.25:
        n = rnd.randint(1, 100)
        op = rnd.choice(["+", "-", "*"])
        if op == "-" and f.kind in ("int", "short"):
            value = "wrap32(%s - %d)" % (col, n)
        else:
            value = "(%s %s %d)" % (col, op, n)
        if op in "+-":
            value = "(CASE WHEN %s IS NULL THEN %d ELSE %s END)" % (col, n, value)
        return "%s %s %d" % (f.name, op, n), value, "int"
    if arithmetic and f.integer() and r < 0.35 and not may_be_missing:
        return "-%s" % f.name, "(-%s)" % col, "int"
    if arithmetic and not f.integer() and r < 0.3:
        n = rnd.randint(1, 4)
        op = rnd.choice(["*", "+", "-", "/"])
        value = "(%s %s %d.0)" % (col, op, n)
        if op in "+-":
            value = "(CASE WHEN %s IS NULL THEN %d.0 ELSE %s END)" % (col, n, value)
        return "%s %s %d" % (f.name, op, n), value, "double"
    return f.name, col, kind_of(f)


def one_type_query(rnd, schema):
    fields = schema.owner
    qual = lambda f: f.name
    r = rnd.random()
    wk, ws = where(rnd, fields, qual)
    if r < 0.55:
        cols = [column(rnd, rnd.choice(fields), qual) for _ in range(rnd.randint(1, 3))]
        distinct = rnd.random() < 0.2
        kq = "select %s%s from own%s" % ("distinct " if distinct else "",
                                          ", ".join(c[0] for c in cols), wk)
        sql = "SELECT %s%s FROM own%s" % ("DISTINCT " if distinct else "",
                                          ", ".join(c[1] for c in cols), ws)
        ordered = []
        if rnd.random() < 0.6:
            n = rnd.randint(1, len(cols))
            desc = rnd.random() < 0.4
            kq += " order by %d%s" % (n, " desc" if desc else "")
            ordered = [(n - 1, desc)]
        return Query(kq, sql, ordered, [c[2] for c in cols])
    if r < 0.8:
        g = rnd.choice(fields)
        aggs, kinds = [], [kind_of(g)]
        for _ in range(rnd.randint(1, 2)):
            aggs.append(aggregate(rnd, fields, qual))
            kinds.append(aggs[-1][2])
        kq = "select %s, %s from own%s group by %s" % (g.name, ", ".join(a[0] for a in aggs),
                                                       wk, g.name)
        sql = "SELECT %s, %s FROM own%s GROUP BY %s" % (g.name, ", ".join(a[1] for a in aggs),
                                                        ws, g.name)
        return Query(kq, sql, [(0, False)], kinds)
    aggs = [aggregate(rnd, fields, qual) for _ in range(rnd.randint(1, 3))]
    kq = "select %s from own%s" % (", ".join(a[0] for a in aggs), wk)
    sql = "SELECT %s FROM own%s" % (", ".join(a[1] for a in aggs), ws)
    return Query(kq, sql, [], [a[2] for a in aggs])


def aggregate(rnd, fields, qual):
    numeric = [f for f in fields if f.numeric()]
    fn = rnd.choice(["count", "sum", "avg", "min", "max", "countstar"])
    if fn == "countstar" or not numeric:
        return "count(*)", "COUNT(*)", "int"
    f = rnd.choice(numeric if fn in ("sum", "avg") else fields)
    col = qual(f)
    if fn == "count":
        return "count(%s)" % f.name, "COUNT(%s)" % col, "int"
    if fn == "avg":
        if f.integer():
            # The sum over the count, truncated toward zero.
            return ("avg(%s)" % f.name,
                    "(CASE WHEN COUNT(%s) = 0 THEN NULL ELSE SUM(%s) / COUNT(%s) END)" %
                    (col, col, col), "int")
        return "avg(%s)" % f.name, "AVG(%s)" % col, "double"
    return "%s(%s)" % (fn, f.name), "%s(%s)" % (fn.upper(), col), kind_of(f)


def path_query(rnd, schema):
    """A select along the path own -> mem: owners without members give one row without them."""
    of = rnd.choice(schema.owner)
    mf = rnd.choice(schema.member)
    qual_o = lambda f: "own." + f.name
    qual_m = lambda f: "mem." + f.name
    cols = [column(rnd, of, qual_o), column(rnd, mf, qual_m, may_be_missing=True)]
    wk, ws = where(rnd, schema.owner, qual_o)
    kq = "select %s from vpath%s" % (", ".join(c[0] for c in cols), wk)
    sql = ("SELECT %s FROM own LEFT JOIN mem ON mem.s = own.ok%s" %
           (", ".join(c[1] for c in cols), ws))
    ordered = []
    if rnd.random() < 0.5:
        kq += " order by 1"
        ordered = [(0, False)]
    return Query(kq, sql, ordered, [c[2] for c in cols])


# ---- comparison ------------------------------------------------------------------------------

def norm(value, kind):
    """A value as kestrune writes it into a CSV file."""
    if value is None:
        return ""
    if kind == "double" or isinstance(value, float):
        return "%.6f" % float(value)
    if kind == "int":
        return str(int(value))
    return str(value)


def sort_key(text, kind):
    if text == "":
        return (0, 0)
    if kind == "int":
        return (1, int(text))
    if kind == "double":
        return (1, float(text))
    return (1, text.encode())


def compare(q, got_rows, want_rows):
    if sorted(got_rows) != sorted(want_rows):
        return "rows" if len(got_rows) == len(want_rows) else "row count"
    for col, desc in q.ordered:
        keys = [sort_key(r[col], q.kinds[col]) for r in got_rows if r[col] != ""]
        if keys != sorted(keys, reverse=desc):
            return "order"
    return None


def run_round(args, rnd, work, figures, failures):
    schema = Schema(rnd)
    owners, members = make_data(rnd, schema)
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "dq.ddl"), "w") as out:
        out.write(schema.ddl())
    onames = [f.name for f in schema.owner]
    mnames = [f.name for f in schema.member] + ["s"]
    write_csv(os.path.join(work, "own.csv"), onames, owners)
    write_csv(os.path.join(work, "mem.csv"), mnames, members)
    env = dict(os.environ, LC_ALL="C", DBUSERID="dq", TZ="UTC")
    orvandel = os.path.join(args.bin, "orvandel")
    for cmd in (["compile", "dq.ddl", "-o", "."], ["init", "dq", "--force"],
                ["load", "dq", "own", "own.csv"], ["load", "dq", "mem", "mem.csv"]):
        p = subprocess.run([orvandel] + cmd, cwd=work, env=env, capture_output=True, text=True)
        if p.returncode != 0:
            raise SystemExit("orvandel %s failed: %s\n%s" % (cmd[0], p.stderr, schema.ddl()))

    db = sqlite3.connect(":memory:")
    db.create_function("wrap32", 1, lambda v: None if v is None else
                       ((int(v) + 2**31) % 2**32) - 2**31)
    db.execute("CREATE TABLE own (%s)" % ", ".join(onames))
    db.execute("CREATE TABLE mem (%s)" % ", ".join(mnames))
    db.executemany("INSERT INTO own VALUES (%s)" % ",".join("?" * len(onames)), owners)
    db.executemany("INSERT INTO mem VALUES (%s)" % ",".join("?" * len(mnames)), members)

    queries = []
    for _ in range(args.queries):
        queries.append(path_query(rnd, schema) if rnd.random() < 0.25 else
                       one_type_query(rnd, schema))
    script = ["create view vpath path own thru sy to mem thru s;"]
    for i, q in enumerate(queries):
        script.append('report %s into csv file "q%d.csv";' % (q.kq, i))
    p = subprocess.run([os.path.join(args.bin, "kestrune"), "-n", "-o", "dq"], cwd=work, env=env,
                       input="\n".join(script) + "\n", capture_output=True, text=True, timeout=600)
    for i, q in enumerate(queries):
        figures["queries"] += 1
        want = [tuple(norm(v, q.kinds[j]) for j, v in enumerate(row))
                for row in db.execute(q.sql).fetchall()]
        path = os.path.join(work, "q%d.csv" % i)
        if not os.path.exists(path):
            cause = "refused by kestrune"
            got = None
        else:
            with open(path, newline="") as f:
                rows = list(csv.reader(f))
            got = [tuple(r) for r in rows[1:]]
            cause = compare(q, got, want)
        if cause is None:
            figures["agreements"] += 1
            continue
        figures.setdefault(cause, 0)
        figures[cause] += 1
        failures.append("%s: %s\n  sql: %s\n  kestrune: %s\n  sqlite:   %s" %
                        (cause, q.kq, q.sql, got if got is None else got[:6], want[:6]))
    if p.returncode != 0 and not failures:
        failures.append("kestrune exited with %d: %s" % (p.returncode, p.stderr[-500:]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--queries", type=int, default=40)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print("sqlite differential: seed %d, %d rounds of %d queries" %
          (seed, args.rounds, args.queries))
    rnd = random.Random(seed)
    root = tempfile.mkdtemp(prefix="differential-")
    figures = {"queries": 0, "agreements": 0}
    failures = []
    try:
        for n in range(args.rounds):
            run_round(args, rnd, os.path.join(root, "round%d" % n), figures, failures)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("kept", root)
    causes = {k: v for k, v in figures.items() if k not in ("queries", "agreements")}
    print("queries %d, agreements %d, mismatches %d%s" %
          (figures["queries"], figures["agreements"], sum(causes.values()),
           "".join(", %s %d" % kv for kv in sorted(causes.items()))))
    for f in failures[:20]:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
