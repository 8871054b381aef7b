// Auto-recovery: completing the transactions that reached their commit point in a process that
// died before all their pages were home (their overflow files are named in the TAF, taf.h).
//
// recovery_check (single-user opens, the first shared opener, and mode 'c' when something is
// pending):
//   1. open and read the TAF (taf_open, taf_access(0));
//   2. a pending entry in a TAF written while the journal was in use (0x2EAF) needs a
//      roll-forward first: in single-user mode refused with -920 "Roll forward recovery needed
//      may be needed" (id 98), the TAF left exactly as it was;
//   3. with the read-only option nothing can be copied: a pending entry refuses the open with
//      -939 and a detail saying how to recover (the database is never read torn);
//   4. otherwise the TAF is written back (dropping corrupt entries) and each pending entry is
//      recovered with d_recover.
//
// recover(name): reads the overflow file (header, descriptors, bitmaps), asks the journal
// whether its transaction committed (tjf_recover_commit: id 0 always counts as committed),
// copies every saved page and page-zero header to its database file, syncs and closes each file,
// and only then removes the name from the TAF and syncs the TAF. The copy is idempotent. A
// damaged overflow file (truncated, counts or offsets past its end, a bitmap beyond its limit)
// fails with -914 / -901 and its detail before anything is written; the TAF keeps the entry.
//
// d_recover(name): recover, and on failure "*** Orvandel auto-recovery of '%s' failed, exiting"
// (id 535) and the process stops (exit status 3), since the database may be inconsistent.
#pragma once

[[nodiscard]] int recovery_check();
// True when the TAF names a pending transaction (the TAF is read, not changed).
[[nodiscard]] int recovery_pending(bool* pending);
[[nodiscard]] int recover(const char* name);
// The roll-forward's last step before it truncates the journal: every transaction the TAF names
// is recovered (copied home or dropped, as the journal just read decides), so that no entry
// outlives the journal that decides it. 0 or the status of the first recovery that failed.
[[nodiscard]] int recovery_settle();
// d_recover is declared in orvandel.h.
// Whether journal transaction id committed: 0 committed, 2 not committed, or an error status.
// A journal that cannot tell (missing, without its header, or truncated since the id was
// handed out) answers 0 with a note on stderr: the TAF names an overflow file only once it is
// complete and synced, so copying it home applies the whole transaction. A cut or damaged tail
// after the journal's committed length ends the scan (not committed); damage before it is -925.
[[nodiscard]] int tjf_recover_commit(unsigned int id);

inline constexpr int kRecoveryFailedExit = 3;
