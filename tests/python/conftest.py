"""Fixtures of the Python tests: test databases built with the orvandel tool of the build tree
from the sample schema and its CSV data (plus rows a test adds), in temporary folders.

The build's CTest entries set KESTRUNE_BIN (the programs), KESTRUNE_SOURCE (the source tree) and
PYTHONPATH (build/python) for these tests."""

import csv
import os
import shutil
import subprocess

import pytest

SOURCE = os.environ.get("KESTRUNE_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("KESTRUNE_BIN", os.path.join(SOURCE, "build-test", "bin"))
SAMPLES = os.path.join(SOURCE, "samples")
SAMPLE_DATA = os.path.join(SAMPLES, "data")


def tool_env():
    """The environment for the programs of the build: a sanitizer build's programs carry their
    runtime themselves and must not get it preloaded a second time."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env["LC_ALL"] = "C"
    return env


def orvandel(*args, cwd):
    result = subprocess.run([os.path.join(BIN, "orvandel"), *args], cwd=cwd, env=tool_env(),
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError("orvandel %s failed (%d): %s%s" % (
            " ".join(args), result.returncode, result.stdout, result.stderr))
    return result


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def build_sample(folder, data_dir=SAMPLE_DATA, extra=None):
    """Builds database `sample` in folder from the CSV files of data_dir; extra maps a CSV file
    name to rows (lists of cells) appended to its copy. Returns the folder."""
    os.makedirs(folder, exist_ok=True)
    data = os.path.join(folder, "data")
    shutil.copytree(data_dir, data)
    for name, rows in (extra or {}).items():
        with open(os.path.join(data, name), "a", newline="") as f:
            csv.writer(f, lineterminator="\n").writerows(rows)
    orvandel("compile", os.path.join(SAMPLES, "sample.ddl"), "-o", folder, cwd=folder)
    orvandel("init", "sample", "--force", cwd=folder)
    orvandel("load", "sample", "-m", os.path.join(data, "sample.load"), cwd=folder)
    shutil.copy(os.path.join(SAMPLES, "sample.qif"), folder)
    return folder


# A department without staff and an employee with no date of hire, no salary and no
# assignments: the rows that give missing values.
EXTRA_ROWS = {
    "departments.csv": [["VOID", "Empty Rooms", "Nowhere", "0"]],
    "employees.csv": [["9001", "Quote\"s", "O'Neil", "A", "", "", "", "", "", "ENG"]],
}


@pytest.fixture(scope="session")
def sample_dir(tmp_path_factory):
    return build_sample(str(tmp_path_factory.mktemp("sample")), extra=EXTRA_ROWS)


@pytest.fixture(scope="session")
def sample_rows():
    """The CSV rows the sample database is built from, extra rows included."""
    rows = {}
    for name in ("departments", "employees", "projects", "assignments"):
        rows[name] = read_csv(os.path.join(SAMPLE_DATA, name + ".csv"))
        header = list(rows[name][0].keys())
        for extra in EXTRA_ROWS.get(name + ".csv", []):
            rows[name].append(dict(zip(header, extra)))
    return rows


@pytest.fixture
def db(sample_dir, tmp_path, monkeypatch):
    """A one-user connection to the sample database; its work files go to the test's folder."""
    import kestrune
    monkeypatch.chdir(tmp_path)
    conn = kestrune.connect("sample", mode="o", user="pytest", path=sample_dir)
    yield conn
    conn.close()
