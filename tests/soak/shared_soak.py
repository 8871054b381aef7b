#!/usr/bin/env python3
"""Soak test of shared mode: N kestrune sessions on one database for a while, with random kills
(SIGKILL) and new logins, every session running selects, beside writers (staff_changes) that
change the database in transactions all along. Now and then a login under the user id of a live
session is tried: it must be refused (-34, naming the holder) and must leave that session
working. Run as root, part of the sessions (and of the writers) run under a second account
(`nobody`, through setpriv); otherwise that part is skipped with a note.

Reports how many opens were refused and how many statements and writer runs failed; the lock
rules demand no refusal here (every reader only reads, no two live sessions share a user id, and
the refused duplicates are counted apart), so the goal is none.

    shared_soak.py --bin BUILD/bin --source SRC [--sessions 8] [--seconds 600] [--writers 2]
                   [--seed N]

Exit status 0 when no open was refused, every duplicate was refused as such, no statement or
writer timed out waiting for a lock, no process reported a stranded lock, every writer run and
every session that was not killed ended by itself; 1 otherwise. Prints its seed.
"""
import argparse
import os
import pwd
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


SECOND_ACCOUNT = "nobody"


def second_account_prefix():
    """The command prefix that runs a program as the second account, or None (with the reason)."""
    if os.geteuid() != 0:
        return None, "not root: the second account (%s) is skipped" % SECOND_ACCOUNT
    try:
        pwd.getpwnam(SECOND_ACCOUNT)
    except KeyError:
        return None, "no account %s: the second account is skipped" % SECOND_ACCOUNT
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None, "no setpriv: the second account is skipped"
    return [setpriv, "--reuid=" + SECOND_ACCOUNT, "--regid=nogroup", "--clear-groups"], None


class Session:
    def __init__(self, number, user, workdir, env, kestrune, lifetime, prefix=None):
        self.number = number
        self.user = user
        self.out_path = os.path.join(workdir, "s%d.out" % number)
        self.err_path = os.path.join(workdir, "s%d.err" % number)
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        e = dict(env)
        e["DBUSERID"] = user
        self.second = prefix is not None
        self.proc = subprocess.Popen((prefix or []) + [kestrune, "-n", "-s", "sample"],
                                     cwd=workdir, env=e, stdin=subprocess.PIPE, stdout=self.out,
                                     stderr=self.err)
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
    ap.add_argument("--writers", type=int, default=2, help="staff_changes processes at a time")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    a = ap.parse_args()
    a.bin = os.path.abspath(a.bin)
    a.source = os.path.abspath(a.source)
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    print("shared soak: %d sessions and %d writers for %g s, seed %d" %
          (a.sessions, a.writers, a.seconds, seed), flush=True)
    prefix, why_not = second_account_prefix()
    if why_not:
        print("shared soak: " + why_not, flush=True)

    # Every file the processes make is shared by both accounts (the folder too): the soak is about
    # locks, not about who may read what.
    old_umask = os.umask(0)
    workdir = tempfile.mkdtemp(prefix="kestrune-soak-")
    os.chmod(workdir, 0o777)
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
                  lock_timeouts=0, failed_ends=0, reused_ids=0, second_logins=0,
                  duplicates=0, duplicates_refused=0, stranded=0, writer_runs=0,
                  writer_failures=0, writer_timeouts=0, writer_rounds=0)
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
        second = prefix is not None and random.random() < 0.4
        if second:
            counts["second_logins"] += 1
        return Session(number, user, workdir, env, kestrune, max(3.0, min(60.0, a.seconds / 4)),
                       prefix if second else None)

    staff_changes = os.path.join(a.bin, "staff_changes")
    writers = []  # (process, output path, number)
    writer_number = 0

    def start_writer():
        nonlocal writer_number
        writer_number += 1
        path = os.path.join(workdir, "writer%d.txt" % writer_number)
        out = open(path, "wb")
        e = dict(env)
        e["DBUSERID"] = "writer%d" % writer_number
        second = prefix is not None and writer_number % 2 == 0
        p = subprocess.Popen((prefix if second else []) + [staff_changes, "20"], cwd=workdir,
                             env=e, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        writers.append((p, path))

    def finish_writer(p, path):
        text = open(path, "rb").read().decode("latin-1")
        counts["writer_runs"] += 1
        counts["writer_rounds"] += text.count("\nhired ") + text.startswith("hired ")
        counts["writer_timeouts"] += text.count("timed out waiting for lock")
        counts["stranded"] += text.count("stranded lock")
        if p.returncode != 0:
            counts["writer_failures"] += 1
            refusals.append("writer (%s): %s" % (p.returncode, text.strip()[-300:]))

    def try_duplicate(holder):
        """A login under a live session's user id: refused with -34 naming the holder."""
        counts["duplicates"] += 1
        e = dict(env)
        e["DBUSERID"] = holder.user
        r = subprocess.run([kestrune, "-n", "-s", "sample"], cwd=workdir, env=e,
                           input=b"select count(*) from employee;\n", stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        err = r.stderr.decode("latin-1")
        named = "user id %s is in use by process %d" % (holder.user, holder.proc.pid)
        if r.returncode != 0 and "-34" in err and named in err:
            counts["duplicates_refused"] += 1
        elif holder.proc.poll() is None:  # the holder lived all along: a wrong answer
            refusals.append("duplicate of %s: %s" % (holder.user, err.strip()[-300:]))
        else:  # the holder ended meanwhile: the try proves nothing
            counts["duplicates"] -= 1

    def finish(s, how):
        s.close_files()
        err = s.text(s.err_path)
        counts["lock_timeouts"] += err.count("timed out waiting for lock")
        counts["stranded"] += err.count("stranded lock")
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
            while len(writers) < a.writers:
                start_writer()
            if random.random() < 0.01:
                opened = [s for s in live if s.opened and s.proc.poll() is None]
                if opened:
                    try_duplicate(random.choice(opened))
        for w in list(writers):
            if w[0].poll() is not None:
                writers.remove(w)
                finish_writer(*w)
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

    for p, path in writers:
        p.wait()
        finish_writer(p, path)
    os.umask(old_umask)
    print("logins %(logins)d (second account %(second_logins)d), opened %(opened)d, refused "
          "%(refused)d, killed %(killed)d, ended %(ended)d (not cleanly: %(failed_ends)d), user "
          "ids taken again after a kill %(reused_ids)d, statements %(statements)d, lock "
          "time-outs %(lock_timeouts)d" % counts)
    print("duplicate logins %(duplicates)d (refused with -34: %(duplicates_refused)d), writer "
          "runs %(writer_runs)d (failed %(writer_failures)d, lock time-outs "
          "%(writer_timeouts)d, hires %(writer_rounds)d), stranded-lock reports %(stranded)d" %
          counts)
    for r in refusals[:10]:
        print("  " + r)
    if a.keep:
        print("work directory: " + workdir)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    ok = (counts["refused"] == 0 and counts["lock_timeouts"] == 0 and counts["failed_ends"] == 0
          and counts["duplicates_refused"] == counts["duplicates"] and counts["stranded"] == 0
          and counts["writer_failures"] == 0 and counts["writer_timeouts"] == 0)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
