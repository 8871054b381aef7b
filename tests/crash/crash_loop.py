#!/usr/bin/env python3
"""Crash loop: kills the bank writer at every step of a commit and checks what the next open
recovers.

For each open mode (one-user 'o', shared 's', shared with the journal 'sj'), with and without simulated power loss (every
write not yet synced is dropped), for each commit step (1 before the overflow file is synced,
2 after the TAF entry is written, 3 midway through the copy home, 4 before the TAF entry is
removed, and with the journal 6 inside the journal append) it runs the writer RUNS times; each run stops it with SIGKILL while committing a
randomly chosen transaction. Then `bank_writer verify` opens the database (which recovers it)
and replays every transfer, `orvandel check` must find it sound, and the balances that
`orvandel dump` shows must sum to the starting total. A transaction stopped before its commit
point must be absent, one stopped after it whole.

Prints the seed and, at the end, the figures: runs per step, faults injected, what was lost.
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
# journal ('sj': shared, option 256) the journal's COMMIT entry completes the commit point, so a
# kill after the TAF entry but before that entry also leaves the transaction out.
# 'sjr' also restarts the lock tables' host service before each recovery (a reboot): the first
# opener then rolls the journal forward before it recovers the TAF's entries.
ABSENT = {"o": {1}, "s": {1}, "sj": {1, 2, 7}, "sjr": {1, 2, 7}}


class Failure(Exception):
    pass


def run(cmd, env, cwd, expect=None):
    p = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=120)
    if expect is not None and p.returncode != expect:
        raise Failure("%s: exit %d (wanted %d)\nstdout: %s\nstderr: %s" %
                      (" ".join(cmd), p.returncode, expect, p.stdout, p.stderr))
    return p


def transfers_of(out):
    words = out.split()
    return int(words[words.index("transfers") + 1])


def dump_sum(bin_dir, env, cwd):
    p = run([os.path.join(bin_dir, "orvandel"), "dump", "bank", "account"], env, cwd, 0)
    rows = list(csv.DictReader(io.StringIO(p.stdout)))
    return len(rows), sum(int(r["balance"]) for r in rows)


def fresh_database(bin_dir, fixtures, env, cwd):
    orvandel = os.path.join(bin_dir, "orvandel")
    run([orvandel, "compile", os.path.join(fixtures, "crash_bank.ddl"), "-o", "."], env, cwd, 0)
    run([orvandel, "init", "bank", "--force"], env, cwd, 0)
    run([os.path.join(bin_dir, "bank_writer"), "init", "bank", str(ACCOUNTS)], env, cwd, 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--runs", type=int, default=100, help="runs per step, mode and fault kind")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--modes", default="o,s,sj,sjr")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.fixtures = os.path.abspath(args.fixtures)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 30)
    print("crash loop seed %d" % seed, flush=True)
    rng = random.Random(seed)
    writer = os.path.join(args.bin, "bank_writer")
    orvandel = os.path.join(args.bin, "orvandel")
    figures = []
    work = tempfile.mkdtemp(prefix="crash_loop.")
    try:
        for mode in args.modes.split(","):
            for power in (0, 1):
                cwd = os.path.join(work, "%s%d" % (mode, power))
                os.makedirs(cwd)
                open(os.path.join(cwd, "start.marker"), "w").close()
                env = dict(os.environ, DBUSERID="crash", LOCKMGR=os.path.join(cwd, "lockmgr"),
                           SMLM_START_MARKER=os.path.join(cwd, "start.marker"))
                fresh_database(args.bin, args.fixtures, env, cwd)
                committed = 0
                for step in sorted(STEPS):
                    if step >= 6 and not mode.startswith("sj"):
                        continue
                    kills = 0
                    for _ in range(args.runs):
                        at = rng.randint(1, 8)
                        e = dict(env, CRASH_AT=str(at), CRASH_STEP=str(step),
                                 CRASH_WRITE=str(rng.randint(1, 6)), CRASH_POWER=str(power))
                        p = run([writer, "run", "bank", mode[:2], "10"], e, cwd)
                        if p.returncode != -9:
                            raise Failure("writer was not killed (exit %d): %s" %
                                          (p.returncode, p.stderr))
                        kills += 1
                        if mode == "sjr":
                            marker = os.path.join(cwd, "start.marker")
                            t = os.stat(marker).st_mtime + 1
                            os.utime(marker, (t, t))
                        v = run([writer, "verify", "bank", mode[:2]], env, cwd)
                        if v.returncode != 0:
                            raise Failure("mode %s power %d step %d: verify exit %d\n%s%s" %
                                          (mode, power, step, v.returncode, v.stdout, v.stderr))
                        if mode == "sjr" and "Rollforward recovery using" not in v.stdout:
                            raise Failure("no roll-forward after the restart:\n" + v.stdout)
                        now = transfers_of(v.stdout)
                        want = committed + at - (1 if step in ABSENT[mode] else 0)
                        if now != want:
                            raise Failure("mode %s power %d step %d: %d transfers, wanted %d" %
                                          (mode, power, step, now, want))
                        committed = now
                        c = run([orvandel, "check", "bank"], env, cwd)
                        if c.returncode != 0:
                            raise Failure("orvandel check: %s%s" % (c.stdout, c.stderr))
                        rows, total = dump_sum(args.bin, env, cwd)
                        if rows != ACCOUNTS or total != ACCOUNTS * 1000:
                            raise Failure("dump: %d accounts, sum %d" % (rows, total))
                    figures.append((mode, power, step, kills))
                print("mode %s%s: %d transactions committed across the kills, none lost" %
                      (mode, " with power loss" if power else "", committed), flush=True)
    except Failure as f:
        print("FAILED (seed %d): %s" % (seed, f))
        print("work folder kept: %s" % work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    for mode, power, step, kills in figures:
        print("mode %s %-10s step %d (%s): %d kills, recovered whole" %
              (mode, "power-loss" if power else "SIGKILL", step, STEPS[step], kills))
    print("crash loop passed: %d runs, nothing lost" % sum(k for *_, k in figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
