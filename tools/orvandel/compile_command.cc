// `orvandel compile` (schema -> NAME.dbd) and `orvandel describe` (NAME.dbd -> readable tables).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "orvandel/commands.h"
#include "orvandel/dictionary.h"
#include "orvandel/schema_layout.h"
#include "orvandel/tool_files.h"

namespace orvandel_tool {

int fail(const std::string& message) {
    std::fprintf(stderr, "orvandel: %s\n", message.c_str());
    return kExitFailure;
}

int usage_error(const std::string& message, const char* usage) {
    std::fprintf(stderr, "orvandel: %s\nusage: %s\n", message.c_str(), usage);
    return kExitUsage;
}

int read_word_and_force(const Args& args, const char* usage, std::string* word, bool* force) {
    for (const std::string& a : args) {
        if (a == "--force" || a == "-f")
            *force = true;
        else if (!a.empty() && a[0] == '-')
            return usage_error("unknown option " + a, usage);
        else if (word->empty())
            *word = a;
        else
            return usage_error("too many arguments", usage);
    }
    return kExitOk;
}

int run_compile(const Args& args) {
    static const char* kUsage = "orvandel compile SCHEMA [-o DIR]";
    std::string schema;
    std::string dir;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o") {
            if (i + 1 >= args.size()) return usage_error("-o needs a directory", kUsage);
            dir = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usage_error("unknown option " + args[i], kUsage);
        } else if (schema.empty()) {
            schema = args[i];
        } else {
            return usage_error("more than one schema given", kUsage);
        }
    }
    if (schema.empty()) return usage_error("no schema given", kUsage);
    std::ifstream in(schema, std::ios::binary);
    if (!in) return fail("cannot open " + schema + ": " + std::strerror(errno));
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return fail("cannot read " + schema);

    CompiledSchema compiled;
    std::vector<Diagnostic> diags;
    bool ok = compile_schema_text(buf.str(), compiled, diags);
    for (const Diagnostic& d : diags)
        std::fprintf(stderr, "%s:%d:%d: %s%s\n", schema.c_str(), d.pos.line, d.pos.column,
                     d.warning ? "warning: " : "", d.message.c_str());
    if (!ok) return kExitFailure;

    std::vector<uint8_t> bytes = write_dictionary(compiled.dict);
    std::string path = (dir.empty() ? std::string() : dir + "/") + compiled.database + ".dbd";
    std::string error;
    if (!write_file_atomically(path, bytes, error)) return fail(error);
    return kExitOk;
}

namespace {

std::string dims_text(const FieldEntry& f) {
    std::string s;
    for (int16_t d : f.dims) {
        if (d == 0) break;
        s.append("[").append(std::to_string(d)).append("]");
    }
    return s;
}

std::string order_text(int order) {
    switch (order) {
        case 'f':
            return "first";
        case 'l':
            return "last";
        case 'n':
            return "next";
        case 'a':
            return "ascending";
        case 'd':
            return "descending";
    }
    return std::string("'").append(1, static_cast<char>(order)).append("'");
}

}  // namespace

int run_describe(const Args& args) {
    static const char* kUsage = "orvandel describe NAME";
    if (args.size() != 1) return usage_error("describe takes one database name", kUsage);
    std::string path = dictionary_path(args[0]);
    Dictionary d;
    std::string error;
    if (!load_dictionary_file(path, d, error)) return fail(error);
    std::printf("dictionary %s: page size %d\n", path.c_str(), d.page_size);
    std::printf("files:\n");
    for (size_t i = 0; i < d.files.size(); ++i) {
        const FileDef& f = d.files[i];
        std::printf("  %zu %s file \"%s\": slot %d bytes, %d slots per page%s\n", i,
                    f.type == 'k' ? "key" : "data", f.name.c_str(), f.slot_size, f.slots_per_page,
                    (f.flags & kFileStatic) ? ", static" : "");
    }
    std::printf("records:\n");
    for (size_t r = 0; r < d.records.size(); ++r) {
        const RecordEntry& rd = d.records[r];
        std::printf("  %zu %s: file %d, length %d, data at %d%s%s\n", r, d.record_names[r].c_str(),
                    rd.file, rd.length, rd.data,
                    (rd.flags & kRecordTimestamped) ? ", timestamped" : "",
                    rd.fields == -1 ? ", system record" : "");
        for (int i = 0; i < rd.fields; ++i) {
            int fi = rd.first_field + i;
            const FieldEntry& f = d.fields[fi];
            std::string key;
            if (is_key(f)) {
                key = std::string(is_unique(f) ? " unique" : "") + " key " +
                      std::to_string(f.keyno) + " in file " + std::to_string(f.keyfile);
                if (optional_number(f) != 0)
                    key += ", optional " + std::to_string(optional_number(f));
            }
            if (f.type == 'k') {
                std::printf("    %d %s: compound, %d bytes%s:", fi, d.field_names[fi].c_str(),
                            f.length, key.c_str());
                for (const KeyEntry& k : d.key_parts)
                    if (k.key == fi)
                        std::printf(" %s at %d %s", d.field_names[k.field].c_str(), k.offset,
                                    k.sort == 'd' ? "descending" : "ascending");
                std::printf("\n");
                continue;
            }
            std::printf("    %d %s%s: '%c'%s, %d bytes at %d%s%s\n", fi,
                        is_group_member(f) ? "  " : "", d.field_names[fi].c_str(), f.type,
                        dims_text(f).c_str(), f.length, f.offset,
                        is_unsigned(f) ? ", unsigned" : "", key.c_str());
        }
    }
    std::printf("sets:\n");
    for (size_t s = 0; s < d.sets.size(); ++s) {
        const SetEntry& sd = d.sets[s];
        std::printf("  %zu %s: owner %s (pointer at %d), order %s%s%s\n", s, d.set_names[s].c_str(),
                    d.record_names[sd.owner].c_str(), sd.owner_ptr, order_text(sd.order).c_str(),
                    (sd.flags & kSetTimestamped) ? ", timestamped" : "",
                    (sd.flags & kSetPlacedNearOwner) ? ", placed near the owner" : "");
        for (int m = sd.members; m < sd.members + sd.member_count; ++m) {
            const MemberEntry& md = d.members[m];
            std::printf("    member %s (pointer at %d)", d.record_names[md.record].c_str(),
                        md.member_ptr);
            for (int k = md.sort_fields; k < md.sort_fields + md.sort_count; ++k)
                std::printf("%s%s", k == md.sort_fields ? " by " : ", ",
                            d.field_names[d.sorts[k].field].c_str());
            std::printf("\n");
        }
    }
    return kExitOk;
}

}  // namespace orvandel_tool
