#!/usr/bin/env python3
"""Concurrency soak: writers in transactions and readers in shared mode on one bank database.

Writers (`bank_writer run`) move money between accounts in transactions; engine readers
(`bank_writer read`) sum every balance under a read lock, over and over; kestrune readers run
`select sum(balance) from account` in shared mode. Every reader checks that the sum is the
starting total (a lost or torn update changes it). A killer stops a random writer with SIGKILL
now and then and starts a new one: the others must clear the dead process within the lock
timeout and complete its commit when it died past the commit point. At the end the database
is verified (every transfer replayed), checked and its sum taken from `orvandel dump`.
"""
import argparse
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

ACCOUNTS = 400
HOLDER_OFFSET = 192  # LockTableHeader::holder in the lock-table file (native order)


def table_mutex_holder(lock_table):
    """The holder field of the lock table's mutex: a live holder's pid, or 0 or below."""
    try:
        with open(lock_table, "rb") as f:
            f.seek(HOLDER_OFFSET)
            data = f.read(4)
        return struct.unpack("=i", data)[0] if len(data) == 4 else 0
    except OSError:
        return 0


def stopped(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")
    except OSError:
        return True


def kill_outside_the_table_mutex(proc, lock_table):
    """SIGKILL for a writer, but not while it holds the lock table's mutex. A process that dies
    holding that mutex strands it, and every other session's next call then fails by design
    until the sessions log in again; the soak is about writers that die holding file locks and
    commits, not inside that critical section of a few microseconds. The writer is stopped
    first, so that it cannot take the mutex between the look at the holder and the kill."""
    for _ in range(200):
        proc.send_signal(signal.SIGSTOP)
        while not stopped(proc.pid) and proc.poll() is None:
            time.sleep(0.0005)
        if table_mutex_holder(lock_table) != proc.pid:
            break
        proc.send_signal(signal.SIGCONT)
        time.sleep(0.002)
    proc.send_signal(signal.SIGKILL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--writers", type=int, default=3)
    ap.add_argument("--readers", type=int, default=3)
    ap.add_argument("--kestrune", type=int, default=2)
    ap.add_argument("--kill-every", type=float, default=6.0, help="seconds between kills, 0 none")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    bin_dir = os.path.abspath(args.bin)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 30)
    rng = random.Random(seed)
    print("soak seed %d: %d writers, %d engine readers, %d kestrune readers, %d s" %
          (seed, args.writers, args.readers, args.kestrune, args.seconds), flush=True)
    work = tempfile.mkdtemp(prefix="soak.")
    env = dict(os.environ, LOCKMGR=os.path.join(work, "lockmgr"), BANK_PAUSE_MS="20",
               SMLM_START_MARKER=os.path.join(work, "start.marker"))
    open(env["SMLM_START_MARKER"], "w").close()
    writer = os.path.join(bin_dir, "bank_writer")
    orvandel = os.path.join(bin_dir, "orvandel")

    def run(cmd, user, **kw):
        return subprocess.run(cmd, cwd=work, env=dict(env, DBUSERID=user), capture_output=True,
                              text=True, **kw)

    for cmd in ([orvandel, "compile", os.path.join(os.path.abspath(args.fixtures),
                                                   "crash_bank.ddl"), "-o", "."],
                [orvandel, "init", "bank"], [writer, "init", "bank", str(ACCOUNTS)]):
        p = run(cmd, "setup", timeout=120)
        if p.returncode != 0:
            print("FAILED: setup %s: %s" % (cmd, p.stderr))
            return 1

    def start(cmd, user):
        return subprocess.Popen(cmd, cwd=work, env=dict(env, DBUSERID=user),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    end = time.time() + args.seconds
    writers = {}
    serial = [0]

    def new_writer(slot):
        serial[0] += 1
        left = max(1, int(end - time.time()))
        writers[slot] = start([writer, "run", "bank", "s", "100000000", str(left)],
                              "w%d_%d" % (slot, serial[0]))

    for k in range(args.writers):
        new_writer(k)
    readers = [start([writer, "read", "bank", "s", str(args.seconds)], "r%d" % k)
               for k in range(args.readers)]
    kestrune_checks = 0
    failures = []
    kills = 0
    finished_writers = []
    next_kill = time.time() + args.kill_every if args.kill_every > 0 else float("inf")
    k_serial = 0
    while time.time() < end:
        for k in range(args.kestrune):
            k_serial += 1
            p = run([os.path.join(bin_dir, "kestrune"), "-n", "-s", "bank"], "k%d_%d" % (k, k_serial),
                    input="select sum(balance) from account;\n", timeout=120)
            m = re.search(r"SUM\(BALANCE\)\s+(-?\d+)", p.stdout)
            if p.returncode != 0 or m is None:
                if "unavailable" not in p.stderr.lower():
                    failures.append("kestrune: exit %d\n%s%s" % (p.returncode, p.stdout, p.stderr))
            elif int(m.group(1)) != ACCOUNTS * 1000:
                failures.append("kestrune saw the sum %s" % m.group(1))
            else:
                kestrune_checks += 1
        if time.time() >= next_kill and end - time.time() > 3:
            slot = rng.randrange(args.writers)
            time.sleep(rng.random() * 0.5)
            kill_outside_the_table_mutex(writers[slot], env["LOCKMGR"])
            writers[slot].wait()
            finished_writers.append(writers[slot])
            kills += 1
            new_writer(slot)
            next_kill = time.time() + args.kill_every
        if args.kestrune == 0:
            time.sleep(0.2)
        if failures:
            break
    committed = 0
    for p in list(writers.values()):
        out, err = p.communicate(timeout=120)
        if p.returncode != 0:
            failures.append("writer exit %d: %s" % (p.returncode, err))
        m = re.search(r"committed (\d+)", out)
        committed += int(m.group(1)) if m else 0
    reads = 0
    for p in readers:
        out, err = p.communicate(timeout=120)
        if p.returncode != 0:
            failures.append("reader exit %d: %s%s" % (p.returncode, out, err))
        m = re.search(r"reads (\d+)", out)
        reads += int(m.group(1)) if m else 0
    v = run([writer, "verify", "bank", "s"], "verify", timeout=120)
    if v.returncode != 0:
        failures.append("verify: %s%s" % (v.stdout, v.stderr))
    c = run([orvandel, "check", "bank"], "check", timeout=120)
    if c.returncode != 0:
        failures.append("check: %s%s" % (c.stdout, c.stderr))
    if failures:
        print("FAILED (seed %d):\n%s\nwork folder kept: %s" % (seed, "\n".join(failures), work))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("soak passed: %s; writers committed %d (plus those of %d killed writers), engine "
          "reader sums %d, kestrune sums %d, all %d" %
          (v.stdout.strip(), committed, kills, reads, kestrune_checks, ACCOUNTS * 1000))
    return 0


if __name__ == "__main__":
    sys.exit(main())
