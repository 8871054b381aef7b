"""orvandel export --postgres: the sample database (with a department without staff, an employee
without a date of hire and texts holding quotes) is exported, loaded into a real PostgreSQL
server started for these tests on a private Unix socket, and the same questions are asked of
kestrune and of PostgreSQL: counts per record type, a path through every set as a JOIN, sums,
averages and dates. A dictionary whose names hold quotes and SQL punctuation shows that names
are quoted, not pasted."""

import csv
import glob
import io
import math
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import time

import pytest

import conftest
import kestrune

PORT = "5432"  # only names the socket file inside the private folder


def postgres_bin():
    dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                  key=lambda d: int(re.sub(r"\D", "", d.split("/")[-2]) or 0))
    for d in reversed(dirs):
        if all(os.access(os.path.join(d, p), os.X_OK) for p in ("initdb", "postgres", "psql")):
            return d
    return None


class Server:
    def __init__(self):
        self.bin = postgres_bin()
        self.root = tempfile.mkdtemp(prefix="kestrune-pg-")
        self.proc = None
        self.run_as = []
        if os.geteuid() == 0:
            # The server refuses to run as root: run it as nobody, in a folder nobody owns.
            user = pwd.getpwnam("nobody")
            os.chown(self.root, user.pw_uid, user.pw_gid)
            self.run_as = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                           "--clear-groups", "--"]
        self.log = os.path.join(self.root, "server.log")

    def start(self):
        data = os.path.join(self.root, "data")
        env = conftest.tool_env()
        subprocess.run(self.run_as + [os.path.join(self.bin, "initdb"), "-D", data, "-U",
                                      "kestrune", "--auth=trust", "-E", "UTF8", "--no-locale",
                                      "--no-sync"],
                       cwd=self.root, env=env, check=True, capture_output=True)
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                self.run_as + [os.path.join(self.bin, "postgres"), "-D", data, "-k", self.root,
                               "-p", PORT, "-c", "listen_addresses=", "-c", "fsync=off"],
                cwd=self.root, env=env, stdout=log, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL)
        for _ in range(300):
            if self.proc.poll() is not None:
                raise AssertionError("postgres ended: " + open(self.log).read())
            ready = subprocess.run([os.path.join(self.bin, "pg_isready"), "-q", "-h", self.root,
                                    "-p", PORT], env=env)
            if ready.returncode == 0:
                return
            time.sleep(0.2)
        raise AssertionError("postgres did not come up: " + open(self.log).read())

    def psql(self, *args, database="postgres", cwd=None):
        result = subprocess.run(
            [os.path.join(self.bin, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
             self.root, "-p", PORT, "-U", "kestrune", "-d", database, *args],
            cwd=cwd, env=conftest.tool_env(), capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError("psql %s failed: %s" % (" ".join(args), result.stderr))
        return result.stdout

    def rows(self, sql, database):
        out = self.psql("--csv", "-t", "-c", sql, database=database)
        return [tuple(r) for r in csv.reader(io.StringIO(out))]

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture(scope="module")
def server():
    if postgres_bin() is None:
        pytest.skip("no PostgreSQL server here (Debian package postgresql: initdb, postgres and "
                    "psql under /usr/lib/postgresql/*/bin); make test installs it as root")
    if os.geteuid() == 0 and shutil.which("setpriv") is None:
        pytest.skip("running as root without setpriv: the PostgreSQL server cannot be started")
    s = Server()
    try:
        s.start()
        yield s
    finally:
        s.stop()


def export(db_dir, out_dir):
    conftest.orvandel("export", os.path.join(db_dir, "sample"), "--postgres", out_dir,
                      cwd=db_dir)
    return out_dir


def load(server, out_dir, database):
    server.psql("-c", 'CREATE DATABASE "%s"' % database)
    server.psql("-f", "schema.sql", "-f", "load.sql", database=database, cwd=out_dir)


@pytest.fixture(scope="module")
def loaded(server, sample_dir, tmp_path_factory):
    out = export(sample_dir, str(tmp_path_factory.mktemp("export") / "pg"))
    load(server, out, "sample")
    return out


def canon(value):
    """One form for a cell of either side: numbers as rounded floats, NULL/None as None."""
    if value is None or value == "":
        return None
    if hasattr(value, "isoformat"):
        return value.isoformat()
    try:
        f = float(value)
    except (TypeError, ValueError):
        return str(value)
    return round(f, 4) if not math.isnan(f) else "nan"


def canon_rows(rows):
    return sorted((tuple(canon(v) for v in r) for r in rows), key=repr)


def kestrune_rows(db, statement):
    return canon_rows(db.execute(statement).fetchall())


# ---- the load ------------------------------------------------------------------------------

def test_schema_types_keys_and_set_columns(server, loaded):
    cols = dict(((t, c), (ty, n)) for t, c, ty, n in server.rows(
        "select table_name, column_name, data_type, coalesce(character_maximum_length, 0) "
        "from information_schema.columns where table_schema = 'public'", "sample"))
    assert cols[("employee", "hired")] == ("date", "0")
    assert cols[("employee", "salary")] == ("double precision", "0")
    assert cols[("employee", "surname")] == ("character varying", "23")
    assert cols[("employee", "emp_no")] == ("integer", "0")
    assert cols[("assignment", "hours")] == ("smallint", "0")
    assert cols[("employee", "db_addr")] == ("bigint", "0")
    # Primary keys: the unique keys; assignment (compound key only) by its address.
    pkeys = set(server.rows(
        "select tc.table_name, kcu.column_name from information_schema.table_constraints tc "
        "join information_schema.key_column_usage kcu on kcu.constraint_name = "
        "tc.constraint_name where tc.constraint_type = 'PRIMARY KEY' "
        "and tc.table_schema = 'public'", "sample"))
    assert pkeys == {("department", "dept_code"), ("employee", "emp_no"),
                     ("project", "proj_code"), ("assignment", "db_addr")}
    # One foreign key per set membership, commented with the set's name.
    fks = set(server.rows(
        "select conrelid::regclass::text, a.attname, confrelid::regclass::text, "
        "col_description(conrelid, a.attnum) from pg_constraint c join pg_attribute a on "
        "a.attrelid = c.conrelid and a.attnum = c.conkey[1] where contype = 'f'", "sample"))
    assert {(t, c, o) for t, c, o, _ in fks} == {
        ("employee", "staff", "department"), ("assignment", "emp_assignments", "employee"),
        ("assignment", "proj_assignments", "project")}
    for _, column, _, comment in fks:
        assert comment.startswith("set %s:" % column.upper())
    indexes = {r[0] for r in server.rows("select indexdef from pg_indexes where schemaname = "
                                         "'public'", "sample")}
    assert any("(surname)" in i for i in indexes)
    assert any("UNIQUE" in i and "(asg_emp, asg_proj)" in i for i in indexes)
    assert any("(staff)" in i for i in indexes)


def test_readme_tells_how_to_load_and_map_sets(loaded):
    text = open(os.path.join(loaded, "README")).read()
    assert "psql -f schema.sql -f load.sql" in text
    for s in ("STAFF", "EMP_ASSIGNMENTS", "PROJ_ASSIGNMENTS"):
        assert "set %s:" % s in text


# ---- the same questions asked of both ----------------------------------------------------------

@pytest.mark.parametrize("record", ["department", "employee", "project", "assignment"])
def test_counts_per_record_type(server, loaded, db, sample_rows, record):
    (n,) = db.execute("select count(*) from %s" % record).fetchone()
    assert server.rows('select count(*) from "%s"' % record, "sample") == [(str(n),)]
    assert n == len(sample_rows[record + "s"])


# Every set, and two longer paths, as kestrune path views and as PostgreSQL JOINs.
PATHS = {
    "departments": ("select dept_code, dept_name, budget from departments",
                    "select dept_code, dept_name, budget from department"),
    "staff": ("select dept_code, emp_no, surname from staff",
              "select d.dept_code, e.emp_no, e.surname from department d "
              "left join employee e on e.staff = d.dept_code"),
    "emp_assignments": ("select emp_no, asg_proj, hours from emp_assignments",
                        "select e.emp_no, a.asg_proj, a.hours from employee e "
                        "left join assignment a on a.emp_assignments = e.emp_no"),
    "proj_assignments": ("select proj_code, asg_emp, role from proj_assignments",
                         "select p.proj_code, a.asg_emp, a.role from project p "
                         "left join assignment a on a.proj_assignments = p.proj_code"),
}
VIEWS = {
    "dept_work": ("create view dept_work path department thru departments to employee thru "
                  "staff to assignment thru emp_assignments",
                  "select dept_code, emp_no, asg_proj from dept_work",
                  "select d.dept_code, e.emp_no, a.asg_proj from department d "
                  "left join employee e on e.staff = d.dept_code "
                  "left join assignment a on a.emp_assignments = e.emp_no"),
    # Member to owner: from each assignment to its project.
    "emp_work": ("create view emp_work path employee thru emp_assignments to assignment thru "
                 "emp_assignments to project thru proj_assignments",
                 "select emp_no, asg_proj, proj_name from emp_work",
                 "select e.emp_no, a.asg_proj, p.proj_name from employee e "
                 "left join assignment a on a.emp_assignments = e.emp_no "
                 "left join project p on p.proj_code = a.proj_assignments"),
}


def test_every_set_has_a_path_case(loaded):
    schema = open(os.path.join(loaded, "schema.sql")).read()
    sets = {s.lower() for s in re.findall(r"IS E'set ([A-Z_]+):", schema)}
    assert sets and sets | {"departments"} == set(PATHS)


@pytest.mark.parametrize("name", sorted(PATHS))
def test_set_path_as_join(server, loaded, db, name):
    ours, theirs = PATHS[name]
    expected = kestrune_rows(db, ours)
    assert expected
    assert canon_rows(server.rows(theirs, "sample")) == expected


@pytest.mark.parametrize("name", sorted(VIEWS))
def test_longer_path_as_joins(server, loaded, db, name):
    create, ours, theirs = VIEWS[name]
    db.execute(create)
    assert canon_rows(server.rows(theirs, "sample")) == kestrune_rows(db, ours)


AGGREGATES = [
    ("select count(salary), sum(salary), avg(salary), min(salary), max(salary) from employee",
     "select count(salary), sum(salary), avg(salary), min(salary), max(salary) from employee"),
    # The average of integers is integer division in the query language.
    ("select sum(hours), avg(hours) from assignment",
     "select sum(hours), sum(hours) / count(hours) from assignment"),
    ("select sum(proj_budget), avg(proj_budget) from project",
     "select sum(proj_budget), avg(proj_budget) from project"),
    ("select dept_code, count(emp_no), sum(salary), avg(salary) from staff group by dept_code",
     "select d.dept_code, count(e.emp_no), sum(e.salary), avg(e.salary) from department d "
     "left join employee e on e.staff = d.dept_code group by d.dept_code"),
]


@pytest.mark.parametrize("ours,theirs", AGGREGATES)
def test_sums_and_averages(server, loaded, db, ours, theirs):
    assert canon_rows(server.rows(theirs, "sample")) == kestrune_rows(db, ours)


def test_dates_and_texts_arrive_unchanged(server, loaded, db):
    ours = kestrune_rows(db, "select emp_no, hired, surname, first_name from employee")
    theirs = canon_rows(server.rows(
        "select emp_no, hired, surname, first_name from employee", "sample"))
    assert theirs == ours
    # No date of hire is NULL; texts with both kinds of quote came through.
    assert server.rows("select hired is null, surname, first_name from employee "
                       "where emp_no = 9001", "sample") == [("t", 'Quote"s', "O'Neil")]


# ---- names are quoted ------------------------------------------------------------------------

# Same-length replacements in the dictionary's name lines: quotes, backslash, ';' and '--'.
HOSTILE = {b"\nDEPT_NAME\n": b'\nDEPT"NAME\n', b"\nLOCATION\n": b"\nL);--\\'N\n",
           b"\nSTAFF\n": b"\nS'\\;F\n", b"\nPROJECT\n": b'\nPRO"ECT\n'}


def test_hostile_names_are_quoted(server, sample_dir, tmp_path):
    db_dir = str(tmp_path / "db")
    shutil.copytree(sample_dir, db_dir)
    path = os.path.join(db_dir, "sample.dbd")
    data = open(path, "rb").read()
    for old, new in HOSTILE.items():
        assert data.count(old) == 1, old
        data = data.replace(old, new)
    open(path, "wb").write(data)
    out = export(db_dir, str(tmp_path / "pg"))
    load(server, out, "hostile")
    cols = {(t, c) for t, c in server.rows(
        "select table_name, column_name from information_schema.columns "
        "where table_schema = 'public'", "hostile")}
    assert {("department", 'dept"name'), ("department", "l);--\\'n"), ("employee", "s'\\;f"),
            ('pro"ect', "proj_code")} <= cols
    assert server.rows("select col_description('employee'::regclass, attnum) from pg_attribute "
                       "where attrelid = 'employee'::regclass and attname = E's\\'\\\\;f'",
                       "hostile") == [("set S'\\;F: owner DEPARTMENT (dept_code), member "
                                       "EMPLOYEE",)]
    assert server.rows('select count(*) from "pro""ect"', "hostile") == [("12",)]
    assert server.rows('select count(*) from employee where "s\'\\;f" is not null',
                       "hostile") == server.rows("select count(*) from employee", "hostile")


def test_export_refuses_a_missing_database(tmp_path):
    result = subprocess.run([os.path.join(conftest.BIN, "orvandel"), "export", "nosuch",
                             "--postgres", str(tmp_path / "out")], cwd=str(tmp_path),
                            env=conftest.tool_env(), capture_output=True, text=True)
    assert result.returncode == 1 and "nosuch" in result.stderr
    assert not (tmp_path / "out").exists()
    usage = subprocess.run([os.path.join(conftest.BIN, "orvandel"), "export", "sample"],
                           cwd=str(tmp_path), env=conftest.tool_env(), capture_output=True,
                           text=True)
    assert usage.returncode == 2 and "--postgres" in usage.stderr


def test_a_stored_value_that_is_no_date_fails_and_changes_nothing(tmp_path):
    db_dir = conftest.build_sample(str(tmp_path / "db"), extra={
        "employees.csv": [["9002", "Baddate", "Ann", "A", "20241399", "1", "", "", "", "ENG"]]})
    out = tmp_path / "pg"
    out.mkdir()
    (out / "schema.sql").write_text("kept\n")
    result = subprocess.run([os.path.join(conftest.BIN, "orvandel"), "export",
                             os.path.join(db_dir, "sample"), "--postgres", str(out)],
                            cwd=db_dir, env=conftest.tool_env(), capture_output=True, text=True)
    assert result.returncode == 1
    assert "hired" in result.stderr and "20241399" in result.stderr
    assert sorted(os.listdir(out)) == ["schema.sql"]
    assert (out / "schema.sql").read_text() == "kept\n"


# ---- every field type --------------------------------------------------------------------------

def address_number(text):
    """The FILE:SLOT text of dump as the 64-bit number of export; 0 (null) as NULL."""
    if text in ("", "0"):
        return ""
    file, slot = text.split(":")
    return str((int(file) << 56) | int(slot))


def test_every_field_type_arrives(server, tmp_path):
    fixtures = os.path.join(conftest.SOURCE, "tests", "fixtures")
    db_dir = str(tmp_path / "db")
    os.makedirs(db_dir)
    conftest.orvandel("compile", os.path.join(fixtures, "orvandel_types.ddl"), "-o", db_dir,
                      cwd=db_dir)
    conftest.orvandel("init", "types", cwd=db_dir)
    conftest.orvandel("load", "types", "holder", os.path.join(fixtures, "orvandel_holders.csv"),
                      cwd=db_dir)
    conftest.orvandel("load", "types", "item", os.path.join(fixtures, "orvandel_items.csv"),
                      cwd=db_dir)
    out = str(tmp_path / "pg")
    conftest.orvandel("export", "types", "--postgres", out, cwd=db_dir)
    load(server, out, "types")

    types = dict(server.rows("select column_name, data_type from information_schema.columns "
                             "where table_name = 'item'", "types"))
    assert types["serial"] == "bigint"           # unsigned int
    assert types["us"] == "integer"              # unsigned short
    assert types["s"] == "smallint"
    assert types["f"] == "real" and types["d"] == "double precision"
    assert types["ref"] == "bigint" and types["lines[1]"] == "character varying"
    assert types["items"] == types["items_by_l"] == "character varying"  # the holder's code
    pkeys = set(server.rows(
        "select tc.table_name, kcu.column_name from information_schema.table_constraints tc "
        "join information_schema.key_column_usage kcu on kcu.constraint_name = "
        "tc.constraint_name where tc.constraint_type = 'PRIMARY KEY' "
        "and tc.table_schema = 'public'", "types"))
    assert pkeys == {("holder", "code"), ("item", "serial")}
    indexes = {r[0] for r in server.rows("select indexdef from pg_indexes where tablename = "
                                         "'item'", "types")}
    assert any("UNIQUE" in i and "(label, serial)" in i for i in indexes)  # compound unique
    assert any("UNIQUE" not in i and "(flag, l)" in i for i in indexes)     # compound
    assert any("UNIQUE" in i and "(tag)" in i for i in indexes)   # optional unique: NULL if absent
    assert server.rows("select serial from item where tag is null order by serial", "types") == [
        (r["serial"],) for r in conftest.read_csv(os.path.join(fixtures, "orvandel_items.csv"))
        if not r["tag"]]

    # Every value as dump writes it, read back from PostgreSQL.
    dump = conftest.orvandel("dump", "types", "item", cwd=db_dir).stdout
    rows = list(csv.reader(io.StringIO(dump)))
    header, records = rows[0], rows[1:]
    columns = ", ".join('"%s"' % c for c in header)
    theirs = server.rows("select %s from item" % columns, "types")
    ours = []
    for r in records:
        cells = dict(zip(header, r))
        cells["ref"] = address_number(cells["ref"])
        ours.append([cells[c] for c in header])
    assert canon_rows(theirs) == canon_rows(ours)
    assert len(theirs) == len(records) >= 2
