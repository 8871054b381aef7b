// The engine's state block and its runtime tables.
//
// Exactly one DbGlobal exists per process (`db_global`), zero-filled and given its defaults by
// `taskinit` on the first engine call. It holds everything the engine knows about the open
// databases, in eighteen groups, in this order:
//
//    1 lock-table mapping of the process        10 error callback
//    2 open state (dbopen)                      11 country table, CTBPATH
//    3 user id and search paths                 12 timestamps of the current objects
//    4 durability (page zero, TAF, journal)     13 database selection
//    5 key cursors                              14 transaction id, DBLOG
//    6 options word                             15 multi-user state and lock tables
//    7 overflow file, rename list               16 open-file bookkeeping
//    8 currency                                 17 TAF retry settings
//    9 merged dictionary tables                 18 open mode
//
// The dictionary tables (group 9) are plain arrays of trivially copyable entries, grown and
// shrunk by alloc_table / free_table. An entry has the same size in memory as in the .dbd file
// (FileEntry 1038, RecordEntry 12, FieldEntry 20, SetEntry 12, MemberEntry 8, SortEntry 4,
// KeyEntry 8), but it is always decoded field by field (get_le16), never cast from the file.
//
// All tables are indexed globally: databases opened together are merged, each database's
// entries starting at its offsets (DbTableEntry). Callers address record types, sets and fields
// relative to the current database with the caller numbers below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "orvandel.h"

// ---- limits ----------------------------------------------------------------------------------
inline constexpr int kDbdNameLength = 32;        // record, field and set names in the .dbd
inline constexpr int kFileNameSize = 1026;       // FileEntry name buffer, NUL included
inline constexpr int kFileNameLength = 1024;     // longest full file name built
inline constexpr int kPathBufferSize = 1025;     // user id, DBWDIR, LOCKMGR, TAF names, ...
inline constexpr int kSearchPathSize = 2050;     // DBDPATH and DBFPATH buffers
inline constexpr int kDbdPathLength = 2045;      // longest DBDPATH accepted
inline constexpr int kDbfPathLength = 2048;      // longest DBFPATH accepted
inline constexpr int kDirLength = 1023;          // DBWDIR, CTBPATH, LOCKMGR
inline constexpr int kDbNameSize = 12;           // DbTableEntry name buffer
inline constexpr int kDbNameLength = 11;         // longest database name
inline constexpr int kDbPathSize = 1012;         // DbTableEntry path buffer
inline constexpr int kDbPathLength = 1009;       // longest directory part of a database name
inline constexpr int kOpenElementLength = 1025;  // longest element of an open list
inline constexpr int kDictNameLength = 1020;     // path + name of a dictionary
inline constexpr int kUserIdLength = 1024;       // characters of a user id kept
inline constexpr int kTransIdLength = 20;        // characters of a transaction id
inline constexpr int kMaxOpenFilesLimit = 255;   // d_setfiles upper bound
inline constexpr int kTafEntries = 5;            // overflow-file names in the TAF
inline constexpr int kCountryTableEntries = 256;

// ---- caller numbers --------------------------------------------------------------------------
inline constexpr int RECMARK = 10000;  // record type = RECMARK + record index in its database
inline constexpr int SETMARK = 20000;  // set = SETMARK + set index in its database
inline constexpr int FLDMARK = 1000;   // field = record index * FLDMARK + field index in record
inline constexpr int KEYMARK = 30000;  // key field lock item = KEYMARK + field number

// ---- dictionary entry sizes in the .dbd file -----------------------------------------------
inline constexpr int kDbdHeaderSize = 22;
inline constexpr int kDbdFileEntrySize = 1038;
inline constexpr int kDbdRecordEntrySize = 12;
inline constexpr int kDbdFieldEntrySize = 20;
inline constexpr int kDbdSetEntrySize = 12;
inline constexpr int kDbdMemberEntrySize = 8;
inline constexpr int kDbdSortEntrySize = 4;
inline constexpr int kDbdKeyEntrySize = 8;

// ---- option bits (options word, default 3) --------------------------------------------------
inline constexpr int DCHAINUSE = 1;    // reuse slots and nodes from the delete chain
inline constexpr int TRPAGES = 2;      // changed pages in a transaction go to the overflow file
inline constexpr int TRLOGGING = 4;    // transaction logging hooks (d_tron / d_troff)
inline constexpr int IGNORECASE = 8;   // collate a..z as A..Z
inline constexpr int SYNCFILES = 16;   // fsync files when committed
inline constexpr int CLOSEFILES = 32;  // close a file after each physical read or write
inline constexpr int TXJOURNAL = 256;  // write the transaction journal
inline constexpr int READONLY = 2048;  // no write access, no file creation, no updates

// ---- file table flags and types -------------------------------------------------------------
inline constexpr int16_t FILE_WRITTEN = 1;    // written since the last sync (runtime)
inline constexpr int16_t STATIC_FILE = 2;     // no write locks
inline constexpr int16_t READ_ONLY_FILE = 4;  // of a database opened read-only (d_readonlydb)
inline constexpr int16_t PRIVATE_FILE = 8;    // of this process alone (d_privatedb)
inline constexpr char KEY_FILE = 'k';
inline constexpr char DATA_FILE = 'd';
inline constexpr char OVERFLOW_FILE = 'o';
inline constexpr char FILE_OPEN = 'o';
inline constexpr char FILE_CLOSED = 'c';

// Record flags, field key kinds and field flags.
inline constexpr int16_t TIMESTAMPED = 1;  // RecordEntry / SetEntry flag bit 0
inline constexpr int16_t COMKEYED = 16;    // record type takes part in a compound key
inline constexpr char NOKEY = 'n';
inline constexpr char UNIQUE = 'u';
inline constexpr char COMKEY = 'k';         // field type of a compound key
inline constexpr char GROUPED = 'g';        // field type of a group
inline constexpr uint16_t STRUCTFLD = 2;    // member of the preceding group field
inline constexpr uint16_t UNSIGNEDFLD = 4;  // unsigned integer
inline constexpr int OPTKEY_SHIFT = 10;     // bits 10..15: optional-key number
inline constexpr uint16_t OPTKEY_MASK = 0xFC00;

// Sizes of the slot prefix (record id + own address) and the timestamp pair.
inline constexpr int RECHDRSIZE = 10;
inline constexpr int RECTSSIZE = 8;
inline constexpr uint16_t RLBMASK = 0x4000;  // record lock bit of a record id

// ---- runtime tables --------------------------------------------------------------------------

// A data, key or overflow file of the open databases.
struct FileEntry {
    char name[kFileNameSize];  // full path after open (con_dbf, renames, DBWDIR)
    int16_t desc;              // descriptor while open, -1 when closed
    char status;               // FILE_OPEN / FILE_CLOSED
    char type;                 // KEY_FILE, OVERFLOW_FILE, anything else a data file
    int16_t slots;             // slots per page
    int16_t slot_size;         // bytes per slot
    int16_t page_size;         // bytes per page
    int16_t flags;             // FILE_WRITTEN, STATIC_FILE
};

struct RecordEntry {
    int16_t file;         // global file number holding the slots
    int16_t length;       // slot content length
    int16_t data;         // offset of the data part within the record
    int16_t first_field;  // global index of the first field
    int16_t fields;       // number of fields; -1 marks the system record type
    int16_t flags;        // TIMESTAMPED, COMKEYED
};

struct FieldEntry {
    char key;         // NOKEY, UNIQUE or another key kind
    char type;        // c s i l f F d g k
    int16_t length;   // bytes
    int16_t dims[3];  // array dimensions, 0 = unused
    int16_t keyfile;  // global key file number
    int16_t keyno;    // global key number (index among key fields)
    int16_t offset;   // offset in the record; compound key: first KeyEntry index
    int16_t record;   // global record type index
    uint16_t flags;   // STRUCTFLD, UNSIGNEDFLD, optional-key number in bits 10..15
};

struct SetEntry {
    int16_t order;      // one character: how members are kept
    int16_t owner;      // global record type of the owner
    int16_t owner_ptr;  // offset of the set pointer in the owner record
    int16_t members;    // global index of the first MemberEntry
    int16_t member_count;
    int16_t flags;  // TIMESTAMPED: set timestamps kept
};

struct MemberEntry {
    int16_t record;       // global record type of the member
    int16_t member_ptr;   // offset of the member pointer in the member record
    int16_t sort_fields;  // global index of the first SortEntry
    int16_t sort_count;
};

struct SortEntry {
    int16_t field;  // global field index
    int16_t set;    // global set index
};

struct KeyEntry {
    int16_t key;     // global field index of the compound key
    int16_t field;   // global field index of the component
    int16_t offset;  // offset of the component within the key value
    int16_t sort;    // sort direction of the component ('a' / 'd')
};

// One open database.
struct DbTableEntry {
    char name[kDbNameSize];  // database name
    char path[kDbPathSize];  // directory part as given to open, with its final '/' or ':'
    DB_ADDR sysdba;          // system record address (0 without a system record type)
    DB_ADDR curr_rec;        // current record saved while another database is selected
    int16_t page_size;
    int16_t Size_ft, ft_offset;
    int16_t Size_rt, rt_offset;
    int16_t Size_fd, fd_offset;
    int16_t Size_st, st_offset;
    int16_t Size_mt, mt_offset;
    int16_t Size_srt, srt_offset;
    int16_t Size_kt, kt_offset;
    int16_t key_offset;  // number of key fields in all earlier databases
};

// Per database: the record type being scanned by d_recfrst / d_recnext and the last record found.
struct ScanPosition {
    int16_t rec;  // global record index, -1 none
    DB_ADDR dba;  // 0 none
    // The slot of that record in the page cache as the scan found it; good only until the cache
    // is asked for another page (r_scanned_slot hands it out right after the scan).
    const unsigned char* slot = nullptr;
};

// Page-zero header of one file, in memory (layout on disk in page_cache.h).
struct PageZeroEntry {
    int64_t dchain;      // delete chain head
    int64_t next;        // next never-used slot or node; 0 = not read yet
    uint32_t timestamp;  // timestamp counter
    int changed;
    int64_t read_next;  // next as last read from the file: pages wholly from there on may not
                        // exist in the file yet
};

// Country table entry; an all-zero entry collates the character as itself.
struct CountryEntry {
    unsigned char out_chr;   // replacement character
    unsigned char sort_as1;  // first collation character
    unsigned char sort_as2;  // second collation character, 0 if none
    unsigned char sub_sort;  // secondary weight
};

// Slot of the open-file list, indexed by descriptor number.
struct OpenFileSlot {
    int file;             // global file number, -1 free
    uint16_t referenced;  // clock bit
};

// Lock descriptor of a record type, set or key field (lock client).
struct LockDescriptor {
    int16_t* files;  // local file numbers
    int count;
    int kept;       // keep flag
    char state;     // current lock state, 'f' initially
    char previous;  // state before the last change
};

// ItemList: the engine's singly linked list of pointer-sized items.
struct ItemNode {
    ItemNode* next;
    void* item;
};
struct ItemList {
    ItemNode* head;
    ItemNode* tail;
    ItemNode** cursor;  // link to the node last returned; null = unset
};

// Types owned by other components, reached through db_global pointers.
struct KeyCursor;         // key_index.h
struct OverflowFileDesc;  // overflow file (per database file)

using ErrorCallback = void (*)(int status, const char* message);

struct DbGlobal {
    // 1. lock-table mapping of this process
    void* lm_map;
    int lm_fd;
    int64_t lm_size;
    int lm_user_table_size;
    int lm_file_table_size;
    int lm_queue_size;
    int64_t lm_shm_version;

    // 2. open state: 0 closed, 1 shared, 2 exclusive or single-user
    int dbopen;

    // 3. user identity and search paths
    char dbuserid[kPathBufferSize];
    char dbdpath[kSearchPathSize];
    char dbfpath[kSearchPathSize];
    char dbwdir[kPathBufferSize];
    char lockmgrn[kPathBufferSize];
    char dbtaf[kPathBufferSize];
    char dbtcf[kPathBufferSize];
    char dbtjf[kPathBufferSize];

    // 4. durability
    int ov_mode;            // overflow mode of the page cache
    PageZeroEntry* pgzero;  // one per file table entry
    int taf_fd;             // -1 closed
    uint32_t taf_time;      // creation time of the TAF
    uint16_t taf_version;   // 0x3EAF, 0x2EAF or 0x1EAF as read
    char taf_names[kTafEntries][kPathBufferSize];
    int tjf_fd;              // -1 closed
    int tcf_fd;              // -1 closed
    uint32_t tjf_tid;        // journal transaction id, 0 none
    unsigned char* tjf_buf;  // journal buffer
    size_t tjf_buf_pos;
    size_t tjf_buf_size;
    int32_t tjf_block_size;
    int64_t tjf_checkpoint_limit;
    int db_need_checkpoint;

    // 5. key state
    int no_of_keys;
    KeyCursor* key_cursors;          // one per key field, by global key number
    unsigned char* key_scan_buffer;  // slot found last by any key scan
    size_t key_scan_buffer_size;

    // 6. options word
    int dboptions;

    // 7. overflow file
    int64_t ov_region_start;
    int64_t ov_header_size;
    int64_t ov_next_free;
    OverflowFileDesc* ov_files;
    ItemList ren_list;      // pending d_renfile entries
    int16_t page_size_max;  // largest page size of all open databases

    // 8. currency
    DB_ADDR curr_rec;
    DB_ADDR* curr_own;  // per global set
    DB_ADDR* curr_mem;  // per global set
    int16_t ov_file;    // file number of the overflow file
    int ov_initialized;
    int ov_setup_done;

    // 9. merged dictionary tables
    FileEntry* file_table;  // size_ft entries + the overflow file's spare entry
    int16_t size_ft;
    uint32_t* file_timestamps;  // per file, page-cache staleness stamps
    RecordEntry* record_table;
    int16_t size_rt;
    SetEntry* set_table;
    int16_t size_st;
    MemberEntry* member_table;
    int16_t size_mt;
    SortEntry* sort_table;
    int16_t size_srt;
    FieldEntry* field_table;
    int16_t size_fd;
    KeyEntry* key_table;
    int16_t size_kt;
    ItemList sk_list;  // d_setkey values

    // 10. error callback
    ErrorCallback dberr_callback;

    // 11. country table
    CountryEntry* country_table;  // kCountryTableEntries entries, null until needed
    int ctbl_active;
    char ctbpath[kPathBufferSize];

    // 12. timestamps of the current objects
    uint32_t cr_time;   // current record's update timestamp
    uint32_t* co_time;  // per set: owner
    uint32_t* cm_time;  // per set: member
    uint32_t* cs_time;  // per set: set
    int db_tsrecs;      // some record type is timestamped
    int db_tssets;      // some set is timestamped

    // 13. database selection
    int setdb_on;  // database whose tables are selected, -1 none
    DbTableEntry* curr_db_table;
    int curr_db;  // -1 none
    int16_t no_of_dbs;
    ScanPosition* scan_positions;  // per database
    ScanPosition* curr_scan;       // selected database's position
    DbTableEntry* db_table;        // per database
    int16_t old_no_of_dbs;         // count before the open under way

    // 14. transaction
    char db_trans_id[kTransIdLength + 1];
    char dblog[kPathBufferSize];
    int trcommit;    // the running commit is past its point of no return
    int trlog_flag;  // transaction logging hooks on (d_tron)
    int db_txtest;   // test hook: -916 at the commit point

    // 15. multi-user state
    int lock_retry_sleep;  // seconds
    int lock_timeout;      // seconds
    int db_multi;          // 1: work through the lock manager
    int* app_locks;        // per file: read-lock count
    int* excl_locks;       // per file: exclusive-lock count
    int* kept_locks;       // per file: keep count
    LockDescriptor* rec_locks;
    LockDescriptor* set_locks;
    LockDescriptor* key_locks;
    uint16_t* lm_file_ids;  // per file, from the open reply
    unsigned char* lock_request;
    size_t lock_request_size;
    unsigned char* lock_file_list;
    size_t lock_file_list_size;
    unsigned char* lock_reply_p;
    size_t lock_reply_size;
    int lm_user;         // user number from the lock manager
    int session_active;  // logged in

    // 16. open-file bookkeeping
    OpenFileSlot* open_slots;
    int max_open_files;  // 1..255, default 8
    int cnt_open_files;
    int open_slot_hand;       // clock hand
    int open_slot_list_size;  // default 19 (list holds size + 1)

    // 17. TAF retry settings
    int taf_retry_delay;  // x 1000 microseconds, default 10
    int taf_retry_count;  // attempts, default 50

    // 18. open mode
    char db_open_mode;  // 's' shared or 'x' exclusive
    char saved_trans_active;
};

static_assert(std::is_trivially_copyable_v<FileEntry> && sizeof(FileEntry) == 1038);
static_assert(sizeof(RecordEntry) == 12 && sizeof(FieldEntry) == 20 && sizeof(SetEntry) == 12);
static_assert(sizeof(MemberEntry) == 8 && sizeof(SortEntry) == 4 && sizeof(KeyEntry) == 8);
static_assert(sizeof(CountryEntry) == 4);

extern DbGlobal db_global;
extern int db_glob_init;  // 1 once taskinit has run
// db_status and rlb_status are declared in orvandel.h.

// Gives db_global its defaults (all zero except the listed ones).
void taskinit(DbGlobal* g);

// Resets the whole engine state to the state of a fresh process (tests only): frees nothing,
// so call it only when no database is open.
void db_global_reset_for_tests();

// ---- entry check ----
// Called first by every public operation with the database it addresses: -2 none needed, -1 the
// current database, else an explicit number. Runs taskinit once per process, sets db_status to 0
// and selects the database (saving and restoring the current record). Non-zero: the caller
// returns db_status at once (the error has been reported).
[[nodiscard]] int db_enter(int dbn);

// Selects the tables of database dbn (0 <= dbn < no_of_dbs) without any check or report: the
// current record of the database selected before is saved into its entry and dbn's restored.
void db_select_tables(int dbn);
// The same, and dbn becomes the current database (the one -1 addresses).
void db_select(int dbn);

// ---- allocation ----
void* d_alloc(size_t size);
void* d_calloc(size_t count, size_t size);
void d_free_block(void* p);
// Frees the block held by the pointer variable at pp (if any) and sets the variable to null.
template <typename T>
inline void d_free(T** pp) {
    if (*pp != nullptr) d_free_block(static_cast<void*>(*pp));
    *pp = nullptr;
}

// ---- ItemList ----
// ll_access resets the cursor and tells whether the list has items; ll_first returns the address
// of the first item (null when empty) and puts the cursor on the list header; ll_next returns the
// address of the next item (the first when the cursor is unset), null at the end. ll_append and
// ll_prepend link a new node holding item (-904, id 198, when no memory); ll_free frees the nodes
// (not the items) and empties the list.
bool ll_access(ItemList* list);
void** ll_first(ItemList* list);
void** ll_next(ItemList* list);
[[nodiscard]] int ll_append(ItemList* list, void* item);
[[nodiscard]] int ll_prepend(ItemList* list, void* item);
void ll_free(ItemList* list);

// Version texts of the engine; the file version is written into page 0 of every file it creates.
extern const char orvandel_version[];
extern const char orvandel_file_version[];
