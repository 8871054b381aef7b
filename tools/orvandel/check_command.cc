// `orvandel check`: verifies every invariant a reader of the database relies on.
//
// Stored bytes are read from the mapped files (db_image.h), independently of the engine's page
// cache: page 0 of every file, every slot's record id and own address, the delete chains, the
// system record, every set chain (owner pointers, first and last, previous and next, counts, no
// cycles, sort order), and every key entry against the records (each key value of each record
// indexed exactly once, nothing else indexed). The B-tree shape of every key file (order, counts,
// balance, reachability) is checked by the key index's own checker through the engine, which is
// also what orders values (fldcmp) and builds compound keys.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "engine/io/bytes.h"
#include "engine/store/key_compare.h"
#include "engine/store/key_index.h"
#include "orvandel.h"
#include "orvandel/commands.h"
#include "orvandel/db_image.h"
#include "orvandel/engine_session.h"
#include "orvandel/progress.h"
#include "orvandel/text.h"

namespace orvandel_tool {

namespace {

constexpr size_t kMaxReportsPerKind = 20;  // further problems of one key or set are counted

// Runs the checks in an order where later ones use what earlier ones gathered. Page 0 of each file
// decides file_ok_, the data file scan fills live_ with the address of each live record by type,
// and the set and key checks then take live_ as the truth to compare chains and index entries
// with. Files whose page 0 failed are left out of the later walks. live_ and the counters are
// added to and not cleared, so one Checker serves one run, and the DatabaseImage must outlive it
// because only references to it are kept.
class Checker {
  public:
    explicit Checker(DatabaseImage& db) : db_(db), d_(db.dict) {}

    // engine_ok tells whether the engine has the database open. Without it the raw checks still
    // run, but set order and key files go unjudged, since fldcmp, key_bldcom and key_check are
    // engine calls. Returns the number of problems, including those counted but not printed.
    int run(bool engine_ok) {
        file_ok_.assign(d_.files.size(), false);
        // Has to finish for all files before anything else, because a record in one file can link
        // to a record in another and live_record() consults file_ok_ of the target file.
        for (size_t f = 0; f < d_.files.size(); ++f) check_page_zero(static_cast<int>(f));
        double slots = 0;
        for (size_t f = 0; f < d_.files.size(); ++f)
            if (d_.files[f].type != 'k' && file_ok_[f])
                slots += static_cast<double>(db_.next_number(static_cast<int>(f)));
        Progress progress("check", "slots", slots);
        progress_ = &progress;
        for (size_t f = 0; f < d_.files.size(); ++f)
            if (d_.files[f].type != 'k' && file_ok_[f]) check_data_file(static_cast<int>(f));
        progress.finish();
        // progress is a local of this function, so the pointer is cleared once the scan that uses
        // it is over.
        progress_ = nullptr;
        check_system_record();
        for (size_t s = 0; s < d_.sets.size(); ++s) check_set(static_cast<int>(s), engine_ok);
        if (engine_ok) {
            for (size_t f = 0; f < d_.files.size(); ++f)
                if (d_.files[f].type == 'k' && file_ok_[f]) check_key_file(static_cast<int>(f));
        }
        return static_cast<int>(problems_);
    }

    // Meaningful after run(). The count includes the system record when there is one, since it
    // occupies a slot like other records.
    long long records() const { return live_records_; }

  private:
    Progress* progress_ = nullptr;  // the progress line while the data files are read
    long long slots_scanned_ = 0;

  private:
    // Prints one finding and counts it. The report lambdas in check_set and compare_entries raise
    // problems_ without coming here once their limit is reached, so the total can exceed the
    // number of lines printed.
    void problem(const std::string& text) {
        ++problems_;
        std::printf("%s\n", text.c_str());
    }

    std::string file_name(int f) const { return db_.paths[f]; }
    // The dictionary keeps names in upper case, so they are lowered for messages.
    std::string rec_name(int r) const { return to_lower(d_.record_names[r]); }
    std::string where(int f, int64_t slot) const {
        return file_name(f) + " slot " + std::to_string(slot);
    }

    // ---- page 0 ----------------------------------------------------------------------------
    void check_page_zero(int f) {
        const FileDef& fd = d_.files[f];
        const MappedFile& m = db_.files[f];
        // Tested before any field of page 0 is read, since the version text, chain head and next
        // number all lie in that page.
        if (m.size() < static_cast<uint64_t>(fd.page_size)) {
            problem(file_name(f) + ": page 0: the file holds " + std::to_string(m.size()) +
                    " bytes, less than one page");
            return;
        }
        // The engine reads and writes whole pages: a file that ends inside a page was cut short,
        // and a read of its last page fails.
        if (m.size() % static_cast<uint64_t>(fd.page_size) != 0)
            problem(file_name(f) + ": the file holds " + std::to_string(m.size()) +
                    " bytes, not a whole number of " + std::to_string(fd.page_size) +
                    "-byte pages: it was cut short");
        const uint8_t* v = m.at(kPageZeroVersion, sizeof kFileVersionText);
        if (std::memcmp(v, kFileVersionText, sizeof kFileVersionText) != 0)
            problem(file_name(f) + ": page 0: the version text is not \"" + kFileVersionText +
                    "\"");
        int64_t chain = db_.chain_head(f), next = db_.next_number(f);
        uint64_t pages = m.size() / static_cast<uint64_t>(fd.page_size);
        if (fd.type == 'k') {
            // Node 1 is the root, where collect_entries starts, so even an empty key file has its
            // next node at 2 or more.
            if (next < 2) {
                problem(file_name(f) + ": page 0: next node " + std::to_string(next) +
                        " is below 2");
                return;
            }
            // In a key file -1 marks an empty delete chain. Data files use 0 for that, which is
            // why the two branches test the head differently.
            if (chain != -1 && (chain < 2 || chain >= next))
                problem(file_name(f) + ": page 0: delete chain head " + std::to_string(chain) +
                        " is not a node below " + std::to_string(next));
            // Page 0 counts among the pages, so nodes 1 to next - 1 need next pages in all: next
            // node 5 passes with 5 pages and fails with 4.
            if (static_cast<uint64_t>(next) > pages) {
                problem(file_name(f) + ": page 0: next node " + std::to_string(next) +
                        " lies beyond the file's " + std::to_string(pages) + " pages");
                return;
            }
        } else {
            // Slots are numbered from 1, so an empty data file has next slot 1. The file that
            // holds the system record has slot 1 taken from the start and therefore needs at least
            // 2.
            bool has_system = d_.system_record() >= 0 && d_.records[d_.system_record()].file == f;
            if (next < (has_system ? 2 : 1)) {
                problem(file_name(f) + ": page 0: next slot " + std::to_string(next) +
                        " is below " + (has_system ? "2" : "1"));
                return;
            }
            if (chain < 0 || chain >= next)
                problem(file_name(f) + ": page 0: delete chain head " + std::to_string(chain) +
                        " is not a slot below " + std::to_string(next));
            // next - 1 is the last slot in use. If that one lies inside the file, so do the lower
            // ones, and check_data_file can read them without testing for null. With next slot 1
            // no slot is in use and there is nothing to look up.
            if (next > 1 && db_.slot(f, next - 1) == nullptr) {
                problem(file_name(f) + ": page 0: next slot " + std::to_string(next) +
                        " lies beyond the end of the file");
                return;
            }
        }
        file_ok_[f] = true;
    }

    // ---- data files: slots and delete chain ------------------------------------------------
    void check_data_file(int f) {
        int64_t next = db_.next_number(f);
        std::vector<uint8_t> deleted(static_cast<size_t>(next), 0);
        for (int64_t s = 1; s < next; ++s) {
            ++slots_scanned_;
            if (progress_ != nullptr && progress_->due(slots_scanned_))
                progress_->report(slots_scanned_, static_cast<double>(slots_scanned_));
            const uint8_t* p = db_.slot(f, s);
            int16_t raw = static_cast<int16_t>(get_le16(p));
            // A negative record id marks a deleted slot. It has to be recognised before the id is
            // used as an index into the record types.
            if (raw < 0) {
                deleted[static_cast<size_t>(s)] = 1;
                continue;
            }
            // Bit 0x4000 is not part of the type number: a stored id of 0x4001 is type 1.
            // live_record and check_system_record clear it in the same way.
            int16_t type = static_cast<int16_t>(raw & ~0x4000);
            if (type >= static_cast<int>(d_.records.size()) || d_.records[type].file != f) {
                problem(where(f, s) + ": record id " + std::to_string(type) +
                        " names no record type of this file");
                continue;
            }
            uint64_t own = get_le64(p + kRecordAddressOffset);
            // A record with a wrong own address is reported but still enters live_, so its set
            // pointers and keys are checked too. live_record() refuses it, however, so one bad
            // address can lead to further reports about chains that pass through it.
            if (own != make_address(f, s))
                problem(where(f, s) + ": " + rec_name(type) + " holds address " +
                        address_text(own) + " instead of its own " +
                        address_text(make_address(f, s)));
            live_[type].push_back(make_address(f, s));
            ++live_records_;
        }
        // The delete chain links every deleted slot exactly once.
        int64_t at = db_.chain_head(f);
        int64_t steps = 0;
        std::vector<uint8_t> on_chain(static_cast<size_t>(next), 0);
        // Ends at link 0 or at the first fault. The bounds test comes first because the link then
        // indexes both arrays, and on_chain makes a loop end at the first slot met twice. After an
        // early break the deleted slots not yet reached are also reported by the loop below.
        while (at != 0) {
            if (at < 0 || at >= next) {
                problem(file_name(f) + ": delete chain: link " + std::to_string(at) +
                        " is not a slot below " + std::to_string(next));
                break;
            }
            if (!deleted[static_cast<size_t>(at)]) {
                problem(file_name(f) + ": delete chain: slot " + std::to_string(at) +
                        " holds a live record");
                break;
            }
            if (on_chain[static_cast<size_t>(at)]) {
                problem(file_name(f) + ": delete chain: the chain returns to slot " +
                        std::to_string(at) + " (a loop)");
                break;
            }
            on_chain[static_cast<size_t>(at)] = 1;
            ++steps;
            // In a deleted slot the link to the next deleted one sits where a live record keeps
            // its own address.
            at = get_le64s(db_.slot(f, at) + kRecordAddressOffset);
        }
        for (int64_t s = 1; s < next; ++s)
            if (deleted[static_cast<size_t>(s)] && !on_chain[static_cast<size_t>(s)]) {
                problem(where(f, s) + ": deleted slot is not on the delete chain");
            }
    }

    // The system record belongs in slot 1 of its file. A dictionary without a system record has
    // nothing to check here, and a file that failed its page 0 check is passed over.
    void check_system_record() {
        int sys = d_.system_record();
        if (sys < 0) return;
        int f = d_.records[sys].file;
        if (!file_ok_[f]) return;
        const uint8_t* p = db_.slot(f, 1);
        if (p == nullptr || static_cast<int16_t>(get_le16(p) & ~0x4000) != sys ||
            static_cast<int16_t>(get_le16(p)) < 0)
            problem(where(f, 1) + ": slot 1 does not hold the system record");
    }

    // A live record at dba in a data file whose page 0 passed (other files' slots are not walked).
    const uint8_t* live_record(uint64_t dba, int* type) const {
        const uint8_t* p = db_.record(dba);
        if (p == nullptr || !file_ok_[static_cast<size_t>(address_file(dba))]) return nullptr;
        int16_t raw = static_cast<int16_t>(get_le16(p));
        if (raw < 0) return nullptr;
        int16_t t = static_cast<int16_t>(raw & ~0x4000);
        // The stored type must also be one that the dictionary places in the file the address
        // names, otherwise its field offsets would be applied to a foreign record.
        if (t >= static_cast<int>(d_.records.size()) || d_.records[t].file != address_file(dba))
            return nullptr;
        if (get_le64(p + kRecordAddressOffset) != dba) return nullptr;
        *type = t;
        return p;
    }

    // Compares two members of set s as the set orders them: negative when a sorts first, positive
    // when b does, and 0 when they tie or cannot be compared. Members may be of different record
    // types, so each side looks up its own sort fields, and only as many as both types have are
    // compared.
    int sort_compare(int s, const uint8_t* a, int ta, const uint8_t* b, int tb) const {
        const SetEntry& sd = d_.sets[s];
        int ma = -1, mb = -1;
        for (int m = sd.members; m < sd.members + sd.member_count; ++m) {
            if (d_.members[m].record == ta) ma = m;
            if (d_.members[m].record == tb) mb = m;
        }
        if (ma < 0 || mb < 0) return 0;
        int n = std::min(d_.members[ma].sort_count, d_.members[mb].sort_count);
        for (int i = 0; i < n; ++i) {
            int fa = d_.sorts[d_.members[ma].sort_fields + i].field;
            int fb = d_.sorts[d_.members[mb].sort_fields + i].field;
            const FieldEntry& A = d_.fields[fa];
            const FieldEntry& B = d_.fields[fb];
            // Fields of different type or length have no common comparison and are passed over. A
            // compound key cannot be compared in place, since its offset is an index into the key
            // parts and not a position in the record.
            if (A.type != B.type || A.length != B.length || A.type == 'k') continue;
            int c = fldcmp(fa, a + A.offset, b + B.offset);
            if (c != 0) return c;
        }
        return 0;
    }

    // ---- sets ------------------------------------------------------------------------------
    void check_set(int s, bool engine_ok) {
        const SetEntry& sd = d_.sets[s];
        std::string set = "set " + to_lower(d_.set_names[s]);
        auto member_entry = [&](int type) {
            for (int m = sd.members; m < sd.members + sd.member_count; ++m)
                if (d_.members[m].record == type) return m;
            return -1;
        };
        // Members reached through their owner's chain, per data file and slot.
        std::vector<std::vector<uint8_t>> reached(d_.files.size());
        for (size_t f = 0; f < d_.files.size(); ++f)
            if (d_.files[f].type != 'k' && file_ok_[f])
                reached[f].assign(static_cast<size_t>(db_.next_number(static_cast<int>(f))), 0);
        size_t reports = 0;
        // The limit holds for the whole set, not per owner. With 25 problems, 20 are printed, all
        // 25 are counted, and the closing line says 5 more.
        auto report = [&](const std::string& text) {
            if (reports++ < kMaxReportsPerKind)
                problem(text);
            else
                ++problems_;
        };
        bool sorted = (sd.order == 'a' || sd.order == 'd') && engine_ok;
        for (uint64_t owner : live_[sd.owner]) {
            const uint8_t* o = db_.record(owner);
            // The owner's pointer holds the member count, then the first and the last member's
            // address, 8 bytes each.
            int64_t count = get_le64s(o + sd.owner_ptr);
            uint64_t first = get_le64(o + sd.owner_ptr + 8);
            uint64_t last = get_le64(o + sd.owner_ptr + 16);
            std::string who = set + ": " + rec_name(sd.owner) + " " + address_text(owner);
            // prev starts at 0 because the first member must name no previous one.
            uint64_t prev = 0, cur = first;
            const uint8_t* prev_rec = nullptr;
            int prev_type = -1;
            int64_t n = 0;
            bool broken = false;
            while (cur != 0) {
                int type = -1;
                const uint8_t* p = live_record(cur, &type);
                if (p == nullptr) {
                    report(who + ": chain link " + address_text(cur) + " is not a live record");
                    broken = true;
                    break;
                }
                int m = member_entry(type);
                if (m < 0) {
                    report(who + ": chain link " + address_text(cur) + " is a " + rec_name(type) +
                           ", not a member type");
                    broken = true;
                    break;
                }
                uint8_t& seen = reached[address_file(cur)][static_cast<size_t>(address_slot(cur))];
                // This also bounds the walk: each step marks a new slot or ends the loop, so a
                // chain that loops cannot run forever.
                if (seen) {
                    report(who + ": member " + address_text(cur) +
                           " is reached twice (the chain loops or joins another)");
                    broken = true;
                    break;
                }
                seen = 1;
                ++n;
                const uint8_t* mp = p + d_.members[m].member_ptr;
                // The member's pointer holds owner, previous and next, 8 bytes each. A wrong owner
                // or previous address is reported and the walk goes on, because only the next
                // address is needed to continue.
                uint64_t m_owner = get_le64(mp), m_prev = get_le64(mp + 8),
                         m_next = get_le64(mp + 16);
                if (m_owner != owner)
                    report(who + ": member " + address_text(cur) + " names owner " +
                           address_text(m_owner));
                if (m_prev != prev)
                    report(who + ": member " + address_text(cur) + " names previous " +
                           address_text(m_prev) + " instead of " + address_text(prev));
                if (sorted && prev_rec != nullptr) {
                    int c = sort_compare(s, prev_rec, prev_type, p, type);
                    // Equal neighbours are in order both ways, so only a strict inversion counts:
                    // 3 before 2 in an ascending set, 2 before 3 in a descending one.
                    if ((sd.order == 'a' && c > 0) || (sd.order == 'd' && c < 0))
                        report(who + ": member " + address_text(cur) + " is out of order after " +
                               address_text(prev));
                }
                prev = cur;
                prev_rec = p;
                prev_type = type;
                cur = m_next;
            }
            // Last member and count can be judged only against a chain followed to its end. For an
            // owner with no members the loop does not run, and both must then be 0.
            if (!broken) {
                if (last != prev)
                    report(who + ": last member is " + address_text(last) + ", the chain ends at " +
                           address_text(prev));
                if (count != n)
                    report(who + ": member count is " + std::to_string(count) +
                           ", the chain holds " + std::to_string(n));
            }
        }
        // Every connected member is in the chain of the owner it names; unconnected ones link
        // nothing.
        for (int m = sd.members; m < sd.members + sd.member_count; ++m) {
            int type = d_.members[m].record;
            for (uint64_t dba : live_[type]) {
                const uint8_t* p = db_.record(dba);
                const uint8_t* mp = p + d_.members[m].member_ptr;
                uint64_t m_owner = get_le64(mp);
                bool seen = reached[address_file(dba)][static_cast<size_t>(address_slot(dba))] != 0;
                if (m_owner == 0) {
                    if (get_le64(mp + 8) != 0 || get_le64(mp + 16) != 0)
                        report(set + ": " + rec_name(type) + " " + address_text(dba) +
                               " is not connected but links to neighbours");
                    if (seen)
                        report(set + ": " + rec_name(type) + " " + address_text(dba) +
                               " is in a chain but names no owner");
                    continue;
                }
                // Two causes are told apart: the named owner is not a live record of the owner
                // type, or it is but its chain does not lead here. Members behind a broken link
                // fall in the second group, so one bad link can bring a report for each member
                // after it.
                if (!seen) {
                    int ot = -1;
                    if (live_record(m_owner, &ot) == nullptr || ot != d_.sets[s].owner)
                        report(set + ": " + rec_name(type) + " " + address_text(dba) +
                               " names owner " + address_text(m_owner) + ", which is no " +
                               rec_name(d_.sets[s].owner));
                    else
                        report(set + ": " + rec_name(type) + " " + address_text(dba) +
                               " names owner " + address_text(m_owner) +
                               " but is not in its chain");
                }
            }
        }
        if (reports > kMaxReportsPerKind)
            std::printf("%s: %zu more problems not shown\n", set.c_str(),
                        reports - kMaxReportsPerKind);
    }

    // ---- key files ---------------------------------------------------------------------------
    // Key entries of one key field, flat: each is the key value followed by the record address
    // written big-endian, so that comparing the bytes orders by (value, address).
    struct EntryList {
        size_t width = 8;
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> order;  // indexes sorted by their bytes
        size_t size() const { return bytes.size() / width; }
        const uint8_t* at(size_t i) const { return bytes.data() + i * width; }
        void add(const uint8_t* value, size_t len, uint64_t dba) {
            bytes.insert(bytes.end(), value, value + len);
            // The highest byte goes first, so that memcmp orders addresses as numbers: 0x0100 is
            // stored as ...01 00 and sorts after 0x00FF. Written low byte first, the two would
            // compare the other way round.
            for (int b = 7; b >= 0; --b) bytes.push_back(static_cast<uint8_t>(dba >> (8 * b)));
        }
        uint64_t dba(size_t i) const {
            uint64_t v = 0;
            const uint8_t* p = at(i) + width - 8;
            for (int b = 0; b < 8; ++b) v = v << 8 | p[b];
            return v;
        }
        // Sorts indexes and leaves the entries in place, so readers must go through order to see
        // them sorted. Adding entries afterwards makes order stale.
        void sort() {
            order.resize(size());
            std::iota(order.begin(), order.end(), 0u);
            std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
                return std::memcmp(at(a), at(b), width) < 0;
            });
        }
    };

    // Checks the tree's shape first, then compares its contents with the records. Shape problems
    // do not stop the comparison, but a file the checker cannot read at all does.
    void check_key_file(int f) {
        // The tree's shape and order, by the key index's checker.
        std::vector<std::string> tree_problems;
        KeyCheckStats stats{};
        int st = key_check(f, tree_problems, &stats);
        if (st != 0) {
            problem(file_name(f) + ": " +
                    EngineSession::describe("the key file cannot be read", st));
            return;
        }
        for (const std::string& p : tree_problems) problem(file_name(f) + ": " + p);

        // Entries of the tree, by key number (a raw walk that tolerates damage).
        std::vector<int> field_of_prefix;
        for (size_t fi = 0; fi < d_.fields.size(); ++fi) {
            const FieldEntry& fd = d_.fields[fi];
            if (!is_key(fd) || fd.keyfile != f) continue;
            // Key numbers need not arrive in ascending order, so the table grows on demand and the
            // gaps are filled with -1.
            if (fd.keyno >= static_cast<int>(field_of_prefix.size()))
                field_of_prefix.resize(static_cast<size_t>(fd.keyno) + 1, -1);
            field_of_prefix[static_cast<size_t>(fd.keyno)] = static_cast<int>(fi);
        }
        std::vector<EntryList> actual(field_of_prefix.size());
        for (size_t prefix = 0; prefix < field_of_prefix.size(); ++prefix)
            if (field_of_prefix[prefix] >= 0)
                actual[prefix].width =
                    static_cast<size_t>(d_.fields[field_of_prefix[prefix]].length) + 8;
        collect_entries(f, field_of_prefix, actual);

        for (size_t prefix = 0; prefix < field_of_prefix.size(); ++prefix) {
            int fi = field_of_prefix[prefix];
            if (fi < 0) continue;
            EntryList expected = expected_entries(fi);
            expected.sort();
            actual[prefix].sort();
            compare_entries(fi, expected, actual[prefix]);
            actual[prefix] = EntryList{};  // release as we go
        }
    }

    // Gathers the entries of every node reachable from the root into out, one list per key number.
    // Nodes that cannot be read are skipped, and entries lost that way turn up in compare_entries
    // as records without an entry.
    void collect_entries(int f, const std::vector<int>& field_of_prefix,
                         std::vector<EntryList>& out) {
        const FileDef& fd = d_.files[f];
        int64_t next = db_.next_number(f);
        std::vector<uint8_t> visited(static_cast<size_t>(next), 0);
        std::vector<int64_t> stack{1};
        while (!stack.empty()) {
            int64_t n = stack.back();
            stack.pop_back();
            if (n < 1 || n >= next || visited[static_cast<size_t>(n)])
                continue;  // reported by the tree check
            visited[static_cast<size_t>(n)] = 1;
            const uint8_t* node = db_.node(f, n);
            if (node == nullptr) continue;
            int count = get_le16s(node + kKeyCountOffset);
            if (count < 0 || count > fd.slots_per_page) continue;
            // A node with count keys has count + 1 children, so the loop runs one slot further,
            // and that last slot is used for its child link only.
            for (int i = 0; i <= count; ++i) {
                const uint8_t* slot =
                    node + kKeySlotsOffset + static_cast<size_t>(i) * fd.slot_size;
                // A slot holds the child link (8 bytes), the key number (2), the key value and the
                // record address (8). For a 2-byte key the value is at 10 and the address at 12. A
                // child of -1 means there is none.
                int64_t child = get_le64s(slot);
                if (child != -1) stack.push_back(child);
                if (i == count) break;
                int prefix = get_le16s(slot + 8);
                // The key number gives the length of the value, so a slot with an unknown number
                // cannot be decoded and is passed over.
                if (prefix < 0 || prefix >= static_cast<int>(field_of_prefix.size()) ||
                    field_of_prefix[prefix] < 0)
                    continue;
                int len = d_.fields[field_of_prefix[prefix]].length;
                out[static_cast<size_t>(prefix)].add(slot + 10, static_cast<size_t>(len),
                                                     get_le64(slot + 10 + len));
            }
        }
    }

    // Builds from the live records the entries the key file ought to hold for field fi, one per
    // record, or fewer if the key is optional. The value bytes must match what the engine stores,
    // because compare_entries compares them bytewise.
    EntryList expected_entries(int fi) {
        const FieldEntry& f = d_.fields[fi];
        EntryList out;
        out.width = static_cast<size_t>(f.length) + 8;
        std::vector<uint8_t> value(static_cast<size_t>(f.length));
        int rec = f.record;
        int opt = optional_number(f);
        int bitmap =
            kRecordHeaderSize + ((d_.records[rec].flags & kRecordTimestamped) ? kTimestampSize : 0);
        bool one_dim_text = f.type == 'c' && f.dims[0] > 0 && f.dims[1] == 0;
        out.bytes.reserve(live_[rec].size() * out.width);
        for (uint64_t dba : live_[rec]) {
            const uint8_t* p = db_.record(dba);
            // Optional keys are numbered from 1, with the highest bit of the first bitmap byte for
            // key 1. Key 9 gives byte (9 - 1) / 8 = 1 and shift 7 - 0 = 7, the top bit of the
            // second byte. A clear bit means this record has no entry for the key.
            if (opt != 0 && !((p[bitmap + (opt - 1) / 8] >> (7 - (opt - 1) % 8)) & 1)) continue;
            // The buffer is reused for each record, so a short text would otherwise be followed by
            // the tail of the previous value.
            std::fill(value.begin(), value.end(), 0);
            if (f.type == 'k') {
                key_bldcom(fi, p, value.data(), true);
            } else if (one_dim_text) {
                // Bytes after the terminator are not part of a text key: a 4-byte field holding a,
                // b, NUL, x gives a, b, NUL, NUL. A text that fills the field has no terminator,
                // and strnlen then stops at the field's length.
                size_t n = strnlen(reinterpret_cast<const char*>(p + f.offset),
                                   static_cast<size_t>(f.length));
                std::memcpy(value.data(), p + f.offset, n);
            } else {
                std::memcpy(value.data(), p + f.offset, static_cast<size_t>(f.length));
            }
            out.add(value.data(), value.size(), dba);
        }
        return out;
    }

    // Merges the two sorted lists, so both must have been sorted and have the same width. With A,
    // B expected and A, A, C found, the first A matches, the second is reported as a repeat, B as
    // missing and C as an extra entry.
    void compare_entries(int fi, const EntryList& expected, const EntryList& got) {
        std::string key =
            "key " + rec_name(d_.fields[fi].record) + "." + to_lower(d_.field_names[fi]);
        size_t reports = 0;
        auto report = [&](const std::string& text) {
            if (reports++ < kMaxReportsPerKind)
                problem(text);
            else
                ++problems_;
        };
        size_t i = 0, j = 0;
        const size_t w = expected.width;
        while (i < expected.size() || j < got.size()) {
            // When one list is used up the result is fixed, so that the rest of the other is
            // reported entry by entry.
            int c = i == expected.size() ? 1
                    : j == got.size()
                        ? -1
                        : std::memcmp(expected.at(expected.order[i]), got.at(got.order[j]), w);
            if (c < 0) {
                report(key + ": " + rec_name(d_.fields[fi].record) + " " +
                       address_text(expected.dba(expected.order[i])) +
                       " has no entry in the key file");
                ++i;
            } else if (c > 0) {
                uint64_t dba = got.dba(got.order[j]);
                // Sorting puts copies of an entry side by side, so looking at the previous one is
                // enough to tell a repeat from an entry that belongs to no record.
                if (j > 0 && std::memcmp(got.at(got.order[j]), got.at(got.order[j - 1]), w) == 0) {
                    report(key + ": the key file holds the entry for " + address_text(dba) +
                           " more than once");
                    ++j;
                    continue;
                }
                int type = -1;
                // A key value that differs between record and index gives two reports: the
                // record's value has no entry, and the entry found has a value the record does not
                // have.
                bool live = live_record(dba, &type) != nullptr && type == d_.fields[fi].record;
                report(key + ": the key file holds an entry for " + address_text(dba) +
                       (live ? " whose value the record does not have"
                             : ", which is no live record of the type"));
                ++j;
            } else {
                // Equal entries: a second copy of the same entry shows up as an unmatched one next
                // round.
                ++i;
                ++j;
            }
        }
        if (reports > kMaxReportsPerKind)
            std::printf("%s: %zu more problems not shown\n", key.c_str(),
                        reports - kMaxReportsPerKind);
    }

    DatabaseImage& db_;
    const Dictionary& d_;
    size_t problems_ = 0;
    long long live_records_ = 0;
    std::vector<bool> file_ok_;
    // Record addresses by record type. Its initialiser reads d_, and members are initialised in
    // the order they are declared, so it must stay below d_.
    std::vector<std::vector<uint64_t>> live_ =
        std::vector<std::vector<uint64_t>>(d_.records.size());
};

}  // namespace

// Exit status is kExitOk only when nothing at all was found. The recovery test comes before the
// files are opened, and a failure to open the image ends the command, while a failure of the
// engine does not.
int run_check(const Args& args) {
    static const char* kUsage = "orvandel check NAME";
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-')
        return usage_error("check takes one database name", kUsage);
    const std::string& name = args[0];
    // Files a recovery would still change are not judged.
    if (const std::string refusal = recovery_refusal(name); !refusal.empty()) return fail(refusal);
    DatabaseImage db;
    std::string error;
    if (!db.open(name, error)) return fail(error);
    EngineSession session;
    // If the engine refuses the database, the raw checks still run, as they may show why.
    bool engine_ok = session.open(name, true, {}, error);
    if (!engine_ok) std::printf("%s\n", error.c_str());
    Checker checker(db);
    // The engine's refusal counts as a problem of its own, so the database is not reported sound
    // when the key files and set order went unchecked.
    int problems = checker.run(engine_ok) + (engine_ok ? 0 : 1);
    std::string ignored;
    if (engine_ok) (void)session.close(ignored);
    if (problems != 0) {
        std::printf("%s: %d problem%s found\n", name.c_str(), problems, problems == 1 ? "" : "s");
        return kExitFailure;
    }
    std::printf("%s: sound (%zu files, %lld records, %zu sets)\n", name.c_str(),
                db.dict.files.size(), checker.records(), db.dict.sets.size());
    return kExitOk;
}

}  // namespace orvandel_tool
