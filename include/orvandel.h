/*
 * Orvandel: the programming interface of the network-model database engine.
 *
 * Every d_ call returns an int status equal to the global db_status it leaves behind:
 * 0 success, a positive outcome (DB_END_OF_SET, DB_NOT_FOUND, ...) or a negative error that has
 * already been reported (on standard error, or to the callback installed with d_set_dberr).
 *
 * Numbers passed by callers are relative to the current database:
 *   record type  10000 + record index        set  20000 + set index
 *   field        record index * 1000 + field index within the record
 * The last argument of most calls is the database number: -1 means the current database.
 *
 * A DB_ADDR is 64 bits: the file number within its database in the top 8 bits, the slot number
 * (from 1) in the low 56 bits; 0 is the null address.
 */
#ifndef ORVANDEL_H
#define ORVANDEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t DB_ADDR;

/* ---- outcomes ---- */
enum {
    DB_OKAY = 0,
    DB_END_OF_SET = 1,
    DB_NOT_FOUND = 2,
    DB_DUPLICATE = 3,
    DB_NO_KEY_POSITION = 4,
    DB_UNAVAILABLE = 5,
    DB_DELETED = 6,
    DB_RLB_LOCKED = 8,
    DB_RLB_UNLOCKED = 9
};

/* ---- user errors ---- */
enum {
    DBE_NOT_OPENED = -1,
    DBE_INVALID_SET = -2,
    DBE_INVALID_RECORD = -3,
    DBE_INVALID_DATABASE = -4,
    DBE_INVALID_FIELD = -5,
    DBE_INVALID_ADDRESS = -6,
    DBE_NO_CURRENT_RECORD = -7,
    DBE_NO_CURRENT_OWNER = -8,
    DBE_NO_CURRENT_MEMBER = -9,
    DBE_KEY_REQUIRED = -10,
    DBE_BAD_LOCK_TYPE = -11,
    DBE_HAS_MEMBERS = -12,
    DBE_IS_MEMBER = -13,
    DBE_ALREADY_OWNED = -14,
    DBE_COMPOUND_KEY = -15,
    DBE_NOT_CONNECTED = -16,
    DBE_NOT_A_KEY = -17,
    DBE_BAD_OWNER = -18,
    DBE_BAD_MEMBER = -19,
    DBE_SETPAGES = -20,
    DBE_INCOMPATIBLE_DICTIONARY = -21,
    DBE_DELETE_SYSTEM_RECORD = -22,
    DBE_ALREADY_LOCKED = -23,
    DBE_NOT_LOCKED = -24,
    DBE_NO_TRANSACTION_ID = -25,
    DBE_TRANSACTION_ACTIVE = -26,
    DBE_NO_TRANSACTION = -27,
    DBE_LOCKED_FILES = -28,
    DBE_FREE_IN_TRANSACTION = -29,
    DBE_TOO_MANY_PAGES = -30,
    DBE_UPDATE_OUTSIDE_TRANSACTION = -31,
    DBE_EXCLUSIVE_REQUIRED = -32,
    DBE_STATIC_FILE = -33,
    DBE_USER_ID = -34,
    DBE_NAME_TOO_LONG = -35,
    DBE_RENAME_FILE_NUMBER = -36,
    DBE_NOT_OPTIONAL_KEY = -37,
    DBE_FIELD_NOT_IN_RECORD = -38,
    DBE_IN_COMPOUND_KEY = -39,
    DBE_RECORD_OR_SET_NUMBER = -40,
    DBE_NOT_TIMESTAMPED = -41,
    DBE_BAD_USER_ID = -42,
    DBE_NETBIOS = -43,
    DBE_DBDPATH_ELEMENTS = -44,
    DBE_DBFPATH_ELEMENTS = -45,
    DBE_NO_RECORD_TYPE = -46,
    DBE_COUNTRY_SORT_STRING = -47,
    DBE_NOT_CLOSED = -48,
    DBE_INVALID_POINTER = -49,
    DBE_INVALID_INTERNAL_ID = -50,
    DBE_READ_ONLY = -939
};

/* ---- system errors ---- */
enum {
    DBE_NO_SPACE = -900,
    DBE_SYSTEM = -901,
    DBE_PAGE_FAULT = -902,
    DBE_NO_WORKING_FILE = -903,
    DBE_NO_MEMORY = -904,
    DBE_FILE_OPEN = -905,
    DBE_TAF_ACCESS = -906,
    DBE_TAF_FILE = -907,
    DBE_LOCK_INCONSISTENT = -908,
    DBE_RECORD_LIMIT = -909,
    DBE_KEY_FILE = -910,
    DBE_USER_LIMIT = -911,
    DBE_SEEK = -912,
    DBE_INVALID_FILE = -913,
    DBE_READ = -914,
    DBE_LOCK_SYNC = -915,
    DBE_DEBUG = -916,
    DBE_NETWORK = -917,
    DBE_RECOVERY = -918,
    DBE_WRITE = -919,
    DBE_NO_LOCK_MANAGER = -920,
    DBE_USER_ID_IN_USE = -921,
    DBE_LOCK_MANAGER_BUSY = -922,
    DBE_DISCARDED_MEMORY = -923,
    DBE_SEMAPHORE = -924,
    DBE_JOURNAL = -925,
    DBE_SHARED_MEMORY = -926
};

/* ---- option bits for d_on_opt / d_off_opt ---- */
enum {
    OPT_DCHAINUSE = 1,   /* reuse deleted slots and key nodes */
    OPT_TRPAGES = 2,     /* transaction pages go to the overflow file */
    OPT_TRLOGGING = 4,   /* transaction logging hooks */
    OPT_IGNORECASE = 8,  /* collate a..z as A..Z */
    OPT_SYNCFILES = 16,  /* fsync files when committed */
    OPT_CLOSEFILES = 32, /* close a file after each physical read or write */
    OPT_TXJOURNAL = 256, /* write the transaction journal (see the transactions below) */
    OPT_READONLY = 2048  /* open files without write access; refuse all updates */
};

extern int db_status;  /* status of the last engine call */
extern int rlb_status; /* record lock bit of the last record read: 8 set, 9 clear */

/* Statistics of one file of the open databases (d_getdbfilestats). */
typedef struct DbFileStats {
    int kind;          /* 1 data file, 2 key file */
    int64_t file_size; /* bytes */
    int64_t in_use;    /* records or nodes in use */
    int64_t max_count; /* records or nodes the file can address */
} DbFileStats;

/* ---- frame (errors, addresses) ---- */
int dberr(int status);
int d_set_dberr(void (*callback)(int status, const char* message));
int d_closeall(void);
int d_encode_dba(int file, int64_t slot, DB_ADDR* dba);
int d_decode_dba(DB_ADDR dba, int* file, int64_t* slot);

/* ---- dictionary and file creation ---- */
int d_ismember(int set, int dbn);
int d_initfile(int fno, int dbn);
int d_initialize(int dbn);

/* ---- opening, closing, configuration ---- */
int d_open(const char* names, const char* mode);
int d_iopen(const char* names);
int d_close(void);
int d_iclose(int dbn);
int d_setpages(int dbpgs, int ixpgs);
int d_setfiles(int n);
int d_settafvars(int delay, int attempts);
int d_dbuserid(const char* id);
int d_checkid(const char* id);
int d_ctbpath(const char* path);
int d_renfile(const char* dbname, int fno, const char* newname);
int d_renclean(void);
/* Databases named here (as in the open list) before their open: d_readonlydb opens the files
 * without write access once the open's recovery is done, and refuses every write to them with
 * -939; d_privatedb marks files only this process uses (a work database): in shared mode the lock
 * manager registers them as opened exclusively and they need no file locks. A null name forgets
 * every name registered so far. */
int d_readonlydb(const char* dbname);
int d_privatedb(const char* dbname);
int d_on_opt(int bits);
int d_off_opt(int bits);
int d_mapchar(unsigned char in, unsigned char out, const char* sortstr, unsigned char weight);

/* ---- page cache ---- */
int d_getcachestats(int64_t* accesses, int64_t* redundant, int64_t* misses);

/* The start-time marker file of the lock-manager service: SMLM_START_MARKER, or
 * "/var/lock/subsys/trellis". Shared and exclusive opens need it to exist (`orvandel service
 * start` makes it); its modification time tells the lock tables when the service started. */
const char* d_start_marker(void);

/* The lock-table file of shared and exclusive opens: LOCKMGR, or "lockmgr" in the current
 * directory. */
const char* d_lock_table_file(void);
int d_zerocachestats(void);
int d_cachecallback(void (*fn)(void* handle, int event, int file, int64_t page), void* handle);
int d_syncfiles(void);
int d_isyncfiles(int dbn);
int d_getdbfilestats(const char* name, DbFileStats* stats);

/* ---- key index ----
 * d_keyfind gives DB_NOT_FOUND when no key has the value; d_keyfrst, d_keylast, d_keynext and
 * d_keyprev give DB_NOT_FOUND at the end of the index (an empty index included): a key scan ends
 * on DB_NOT_FOUND. */
int d_keyfind(int fld, const void* value, int dbn);
int d_keyfrst(int fld, int dbn);
int d_keylast(int fld, int dbn);
int d_keynext(int fld, int dbn);
int d_keyprev(int fld, int dbn);
int d_keyread(void* buffer);
int d_setkey(int fld, const void* value, int dbn);
int d_curkey(int dbn);

/* ---- records, sets, currency ----
 * End statuses of the walks: a set walk (d_findfm, then d_findnm until it stops) ends on
 * DB_END_OF_SET, which d_findfm also gives for an empty set; a scan of a record type (d_recfrst,
 * then d_recnext) ends on DB_NOT_FOUND. Anything negative is an error, already reported:
 *     for (rc = d_findfm(SET, -1); rc == 0; rc = d_findnm(SET, -1)) { ... }
 *     if (rc != DB_END_OF_SET) { error }
 *     for (rc = d_recfrst(REC, -1); rc == 0; rc = d_recnext(-1)) { ... }
 *     if (rc != DB_NOT_FOUND) { error } */
int d_crtype(int* rec, int dbn);
int d_csoset(int set, const DB_ADDR* dba, int dbn);
int d_csmset(int set, const DB_ADDR* dba, int dbn);
int d_setor(int set, int dbn);
int d_setmr(int set, int dbn);
int d_setro(int set, int dbn);
int d_findfm(int set, int dbn);
int d_findnm(int set, int dbn);
int d_recfrst(int rec, int dbn);
int d_recnext(int dbn);
int d_makenew(int rec, int dbn);

/* ---- reading and writing record contents ---- */
int d_crread(int fld, void* data, int dbn);
int d_recread(void* data, int dbn);
int d_crget(DB_ADDR* dba, int dbn);
int d_crset(const DB_ADDR* dba, int dbn);
int d_fillnew(int rec, const void* recbuf, int dbn);
int d_crwrite(int fld, const void* data, int dbn);
int d_recwrite(const void* recbuf, int dbn);
int d_connect(int set, int dbn);
int d_disconnect(int set, int dbn);
int d_delete(int dbn);

/* ---- timestamps ---- */
int d_utscr(uint32_t* ts, int dbn);
int d_utsco(int set, uint32_t* ts, int dbn);
int d_utscm(int set, uint32_t* ts, int dbn);
int d_utscs(int set, uint32_t* ts, int dbn);

/* ---- locks (shared mode) ----
 * Lock types: "r" read, "x" exclusive; "w", "i" (intent) and "k" (keep) belong to transactions.
 * Items of d_lock: record type 10000 + index, set 20000 + index, key field 30000 + field index
 * within the database. A refused or timed-out request returns DB_UNAVAILABLE and changes no lock.
 * With the database open exclusively the calls succeed at once and the status calls answer 'f'. */
typedef struct LockListElement {
    int32_t item;
    char type;
    char reserved[3];
} LockListElement;

int d_lock(int count, const LockListElement* list, int dbn);
int d_reclock(int rec, const char* lock_type, int dbn);
int d_setlock(int set, const char* lock_type, int dbn);
int d_keylock(int fld, const char* lock_type, int dbn);
int d_recfree(int rec, int dbn);
int d_setfree(int set, int dbn);
int d_keyfree(int fld, int dbn);
int d_freeall(void);
int d_reclstat(int rec, char* status, int dbn);
int d_setlstat(int set, char* status, int dbn);
int d_keylstat(int fld, char* status, int dbn);
int d_timeout(int seconds);
/* Record lock bit of the current record: d_rlbset gives 0 (set now) or DB_RLB_LOCKED (set
 * already), d_rlbclr DB_RLB_UNLOCKED, d_rlbtst DB_RLB_LOCKED or DB_RLB_UNLOCKED. In shared mode
 * the file is held in a short exclusive lock ('R') for the change unless it is write-locked. */
int d_rlbset(int dbn);
int d_rlbclr(int dbn);
int d_rlbtst(int dbn);
int orvan_sleep(long seconds, long microseconds);

/* ---- transactions ----
 * d_trbegin(id) starts a transaction (id: up to 20 characters); every change until d_trend is
 * committed as a whole or not at all: a process that dies before the commit point leaves the
 * database as it was, one that dies after it has its transaction completed by the next open
 * (auto-recovery from its overflow file named in the TAF). d_trabort discards the changes.
 * In shared mode changes need a transaction and write ('w') or intent ('i') locks; outside a
 * transaction only exclusively ('x') locked files may change (else -31). With the read-only
 * option every change and d_trbegin give -939.
 *
 * The transaction journal: d_on_opt(OPT_TXJOURNAL) before d_open (in every process that writes
 * the database) also writes the after-images of every change to orvan.tjf, with the names of the
 * files in orvan.tcf (both in DBTAF, default the current folder); its COMMIT entry is then part
 * of the commit point. The first shared opener after the lock tables were set up (a restart of
 * the lock-manager service, a reboot) rolls the journal forward, completes or discards every
 * transaction the TAF names as the journal decides, and truncates it; d_checkpoint (and the lock
 * manager, every SMLM_CHECKPOINT_INTERVAL seconds) syncs the files and truncates it. A crash with
 * the journal in use is completed by a shared open, not by a one-user open ("o" refuses with -920
 * "Roll forward recovery needed may be needed"): `orvandel recover NAME` makes that shared open. */
int d_trbegin(const char* id);
int d_trend(void);
int d_trabort(void);
int d_checkpoint(void);
/* Checkpoint limit of the transaction journal in bytes: 0 gives 256 MiB, others are kept within
 * 1 MiB .. 1 GiB. */
int d_settjfsize(int n);
int d_tron(void);
int d_troff(void);
int d_trmark(void);
int d_trbound(void);
int d_trlog(int file, int64_t page, const void* data, int size);
/* Completes the committed transaction whose overflow file is name (DBWDIR is put before it): its
 * pages are copied home, or (journal in use) dropped when the journal shows that it did not
 * commit; on failure the process stops after "*** Orvandel auto-recovery of '...' failed,
 * exiting". */
int d_recover(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* ORVANDEL_H */
