// The engine state block, the entry check, allocation helpers, ItemList and address coding.
#include "engine/io/db_global.h"

#include <cstdlib>
#include <cstring>

#include "engine/io/errors.h"

DbGlobal db_global;
int db_glob_init = 0;
int db_status = 0;
int rlb_status = 0;

void taskinit(DbGlobal* g) {
    std::memset(static_cast<void*>(g), 0, sizeof *g);
    g->setdb_on = -1;
    g->curr_db = -1;
    g->max_open_files = 8;
    g->lock_retry_sleep = 1;
    g->lock_timeout = 10;
    g->db_multi = 1;
    g->taf_fd = -1;
    g->tjf_fd = -1;
    g->tcf_fd = -1;
    g->dboptions = DCHAINUSE | TRPAGES;
    g->open_slot_list_size = 19;
    g->taf_retry_delay = 10;
    g->taf_retry_count = 50;
}

void db_global_reset_for_tests() {
    db_glob_init = 0;
    taskinit(&db_global);
    db_glob_init = 1;
    db_status = 0;
    rlb_status = 0;
}

void db_select_tables(int dbn) {
    DbGlobal& g = db_global;
    if (g.setdb_on >= 0 && g.setdb_on < g.no_of_dbs && g.curr_db_table != nullptr) {
        g.curr_db_table->curr_rec = g.curr_rec;
    }
    g.curr_db_table = &g.db_table[dbn];
    g.curr_scan = g.scan_positions != nullptr ? &g.scan_positions[dbn] : nullptr;
    g.curr_rec = g.curr_db_table->curr_rec;
    g.setdb_on = dbn;
}

void db_select(int dbn) {
    db_select_tables(dbn);
    db_global.curr_db = dbn;
}

int db_enter(int dbn) {
    if (!db_glob_init) {
        taskinit(&db_global);
        db_glob_init = 1;
    }
    db_status = 0;
    if (dbn == -2) return 0;
    DbGlobal& g = db_global;
    if (g.dbopen == 0) return dberr_code(DBE_NOT_OPENED, 496, nullptr);
    if (dbn == -1) dbn = g.curr_db;
    if (dbn < 0 || dbn >= g.no_of_dbs) return dberr_code(DBE_INVALID_DATABASE, 497, nullptr);
    // An explicit number addresses that database for this call only: its tables are selected,
    // the current database stays what it was.
    if (dbn != g.setdb_on) db_select_tables(dbn);
    return 0;
}

void* d_alloc(size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}

void* d_calloc(size_t count, size_t size) {
    if (count == 0 || size == 0) return std::calloc(1, 1);
    return std::calloc(count, size);
}

void d_free_block(void* p) {
    std::free(p);
}

// ---- ItemList ----

bool ll_access(ItemList* list) {
    list->cursor = nullptr;
    return list->head != nullptr;
}

void** ll_first(ItemList* list) {
    list->cursor = &list->head;
    return list->head != nullptr ? &list->head->item : nullptr;
}

void** ll_next(ItemList* list) {
    if (list->cursor == nullptr) return ll_first(list);
    ItemNode* last = *list->cursor;  // the node returned last
    if (last == nullptr) return nullptr;
    list->cursor = &last->next;
    return last->next != nullptr ? &last->next->item : nullptr;
}

int ll_append(ItemList* list, void* item) {
    auto* node = static_cast<ItemNode*>(d_alloc(sizeof(ItemNode)));
    if (node == nullptr) return dberr_code(DBE_NO_MEMORY, 198, nullptr);
    node->next = nullptr;
    node->item = item;
    if (list->tail != nullptr) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
    return 0;
}

int ll_prepend(ItemList* list, void* item) {
    auto* node = static_cast<ItemNode*>(d_alloc(sizeof(ItemNode)));
    if (node == nullptr) return dberr_code(DBE_NO_MEMORY, 198, nullptr);
    node->next = list->head;
    node->item = item;
    list->head = node;
    if (list->tail == nullptr) list->tail = node;
    return 0;
}

void ll_free(ItemList* list) {
    ItemNode* node = list->head;
    while (node != nullptr) {
        ItemNode* next = node->next;
        d_free_block(node);
        node = next;
    }
    list->head = nullptr;
    list->tail = nullptr;
    list->cursor = nullptr;
}

// ---- database addresses ----

int d_encode_dba(int file, int64_t slot, DB_ADDR* dba) {
    if (db_enter(-2) != 0) return db_status;
    *dba = (static_cast<DB_ADDR>(file & 0xFF) << 56) |
           (static_cast<DB_ADDR>(slot) & ((DB_ADDR{1} << 56) - 1));
    return db_status;
}

int d_decode_dba(DB_ADDR dba, int* file, int64_t* slot) {
    if (db_enter(-2) != 0) return db_status;
    *file = static_cast<int>(dba >> 56);
    *slot = static_cast<int64_t>(dba & ((DB_ADDR{1} << 56) - 1));
    return db_status;
}
