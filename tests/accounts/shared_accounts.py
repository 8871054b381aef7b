#!/usr/bin/env python3
"""Shared mode across real accounts: who may touch what.

Creates a group and three accounts for the run (two members of the group, one outsider), runs
kestrune, orvandel and the bank writer under them (setpriv) and checks that

  - `orvandel service start --group` makes the lock-table folder and files for the group, and
    refuses a folder others may write;
  - a member opens beside root's session after root logged in first; a member that may only read
    the database reads it (the TAF opened read-only); a member completes the commit another
    member's crashed writer left;
  - no copy (overflow, journal, work files) is more readable than the database files;
  - every attack is refused and changes no file outside the database: a planted symbolic link or
    an outsider's file as the TAF of a one-user open, a TAF entry naming an outsider's overflow
    file, a lock-table entry naming a member's overflow file that names a file outside the
    database, a lock-table file replaced under a running session;
  - a folder the user may not write gives a message naming it and the cause.

Needs root (the accounts are made with useradd and removed at the end); without root it says so
and exits 77, which CTest counts as skipped.
"""
import argparse
import grp
import os
import pwd
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
ACCOUNTS = 40
SECRET = b"root's own bytes\n" * 200


class Failure(Exception):
    pass


def check(cond, what, detail=""):
    if not cond:
        raise Failure(what + ("\n" + detail if detail else ""))
    print("ok   " + what, flush=True)


class Run:
    def __init__(self, args):
        self.bin = os.path.abspath(args.bin)
        self.fixtures = os.path.abspath(args.fixtures)
        tag = "%05d" % (os.getpid() % 100000)
        self.team = "kst" + tag
        self.a = "ksa" + tag  # member
        self.b = "ksb" + tag  # member
        self.m = "ksm" + tag  # outsider
        self.made_users = []
        self.made_group = False
        self.work = tempfile.mkdtemp(prefix="kestrune-accounts-")
        os.chmod(self.work, 0o755)
        self.marker = os.path.join(self.work, "marker")
        self.svc = os.path.join(self.work, "svc")
        self.lkmf = os.path.join(self.svc, "lkmf")
        self.sessions = []

    # ---- accounts ----
    def make_accounts(self):
        subprocess.run(["groupadd", self.team], check=True)
        self.made_group = True
        for user, member in ((self.a, True), (self.b, True), (self.m, False)):
            cmd = ["useradd", "-M", "-U", "-d", "/nonexistent", "-s", "/usr/sbin/nologin"]
            if member:
                cmd += ["-G", self.team]
            subprocess.run(cmd + [user], check=True)
            self.made_users.append(user)
        self.gid = grp.getgrnam(self.team).gr_gid
        for user in (self.a, self.b, self.m):
            home = self.home(user)
            os.mkdir(home, 0o700)
            pw = pwd.getpwnam(user)
            os.chown(home, pw.pw_uid, pw.pw_gid)
        os.mkdir(self.home("root"), 0o700)

    def remove_accounts(self):
        for user in self.made_users:
            subprocess.run(["userdel", user], stderr=subprocess.DEVNULL)
            subprocess.run(["groupdel", user], stderr=subprocess.DEVNULL)
        if self.made_group:
            subprocess.run(["groupdel", self.team], stderr=subprocess.DEVNULL)

    def home(self, user):
        return os.path.join(self.work, "home_" + user)

    # ---- running ----
    def env(self, user, **extra):
        e = {
            "PATH": self.bin + ":/usr/bin:/bin",
            "LC_ALL": "C",
            "TZ": "UTC",
            "HOME": self.home(user),
            "DBUSERID": user,
            "LOCKMGR": self.lkmf,
            "SMLM_START_MARKER": self.marker,
        }
        e.update({k: v for k, v in extra.items() if v is not None})
        return e

    def command(self, user, cmd):
        if user == "root":
            return cmd
        return ["setpriv", "--reuid", user, "--regid", user, "--init-groups", "--"] + cmd

    def run(self, user, cmd, cwd, stdin="", timeout=120, **env):
        data = stdin if isinstance(stdin, bytes) else stdin.encode()
        return subprocess.run(self.command(user, cmd), cwd=cwd, env=self.env(user, **env),
                              input=data, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)

    def session(self, user, db, cwd, **env):
        """A kestrune session kept open; answer() sends one statement and reads its answer."""
        out = tempfile.NamedTemporaryFile(dir=self.work, delete=False)
        os.chmod(out.name, 0o666)
        p = subprocess.Popen(self.command(user, [os.path.join(self.bin, "kestrune"), "-n", db]),
                             cwd=cwd, env=self.env(user, **env), stdin=subprocess.PIPE,
                             stdout=out, stderr=subprocess.STDOUT)
        s = {"proc": p, "out": out.name}
        self.sessions.append(s)
        self.wait_for(s, "query>")
        return s

    def wait_for(self, s, text, count=1):
        for _ in range(600):
            with open(s["out"], "rb") as f:
                data = f.read().decode(errors="replace")
            if data.count(text) >= count or s["proc"].poll() is not None:
                return data
            time.sleep(0.05)
        raise Failure("no %r from the session:\n%s" % (text, data))

    def answer(self, s, statement):
        with open(s["out"], "rb") as f:
            before = f.read().decode(errors="replace").count("query>")
        s["proc"].stdin.write((statement + "\n").encode())
        s["proc"].stdin.flush()
        return self.wait_for(s, "query>", before + 1)

    def end(self, s):
        if s["proc"].poll() is None:
            try:
                s["proc"].stdin.write(b"end;\n")
                s["proc"].stdin.close()
            except BrokenPipeError:
                pass
        rc = s["proc"].wait(timeout=60)
        self.sessions.remove(s)
        with open(s["out"], "rb") as f:
            return rc, f.read().decode(errors="replace")

    # ---- databases ----
    def bank(self, folder, group, file_mode, folder_mode):
        os.mkdir(folder)
        orv = os.path.join(self.bin, "orvandel")
        env = self.env("root")
        subprocess.run([orv, "compile", os.path.join(self.fixtures, "crash_bank.ddl"), "-o", "."],
                       cwd=folder, env=env, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([orv, "init", "bank"], cwd=folder, env=env, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(self.bin, "bank_writer"), "init", "bank", str(ACCOUNTS)],
                       cwd=folder, env=dict(env, DBUSERID="setup"), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if name.startswith("bank."):
                os.chown(path, 0, group)
                os.chmod(path, file_mode if name != "bank.dbd" else file_mode & 0o644)
            elif name.startswith("orvan.") or name.endswith(".log"):
                os.unlink(path)
        os.chown(folder, 0, group)
        os.chmod(folder, folder_mode)
        return os.path.join(folder, "bank")

    def snapshot(self, folder):
        files = {}
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    files[name] = f.read()
        return files


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def taf_bytes(names):
    out = struct.pack("<HI", 0x3EAF, int(time.time()))
    for k in range(5):
        name = names[k].encode() if k < len(names) else b""
        check_word = (0xBEEF + sum(name)) & 0xFFFF
        out += struct.pack("<H", check_word) + name.ljust(1025, b"\0") + b"\0"
    return out


def overflow_bytes(target, page_size=512):
    """An overflow file whose one saved page goes to page 1 of target (journal id 0: always
    copied)."""
    header = struct.pack("<HI", 1, 0)
    entry = struct.pack("<H", page_size) + target.encode().ljust(1025, b"\0")
    region = len(header) + len(entry) + 32
    index_at = region + 4
    saved_at = index_at + 1024 + 20
    desc = struct.pack("<qqqq", 1, region, 0, 0)
    bitmap = struct.pack("<I", 0x80000000)
    index = struct.pack("<q", saved_at).ljust(1024, b"\0")
    return header + entry + desc + bitmap + index + b"\0" * 20 + b"EVIL" * (page_size // 4)


# Offsets of the lock-table file (the machine's order; a 64-bit Linux layout).
HEADER = 248
USER_ENTRY = 1152
TAF_ENTRY = 48


def plant_dead_committer(lkmf, commit_name):
    """Adds a user slot "died while committing" with commit_name to a live table, as a member who
    can write the table could."""
    with open(lkmf, "r+b") as f:
        head = f.read(HEADER)
        users = struct.unpack_from("<i", head, 204)[0]
        in_use = struct.unpack_from("<i", head, 208)[0]
        taf0 = HEADER + USER_ENTRY * users
        f.seek(taf0 + 32)
        first = struct.unpack("<i", f.read(4))[0]
        slot = in_use
        at = HEADER + USER_ENTRY * slot
        f.seek(at)
        f.write(b"intruder".ljust(16, b"\0"))
        f.seek(at + 16)
        f.write(struct.pack("<i", -1))
        f.seek(at + 56)
        f.write(struct.pack("<iiii", 0, first, 2, -1))  # TAF 0, next, state 2, recovering -1
        f.seek(at + 120)
        f.write(commit_name.encode().ljust(1032, b"\0"))
        f.seek(208)
        f.write(struct.pack("<i", in_use + 1))
        f.seek(taf0 + 32)
        f.write(struct.pack("<i", slot))
        f.seek(taf0 + 40)
        f.write(struct.pack("<i", 3))  # a dead user's commit must be recovered


def restart_service(r):
    # A new start time: the next login rebuilds the tables (what a planted entry left is gone).
    t = os.stat(r.marker).st_mtime + 1
    os.utime(r.marker, (t, t))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--fixtures", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: the accounts of this test are made with useradd, which needs root")
        return SKIP
    if shutil.which("setpriv") is None or shutil.which("useradd") is None:
        print("skipped: setpriv or useradd is missing")
        return SKIP
    old_umask = os.umask(0o022)
    r = Run(args)
    try:
        r.make_accounts()
        body(r)
        print("all checks passed")
        return 0
    except Failure as e:
        print("FAIL " + str(e))
        return 1
    finally:
        for s in list(r.sessions):
            s["proc"].kill()
            s["proc"].wait()
        r.remove_accounts()
        shutil.rmtree(r.work, ignore_errors=True)
        os.umask(old_umask)


def body(r):
    orv = os.path.join(r.bin, "orvandel")
    kes = os.path.join(r.bin, "kestrune")
    writer = os.path.join(r.bin, "bank_writer")
    secret = os.path.join(r.work, "secret")
    with open(secret, "wb") as f:
        f.write(SECRET)
    os.chmod(secret, 0o600)

    def secret_intact():
        with open(secret, "rb") as f:
            return f.read() == SECRET and mode_of(secret) == 0o600

    # ---- the service ----
    pub = os.path.join(r.work, "pub")
    os.mkdir(pub)
    os.chmod(pub, 0o1777)
    p = r.run("root", [orv, "service", "start"], r.work, LOCKMGR=os.path.join(pub, "lkmf"))
    check(p.returncode == 1 and b"pub" in p.stderr and b"1777" in p.stderr,
          "service start refuses a lock-table folder every user may write", p.stderr.decode())
    check(not os.path.exists(r.marker), "the refused start made no marker")
    p = r.run("root", [orv, "service", "start", "--group", r.team], r.work)
    check(p.returncode == 0, "service start --group makes the service", p.stderr.decode())
    st = os.stat(r.svc)
    check(st.st_uid == 0 and st.st_gid == r.gid and mode_of(r.svc) == 0o750,
          "the lock-table folder is root:%s 0750" % r.team, oct(mode_of(r.svc)))
    p = r.run("root", [orv, "service", "start"], r.work)
    check(p.returncode == 1 and b"--group" in p.stderr,
          "start without the group refuses the group's folder (it would open it to everyone)",
          p.stderr.decode())
    for f in (r.lkmf, r.lkmf + ".lck"):
        st = os.stat(f)
        check(st.st_uid == 0 and st.st_gid == r.gid and mode_of(f) == 0o660,
              "%s is root:%s 0660" % (os.path.basename(f), r.team), oct(mode_of(f)))

    # ---- the team's database: root and the members write it ----
    team_db = r.bank(os.path.join(r.work, "bank"), r.gid, 0o660, 0o2770)
    bank = os.path.dirname(team_db)
    root_s = r.session("root", team_db, r.home("root"), DBTAF=bank + "/")
    out = r.answer(root_s, "select count(*) from account;")
    check(str(ACCOUNTS) in out, "root's shared session reads the team's database", out)
    taf = os.path.join(bank, "orvan.taf")
    st = os.stat(taf)
    check(st.st_gid == r.gid and mode_of(taf) == 0o660,
          "the TAF root made is for the team (group %s, mode 0660)" % r.team, oct(mode_of(taf)))
    work_file = os.path.join(r.home("root"), "root.qsd")
    check(mode_of(work_file) == 0o600, "a work file is its session's alone (0600, umask 022)",
          oct(mode_of(work_file)))
    p = r.run(r.b, [kes, "-n", team_db], r.home(r.b), "select count(*) from account;\n",
              DBTAF=bank + "/")
    check(p.returncode == 0 and str(ACCOUNTS).encode() in p.stdout,
          "a member opens the database beside root's session, root logged in first",
          p.stdout.decode() + p.stderr.decode())
    p = r.run(r.a, [writer, "run", "bank", "s", "3"], bank)
    check(p.returncode == 0, "a member's writer commits beside root's session", p.stderr.decode())
    out = r.answer(root_s, "select count(*) from transfer;")
    check("3" in out, "root's session sees the member's transfers", out)

    # A member's writer dies after its commit point; the other member completes it.
    p = r.run(r.b, [writer, "run", "bank", "s", "2"], bank, CRASH_AT="1", CRASH_STEP="2")
    check(p.returncode == -9, "the member's writer was killed after its commit point",
          str(p.returncode) + p.stderr.decode())
    blog = os.path.join(bank, r.b + ".log")
    st = os.stat(blog)
    check(st.st_gid == r.gid and mode_of(blog) == 0o640,
          "the kept overflow file shows no more than the database (group %s, 0640)" % r.team,
          oct(mode_of(blog)))
    p = r.run(r.a, [writer, "verify", "bank", "s"], bank)
    check(p.returncode == 0 and b"Auto-recovery of" in p.stderr,
          "the other member completes the dead member's commit",
          p.stdout.decode() + p.stderr.decode())

    # A member plants a dead committer whose overflow file sends a page outside the database.
    before = r.snapshot(bank)
    evil = os.path.join(r.home(r.b), "evil.log")
    p = r.run(r.b, ["sh", "-c", "cat > evil.log && chgrp %s evil.log" % r.team], r.home(r.b),
              overflow_bytes(secret))
    check(p.returncode == 0 and os.path.getsize(evil) > 1024, "the member wrote a crafted file",
          p.stderr.decode())
    plant = ("import sys; sys.path.insert(0, %r); import shared_accounts as t; "
             "t.plant_dead_committer(%r, %r)" % (os.path.dirname(os.path.abspath(__file__)),
                                                 r.lkmf, evil))
    p = r.run(r.b, [sys.executable, "-c", plant], r.home(r.b))
    check(p.returncode == 0, "the member wrote the lock table", p.stderr.decode())
    out = r.answer(root_s, "select count(*) from account;")
    rc, out = r.end(root_s)
    check(rc != 0 and "Auto-recovery refused" in out and "not a file of the open database" in out,
          "root's session refuses the planted commit file and stops", out)
    check(secret_intact(), "the file outside the database is unchanged")
    after = r.snapshot(bank)
    check(all(after.get(k) == v for k, v in before.items() if k.startswith("bank.")),
          "the database files are unchanged")
    restart_service(r)

    # A lock-table file replaced under a running session: the session notices and stops.
    s = r.session("root", team_db, r.home("root"), DBTAF=bank + "/")
    os.rename(r.lkmf, r.lkmf + ".old")
    shutil.copy2(r.lkmf + ".old", r.lkmf)
    os.chown(r.lkmf, 0, r.gid)
    out = r.answer(s, "select count(*) from account;")
    rc, out = r.end(s)
    check("no longer names the table" in out, "a session whose lock-table file was replaced stops",
          out)
    os.unlink(r.lkmf + ".old")
    restart_service(r)

    # The outsider cannot reach the lock table; the message says where and why.
    world_db = r.bank(os.path.join(r.work, "world"), 0, 0o644, 0o755)
    world = os.path.dirname(world_db)
    p = r.run(r.m, [kes, "-n", world_db], r.home(r.m), "select count(*) from account;\n",
              DBTAF=r.home(r.m) + "/")
    err = p.stderr.decode()
    check(p.returncode != 0 and r.lkmf in err and "mode 0750" in err,
          "an outsider's shared open is refused, naming the lock table and its folder", err)

    # ---- readers: a database the team may only read ----
    ro_db = r.bank(os.path.join(r.work, "ro"), r.gid, 0o640, 0o2750)
    ro = os.path.dirname(ro_db)
    p = r.run("root", [kes, "-n", ro_db], r.home("root"), "select count(*) from account;\n",
              DBTAF=ro + "/")
    check(p.returncode == 0, "root reads the read-only database", p.stderr.decode())
    rotaf = os.path.join(ro, "orvan.taf")
    check(mode_of(rotaf) == 0o640 and os.stat(rotaf).st_gid == r.gid,
          "its TAF is group-readable only, like the database", oct(mode_of(rotaf)))
    p = r.run(r.a, [kes, "-n", ro_db], r.home(r.a), "select count(*) from account;\n",
              DBTAF=ro + "/")
    check(p.returncode == 0 and str(ACCOUNTS).encode() in p.stdout,
          "a member who may only read the database reads it (the TAF read-only)",
          p.stdout.decode() + p.stderr.decode())
    # Root writes with the journal; the next first open rolls it forward and empties it; a reader
    # who then opens first finds nothing to replay and reads.
    p = r.run("root", [writer, "run", "bank", "sj", "2"], ro)
    check(p.returncode == 0, "root writes the read-only database with the journal",
          p.stderr.decode())
    tjf = os.path.join(ro, "orvan.tjf")
    check(mode_of(tjf) == 0o640 and os.stat(tjf).st_gid == r.gid,
          "its journal is for the team's readers (group %s, 0640)" % r.team, oct(mode_of(tjf)))
    restart_service(r)
    p = r.run("root", [writer, "verify", "bank", "sj"], ro)
    check(p.returncode == 0, "root's first open rolls the journal forward", p.stderr.decode())
    restart_service(r)
    p = r.run(r.a, [kes, "-n", ro_db], r.home(r.a), "select count(*) from transfer;\n",
              DBTAF=ro + "/")
    check(p.returncode == 0 and b"2" in p.stdout,
          "a reader opening first after a journal was rolled forward reads",
          p.stdout.decode() + p.stderr.decode())

    # ---- one-user opens and a TAF in a folder everyone may write ----
    before = r.snapshot(world)
    pubtaf = os.path.join(pub, "orvan.taf")
    p = r.run(r.m, ["ln", "-s", secret, pubtaf], pub)
    check(p.returncode == 0, "the outsider planted a symbolic link as the TAF")
    p = r.run("root", [kes, "-n", "-o", world_db], r.home("root"),
              "select count(*) from account;\n", DBTAF=pub + "/")
    check(p.returncode != 0 and b"symbolic link" in p.stderr,
          "a one-user open refuses a TAF that is a symbolic link", p.stderr.decode())
    check(secret_intact(), "the file the link named is unchanged")
    os.unlink(pubtaf)
    mlog = os.path.join(r.home(r.m), r.m + ".log")
    p = r.run(r.m, ["sh", "-c", "cat > %s && chmod 644 %s" % (mlog, mlog)], r.home(r.m),
              overflow_bytes(secret))
    os.chmod(r.home(r.m), 0o755)
    p = r.run(r.m, ["sh", "-c", "cat > %s" % pubtaf], pub, taf_bytes([mlog]))
    check(p.returncode == 0, "the outsider wrote a TAF of its own")
    p = r.run("root", [kes, "-n", "-o", world_db], r.home("root"),
              "select count(*) from account;\n", DBTAF=pub + "/")
    check(p.returncode != 0 and b"made by none of" in p.stderr,
          "a one-user open refuses a TAF an outsider made", p.stderr.decode())
    # A TAF of root's that anyone may write (made under umask 0): its entry is untrusted input.
    own_taf = os.path.join(world, "orvan.taf")
    with open(own_taf, "wb") as f:
        f.write(taf_bytes([mlog]))
    os.chmod(own_taf, 0o666)
    p = r.run("root", [kes, "-n", "-o", world_db], r.home("root"),
              "select count(*) from account;\n", DBTAF=world + "/")
    err = p.stderr.decode()
    check(p.returncode != 0 and "Auto-recovery refused" in err and r.m in err,
          "a one-user open refuses a TAF entry naming an outsider's overflow file", err)
    check(secret_intact(), "the file the outsider's overflow file named is unchanged")
    after = r.snapshot(world)
    check(all(after.get(k) == v for k, v in before.items() if k.startswith("bank.")),
          "the database files are unchanged")
    os.unlink(own_taf)

    # The tool's lock file beside a dictionary in a folder everyone may write.
    shared_db = r.bank(os.path.join(r.work, "pubdb"), 0, 0o644, 0o1777)
    os.unlink(os.path.join(os.path.dirname(shared_db), "bank.lock"))  # left by the setup
    p = r.run(r.m, ["ln", "-s", secret, "bank.lock"], os.path.dirname(shared_db))
    check(p.returncode == 0, "the outsider planted a symbolic link as the tool's lock file")
    p = r.run("root", [orv, "check", "bank"], os.path.dirname(shared_db))
    check(p.returncode != 0 and b"bank.lock" in p.stderr and b"symbolic link" in p.stderr,
          "root's orvandel check refuses the planted lock file", p.stderr.decode())
    check(secret_intact(), "the file the planted lock file named is unchanged")

    # ---- copies with umask 022 of a database only root may read ----
    private_db = r.bank(os.path.join(r.work, "private"), 0, 0o600, 0o755)
    private = os.path.dirname(private_db)
    p = r.run("root", [writer, "run", "bank", "sj", "2"], private, CRASH_AT="2", CRASH_STEP="2")
    check(p.returncode == -9, "root's journalled writer was killed after its commit point",
          p.stderr.decode())
    for name in ("root.log", "orvan.taf", "orvan.tjf", "orvan.tcf"):
        path = os.path.join(private, name)
        check(os.path.exists(path) and mode_of(path) == 0o600,
              "%s of a 0600 database is 0600 under umask 022" % name,
              oct(mode_of(path)) if os.path.exists(path) else "missing")
    p = r.run("root", [writer, "verify", "bank", "sj"], private)
    check(p.returncode == 0, "the next open completes root's commit", p.stderr.decode())

    # ---- a folder the user may not write ----
    p = r.run(r.m, [kes, "-n", "-o", world_db], r.work, "select count(*) from account;\n",
              DBTAF=r.home(r.m) + "/")
    err = p.stderr.decode()
    check(p.returncode != 0 and r.work in err and "Permission denied" in err and
          "folder you may write" in err,
          "a folder the user may not write: the message names it and the cause", err)


if __name__ == "__main__":
    sys.exit(main())
