// `orvandel dump`: writes the records of a database as CSV in the form `orvandel load` reads,
// record types in slot order, straight from the stored bytes.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/io/bytes.h"
#include "orvandel/commands.h"
#include "orvandel/csv.h"
#include "orvandel/csv_layout.h"
#include "orvandel/db_image.h"
#include "orvandel/engine_session.h"
#include "orvandel/text.h"
#include "orvandel/tool_files.h"

namespace orvandel_tool {

namespace {

// Turns the stored slots of a database into CSV text, one line per record. run_dump settles from
// the arguments whether one record type goes to a stream or all of them go into a directory, and
// calls dump_record once per type. dump_record takes its columns from record_csv_layout and scans
// the type's file slot by slot, following each set's owner pointer to print the owner's key in
// place of an address. The first error ends the command; in directory mode the manifest is written
// last, after every CSV file has been closed without error.
constexpr const char* kUsage = "orvandel dump NAME [RECORD] [-o FILE] | orvandel dump NAME -o DIR";

bool optional_bit_set(const Dictionary& d, int rec, const FieldEntry& f, const uint8_t* slot) {
    // Optional fields are numbered from 1, and 0 marks a field that is always present. The bitmap
    // follows the 10-byte record header, or starts at 18 when timestamps come between, and is read
    // from the high bit down: number 1 is bit 7 of the first byte, number 10 is bit 6 of the
    // second.
    int n = optional_number(f);
    if (n == 0) return true;
    int bitmap =
        kRecordHeaderSize + ((d.records[rec].flags & kRecordTimestamped) ? kTimestampSize : 0);
    return (slot[bitmap + (n - 1) / 8] >> (7 - (n - 1) % 8)) & 1;
}

// Writes one record type; false with `error` on a damaged record or a write failure.
bool dump_record(const DatabaseImage& db, int rec, std::FILE* out, std::string& error) {
    const Dictionary& d = db.dict;
    RecordCsvLayout layout;
    if (!record_csv_layout(d, rec, layout, error)) return false;
    std::string line;
    bool first = true;
    // Fields come first and sets after them; the loop over the slots must keep this order, or
    // cells would stand under the wrong heading.
    for (const Column& c : layout.fields) {
        if (!first) line.push_back(',');
        csv_append_field(line, c.name);
        first = false;
    }
    for (const SetColumn& s : layout.sets) {
        if (!first) line.push_back(',');
        csv_append_field(line, s.name);
        first = false;
    }
    line.push_back('\n');
    if (std::fputs(line.c_str(), out) == EOF) {
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    int file = d.records[rec].file;
    int64_t next = db.next_number(file);
    std::string value;
    // Slots are counted from 1 and next is exclusive, so a file whose next number is 1 yields just
    // the header line.
    for (int64_t s = 1; s < next; ++s) {
        const uint8_t* slot = db.slot(file, s);
        if (slot == nullptr) {
            error = "file " + db.paths[file] + " ends before slot " + std::to_string(s) +
                    " (run orvandel check)";
            return false;
        }
        // Bit 0x4000 is masked out so that a record carrying it still matches its type. Slots with
        // another id are passed over, since the scan covers the whole file and not only this
        // type's records.
        int16_t id = static_cast<int16_t>(get_le16(slot) & ~0x4000u);
        if (id != rec) continue;
        line.clear();
        first = true;
        for (const Column& c : layout.fields) {
            if (!first) line.push_back(',');
            first = false;
            // The comma is already written, so skipping the value leaves an empty cell and the
            // later columns stay in place.
            if (!optional_bit_set(d, rec, d.fields[c.field], slot)) continue;
            value.clear();
            format_value(c, slot + c.offset, value);
            csv_append_field(line, value);
        }
        for (const SetColumn& sc : layout.sets) {
            if (!first) line.push_back(',');
            first = false;
            uint64_t owner = get_le64(slot + d.members[sc.member].member_ptr);
            if (owner == 0) continue;
            const uint8_t* o = db.record(owner);
            // sc.key.offset is valid only inside a record of the owner type, so the type is
            // checked before the key is read through the pointer.
            if (o == nullptr || static_cast<int16_t>(get_le16(o) & ~0x4000u) != sc.owner) {
                error = d.record_names[rec] + " at " + address_text(make_address(file, s)) +
                        ": owner in set " + d.set_names[sc.set] + " is not a record of type " +
                        d.record_names[sc.owner] + " (run orvandel check)";
                return false;
            }
            value.clear();
            format_value(sc.key, o + sc.key.offset, value);
            csv_append_field(line, value);
        }
        line.push_back('\n');
        // Writes by length, so a NUL byte inside a value would not cut the line short.
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
            error = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

int run_dump(const Args& args) {
    std::string name, record, out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o") {
            if (i + 1 >= args.size()) return usage_error("-o needs a file or directory", kUsage);
            out = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usage_error("unknown option " + args[i], kUsage);
        } else if (name.empty()) {
            name = args[i];
        } else if (record.empty()) {
            record = args[i];
        } else {
            return usage_error("too many arguments", kUsage);
        }
    }
    if (name.empty()) return usage_error("no database given", kUsage);
    // The files do not hold a committed transaction that is not copied home yet.
    if (const std::string refusal = recovery_refusal(name); !refusal.empty()) return fail(refusal);
    DatabaseImage db;
    std::string error;
    if (!db.open(name, error)) return fail(error);
    const Dictionary& d = db.dict;
    struct stat out_stat {};
    const bool out_is_dir =
        !out.empty() && ::stat(out.c_str(), &out_stat) == 0 && S_ISDIR(out_stat.st_mode);
    // An existing directory after -o asks for all types and skips this block. A record type given
    // by name skips it too, and -o then names a file.
    if (record.empty() && !out_is_dir) {
        // Without a record type: the database's only one, to standard output or -o FILE; with
        // several, -o names the directory for all of them (made when missing).
        std::string names;
        int count = 0;
        std::string only;
        for (size_t r = 0; r < d.records.size(); ++r) {
            if (static_cast<int>(r) == d.system_record()) continue;
            names += (count++ == 0 ? "" : ", ") + d.record_names[r];
            only = d.record_names[r];
        }
        // A database with one type is handled as if that type had been named, so -o then means a
        // file unless it is already a directory.
        if (count == 1) {
            record = only;
        } else if (out.empty()) {
            return usage_error("database " + name + " has " + std::to_string(count) +
                                   " record types (" + names +
                                   "): give one, or -o DIR for all of them",
                               kUsage);
        } else if (::mkdir(out.c_str(), 0777) != 0) {
            // The stat above found no directory, so an existing name here is something else, such
            // as a plain file.
            if (errno == EEXIST) return fail(out + " is not a directory");
            return fail("cannot create directory " + out + ": " + std::strerror(errno));
        }
    }

    if (!record.empty()) {
        int rec = d.find_record(record);
        if (rec < 0 || rec == d.system_record())
            return fail("database " + name + " has no record type " + record);
        std::FILE* f = out.empty() ? stdout : std::fopen(out.c_str(), "w");
        if (f == nullptr) return fail("cannot create " + out + ": " + std::strerror(errno));
        bool ok = dump_record(db, rec, f, error);
        // Buffered output may fail only when flushed or closed, so both results count. The ok test
        // keeps an earlier, more exact error from being overwritten; stdout is flushed but not
        // closed.
        if (std::fflush(f) != 0 && ok) {
            error = std::string("cannot write: ") + std::strerror(errno);
            ok = false;
        }
        if (f != stdout && std::fclose(f) != 0 && ok) {
            error = "cannot write " + out + ": " + std::strerror(errno);
            ok = false;
        }
        return ok ? kExitOk : fail(error);
    }

    // Every record type into DIR, with a manifest that loads them back in dependency order.
    std::vector<int> all;
    for (size_t r = 0; r < d.records.size(); ++r) all.push_back(static_cast<int>(r));
    std::string manifest = "# written by orvandel dump " + name + "\n";
    for (int rec : load_order(d, all)) {
        std::string file = to_lower(d.record_names[rec]) + ".csv";
        std::string path = out + "/" + file;
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) return fail("cannot create " + path + ": " + std::strerror(errno));
        bool ok = dump_record(db, rec, f, error);
        if (std::fclose(f) != 0 && ok) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            ok = false;
        }
        if (!ok) return fail(error);
        // One line per type, its name and then its file, such as "customer customer.csv". The
        // order is that of load_order.
        manifest += to_lower(d.record_names[rec]) + " " + file + "\n";
    }
    std::string path = out + "/" + database_base_name(name) + ".load";
    if (!write_file_atomically(path, std::vector<uint8_t>(manifest.begin(), manifest.end()), error))
        return fail(error);
    return kExitOk;
}

}  // namespace orvandel_tool
