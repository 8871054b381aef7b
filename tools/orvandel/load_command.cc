// `orvandel load`: loads records from CSV files through the engine, all or nothing.
//
// The database's files are copied aside and the engine opens the copies (d_renfile); only when
// every row of every file was loaded and the copies were flushed and synced do they replace the
// originals, all as one step (replace_database_files). Any bad row, engine error or full disk
// removes the copies and leaves the database as it was.
//
// Key files that are empty when a CSV file begins are built in bulk (key_build.h): their entries
// are collected, sorted and written as full nodes once the file's rows are in. Such a load finds
// a duplicate unique value only at the end, so any failure of a bulk load throws the copies away
// and loads again entry by entry, which stops at the first bad row with its exact place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/io/bytes.h"
#include "engine/store/key_build.h"
#include "engine/store/key_index.h"
#include "engine/store/page_cache.h"
#include "engine/store/record_write.h"
#include "engine/store/records.h"
#include "orvandel.h"
#include "orvandel/column_tally.h"
#include "orvandel/commands.h"
#include "orvandel/csv.h"
#include "orvandel/csv_layout.h"
#include "orvandel/db_image.h"
#include "orvandel/engine_session.h"
#include "orvandel/key_sorter.h"
#include "orvandel/progress.h"
#include "orvandel/row_feed.h"
#include "orvandel/shared_sessions.h"
#include "orvandel/text.h"
#include "orvandel/tool_files.h"

namespace orvandel_tool {

namespace {

constexpr const char* kUsage =
    "orvandel load NAME RECORD FILE.csv | orvandel load NAME -m MANIFEST";
constexpr size_t kOwnerCacheLimit = size_t{1} << 20;
// Owners whose members one CSV file may place near them: the table of their next slots stays
// below about 12 MB.
constexpr size_t kPlacementOwnerLimit = size_t{1} << 18;
// Texts of the owner column that one thread of a tally may count (more: the reader counts).
constexpr size_t kTallyTexts = size_t{1} << 16;
// Page buffers of the load: a load touches every page of every file, the key files at random,
// so it gets a cache of this many bytes (the engine's default of 16 pages would read and write
// each key node again for almost every record).
constexpr long kLoadCacheBytes = 32L << 20;
// A bulk load only writes data pages in order and revisits the owners and the last members of
// sets, so it does with a smaller cache; its collected key entries may hold this much memory
// before they are sorted into runs in a temporary file.
constexpr long kBulkCacheBytes = 8L << 20;
constexpr size_t kKeyBuildBudget = size_t{24} << 20;

struct LoadItem {
    int record = 0;
    std::string path;
    std::string source;  // where the item was named, for messages ("manifest:3")
};

class LoadError {
  public:
    explicit LoadError(std::string m) : message(std::move(m)) {}
    std::string message;
};

// What one header cell of the CSV file stands for.
struct HeaderCell {
    int field_column = -1;  // index into layout.fields
    int set_column = -1;    // index into layout.sets
};

class RecordLoader {
  public:
    RecordLoader(const Dictionary& dict, const std::string& path, int rec)
        : d_(dict), path_(path), rec_(rec) {}

    // Loads every row; returns the number of records made. Throws LoadError.
    long long run() {
        std::string error;
        if (!record_csv_layout(d_, rec_, layout_, error)) throw LoadError(path_ + ": " + error);
        std::FILE* f = std::fopen(path_.c_str(), "rb");
        if (f == nullptr) throw LoadError("cannot open " + path_ + ": " + std::strerror(errno));
        struct Closer {
            std::FILE* f;
            ~Closer() { std::fclose(f); }
        } closer{f};
        CsvReader reader(f);
        std::vector<CsvField> row;
        int got = reader.next(row);
        if (got < 0) throw at(reader.error_line(), reader.error_column(), reader.error());
        if (got == 0)
            throw LoadError(path_ + ": the file is empty; its first line must name the columns");
        header(row);
        const RecordEntry& r = d_.records[rec_];
        image_.assign(static_cast<size_t>(r.length - r.data), 0);
        owner_of_.assign(layout_.sets.size(), 0);
        owner_cache_.resize(layout_.sets.size());
        owner_memo_.resize(layout_.sets.size());
        last_member_.resize(layout_.sets.size());
        long long count = 0;
        struct stat st {};
        const double size = fstat(fileno(f), &st) == 0 ? static_cast<double>(st.st_size) : 0;
        if (placement_column() >= 0) {
            plan_placement(f, reader);
            if (std::fseek(f, 0, SEEK_SET) != 0)
                throw LoadError("cannot read " + path_ + " again: " + std::strerror(errno));
            CsvReader again(f);
            if (again.next(row) <= 0) throw LoadError(path_ + ": the file changed while loading");
            count = load_rows(f, again, size);
            if (count != planned_rows_) throw LoadError(path_ + ": the file changed while loading");
            return count;
        }
        return load_rows(f, reader, size);
    }

  private:
    // Stores every row the reader has left, parsed on the feed's thread.
    long long load_rows(std::FILE* f, CsvReader& reader, double size) {
        FeedLayout fl;
        const RecordEntry& r = d_.records[rec_];
        fl.make_images = true;
        fl.image_size = image_.size();
        fl.data_offset = r.data;
        fl.first_field = r.first_field;
        fl.field_count = r.fields;
        fl.columns = &layout_.fields;
        for (const HeaderCell& h : cells_) fl.cell_column.push_back(h.field_column);
        RowFeed feed(f, reader, std::move(fl));
        Progress progress("load " + path_, "rows", size);
        long long count = 0;
        for (;;) {
            const FedRow* row = nullptr;
            int got = feed.next(&row);
            if (got < 0) throw at(feed.error_line(), feed.error_column(), feed.error());
            if (got == 0) break;
            load_row(*row);
            ++count;
            if (progress.due(count)) progress.report(count, static_cast<double>(feed.offset()));
        }
        return count;
    }

    // The header cell of the set whose members this file's records are placed near the owner
    // of (schema "placement near owner"), or -1.
    int placement_column() const {
        for (size_t i = 0; i < cells_.size(); ++i)
            if (cells_[i].set_column >= 0 &&
                (d_.sets[layout_.sets[cells_[i].set_column].set].flags & kSetPlacedNearOwner))
                return static_cast<int>(i);
        return -1;
    }

    // First pass over the rows: counts the members of every owner and reserves one run of slots
    // for all rows, the owners' groups in the order of their addresses (the order they were
    // stored in), the rows without an owner last. The second pass stores each row in the next
    // slot of its owner's group, so the records of one owner lie together in load order.
    //
    // A row that a load would refuse (a bad value, the wrong number of fields, an unknown owner,
    // a CSV syntax error) ends the count there: the second pass stops at that row with the
    // message a load without placement gives, after the rows before it.
    //
    // A file of plain records is counted by column_tally on several threads; when that gives up
    // (or names an owner there is none of), the reader counts row by row.
    void plan_placement(std::FILE* f, CsvReader& reader) {
        const int cell = placement_column();
        const int sc = cells_[cell].set_column;
        std::unordered_map<DB_ADDR, int64_t> members;
        int64_t rows = 0;
        if (!tally_placement(f, cell, sc, members, rows)) {
            members.clear();
            rows = 0;
            RowFeed feed(f, reader, FeedLayout{});
            count_placement(feed, cell, sc, members, rows);
        }
        reserve_placement(sc, members, rows);
    }

    bool tally_placement(std::FILE* f, int cell, int sc,
                         std::unordered_map<DB_ADDR, int64_t>& members, int64_t& rows) {
        ColumnTally tally;
        if (!tally_column(fileno(f), cells_.size(), static_cast<size_t>(cell), kTallyTexts, &tally))
            return false;
        for (const auto& [text, n] : tally.texts) {
            if (text.empty()) continue;  // no owner: the row goes with the others at the end
            DB_ADDR owner = 0;
            if (!known_owner(sc, text, &owner)) return false;
            members[owner] += n;
            if (members.size() > kPlacementOwnerLimit) return false;
        }
        rows = tally.rows;
        return true;
    }

    void count_placement(RowFeed& feed, int cell, int sc,
                         std::unordered_map<DB_ADDR, int64_t>& members, int64_t& rows) {
        const SetColumn& s = layout_.sets[sc];
        for (;;) {
            const FedRow* row = nullptr;
            if (feed.next(&row) <= 0) break;
            if (row->cells.size() != cells_.size() || row->bad_cell >= 0) break;
            const CsvField& owner_cell = row->cells[static_cast<size_t>(cell)];
            if (!owner_cell.text.empty()) {
                DB_ADDR owner = 0;
                if (!known_owner(sc, owner_cell.text, &owner)) break;
                auto it = members.find(owner);
                if (it != members.end()) {
                    ++it->second;
                } else {
                    if (members.size() >= kPlacementOwnerLimit)
                        throw at(owner_cell.line, owner_cell.column,
                                 "set " + to_lower(d_.set_names[s.set]) + ": more than " +
                                     std::to_string(kPlacementOwnerLimit) +
                                     " owners in one file; placement near the owner groups at "
                                     "most that many (load the file in parts)");
                    members.emplace(owner, 1);
                }
            }
            ++rows;
        }
    }

    void reserve_placement(int sc, std::unordered_map<DB_ADDR, int64_t>& members, int64_t rows) {
        int64_t first = 0;
        if (rows > 0 && d_reserve(10000 + rec_, rows, &first, -1) != 0)
            throw LoadError(
                path_ + ": " +
                EngineSession::describe("cannot reserve the records' slots", db_status));
        std::vector<std::pair<DB_ADDR, int64_t>> owners(members.begin(), members.end());
        std::unordered_map<DB_ADDR, int64_t>().swap(members);
        std::sort(owners.begin(), owners.end());
        next_slot_.clear();
        next_slot_.reserve(owners.size());
        int64_t at_slot = first;
        for (const auto& o : owners) {
            next_slot_.emplace(o.first, at_slot);
            at_slot += o.second;
        }
        orphan_slot_ = at_slot;
        placed_sc_ = sc;
        placing_ = true;
        planned_rows_ = rows;
    }

    LoadError at(int line, int column, const std::string& message) const {
        return LoadError(path_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
                         message);
    }

    int field_number(int fi) const { return rec_ * 1000 + (fi - d_.records[rec_].first_field); }

    void header(std::vector<CsvField>& row) {
        if (!row.empty() && row[0].text.compare(0, 3, "\xEF\xBB\xBF") == 0)
            row[0].text.erase(0, 3);  // UTF-8 mark
        std::vector<bool> used_field(layout_.fields.size(), false),
            used_set(layout_.sets.size(), false);
        for (const CsvField& cell : row) {
            HeaderCell h;
            for (size_t i = 0; i < layout_.fields.size() && h.field_column < 0; ++i)
                if (equal_ignoring_case(layout_.fields[i].name, cell.text))
                    h.field_column = static_cast<int>(i);
            for (size_t i = 0; i < layout_.sets.size() && h.field_column < 0 && h.set_column < 0;
                 ++i) {
                const std::string& n = layout_.sets[i].name;
                std::string plain = n.compare(0, 4, "set:") == 0 ? n.substr(4) : n;
                if (equal_ignoring_case(n, cell.text) ||
                    equal_ignoring_case("set:" + plain, cell.text))
                    h.set_column = static_cast<int>(i);
            }
            if (h.field_column < 0 && h.set_column < 0) {
                std::string known;
                for (const Column& c : layout_.fields)
                    known += (known.empty() ? "" : ", ") + c.name;
                for (const SetColumn& s : layout_.sets)
                    known += (known.empty() ? "" : ", ") + s.name;
                throw at(cell.line, cell.column,
                         "record type " + to_lower(d_.record_names[rec_]) + " has no column '" +
                             csv_excerpt(cell.text) + "' (its columns: " + known + ")");
            }
            if (h.field_column >= 0) {
                if (used_field[h.field_column])
                    throw at(cell.line, cell.column,
                             "column '" + csv_excerpt(cell.text) + "' is named twice");
                used_field[h.field_column] = true;
            } else {
                if (used_set[h.set_column])
                    throw at(cell.line, cell.column,
                             "column '" + csv_excerpt(cell.text) + "' is named twice");
                used_set[h.set_column] = true;
            }
            cells_.push_back(h);
        }
    }

    // The first CSV column of field fi in this file, for messages; 1 if the file has none.
    int column_of_field(int fi, const std::vector<CsvField>& row) const {
        for (size_t i = 0; i < cells_.size(); ++i)
            if (cells_[i].field_column >= 0 && layout_.fields[cells_[i].field_column].field == fi)
                return row[i].column;
        return 1;
    }

    // The owner named by text, as find_owner finds it; false (nothing reported) when it is not
    // to be found.
    bool known_owner(int sc, const std::string& text, DB_ADDR* owner) {
        const SetColumn& s = layout_.sets[sc];
        if (memo_owner(sc, text, owner)) return true;
        auto& cache = owner_cache_[sc];
        auto hit = cache.find(text);
        if (hit != cache.end()) {
            *owner = hit->second;
            remember_owner(sc, text, *owner);
            return true;
        }
        std::vector<uint8_t> key(static_cast<size_t>(s.key.length));
        std::string error;
        if (!parse_value(s.key, text, key.data(), error)) return false;
        int fld = s.owner * 1000 + (s.owner_key - d_.records[s.owner].first_field);
        DB_ADDR dba = 0;
        if (d_keyfind(fld, key.data(), -1) != 0 || d_crget(&dba, -1) != 0) {
            (void)EngineSession::take_errors();
            return false;
        }
        if (cache.size() >= kOwnerCacheLimit) cache.clear();
        cache.emplace(text, dba);
        remember_owner(sc, text, dba);
        *owner = dba;
        return true;
    }

    uint64_t find_owner(int sc, const CsvField& cell) {
        const SetColumn& s = layout_.sets[sc];
        DB_ADDR memo = 0;
        if (memo_owner(sc, cell.text, &memo)) return memo;
        auto& cache = owner_cache_[sc];
        auto hit = cache.find(cell.text);
        if (hit != cache.end()) {
            remember_owner(sc, cell.text, hit->second);
            return hit->second;
        }
        std::vector<uint8_t> key(static_cast<size_t>(s.key.length));
        std::string error;
        if (!parse_value(s.key, cell.text, key.data(), error))
            throw at(cell.line, cell.column, "set " + to_lower(d_.set_names[s.set]) + ": " + error);
        int fld = s.owner * 1000 + (s.owner_key - d_.records[s.owner].first_field);
        int st = d_keyfind(fld, key.data(), -1);
        if (st == DB_NOT_FOUND)
            throw at(cell.line, cell.column,
                     "set " + to_lower(d_.set_names[s.set]) + ": no " +
                         to_lower(d_.record_names[s.owner]) + " has " +
                         to_lower(d_.field_names[s.owner_key]) + " '" + csv_excerpt(cell.text) +
                         "'");
        if (st != 0)
            throw at(cell.line, cell.column,
                     EngineSession::describe("cannot look up the owner", st));
        DB_ADDR dba = 0;
        if (d_crget(&dba, -1) != 0)
            throw at(cell.line, cell.column,
                     EngineSession::describe("cannot look up the owner", db_status));
        if (cache.size() >= kOwnerCacheLimit) cache.clear();
        cache.emplace(cell.text, dba);
        remember_owner(sc, cell.text, dba);
        return dba;
    }

    // The owner memo: in front of the owner cache, the owners of short texts (up to 7 bytes, as
    // most key texts of owners are) in a table indexed by a multiply and shift of the text packed
    // into one word, found without hashing the string or the cache's division by its size. An
    // entry is the owner a look-up of that exact text found; owners do not move during a load, so
    // an entry stays true when the cache is emptied at its limit.
    static constexpr int kOwnerMemoBits = 12;
    struct OwnerMemo {
        uint64_t packed = 0;  // 0: empty (a packed text is never 0)
        DB_ADDR owner = 0;
    };

    // The text and its length in one word (length in the low byte, so no two texts share one);
    // false for the empty text and texts longer than 7 bytes.
    static bool pack_text(const std::string& text, uint64_t* packed) {
        if (text.empty() || text.size() > 7) return false;
        uint64_t bytes = 0;
        std::memcpy(&bytes, text.data(), text.size());
        *packed = (bytes << 8) | text.size();
        return true;
    }
    static size_t memo_index(uint64_t packed) {
        return static_cast<size_t>((packed * 0x9E3779B97F4A7C15u) >> (64 - kOwnerMemoBits));
    }

    bool memo_owner(int sc, const std::string& text, DB_ADDR* owner) const {
        uint64_t packed;
        const std::vector<OwnerMemo>& memo = owner_memo_[sc];
        if (memo.empty() || !pack_text(text, &packed)) return false;
        const OwnerMemo& e = memo[memo_index(packed)];
        if (e.packed != packed) return false;
        *owner = e.owner;
        return true;
    }

    void remember_owner(int sc, const std::string& text, DB_ADDR owner) {
        uint64_t packed;
        if (!pack_text(text, &packed)) return;
        std::vector<OwnerMemo>& memo = owner_memo_[sc];
        if (memo.empty()) memo.resize(size_t{1} << kOwnerMemoBits);
        memo[memo_index(packed)] = OwnerMemo{packed, owner};
    }

    // Builds the caller's form of key fi (compound keys: components side by side) from the image.
    std::vector<uint8_t> key_value(int fi) const {
        const FieldEntry& f = d_.fields[fi];
        const RecordEntry& r = d_.records[rec_];
        std::vector<uint8_t> v(static_cast<size_t>(f.length), 0);
        if (f.type != 'k') {
            std::memcpy(v.data(), row_image_ + (f.offset - r.data), v.size());
            return v;
        }
        for (const KeyEntry& k : d_.key_parts)
            if (k.key == fi) {
                const FieldEntry& c = d_.fields[k.field];
                std::memcpy(v.data() + k.offset, row_image_ + (c.offset - r.data),
                            static_cast<size_t>(c.length));
            }
        return v;
    }

    int first_column(int fi, const std::vector<CsvField>& row) const {
        const FieldEntry& f = d_.fields[fi];
        if (f.type != 'k') return column_of_field(fi, row);
        for (const KeyEntry& k : d_.key_parts)
            if (k.key == fi) return column_of_field(k.field, row);
        return 1;
    }

    [[noreturn]] void duplicate(const std::vector<CsvField>& row, int line) {
        const RecordEntry& r = d_.records[rec_];
        for (int fi = r.first_field; fi < r.first_field + r.fields; ++fi) {
            const FieldEntry& f = d_.fields[fi];
            if (!is_unique(f) || optional_number(f) != 0) continue;
            std::vector<uint8_t> v = key_value(fi);
            if (d_keyfind(field_number(fi), v.data(), -1) == 0)
                throw at(line, first_column(fi, row),
                         "duplicate value for unique key " + to_lower(d_.field_names[fi]));
        }
        throw at(line, 1, "duplicate value for a unique key");
    }

    void store_optional_keys(const std::vector<char>& given, DB_ADDR dba,
                             const std::vector<CsvField>& row, int line) {
        const RecordEntry& r = d_.records[rec_];
        for (int fi = r.first_field; fi < r.first_field + r.fields; ++fi) {
            const FieldEntry& f = d_.fields[fi];
            if (!is_key(f) || optional_number(f) == 0) continue;
            bool present = false;
            if (f.type == 'k') {
                for (const KeyEntry& k : d_.key_parts)
                    if (k.key == fi && given[k.field - r.first_field]) present = true;
            } else {
                present = given[fi - r.first_field];
            }
            if (!present) continue;
            std::vector<uint8_t> v = key_value(fi);
            if (is_unique(f) && d_keyfind(field_number(fi), v.data(), -1) == 0)
                throw at(line, first_column(fi, row),
                         "duplicate value for unique key " + to_lower(d_.field_names[fi]));
            unsigned char* slot = nullptr;
            if (d_crset(&dba, -1) != 0 || dio_read(dba, &slot, 1) != 0)
                throw at(
                    line, 1,
                    EngineSession::describe(
                        "cannot store optional key " + to_lower(d_.field_names[fi]), db_status));
            std::vector<uint8_t> stored(static_cast<size_t>(f.length));
            if (f.type == 'k')
                key_bldcom(fi, slot, stored.data(), true);
            else
                std::memcpy(stored.data(), slot + f.offset, stored.size());
            r_setopt(fi, slot, true);
            if (dio_write(dba, nullptr, 1) != 0 || key_insert(fi, stored.data(), dba) != 0)
                throw at(
                    line, 1,
                    EngineSession::describe(
                        "cannot store optional key " + to_lower(d_.field_names[fi]), db_status));
        }
    }

    void load_row(const FedRow& fed) {
        const std::vector<CsvField>& row = fed.cells;
        const int line = fed.line;
        if (row.size() != cells_.size())
            throw at(line, row.empty() ? 1 : row.back().column,
                     "the row has " + std::to_string(row.size()) + " fields, the header names " +
                         std::to_string(cells_.size()));
        if (fed.bad_cell >= 0)
            throw at(row[static_cast<size_t>(fed.bad_cell)].line,
                     row[static_cast<size_t>(fed.bad_cell)].column, fed.error);
        // The feed's image of the row serves as it is (the feed makes it image_size bytes).
        row_image_ = fed.image.data();
        const std::vector<char>& given = fed.given;
        // Owners first: their look-ups move the current record.
        for (size_t i = 0; i < row.size(); ++i) {
            if (cells_[i].set_column < 0) continue;
            owner_of_[cells_[i].set_column] =
                row[i].text.empty() ? 0 : find_owner(cells_[i].set_column, row[i]);
        }
        int st;
        if (placing_) {
            DB_ADDR owner = owner_of_[placed_sc_];
            int64_t slot = 0;
            if (placed_rows_++ >= planned_rows_)
                throw LoadError(path_ + ": the file changed while loading");
            if (owner == 0) {
                slot = orphan_slot_++;
            } else {
                auto it = next_slot_.find(owner);
                if (it == next_slot_.end())
                    throw LoadError(path_ + ": the file changed while loading");
                slot = it->second++;
            }
            st = d_fillnew_at(10000 + rec_, row_image_, slot, -1);
        } else {
            st = d_fillnew(10000 + rec_, row_image_, -1);
        }
        if (st == DB_DUPLICATE) duplicate(row, line);
        if (st != 0) throw at(line, 1, EngineSession::describe("cannot create the record", st));
        DB_ADDR dba = 0;
        if (d_crget(&dba, -1) != 0)
            throw at(line, 1, EngineSession::describe("cannot create the record", db_status));
        store_optional_keys(given, dba, row, line);

        int system = d_.system_record();
        for (int m : layout_.system_members) {
            int set = m_to_set(m);
            DB_ADDR sys = make_address(d_.records[system].file, 1);
            if (d_csoset(20000 + set, &sys, -1) != 0 || d_crset(&dba, -1) != 0 ||
                d_connect(20000 + set, -1) != 0)
                throw at(line, 1,
                         EngineSession::describe(
                             "cannot connect to set " + to_lower(d_.set_names[set]), db_status));
        }
        for (size_t sc = 0; sc < layout_.sets.size(); ++sc) {
            DB_ADDR owner = owner_of_[sc];
            if (owner == 0) continue;
            const SetColumn& s = layout_.sets[sc];
            int setno = 20000 + s.set;
            int st2;
            // "Next" order places a member after the current one: keep the file's order per owner.
            auto last = last_member_[sc].find(owner);
            if (d_.sets[s.set].order == 'n' && last != last_member_[sc].end())
                st2 = d_csmset(setno, &last->second, -1);
            else
                st2 = d_csoset(setno, &owner, -1);
            if (st2 == 0) st2 = d_crset(&dba, -1);
            if (st2 == 0) st2 = d_connect(setno, -1);
            if (st2 != 0)
                throw at(line, 1,
                         EngineSession::describe(
                             "cannot connect to set " + to_lower(d_.set_names[s.set]), st2));
            if (d_.sets[s.set].order == 'n') last_member_[sc][owner] = dba;
        }
    }

    int m_to_set(int m) const {
        for (size_t s = 0; s < d_.sets.size(); ++s)
            if (m >= d_.sets[s].members && m < d_.sets[s].members + d_.sets[s].member_count)
                return static_cast<int>(s);
        return 0;
    }

    const Dictionary& d_;
    std::string path_;
    int rec_;
    RecordCsvLayout layout_;
    std::vector<HeaderCell> cells_;
    std::vector<uint8_t> image_;
    const uint8_t* row_image_ = nullptr;  // the image of the row being loaded (the feed's)
    std::vector<DB_ADDR> owner_of_;
    std::vector<std::unordered_map<std::string, DB_ADDR>> owner_cache_;
    std::vector<std::vector<OwnerMemo>> owner_memo_;
    std::vector<std::unordered_map<DB_ADDR, DB_ADDR>> last_member_;
    // Placement near the owner: the next slot of each owner's group, of the rows without one.
    bool placing_ = false;
    int placed_sc_ = -1;
    int64_t planned_rows_ = 0;
    int64_t placed_rows_ = 0;
    int64_t orphan_slot_ = 0;
    std::unordered_map<DB_ADDR, int64_t> next_slot_;
};

// Starts the write-back of what the load has written to its files, on a thread of its own every
// tenth of a second, so that the syncs of the close find little left to write: the disk works
// while records are stored instead of after. Durability is not changed by it: the close still
// syncs every file before they replace the originals.
class WritebackStarter {
  public:
    explicit WritebackStarter(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) {
            int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd >= 0) fds_.push_back(fd);
        }
        try {
            if (!fds_.empty()) thread_ = std::thread([this] { run(); });
        } catch (const std::exception&) {
            // No thread to be had: the syncs of the close do all the writing, as they would.
        }
    }
    ~WritebackStarter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    WritebackStarter(const WritebackStarter&) = delete;
    WritebackStarter& operator=(const WritebackStarter&) = delete;

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; }))
            for (int fd : fds_) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }

    std::vector<int> fds_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::thread thread_;
};

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Reads "RECORD FILE" lines; '#' starts a comment. File names are relative to the manifest.
bool read_manifest(const std::string& path, const Dictionary& d, std::vector<LoadItem>& items,
                   std::string& error) {
    std::string text;
    if (!read_whole_file(path, text, error)) return false;
    int line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::vector<std::pair<std::string, int>> words;
        for (size_t i = 0; i < line.size();) {
            if (std::isspace(static_cast<unsigned char>(line[i]))) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
            words.emplace_back(line.substr(i, j - i), static_cast<int>(i) + 1);
            i = j;
        }
        if (words.empty()) continue;
        std::string where = path + ":" + std::to_string(line_no) + ":";
        if (words.size() != 2) {
            error =
                where + std::to_string(words[0].second) + ": expected a record type and a CSV file";
            return false;
        }
        int rec = d.find_record(words[0].first);
        if (rec < 0 || rec == d.system_record()) {
            error = where + std::to_string(words[0].second) + ": the database has no record type " +
                    words[0].first;
            return false;
        }
        std::string file = words[1].first;
        if (file[0] != '/') file = directory_of(path) + file;
        items.push_back({rec, file, where + std::to_string(words[1].second)});
    }
    if (items.empty()) {
        error = path + ": the manifest names no CSV file";
        return false;
    }
    return true;
}

constexpr int kLoadRetry = -1;

// Copies the database files to temps and loads every item into the copies. bulk: key files
// empty at the start of an item are built in bulk; any failure then returns kLoadRetry with the
// copies removed and nothing reported. Otherwise failures are reported and give the exit status.
int load_copies(const std::string& name, const Dictionary& dict, const std::vector<LoadItem>& items,
                const std::vector<std::string>& finals, const std::vector<std::string>& temps,
                bool bulk, std::vector<std::pair<std::string, long long>>& summary) {
    std::string error;
    summary.clear();
    auto remove_temps = [&temps]() {
        for (const std::string& t : temps) ::unlink(t.c_str());
    };
    for (size_t i = 0; i < finals.size(); ++i)
        if (!copy_file(finals[i], temps[i], error)) {
            remove_temps();
            return fail(error);
        }
    int page_size = 512;
    for (const FileDef& f : dict.files) page_size = std::max<int>(page_size, f.page_size);
    std::string folder = directory_of(temps.empty() ? std::string() : temps[0]);
    if (folder.empty()) folder = ".";
    // The key files a bulk build takes are sorted on threads of their own; the sorter outlives
    // the session, whose close may still abandon a build.
    ThreadedKeySort sorter(folder, kKeyBuildBudget);
    struct SinkGuard {
        ~SinkGuard() { key_build_set_sink(nullptr); }
    } sink_guard;
    if (bulk) key_build_set_sink(&sorter);
    EngineSession session;
    if (!session.open(name, false, temps, error,
                      static_cast<int>((bulk ? kBulkCacheBytes : kLoadCacheBytes) / page_size))) {
        remove_temps();
        return fail(error);
    }
    WritebackStarter writeback(temps);
    try {
        for (const LoadItem& it : items) {
            if (bulk && key_build_begin(folder.c_str(), kKeyBuildBudget) != 0)
                throw LoadError(
                    EngineSession::describe("cannot start building the keys", db_status));
            RecordLoader loader(dict, it.path, it.record);
            long long n = loader.run();
            if (bulk && key_build_finish() != 0)
                throw LoadError(EngineSession::describe("cannot build the keys", db_status));
            std::string rec_name = dict.record_names[it.record];
            for (char& c : rec_name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            summary.emplace_back(it.path + ": " + std::to_string(n) + " " + rec_name, n);
        }
    } catch (const LoadError& e) {
        key_build_abort();
        std::string ignored;
        (void)session.close(ignored);
        (void)EngineSession::take_errors();
        remove_temps();
        if (bulk) return kLoadRetry;
        std::fprintf(stderr, "%s\n", e.message.c_str());
        return fail("nothing was loaded into " + name);
    }
    if (!session.close(error)) {
        remove_temps();
        return fail(error + "; nothing was loaded into " + name);
    }
    return kExitOk;
}

}  // namespace

int run_load(const Args& args) {
    std::string name, manifest;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-m" || args[i] == "--manifest") {
            if (i + 1 >= args.size()) return usage_error("-m needs a manifest file", kUsage);
            manifest = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usage_error("unknown option " + args[i], kUsage);
        } else if (name.empty()) {
            name = args[i];
        } else {
            rest.push_back(args[i]);
        }
    }
    if (name.empty()) return usage_error("no database given", kUsage);
    if (manifest.empty() ? rest.size() != 2 : !rest.empty())
        return usage_error("give a record type and a CSV file, or -m MANIFEST", kUsage);

    Dictionary dict;
    std::string error;
    if (!load_dictionary_file(dictionary_path(name), dict, error)) return fail(error);
    if (!settle_database(name, dict, error)) return fail(error);
    if (!no_open_sessions(name, "orvandel load", error)) return fail(error);
    std::vector<LoadItem> items;
    if (manifest.empty()) {
        int rec = dict.find_record(rest[0]);
        if (rec < 0 || rec == dict.system_record())
            return fail("database " + name + " has no record type " + rest[0]);
        items.push_back({rec, rest[1], rest[1]});
    } else {
        if (!read_manifest(manifest, dict, items, error)) return fail(error);
        // Owners before members; files of one record type keep their manifest order.
        std::vector<int> recs;
        for (const LoadItem& it : items)
            if (std::find(recs.begin(), recs.end(), it.record) == recs.end())
                recs.push_back(it.record);
        std::vector<LoadItem> ordered;
        for (int rec : load_order(dict, recs))
            for (const LoadItem& it : items)
                if (it.record == rec) ordered.push_back(it);
        items.swap(ordered);
    }
    for (const LoadItem& it : items)
        if (::access(it.path.c_str(), R_OK) != 0)
            return fail("cannot read " + it.path + ": " + std::strerror(errno));

    // Work on copies of the database files.
    std::vector<std::string> finals, temps;
    for (const FileDef& f : dict.files) {
        finals.push_back(database_file_path(name, f));
        temps.push_back(finals.back() + ".load");
    }
    for (const std::string& p : finals)
        if (!writable_file(p, error)) return fail(error);
    std::vector<std::pair<std::string, long long>> summary;
    int outcome = load_copies(name, dict, items, finals, temps, true, summary);
    if (outcome == kLoadRetry)
        outcome = load_copies(name, dict, items, finals, temps, false, summary);
    if (outcome != kExitOk) return outcome;
    // All files at once: once the marker is written the load is done, even if this process stops
    // before every file is renamed (the next orvandel run finishes the renames).
    if (!replace_database_files(name, dict, ".load", error)) {
        if (!file_exists(replacement_marker_path(name)))
            for (const std::string& t : temps) ::unlink(t.c_str());
        return fail(error);
    }
    for (const auto& s : summary) std::printf("%s records\n", s.first.c_str());
    return kExitOk;
}

}  // namespace orvandel_tool
