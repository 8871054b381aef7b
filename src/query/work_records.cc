// The work records shared by the sort and the group file; see work_records.h.
#include "query/work_records.h"

#include <cstring>

#include "base/catalogue.h"
#include "base/query_status.h"
#include "base/values.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/errors.h"
#include "engine/store/key_index.h"
#include "engine/store/page_cache.h"
#include "engine/store/record_write.h"
#include "engine/store/records.h"
#include "output/formats.h"

namespace {

DbGlobal& g() {
    return db_global;
}

}  // namespace

int work_db() {
    return g().no_of_dbs - 1;
}

int32_t even(int32_t n) {
    return (n + 1) & ~1;
}

// Type and length of the work field of a column with display type `type` and width `width`.
void field_shape(char type, int32_t width, char* field_type, int32_t* length) {
    switch (type) {
        case kFmtDate:
        case kFmtTime:
        case kFmtLong:
        case kFmtShort:
            *field_type = 'l';
            *length = 8;
            return;
        case kFmtDouble:
        case kFmtFloat:
        case kFmtMoney:
        case kFmtFixed:
            *field_type = 'F';
            *length = 8;
            return;
        case kFmtDbAddr:
            *field_type = 'd';
            *length = 8;
            return;
        case kFmtChar:
            *field_type = 'c';
            *length = (width > 0 ? width : 1) + 1;
            return;
        case kFmtInt:
            // The letter of an int column does not bound its values: int + int, SUM and an
            // unsigned field are longs. The work field keeps all 64 bits.
            *field_type = 'l';
            *length = 8;
            return;
        default:
            // A column whose type is still open keeps the text of its value.
            *field_type = 'c';
            *length = (width > 0 ? width : 1) + 1;
            return;
    }
}

// Sets work field `field` to type and length and appends it to record `rec` (record length so
// far as its offset). False when the record would pass the largest slot.
bool fld_setup(int32_t field, char type, int32_t length, int32_t rec) {
    RecordEntry& re = g().record_table[rec];
    FieldEntry& fe = g().field_table[field];
    const int32_t offset = re.length;
    if (offset + length > INT16_MAX) return false;
    fe.type = type;
    fe.key = NOKEY;
    fe.length = static_cast<int16_t>(length);
    fe.dims[0] = type == 'c' ? static_cast<int16_t>(length) : 0;
    fe.dims[1] = 0;
    fe.dims[2] = 0;
    fe.offset = static_cast<int16_t>(offset);
    fe.flags = 0;
    re.length = static_cast<int16_t>(offset + length);
    re.fields = static_cast<int16_t>(re.fields + 1);
    return true;
}

// Empties work file fno (within the work database) and re-creates it with its new geometry.
int recreate_file(int fno) {
    const int saved = g().dbopen;
    g().dbopen = 2;  // the work files belong to this session alone
    const int st = d_initfile(fno, work_db());
    g().dbopen = saved;
    if (st != 0) return st;
    return dio_pzread(g().db_table[work_db()].ft_offset + fno);
}

// Stores value v into the work field fe at p.
void store_value(const FieldEntry& fe, const QueryValue& v, unsigned char* p) {
    const std::size_t len = static_cast<std::size_t>(fe.length);
    std::memset(p, 0, len);
    if (v.type == kValNone || v.type == kValNull || v.type == kValError) return;
    int64_t n = 0;
    double d = 0;
    switch (fe.type) {
        case 'c':
            if (v.type == kValText && v.value.sval != nullptr) {
                const std::size_t text = strnlen(v.value.sval, len - 1);
                std::memcpy(p, v.value.sval, text);
            }
            return;
        case 'i':
            if (value_as_long(&v, &n)) {
                if (n > INT32_MAX) n = INT32_MAX;
                if (n < INT32_MIN) n = INT32_MIN;
                put_le32(p, static_cast<uint32_t>(n));
            }
            return;
        case 'l':
            if (value_as_long(&v, &n)) put_le64(p, static_cast<uint64_t>(n));
            return;
        case 'F':
            if (value_as_double(&v, &d)) {
                uint64_t bits;
                std::memcpy(&bits, &d, sizeof bits);
                put_le64(p, bits);
            }
            return;
        case 'd':
            if (v.type == kValDbAddr) put_le64(p, v.value.dba);
            return;
        default:
            return;
    }
}

// Binds column value v to the work field fe at p (text shared with the sort record).
void load_value(const FieldEntry& fe, unsigned char* p, QueryValue* v) {
    *v = QueryValue{};
    switch (fe.type) {
        case 'c':
            p[fe.length - 1] = 0;
            v->type = kValText;
            v->value.sval = reinterpret_cast<char*>(p);
            v->capacity = fe.length;
            v->storage = kStoreRecord;
            return;
        case 'i':
            v->type = kValInt;
            v->value.ival = get_le32s(p);
            return;
        case 'l':
            v->type = kValLong;
            v->value.lval = get_le64s(p);
            return;
        case 'F': {
            const uint64_t bits = get_le64(p);
            v->type = kValDouble;
            std::memcpy(&v->value.dval, &bits, sizeof bits);
            return;
        }
        case 'd':
            v->type = kValDbAddr;
            v->value.dba = get_le64(p);
            return;
        default:
            return;
    }
}

// The address stored with the next key of a work file's compound key, in key order: the first
// key when *first is set (which is then cleared), else the one after the last read. 0 with the
// address, or the q_status left: kNoMoreRows at the end, an engine status on failure.
int next_work_entry(int keyfno, int32_t* first, DB_ADDR* dba) {
    if (qsetdb(work_db()) != 0) return q_status = kErrDatabaseNumber;
    if (key_init(keyfno) != 0) return q_status = db_status;
    const int st = *first ? key_boundary(KEY_NEXT, dba) : key_scan(KEY_NEXT, dba);
    *first = 0;
    if (st < 0) return q_status = st;
    if (st != 0) return q_status = kNoMoreRows;
    return 0;
}

// Makes the source record at dba current again and copies its slot into record: 0 or the status
// of the failed engine call.
int reread_source(DB_ADDR dba, std::vector<unsigned char>* record) {
    if (d_crset(&dba, -1) != 0) return db_status;
    unsigned char* slot = nullptr;
    if (r_read_nolock(dba, &slot) != 0) return db_status;
    const int rec = r_type_of(slot);
    if (rec < 0) return DBE_INVALID_RECORD;
    const std::size_t size =
        static_cast<std::size_t>(g().file_table[g().record_table[rec].file].slot_size);
    record->assign(slot, slot + size);
    return 0;
}

// Stores one work record (sort or group) from its slot image: d_fillnew makes the record from the
// data part; the missing-value bytes lie outside the fields, so the whole slot is written once
// more over the header the engine gave it. *dba receives the record's address.
int write_work_record(int32_t record, std::vector<unsigned char>& image, DB_ADDR* dba) {
    if (d_fillnew(record, image.data() + RECHDRSIZE, -1) != 0) return db_status;
    if (d_crget(dba, -1) != 0) return db_status;
    unsigned char* slot = nullptr;
    if (dio_read(*dba, &slot, 0) != 0) return db_status;
    std::memcpy(image.data(), slot, RECHDRSIZE);
    return dio_write(*dba, image.data(), 0) != 0 ? db_status : 0;
}

void qwork_settle() {
    // The work files' contents live only as long as the query: their page-zero counters need not
    // reach the disk (the files are emptied for the next query and deleted at the end of the
    // session, possibly before the engine's last flush).
    if (g().pgzero == nullptr || g().no_of_dbs < 1 || g().db_table == nullptr) return;
    const DbTableEntry& work = g().db_table[work_db()];
    for (int f = 0; f < work.Size_ft && f <= kGroupKeyFile; ++f)
        g().pgzero[work.ft_offset + f].changed = 0;
}
