#!/usr/bin/env python3
"""Soak test of shared mode: N kestrune sessions on one database for a while, with random kills
(SIGKILL) and new logins, every session running selects. Reports how many opens were refused
and how many statements failed; the lock rules demand no refusal here (every session only reads
the user's database, and no two live sessions share a user id), so the goal is none.

    shared_soak.py --bin BUILD/bin --source SRC [--sessions 8] [--seconds 600] [--seed N]

Exit status 0 when no open was refused, no statement timed out waiting for a lock and every
session that was not killed ended by itself; 1 otherwise. Prints its seed.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

STATEMENTS = [
    "select surname, dept_code from staff where emp_no le 1010;",
    "select dept_code, count(*) from staff group by dept_code order by dept_code;",
    "select emp_no, surname from employee where emp_no lt 1020 order by surname;",
    "select surname, asg_proj, hours from emp_assignments where emp_no ge 1006 and emp_no le 1012;",
    "select dept_code, budget from department order by budget;",
    "select count(*) from employee;",
]


class Session:
    def __init__(self, number, user, workdir, env, kestrune, lifetime):
        self.number = number
        self.user = user
        self.out_path = os.path.join(workdir, "s%d.out" % number)
        self.err_path = os.path.join(workdir, "s%d.err" % number)
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        e = dict(env)
        e["DBUSERID"] = user
        self.proc = subprocess.Popen([kestrune, "-n", "-s", "sample"], cwd=workdir, env=e,
                                     stdin=subprocess.PIPE, stdout=self.out, stderr=self.err)
        self.started = time.time()
        self.opened = False
        self.statements = 0
        self.next_statement = self.started
        self.ends_at = self.started + random.uniform(2, lifetime)
        self.kill = random.random() < 0.4

    def text(self, path):
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def send(self, statement):
        try:
            self.proc.stdin.write((statement + "\n").encode())
            self.proc.stdin.flush()
            self.statements += 1
        except (BrokenPipeError, OSError):
            pass

    def close_files(self):
        self.out.close()
        self.err.close()


def build_database(workdir, bindir, source):
    orvandel = os.path.join(bindir, "orvandel")
    samples = os.path.join(source, "samples")
    for args in (["compile", os.path.join(samples, "sample.ddl"), "-o", "."], ["init", "sample"],
                 ["load", "sample", "-m", os.path.join(samples, "data", "sample.load")]):
        subprocess.run([orvandel] + args, cwd=workdir, check=True, stdout=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--sessions", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    a = ap.parse_args()
    a.bin = os.path.abspath(a.bin)
    a.source = os.path.abspath(a.source)
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    print("shared soak: %d sessions for %g s, seed %d" % (a.sessions, a.seconds, seed), flush=True)

    workdir = tempfile.mkdtemp(prefix="kestrune-soak-")
    build_database(workdir, a.bin, a.source)
    open(os.path.join(workdir, "marker"), "w").close()
    env = {
        "PATH": a.bin + os.pathsep + os.environ.get("PATH", ""),
        "HOME": workdir,
        "LANG": "C",
        "TZ": "UTC",
        "LOCKMGR": os.path.join(workdir, "lkmf"),
        "SMLM_START_MARKER": os.path.join(workdir, "marker"),
    }
    kestrune = os.path.join(a.bin, "kestrune")
    counts = dict(logins=0, opened=0, refused=0, killed=0, ended=0, statements=0,
                  lock_timeouts=0, failed_ends=0, reused_ids=0)
    refusals = []
    free_ids = []  # user ids of killed sessions: the next logins take them again
    next_id = 0
    number = 0
    live = []
    deadline = time.time() + a.seconds

    def login():
        nonlocal next_id, number
        if free_ids and random.random() < 0.7:
            user = free_ids.pop(random.randrange(len(free_ids)))
            counts["reused_ids"] += 1
        else:
            user = "soak%d" % next_id
            next_id += 1
        number += 1
        counts["logins"] += 1
        return Session(number, user, workdir, env, kestrune, max(3.0, min(60.0, a.seconds / 4)))

    def finish(s, how):
        s.close_files()
        err = s.text(s.err_path)
        counts["lock_timeouts"] += err.count("timed out waiting for lock")
        counts["statements"] += s.statements
        if not s.opened:
            if s.proc.returncode == 97 or "database unavailable" in err:
                counts["refused"] += 1
                refusals.append("session %d (%s): %s" % (s.number, s.user, err.strip()[-300:]))
            return
        if how == "killed":
            counts["killed"] += 1
            free_ids.append(s.user)
        else:
            counts["ended"] += 1
            if s.proc.returncode != 0:
                counts["failed_ends"] += 1
                refusals.append("session %d (%s) ended with %s: %s" %
                                (s.number, s.user, s.proc.returncode, err.strip()[-300:]))

    while time.time() < deadline or live:
        now = time.time()
        if now < deadline:
            while len(live) < a.sessions:
                live.append(login())
        for s in list(live):
            rc = s.proc.poll()
            if not s.opened:
                if "query>" in s.text(s.out_path):
                    s.opened = True
                    counts["opened"] += 1
                elif rc is not None or now - s.started > 60:
                    if rc is None:
                        s.proc.kill()
                        s.proc.wait()
                    live.remove(s)
                    finish(s, "refused")
                    continue
                else:
                    continue
            if rc is not None:
                live.remove(s)
                finish(s, "ended")
                continue
            if now >= s.ends_at or now >= deadline:
                if s.kill:
                    s.proc.send_signal(signal.SIGKILL)
                    s.proc.wait()
                    live.remove(s)
                    finish(s, "killed")
                else:
                    try:
                        s.proc.stdin.close()
                    except OSError:
                        pass
                    try:
                        s.proc.wait(timeout=30)
                    except subprocess.TimeoutExpired:
                        s.proc.kill()
                        s.proc.wait()
                        counts["failed_ends"] += 1
                    live.remove(s)
                    finish(s, "ended")
                continue
            if now >= s.next_statement:
                s.send(random.choice(STATEMENTS))
                s.next_statement = now + random.uniform(0.05, 2.0)
        time.sleep(0.02)

    print("logins %(logins)d, opened %(opened)d, refused %(refused)d, killed %(killed)d, "
          "ended %(ended)d (not cleanly: %(failed_ends)d), user ids taken again after a kill "
          "%(reused_ids)d, statements %(statements)d, lock time-outs %(lock_timeouts)d" % counts)
    for r in refusals[:10]:
        print("  " + r)
    if a.keep:
        print("work directory: " + workdir)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    ok = counts["refused"] == 0 and counts["lock_timeouts"] == 0 and counts["failed_ends"] == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
