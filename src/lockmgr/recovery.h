// Auto-recovery at open: finding transactions that reached their commit point in a process that
// died before all their pages were home (entries left in the TAF, taf.h).
//
// recovery_check (single-user opens that do not skip it, and the lock manager's demand):
//   1. open and read the TAF (taf_open, taf_access(0));
//   2. a pending entry in a TAF written while the journal was in use (0x2EAF) needs a
//      roll-forward first: refused with -920 "Roll forward recovery needed may be needed"
//      (id 98), the TAF left exactly as it was;
//   3. otherwise the TAF is written back (dropping corrupt entries) and each pending entry is
//      recovered by copying its overflow file home.
// The copy itself (d_recover) is not part of this build yet: a pending entry fails the open with
// -907 and a detail naming the overflow file, and the TAF keeps the entry for a later recovery.
#pragma once

[[nodiscard]] int recovery_check();
