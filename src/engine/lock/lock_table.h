// The shared lock-table file (the "lkmf" file named by LOCKMGR) and its mutex protocol.
//
// Every process that opens databases in shared mode maps this one file shared and read-write;
// there is no server process. One process-shared mutex in the header guards every table; each
// logged-in process has a process-shared condition variable in its user entry on which it waits
// for a lock grant. All integers are in the machine's native order: the file is only ever shared
// between processes of one machine.
//
//   OFFSET        SIZE                 REGION
//        0         248                 LockTableHeader
//      248         1152 x U            user table (LockUserEntry, index = user number)
//     then         48 x U              TAF table (LockTafEntry; entry 0 is the one used)
//     then         48 x F              file table (LockFileEntry, index = lock-manager file id)
//     then         round8(12 x Q)      request queue (LockQueueEntry)
//     then         round8(bitmaplen)   bitmap area
//
// U users, F files, Q queue entries (128 each by default). Bitmaps: lm_userbytes = ceil(U/8),
// lm_filebytes = ceil(F/8), bitmaplen = 2 x userbytes x F + 3 x filebytes x U. User u's three
// file maps (open, held, requested) start at 3 x filebytes x u; file f's two user maps (open,
// holders) at 3 x filebytes x U + 2 x userbytes x f. Bit n is byte n/8, mask 0x80 >> n%8.
//
// Invariants:
//   1. Every read or write of the tables happens with the table mutex held; the holder field
//      names the holding process (its negated id after release), so a holder that died or a
//      release by the wrong process is detectable.
//   2. Initialisation and the rebuild after a dead holder happen without the mutex, under the
//      companion file lock (LOCKMGR name + ".lck"), which serialises them between processes.
//   3. The header's version stamp is the time the tables were initialised; a process that finds
//      it changed (or -1, being rebuilt) stops using the tables.
//   4. The tables are rebuilt when the header is invalid, when the start-time marker's
//      modification time differs from the one recorded (the host service or machine restarted),
//      and when a dead process left the mutex held while nobody else lives.
//   5. A process waits on its own condition variable only; nothing ever signals the condition
//      variable of a process that no longer lives, and a slot's condition variable is
//      initialised again when a new process takes the slot (a waiter killed inside the wait may
//      leave it unusable).
//   6. Any process that may write the file can write any value into it. Every take of the mutex
//      (and every wake-up inside a wait) checks each index, offset, count and state of the tables
//      against the sizes this process mapped (shm_tables_sound); a damaged table is reported and
//      left alone, the call fails with -926, and no process aborts or waits without a bound.
//   7. A holder field of 0 or below names no holder (a released mutex, or one whose new holder
//      has not written its id yet): only a positive id can be taken for a holder that died.
//   8. A user id is one live process's at a time: a login under an id that a live process holds
//      is refused (-34).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// ---- sizes and constants ---------------------------------------------------------------------
inline constexpr int kLockTableLayoutVersion = 2;
inline constexpr int kLockDefaultTableSize = 128;  // U, F and Q when not configured
inline constexpr int kLockUserIdSize = 16;         // stored user id, NUL included
inline constexpr int kLockCommitNameSize = 1032;
inline constexpr int kLockDefaultTimeout = 10;   // seconds
inline constexpr int kLockLoginDeadline = 20;    // seconds after login
inline constexpr int kCheckpointInterval = 300;  // seconds
inline constexpr int kMutexWaitSeconds = 2;      // one wait for the table mutex
inline constexpr int kMutexMaxTries = 60;        // waits before giving up (two minutes)
inline constexpr int kCompanionLockTries = 3;
inline constexpr int kDefaultDeadUserFactor = 4;
inline constexpr int kDefaultInitTime = 2;  // seconds
inline constexpr const char kStartMarkerPath[] = "/var/lock/subsys/trellis";
inline constexpr const char kCompanionSuffix[] = ".lck";

// User states.
enum LockUserState : int32_t {
    USER_FREE = 0,
    USER_ACTIVE = 1,
    USER_DIED_COMMITTING = 2,
    USER_BEING_RECOVERED = 3,
    USER_RECOVERING = 4,
    USER_GONE_EXCLUSIVE = 6,
    USER_RECOVERY_CHECK = 7,
    USER_CHECKPOINTER = 8,
    USER_HELD = 9,
};

// TAF recovery states and checkpoint states.
enum : int32_t {
    TAF_NOTHING = 0,
    TAF_CHECK_NEEDED = 1,
    TAF_CHECK_RUNNING = 2,
    TAF_COMMIT_PENDING = 3
};
enum : int32_t { CKPT_NOT_STARTED = 0, CKPT_RUNNING = 1, CKPT_DUE = 2, CKPT_TAKING = 3 };

// A process-shared mutex or condition variable in its fixed place of the file.
union ShmMutex {
    pthread_mutex_t mutex;
    unsigned char bytes[40];
};
union ShmCond {
    pthread_cond_t cond;
    unsigned char bytes[48];
};
static_assert(sizeof(pthread_mutex_t) <= 40 && sizeof(ShmMutex) == 40);
static_assert(sizeof(pthread_cond_t) <= 48 && sizeof(ShmCond) == 48);

struct LockTableHeader {
    int64_t layout_version;  // 2
    int64_t boot_time;       // marker file's modification time at initialisation
    int64_t shm_version;     // initialisation time; -1 = being rebuilt
    ShmMutex mutex;          // guards all tables
    unsigned char reserved[40];
    ShmMutex aux_mutex;           // only without a timed lock
    ShmCond cond;                 // only without a timed lock
    int32_t holder;               // pid holding the mutex; negated pid of the last holder
    int32_t sequence;             // write-lock sequence counter, from 1
    int32_t checkpoint_interval;  // seconds
    int32_t user_table_size;      // U
    int32_t users_in_use;         // one past the highest used slot
    int32_t taf_table_size;       // U
    int32_t tafs_in_use;          // 1
    int32_t queue_size;           // Q
    int32_t free_queue;           // first free queue entry, -1 none
    int32_t userbytes;
    int32_t filebytes;
    int32_t bitmaplen;
    int32_t file_table_size;  // F
    int32_t files_in_use;     // one past the highest used slot
};

struct LockUserEntry {
    char userid[kLockUserIdSize];  // empty = free slot
    int32_t pid;                   // -1 none
    int32_t open_map;              // bitmap offsets: files open,
    int32_t held_map;              //   files locked,
    int32_t request_map;           //   files in the current request
    int32_t waiting;               // requests still queued
    int32_t sleeping;              // 1 while waiting for a grant
    int32_t timeout;               // seconds
    int32_t journal;               // 1: the process writes a transaction journal
    int64_t deadline;              // end of the current wait, 0 none
    int32_t taf;                   // TAF entry, -1 in a free slot
    int32_t next;                  // next user of the same TAF, -1 end
    int32_t state;                 // LockUserState
    int32_t recovering;            // user whose commit this one recovers, -1 none
    ShmCond cond;                  // this user waits here
    char commit_name[kLockCommitNameSize];
};

struct LockTafEntry {
    uint64_t inode;  // 0 = unset
    uint64_t device;
    int32_t taf_time;
    unsigned char reserved[4];
    int64_t checkpoint_deadline;  // 0 none
    int32_t first_user;           // -1 none
    int32_t holdings;             // (user, file) lock holdings of its users
    int32_t recovery_status;      // TAF_*
    int32_t checkpoint_state;     // CKPT_*
};

struct LockFileEntry {
    uint64_t inode;  // 0 = free slot
    uint64_t device;
    int32_t state;              // f r R i w x X
    int32_t open_map;           // users that have the file open
    int32_t holder_map;         // users holding a lock
    int32_t wait_queue;         // -1 empty
    int32_t hold_queue;         // -1 empty
    int32_t sequence;           // write-lock sequence of the last w or x grant
    int32_t previous_sequence;  // field above before the last grant
    int32_t ri_holder;          // user holding R or i, -1 none
};

struct LockQueueEntry {
    char type;  // 'f' on the free list; r R i w x; I W X for upgrades
    unsigned char reserved[3];
    int32_t user;  // -1 on the free list
    int32_t next;  // -1 end
};

static_assert(sizeof(LockTableHeader) == 248);
static_assert(offsetof(LockTableHeader, layout_version) == 0 &&
              offsetof(LockTableHeader, boot_time) == 8);
static_assert(offsetof(LockTableHeader, shm_version) == 16 &&
              offsetof(LockTableHeader, mutex) == 24);
static_assert(offsetof(LockTableHeader, reserved) == 64 &&
              offsetof(LockTableHeader, aux_mutex) == 104);
static_assert(offsetof(LockTableHeader, cond) == 144 && offsetof(LockTableHeader, holder) == 192);
static_assert(offsetof(LockTableHeader, sequence) == 196 &&
              offsetof(LockTableHeader, checkpoint_interval) == 200);
static_assert(offsetof(LockTableHeader, user_table_size) == 204 &&
              offsetof(LockTableHeader, users_in_use) == 208);
static_assert(offsetof(LockTableHeader, taf_table_size) == 212 &&
              offsetof(LockTableHeader, tafs_in_use) == 216);
static_assert(offsetof(LockTableHeader, queue_size) == 220 &&
              offsetof(LockTableHeader, free_queue) == 224);
static_assert(offsetof(LockTableHeader, userbytes) == 228 &&
              offsetof(LockTableHeader, filebytes) == 232);
static_assert(offsetof(LockTableHeader, bitmaplen) == 236 &&
              offsetof(LockTableHeader, file_table_size) == 240);
static_assert(offsetof(LockTableHeader, files_in_use) == 244);

static_assert(sizeof(LockUserEntry) == 1152);
static_assert(offsetof(LockUserEntry, userid) == 0 && offsetof(LockUserEntry, pid) == 16);
static_assert(offsetof(LockUserEntry, open_map) == 20 && offsetof(LockUserEntry, held_map) == 24);
static_assert(offsetof(LockUserEntry, request_map) == 28 && offsetof(LockUserEntry, waiting) == 32);
static_assert(offsetof(LockUserEntry, sleeping) == 36 && offsetof(LockUserEntry, timeout) == 40);
static_assert(offsetof(LockUserEntry, journal) == 44 && offsetof(LockUserEntry, deadline) == 48);
static_assert(offsetof(LockUserEntry, taf) == 56 && offsetof(LockUserEntry, next) == 60);
static_assert(offsetof(LockUserEntry, state) == 64 && offsetof(LockUserEntry, recovering) == 68);
static_assert(offsetof(LockUserEntry, cond) == 72 && offsetof(LockUserEntry, commit_name) == 120);

static_assert(sizeof(LockTafEntry) == 48);
static_assert(offsetof(LockTafEntry, inode) == 0 && offsetof(LockTafEntry, device) == 8);
static_assert(offsetof(LockTafEntry, taf_time) == 16 && offsetof(LockTafEntry, reserved) == 20);
static_assert(offsetof(LockTafEntry, checkpoint_deadline) == 24 &&
              offsetof(LockTafEntry, first_user) == 32);
static_assert(offsetof(LockTafEntry, holdings) == 36 &&
              offsetof(LockTafEntry, recovery_status) == 40);
static_assert(offsetof(LockTafEntry, checkpoint_state) == 44);

static_assert(sizeof(LockFileEntry) == 48);
static_assert(offsetof(LockFileEntry, inode) == 0 && offsetof(LockFileEntry, device) == 8);
static_assert(offsetof(LockFileEntry, state) == 16 && offsetof(LockFileEntry, open_map) == 20);
static_assert(offsetof(LockFileEntry, holder_map) == 24 &&
              offsetof(LockFileEntry, wait_queue) == 28);
static_assert(offsetof(LockFileEntry, hold_queue) == 32 && offsetof(LockFileEntry, sequence) == 36);
static_assert(offsetof(LockFileEntry, previous_sequence) == 40 &&
              offsetof(LockFileEntry, ri_holder) == 44);

static_assert(sizeof(LockQueueEntry) == 12);
static_assert(offsetof(LockQueueEntry, type) == 0 && offsetof(LockQueueEntry, user) == 4);
static_assert(offsetof(LockQueueEntry, next) == 8);

using TimedLockFunc = int (*)(pthread_mutex_t*, const struct timespec*);

// Process-wide state of the lock table beyond db_global's group 1 (mapping, descriptor, size,
// table sizes, version seen at login).
struct LockTableState {
    bool started;  // environment read and timed lock looked up
    pid_t lmc_pid;
    char lmc_userid[256];
    int64_t lmc_boot_time;         // -1 unknown
    int init_time;                 // SMLM_LKMF_INIT_TIME
    int deaduser_factor;           // SMLM_DEADUSER_FACTOR (values below 1 count as 1)
    TimedLockFunc timedlock_func;  // null: emulated with the auxiliary mutex
    int ntries;
    int lm_userbytes, lm_filebytes, lm_bitmaplen;
    int chkpoint_inv;
    LockTableHeader* header;
    LockUserEntry* usertab;
    LockTafEntry* taftab;
    LockFileEntry* filetab;
    LockQueueEntry* req_queue;
    unsigned char* btmap;
    int logins;            // sessions of this process using the mapping
    size_t mapped_length;  // bytes mapped
    // What the mapping is: the file's absolute path at login and its device and inode. Every
    // lock takes a look whether the path still names that file (it can have been removed or
    // replaced, and then this process and new ones would work on different tables).
    char table_path[4096];
    uint64_t table_device, table_inode;
};

// Whether the folder of the lock-table file keeps the file where other users cannot remove or
// replace it: the folder belongs to root or to this process's user and only its owner may write
// it. On refusal why names the folder, its owner and its mode.
bool lock_folder_trusted(const char* table_file, std::string* why);

extern LockTableState shm_state;

// Size of the file for table sizes U, F, Q (171768 with the defaults).
int64_t lock_table_file_size(int users, int files, int queue);

// ---- interfaces ------------------------------------------------------------------------------
// Maps the file (creating, validating or re-initialising it), takes a user slot and returns its
// number, or -1 after reporting the cause. The mapping stays until the last shm_close_lockmgr.
int shm_login(const char* userid);
// 0 when this process holds the table mutex; -901 on failure; 5 (login only) when a dead holder
// was cleared and the caller must start over.
[[nodiscard]] int shm_lock(int login);
[[nodiscard]] int shm_unlock();
// Waits on cond with the table mutex for at most seconds; 0 with the mutex held again.
[[nodiscard]] int shm_sleep(pthread_cond_t* cond, int seconds);
[[nodiscard]] int shm_wakeup(int user);
// Unmaps and closes the file when the last session of this process ends: 0, or -1.
int shm_close_lockmgr();

// Checks every index, offset, count and state of the mapped tables against this process's sizes
// (the mutex held). A damaged table is reported once (-926, with how to rebuild it) and false is
// returned; the caller then leaves the tables alone and its call fails with -926.
bool shm_tables_sound();
// Reports the tables damaged (what: the value found wrong) and returns -926.
int shm_tables_damaged(const char* what);

bool shm_is_live_process(pid_t pid);
bool find_dead_users();
void clean_dead_users();
bool shm_check_for_live_users();

[[nodiscard]] int lock_lkmf_file(int* descriptor, int tries);
void unlock_lkmf_file(int descriptor);
[[nodiscard]] int adjust_file_size(int64_t current_size, int descriptor);
[[nodiscard]] int initialize_memory(int create);
[[nodiscard]] int initialize_taftab();
void set_shm_globals(void* base);

// ---- bitmaps (offsets into the bitmap area) ----------------------------------------------------
void bit_set(int32_t map, int bit);
void bit_clear(int32_t map, int bit);
bool bit_test(int32_t map, int bit);
void map_clear(int32_t map, int bytes);
bool map_empty(int32_t map, int bytes);

// Resets shm_state to that of a fresh process (tests only; nothing may be mapped).
void lock_table_reset_for_tests();
