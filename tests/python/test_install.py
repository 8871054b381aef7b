"""`pip install` of the module, from the top of the source tree and from python/, into a fresh
virtual environment, offline (no index): the build backend needs nothing outside the standard
library. The wheel packs the module of this build tree as it is (config settings build-dir and
pack-only): nothing is compiled, and no program of the tree is relinked while other tests run."""

import os
import subprocess
import sys

import pytest

import conftest

BUILD = os.environ.get("KESTRUNE_BUILD")


@pytest.mark.skipif(not BUILD, reason="KESTRUNE_BUILD (the build tree) is not set")
@pytest.mark.parametrize("folder", ["", "python"], ids=["top", "python"])
def test_pip_install_offline_into_a_venv(tmp_path, sample_dir, folder):
    venv = tmp_path / "venv"
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)  # the installed module, not the build tree's
    # pip and the build it starts are no sanitizer-built programs: they get no runtime preloaded
    # (the interpreter that imports a sanitizer-built module below does).
    tools = conftest.tool_env()
    tools.pop("PYTHONPATH", None)
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, env=tools)
    pip = subprocess.run(
        [str(venv / "bin" / "python"), "-m", "pip", "install", "--no-index", "--no-cache-dir",
         "--config-settings", "build-dir=" + BUILD, "--config-settings", "pack-only=1",
         os.path.join(conftest.SOURCE, folder)],
        env=tools, capture_output=True, text=True)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    script = ("import kestrune, sys\n"
              "assert kestrune.__file__.startswith(sys.prefix), kestrune.__file__\n"
              "with kestrune.connect('sample', mode='o', user='venv', path=sys.argv[1]) as db:\n"
              "    print(db.execute('select count(*) from employee').fetchone()[0])\n")
    run = subprocess.run([str(venv / "bin" / "python"), "-c", script, sample_dir],
                         cwd=str(tmp_path), env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    employees = len(conftest.read_csv(os.path.join(conftest.SAMPLE_DATA, "employees.csv")))
    assert run.stdout.split() == [str(employees + 1)]  # one extra row in the fixture
