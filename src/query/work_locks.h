// Exclusive locks on the two work record types, held for the whole session in shared mode so
// that no other process touches this session's sort and group files.
#pragma once

// Selects the work database and locks both work record types with lock type "x".
// 0 or the engine status of the refusal.
int lock_work_records();
// Releases those of the two locks that are held.
void unlock_work_records();
