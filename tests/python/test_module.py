"""The Python module kestrune over the sample database: value kinds, missing values, errors,
statements without rows, the one-connection rule, quoting, and a large select read as a
stream. Expected values come from the sample's CSV files, not from the program's output."""

import datetime
import os
import subprocess
import sys
import tracemalloc

import pytest

import conftest
import kestrune

# The engine reads LOCKMGR once per process, at its first open: without it the lock table is
# "lockmgr" in the working directory of the first shared open.
LOCK_TABLE = os.environ.get("LOCKMGR")

GRADES = {"A": "associate", "B": "engineer", "C": "senior", "D": "lead", "E": "manager"}


def iso_date(text):
    return datetime.date.fromisoformat(text) if text else None


def as_float(text):
    return float(text) if text else 0.0


# ---- value kinds ---------------------------------------------------------------------------

def test_rows_keep_their_kinds(db, sample_rows):
    cur = db.execute("select emp_no, surname, first_name, grade, hired, salary from employee")
    names = [d[0] for d in cur.description]
    assert names == ["EMP_NO", "SURNAME", "FIRST_NAME", "GRADE", "HIRED", "SALARY"]
    assert [d[1] for d in cur.description] == ["int", "str", "str", "str", "date", "float"]
    assert cur.description[4][1] == kestrune.DATETIME
    assert cur.description[5][1] == kestrune.NUMBER
    assert cur.description[1][1] == kestrune.STRING
    rows = cur.fetchall()
    expected = [(int(e["emp_no"]), e["surname"], e["first_name"], GRADES[e["grade"]],
                 iso_date(e["hired"]), as_float(e["salary"]))
                for e in sample_rows["employees"]]
    assert sorted(rows) == sorted(expected)
    for row in rows:
        assert type(row[0]) is int and type(row[5]) is float
        assert row[4] is None or type(row[4]) is datetime.date
    assert cur.rowcount == len(expected)


def test_database_addresses_are_dbaddr(db, sample_rows):
    rows = db.execute("select db_addr(employee), emp_no from employee").fetchall()
    addrs = [r[0] for r in rows]
    assert all(isinstance(a, kestrune.DbAddr) for a in addrs)
    # Employees fill their own file (the second of the schema) slot by slot from 1.
    assert sorted(a.slot for a in addrs) == list(range(1, len(sample_rows["employees"]) + 1))
    assert {a.file for a in addrs} == {1}
    a = addrs[0]
    assert kestrune.DbAddr.from_int(int(a)) == a
    assert str(kestrune.DbAddr(3, 70000)) == "[3:70000]"


def test_path_through_a_set_and_aggregates(db, sample_rows):
    staff = db.execute("select dept_code, emp_no from staff").fetchall()
    members = {(e["staff"], int(e["emp_no"])) for e in sample_rows["employees"]}
    assert {r for r in staff if r[1] is not None} == members
    count, total = db.execute("select count(emp_no), sum(salary) from employee").fetchone()
    assert count == len(sample_rows["employees"])
    assert total == pytest.approx(sum(as_float(e["salary"]) for e in sample_rows["employees"]))


# ---- missing values ------------------------------------------------------------------------

def test_missing_values_are_none(db):
    # A department without staff still gives one row, its employee fields missing.
    rows = db.execute("select dept_code, emp_no, surname from staff where dept_code eq \"VOID\""
                      ).fetchall()
    assert rows == [("VOID", None, None)]
    # No date of hire (stored 0) names no day; a select of no rows folds to one empty aggregate.
    (hired,) = db.execute("select hired from employee where emp_no eq 9001").fetchall()[0]
    assert hired is None
    assert db.execute("select sum(salary) from employee where emp_no eq 1").fetchall() == [
        (None,)]


# ---- errors --------------------------------------------------------------------------------

ERRORS = [
    # statement, exception class, q_status, position
    ("select nosuch from employee", kestrune.ProgrammingError, 2, 7),
    ("select surname form employee", kestrune.ProgrammingError, 1, 15),
    ("select surname from nosuch", kestrune.ProgrammingError, None, 20),
    ("set width 512", kestrune.ProgrammingError, None, 10),
]


@pytest.mark.parametrize("statement,cls,status,position", ERRORS)
def test_errors_carry_status_position_and_message(db, statement, cls, status, position):
    with pytest.raises(cls) as info:
        db.execute(statement)
    err = info.value
    assert isinstance(err, kestrune.DatabaseError) and isinstance(err, kestrune.Error)
    assert err.q_status > 0
    if status is not None:
        assert err.q_status == status
    assert err.position == position
    assert err.message and err.statement == statement
    # The session goes on after a failed statement.
    assert db.execute("select count(emp_no) from employee").fetchone()[0] > 0


def test_error_while_reading_rows(db):
    cur = db.execute("select emp_no / 0 from employee")
    with pytest.raises(kestrune.DataError) as info:
        cur.fetchall()
    assert info.value.q_status == 79 and info.value.message == "divide by zero"


def test_one_statement_per_execute(db):
    with pytest.raises(kestrune.ProgrammingError):
        db.execute('select surname from employee; set width 10')
    # A ';' inside a literal is no end of the statement.
    assert db.execute('select surname from employee where surname eq "a;b";').fetchall() == []


def test_fetch_without_rows_is_an_error(db):
    cur = db.execute("set width 100")
    assert cur.description is None and cur.rowcount == -1
    with pytest.raises(kestrune.ProgrammingError):
        cur.fetchone()


# ---- statements without rows ---------------------------------------------------------------

def test_statements_that_set_things_up(db, tmp_path):
    # FIELD changes a column's display: hired shown as a plain number is no date any more.
    db.execute("field hired display as long(8)")
    cur = db.execute("select hired from employee where emp_no eq 1001")
    assert cur.description[0][1] == "int" and cur.fetchall() == [(20020904,)]
    # CREATE VIEW, then a select through it.
    db.execute("create view dept_people path department thru departments to employee thru staff")
    rows = db.execute("select dept_code, surname from dept_people where emp_no eq 1001").fetchall()
    assert rows == [("OPS", "Rossi")]
    # DEFINE: a macro the next statements expand.
    db.execute('define rich as "salary gt 80000"')
    rich = db.execute("select emp_no from employee where rich").fetchall()
    plain = db.execute("select emp_no from employee where salary gt 80000").fetchall()
    assert rich == plain and rich
    # RUN: a statement file that defines a view.
    (tmp_path / "mkview.qrf").write_text(
        "create view emp_work path employee thru emp_assignments to assignment thru "
        "emp_assignments;\n")
    db.execute("run mkview")
    n = db.execute("select count(hours) from emp_work where emp_no eq 1001").fetchone()[0]
    assert n >= 1


# ---- cursors -------------------------------------------------------------------------------

def test_fetch_calls_and_iteration(db, sample_rows):
    total = len(sample_rows["employees"])
    cur = db.cursor()
    cur.execute("select emp_no from employee order by emp_no")
    first = cur.fetchone()
    cur.arraysize = 7
    some = cur.fetchmany()
    more = cur.fetchmany(5)
    rest = list(cur)
    assert len(some) == 7 and len(more) == 5
    got = [first] + some + more + rest
    assert [r[0] for r in got] == sorted(int(e["emp_no"]) for e in sample_rows["employees"])
    assert cur.rowcount == total
    assert cur.fetchone() is None and cur.fetchall() == []


def test_a_later_statement_ends_an_open_select(db):
    a = db.execute("select emp_no from employee")
    a.fetchone()
    b = db.execute("select dept_code from department")
    assert len(b.fetchall()) == 9
    with pytest.raises(kestrune.InterfaceError):
        a.fetchone()
    # A cursor closed in the middle of its select ends it; the session goes on.
    with db.cursor() as c:
        c.execute("select emp_no from employee order by emp_no")
        assert c.fetchone() == (1001,)
    assert db.execute("select count(*) from department").fetchone() == (9,)


def test_shared_mode_logs_in_and_out(sample_dir, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "start.marker").write_text("")
    monkeypatch.setenv("SMLM_START_MARKER", str(tmp_path / "start.marker"))
    with kestrune.connect("sample", mode="s", user="sharer", path=sample_dir) as conn:
        cur = conn.execute("select surname from employee")
        assert cur.fetchone() is not None
        cur.close()  # ends the select: its read locks go
        assert conn.execute("select count(*) from project").fetchone() == (12,)
        assert (tmp_path / "sharer.qsd").exists()
    # Logged out: no user slot of the lock table is in use; the work files are gone.
    with open(LOCK_TABLE or tmp_path / "lockmgr", "rb") as f:
        f.seek(208)
        assert int.from_bytes(f.read(4), "little") == 0
    assert not (tmp_path / "sharer.qsd").exists()


# ---- one connection per process -------------------------------------------------------------

def test_second_connect_is_refused_until_the_first_closes(db, sample_dir):
    with pytest.raises(kestrune.InterfaceError, match="already open"):
        kestrune.connect("sample", mode="o", path=sample_dir)
    db.close()
    with kestrune.connect("sample", mode="o", path=sample_dir) as again:
        assert again.execute("select count(dept_code) from department").fetchone() == (9,)
    assert again.closed
    with pytest.raises(kestrune.InterfaceError):
        again.cursor()


def test_an_unclosed_session_is_closed_at_exit(sample_dir, tmp_path):
    script = ("import kestrune, sys\n"
              "db = kestrune.connect('sample', mode='o', user='leaver', path=sys.argv[1])\n"
              "print(db.execute('select count(*) from project').fetchone()[0])\n")
    run = subprocess.run([sys.executable, "-c", script, sample_dir], cwd=str(tmp_path),
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["12"]
    assert not list(tmp_path.glob("leaver.*"))


def test_connect_failures(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(kestrune.OperationalError) as info:
        kestrune.connect("nosuch", mode="o")
    assert info.value.q_status == -4
    assert "nosuch" in info.value.message and "invalid database" in info.value.message
    with pytest.raises(kestrune.InterfaceError):
        kestrune.connect("sample", mode="q")


@pytest.mark.parametrize("mode", ["s", "x"])
def test_shared_open_without_a_user_id_says_how_to_give_one(sample_dir, tmp_path, mode):
    # A process of its own: the engine keeps the first user id it was given.
    script = ("import kestrune, sys\n"
              "try:\n"
              "    kestrune.connect('sample', mode=sys.argv[2], path=sys.argv[1])\n"
              "except kestrune.OperationalError as e:\n"
              "    print(e.q_status)\n"
              "    print(e.message)\n")
    env = dict(os.environ)
    env.pop("DBUSERID", None)
    run = subprocess.run([sys.executable, "-c", script, sample_dir, mode], cwd=str(tmp_path),
                         env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    status, message = run.stdout.split("\n", 1)
    assert status == "-34"
    assert "user id" in message and "DBUSERID" in message and "mode='o'" in message


# ---- quoting -------------------------------------------------------------------------------

QUOTED = ["Rossi", 'say "hi"', "O'Neil", "semi;colon", "percent %1 kept", "", "x" * 511]


@pytest.mark.parametrize("text", QUOTED)
def test_quote_round_trips(db, text):
    assert db.execute("select %s" % kestrune.quote(text)).fetchall() == [(text,)]


def test_quote_in_a_condition(db):
    rows = db.execute('select first_name from employee where surname eq %s'
                      % kestrune.quote('Quote"s')).fetchall()
    assert rows == [("O'Neil",)]


@pytest.mark.parametrize("text", ["both \" and '", "nul\0", "x" * 512])
def test_quote_refuses_what_no_literal_can_hold(text):
    with pytest.raises(ValueError):
        kestrune.quote(text)


# ---- a large select streams ----------------------------------------------------------------

@pytest.fixture(scope="module")
def large_dir(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("large"))
    data = os.path.join(folder, "gen")
    subprocess.run([sys.executable, os.path.join(conftest.SAMPLES, "generate_sample.py"),
                    "--employees", "60000", "--out", data], check=True, env=conftest.tool_env())
    return conftest.build_sample(os.path.join(folder, "db"), data_dir=data)


@pytest.mark.parametrize("order", ["", " order by salary"])
def test_large_select_streams(large_dir, tmp_path, monkeypatch, order):
    monkeypatch.chdir(tmp_path)
    expected = conftest.read_csv(os.path.join(large_dir, "data", "employees.csv"))
    with kestrune.connect("sample", mode="o", user="pytest", path=large_dir) as conn:
        cur = conn.execute("select emp_no, salary from employee" + order)
        tracemalloc.start()
        count = 0
        total = 0
        last = None
        for emp_no, salary in cur:
            count += 1
            total += emp_no
            if order:
                assert last is None or salary >= last
                last = salary
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
    assert count == len(expected) == 60000
    assert total == sum(int(e["emp_no"]) for e in expected)
    # 60000 rows held at once take several megabytes; the stream holds one batch.
    assert peak < 1_000_000
