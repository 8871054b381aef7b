#!/usr/bin/env python3
"""Crash loop: kills the bank writer at every step of a commit, at every I/O call of a commit, of
a checkpoint (with its journal truncation) and of a recovering open, and checks what the next
open recovers.

Modes: one-user 'o', shared 's', shared with the journal 'sj', and 'sjr', which also restarts the
lock tables' host service before each recovery (a reboot): the first opener then rolls the
journal forward, settles the TAF's entries and truncates the journal.

Fault kinds (--powers): 0 SIGKILL only; 1 a power loss that drops every write not yet synced;
2 a power loss that keeps, per 512-byte sector, a random one of the versions written since the
file's last fsync, and a random one of its lengths since then; 3 as 2, and files created without
a sync of their folder disappear (the overflow file, journal, catalogue and TAF are removed
between rounds now and then, so that the killed run creates them again).

Phases (each RUNS times per mode and fault kind):
  step N      SIGKILL when the commit of a randomly chosen transaction reaches step N (1 before
              the overflow file is synced, 2 after the TAF entry is written, 3 midway through the
              copy home, 4 before the TAF entry is removed; with the journal 6 after its COMMIT is
              synced and 7 inside its append);
  io-commit   before the n-th I/O call of that commit (n = 1, 2, ... through every call, then
              again from 1);
  io-checkpoint  before the n-th I/O call of a checkpoint asked for just before that transaction
              (journal modes; the transaction is absent);
  io-open     a kill at a random commit step, then the recovering open is itself killed before
              its n-th I/O call (with the same fault kind), then the next open must recover.
After each: `bank_writer verify` opens the database (which recovers it) and replays every
transfer (nothing torn), `orvandel check` must find it sound and the balances that `orvandel dump`
shows must sum to the starting total. A transaction stopped before its commit point must be
absent, one stopped after it whole; every transaction before it was acknowledged and must be
there.

Prints the seed and, at the end, the figures: runs, acknowledged commits, lost, torn, unopenable.
"""
import argparse
import csv
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile

ACCOUNTS = 400
STEPS = {1: "before the overflow file is synced", 2: "after the TAF entry is written",
         3: "midway through the copy home", 4: "before the TAF entry is removed",
         6: "after the journal's COMMIT is synced", 7: "inside the journal append"}
# Steps at which the killed transaction must be absent (before its commit point). With the
# journal the journal's COMMIT entry completes the commit point, so a kill after the TAF entry
# but before that entry also leaves the transaction out.
ABSENT = {"o": {1}, "s": {1}, "sj": {1, 2, 7}, "sjr": {1, 2, 7}}
POWER = {0: "SIGKILL", 1: "power-loss", 2: "torn-sectors", 3: "torn+lost-creations"}


class Failure(Exception):
    def __init__(self, kind, text):
        Exception.__init__(self, text)
        self.kind = kind  # "lost", "torn", "unopenable" or "harness"


def run(cmd, env, cwd, expect=None):
    p = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=120)
    if expect is not None and p.returncode != expect:
        raise Failure("harness", "%s: exit %d (wanted %d)\nstdout: %s\nstderr: %s" %
                      (" ".join(cmd), p.returncode, expect, p.stdout, p.stderr))
    return p


def transfers_of(out):
    words = out.split()
    return int(words[words.index("transfers") + 1])


def dump_sum(bin_dir, env, cwd):
    p = run([os.path.join(bin_dir, "orvandel"), "dump", "bank", "account"], env, cwd)
    if p.returncode != 0:
        raise Failure("unopenable", "orvandel dump: %s%s" % (p.stdout, p.stderr))
    rows = list(csv.DictReader(io.StringIO(p.stdout)))
    return len(rows), sum(int(r["balance"]) for r in rows)


def fresh_database(bin_dir, fixtures, env, cwd):
    orvandel = os.path.join(bin_dir, "orvandel")
    run([orvandel, "compile", os.path.join(fixtures, "crash_bank.ddl"), "-o", "."], env, cwd, 0)
    run([orvandel, "init", "bank", "--force"], env, cwd, 0)
    run([os.path.join(bin_dir, "bank_writer"), "init", "bank", str(ACCOUNTS)], env, cwd, 0)


class Loop:
    def __init__(self, args, rng):
        self.args = args
        self.rng = rng
        self.writer = os.path.join(args.bin, "bank_writer")
        self.orvandel = os.path.join(args.bin, "orvandel")
        self.figures = []
        self.acknowledged = 0
        self.recovered_by_tool = 0

    def restart_tables(self, cwd):
        marker = os.path.join(cwd, "start.marker")
        t = os.stat(marker).st_mtime + 1
        os.utime(marker, (t, t))

    def killed(self, p, what):
        if p.returncode != -9:
            raise Failure("harness", "%s was not killed (exit %d): %s" %
                          (what, p.returncode, p.stderr))

    def verify(self, mode, power, phase, env, cwd, want, recovered=False):
        journal_kept = os.path.exists(os.path.join(cwd, "orvan.tjf"))
        v = run([self.writer, "verify", "bank", mode[:2]], env, cwd)
        where = "mode %s %s %s" % (mode, POWER[power], phase)
        if v.returncode == 2:
            raise Failure("unopenable", "%s: verify exit 2\n%s%s" % (where, v.stdout, v.stderr))
        if v.returncode != 0:
            raise Failure("torn", "%s: verify exit %d\n%s%s" %
                          (where, v.returncode, v.stdout, v.stderr))
        if (mode == "sjr" and journal_kept and not recovered and
                "Rollforward recovery using" not in v.stdout):
            raise Failure("harness", "no roll-forward after the restart:\n" + v.stdout)
        now = transfers_of(v.stdout)
        if now not in want:
            kind = "lost" if now < min(want) else "torn"
            raise Failure(kind, "%s: %d transfers, wanted %s" % (where, now, sorted(want)))
        c = run([self.orvandel, "check", "bank"], env, cwd)
        if c.returncode != 0:
            raise Failure("torn", "%s: orvandel check: %s%s" % (where, c.stdout, c.stderr))
        rows, total = dump_sum(self.args.bin, env, cwd)
        if rows != ACCOUNTS or total != ACCOUNTS * 1000:
            raise Failure("torn", "%s: dump: %d accounts, sum %d" % (where, rows, total))
        return now

    # One kill and its recovery. Returns the length of the I/O phase when it was shorter than n
    # (the process was stopped at its end), else None.
    def one_run(self, mode, power, journal, kind, step, n, env, cwd):
        rng = self.rng
        committed = self.committed
        phase_calls = None
        if power == 3 and rng.random() < 0.5:
            for f in ("crash.log", "orvan.tjf", "orvan.tcf", "orvan.taf"):
                try:
                    os.unlink(os.path.join(cwd, f))
                except FileNotFoundError:
                    pass
        at = rng.randint(1, 8)
        e = dict(env, CRASH_AT=str(at), CRASH_POWER=str(power),
                 CRASH_SEED=str(rng.randrange(1 << 60)))
        want = {committed + at - 1, committed + at}
        label = kind
        if kind == "step" or kind == "io-open":
            s = step if kind == "step" else rng.choice(
                [k for k in sorted(STEPS) if k < 6 or journal])
            e.update(CRASH_STEP=str(s), CRASH_WRITE=str(rng.randint(1, 6)))
            want = {committed + at - (1 if s in ABSENT[mode] else 0)}
            label = "step %d" % s
        else:
            e.update(CRASH_PHASE=kind[3:], CRASH_IO=str(n))
            label = "%s call %d" % (kind, n)
            if kind == "io-checkpoint":
                want = {committed + at - 1}
        p = run([self.writer, "run", "bank", mode[:2], "10"], e, cwd)
        self.killed(p, "writer")
        if kind in ("io-commit", "io-checkpoint") and "io phase:" in p.stderr:
            phase_calls = int(p.stderr.split("io phase:")[1].split()[0])
        if mode == "sjr":
            self.restart_tables(cwd)
        if kind == "io-open":
            o = dict(env, CRASH_PHASE="open", CRASH_IO=str(n), CRASH_POWER=str(power),
                     CRASH_SEED=str(rng.randrange(1 << 60)))
            k = run([self.writer, "verify", "bank", mode[:2]], o, cwd)
            self.killed(k, "recovering open (call %d)" % n)
            if "io phase:" in k.stderr:
                phase_calls = int(k.stderr.split("io phase:")[1].split()[0])
            label += ", recovering open killed at call %d" % n
            if mode == "sjr":
                self.restart_tables(cwd)
        if journal and rng.random() < 0.2:
            # What a journal-mode crash left, completed by the tool instead of an open.
            r = run([self.orvandel, "recover", "bank"], env, cwd)
            if r.returncode != 0:
                raise Failure("unopenable", "orvandel recover: exit %d\n%s%s" %
                              (r.returncode, r.stdout, r.stderr))
            self.recovered_by_tool += 1
            now = self.verify(mode, power, label, env, cwd, want, True)
        else:
            now = self.verify(mode, power, label, env, cwd, want)
        # Every transaction of the run before the killed one was acknowledged.
        self.acknowledged += at - 1
        self.committed = now
        return phase_calls

    def one_mode(self, work, mode, power):
        args, rng = self.args, self.rng
        cwd = os.path.join(work, "%s%d" % (mode, power))
        os.makedirs(cwd)
        open(os.path.join(cwd, "start.marker"), "w").close()
        env = dict(os.environ, DBUSERID="crash", LOCKMGR=os.path.join(cwd, "lockmgr"),
                   SMLM_START_MARKER=os.path.join(cwd, "start.marker"))
        fresh_database(args.bin, args.fixtures, env, cwd)
        journal = mode.startswith("sj")
        phases = []
        for step in sorted(STEPS):
            if step < 6 or journal:
                phases.append(("step", step))
        phases.append(("io-commit", 0))
        if journal:
            phases.append(("io-checkpoint", 0))
        phases.append(("io-open", 0))
        self.committed = 0
        for kind, step in phases:
            if args.phases and kind not in args.phases.split(","):
                continue
            longest = 0
            count = 0
            if kind.startswith("io-") and args.per_call:
                # RUNS kills before each call n = 1, 2, ... until every run of an n found its
                # phase shorter (n is then past the longest phase).
                n = 1
                while True:
                    ended = 0
                    for _ in range(args.runs):
                        calls = self.one_run(mode, power, journal, kind, step, n, env, cwd)
                        count += 1
                        if calls is not None:
                            ended += 1
                            longest = max(longest, calls)
                    if ended == args.runs:
                        break
                    n += 1
            else:
                n = 1
                for _ in range(args.runs):
                    calls = self.one_run(mode, power, journal, kind, step, n, env, cwd)
                    count += 1
                    if calls is not None:
                        longest = max(longest, calls)
                        n = 1
                    else:
                        n += 1
            self.figures.append((mode, power, kind, step, count, longest))
        committed = self.committed
        print("mode %s %s: %d transactions committed across the kills, none lost" %
              (mode, POWER[power], committed), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--runs", type=int, default=100, help="runs per phase, mode and fault kind")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--modes", default="o,s,sj,sjr")
    ap.add_argument("--powers", default="0,1,2,3")
    ap.add_argument("--per-call", action="store_true", help="RUNS kills before each I/O call "
                    "of the io phases (else RUNS per phase, cycling through the calls)")
    ap.add_argument("--phases", default="", help="only these (step, io-commit, io-checkpoint, "
                    "io-open); all when empty")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.fixtures = os.path.abspath(args.fixtures)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 30)
    print("crash loop seed %d" % seed, flush=True)
    loop = Loop(args, random.Random(seed))
    work = tempfile.mkdtemp(prefix="crash_loop.")
    try:
        for mode in args.modes.split(","):
            for power in [int(p) for p in args.powers.split(",")]:
                loop.one_mode(work, mode, power)
    except Failure as f:
        print("FAILED (%s, seed %d): %s" % (f.kind, seed, f))
        print("work folder kept: %s" % work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    runs = 0
    for mode, power, kind, step, count, longest in loop.figures:
        what = "step %d (%s)" % (step, STEPS[step]) if kind == "step" else kind
        extra = ", phases of up to %d I/O calls" % longest if longest else ""
        print("mode %-3s %-19s %s: %d kills, recovered whole%s" %
              (mode, POWER[power], what, count, extra))
        runs += count
    print("crash loop passed: %d runs, %d acknowledged commits, lost 0, torn 0, unopenable 0 "
          "(%d recoveries by orvandel recover)" % (runs, loop.acknowledged, loop.recovered_by_tool))
    return 0


if __name__ == "__main__":
    sys.exit(main())
