// Bulk build of key files: instead of inserting the key entries of many new records into a
// B-tree one by one, the entries are collected, sorted in the tree's own order and the tree is
// written bottom-up, level by level, with nodes as full as the node format allows.
//
// Entries are kept as slot bodies: a key slot without its child pointer (key_index.h), that is
// prefix (2 bytes), key value (the field's length), DB_ADDR (8 bytes), zero up to slot size - 8.
// They are ordered exactly as the tree orders them: prefix signed, value by fldcmp, address by
// ADDRcmp.
//
// Shape of a built tree (n entries, cap = slots - 1 keys per node, min = (slots - 1) / 2):
//   - n <= cap: the root (node 1) is the only node, a leaf of n keys.
//   - otherwise every level is cut into as few nodes as can hold it: all nodes full (cap keys)
//     except the last two of a level, which share what is left so that both hold at least min
//     keys (the last one full when it can be). A level of c items (leaves: n entries + 1, an
//     upper level: the nodes below it) needs ceil(c / (cap + 1)) nodes; a node of k keys takes
//     k + 1 items, the item after it goes up as the separator.
//   - nodes are numbered in the order they are written (leaves left to right, each inner node
//     right after its last child) from the file's next free node; the root is node 1, last.
//
// Memory: the collected entries stay under a budget; past it the largest collection is sorted
// and written as a run to a temporary file (created in a given folder and unlinked at once), and
// the runs are merged when the tree is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/run_file.h"
#include "engine/store/key_index.h"

// Writes the tree of an empty key file (empty root, nothing else in use) from entries that
// arrive in ascending order.
class KeyTreeWriter {
  public:
    // Plans a tree of `count` entries over pages. 0, or -901 (id 445) when the file cannot hold
    // that many levels.
    [[nodiscard]] int begin(KeyPages* pages, const KeyFileGeometry& geometry, int64_t count);
    // The next entry (slot body, slot size - 8 bytes).
    [[nodiscard]] int add(const unsigned char* body);
    // Writes the nodes still open; -901 (id 445) when fewer entries came than planned.
    [[nodiscard]] int finish();

  private:
    struct Level {
        int64_t items = 0;         // items cut into nodes at this level
        int64_t nodes = 0;         // nodes of the level
        int last_two[2] = {0, 0};  // keys of the last two nodes (nodes >= 2)
        int64_t index = 0;         // node under construction (or next one)
        int planned = 0;           // keys of the node under construction
        int keys = 0;              // keys placed in it
        bool open = false;
        std::vector<unsigned char> node;  // its image
    };
    int planned_keys(const Level& l) const;
    void open_node(int level);
    int child_done(int level, int64_t node);
    int key_up(int level, const unsigned char* body);
    int write_node(int level, int64_t* number);

    KeyPages* pages_ = nullptr;
    KeyFileGeometry geo_{};
    int cap_ = 0;
    int64_t count_ = 0;
    int64_t added_ = 0;
    bool separator_due_ = false;  // the next entry goes up: the leaf before it is complete
    std::vector<Level> levels_;
};

// The entries of one key file collected for a bulk build.
class KeyFileBuild {
  public:
    // keys: the key fields stored in the file. work_dir: folder for the temporary run file
    // (created only when a run is written).
    KeyFileBuild(const KeyFileGeometry& geometry, std::vector<KeyShape> keys, std::string work_dir);
    ~KeyFileBuild();
    KeyFileBuild(const KeyFileBuild&) = delete;
    KeyFileBuild& operator=(const KeyFileBuild&) = delete;

    // Collects entry (value, dba) of the key `shape` (one of the file's keys); value is the
    // stored form, key length bytes. -904 (id 446) out of memory; -901 (id 446) a foreign key.
    [[nodiscard]] int add(const KeyShape& shape, const unsigned char* value, DB_ADDR dba);
    // Bytes the collection holds in memory (entries and their share of the sort index).
    // Entries that arrived in order need no sort index.
    size_t held_bytes() const {
        return held_ * (body_ + (sorted_ ? 0 : sizeof(SortItem) + sizeof(uint32_t)));
    }
    int64_t entries() const { return total_; }
    // Sorts the entries held and writes them as a run to the temporary file, freeing them.
    // -919/-914 on I/O errors (id 447).
    [[nodiscard]] int spill();
    // Runs written so far.
    size_t runs() const { return runs_.size(); }
    // Writes every collected entry into the empty tree over pages. DB_DUPLICATE (3) when a
    // unique key holds a value twice, -901 (id 426) when an entry repeats exactly; then the tree
    // is left half written and the key file must be discarded. The collection is emptied.
    [[nodiscard]] int write_tree(KeyPages* pages);

    // Order of two entries: <0, 0, >0.
    int compare(const unsigned char* a, const unsigned char* b) const;
    // Order of their prefixes and values alone (equal: the same key value).
    int compare_values(const unsigned char* a, const unsigned char* b) const;

  private:
    class Source;
    class MemorySource;
    class RunSource;
    struct Run {
        int64_t offset;  // bytes into the run file
        int64_t count;
    };
    unsigned char* entry(size_t i) const {
        return chunks_[i >> kChunkShift].get() + (i & (kChunkEntries - 1)) * body_;
    }
    // How the leading bytes of a key's values map to an unsigned word whose order is theirs.
    struct SortWord {
        enum Kind : uint8_t { kNone, kBytes, kSigned, kUnsigned } kind = kNone;
        uint8_t size = 0;         // bytes of the value taken (integers: 1, 2 or 4)
        bool exact = false;       // equal words mean equal values
        bool exact_more = false;  // equal words and equal next 8 bytes mean equal values
        bool terminated = false;  // a string: nothing after its first NUL counts
    };
    // One entry in the sort: its order words, address and place; the entry itself is read only
    // when the words cannot settle the order of two values.
    struct SortItem {
        uint64_t word;  // sort_word
        uint64_t more;  // byte values: the next 8 bytes, else 0
        uint64_t address;
        uint32_t index;  // top bit: the words hold the whole value
    };
    int key_index_of(int16_t prefix) const {
        return prefix >= 0 && static_cast<size_t>(prefix) < by_prefix_.size()
                   ? by_prefix_[static_cast<size_t>(prefix)]
                   : -1;
    }
    const KeyShape* shape_of(int16_t prefix) const;
    // The order word of an entry: prefix (sign flipped) in the top 16 bits, then the leading 48
    // bits of the value where its type allows, so that a < b of words means entry a < entry b.
    uint64_t sort_word(const unsigned char* e, const SortWord** how) const;
    int sort_held(std::vector<uint32_t>* order);
    int open_run_file();
    void free_held();

    static constexpr int kChunkShift = 12;
    static constexpr size_t kChunkEntries = size_t{1} << kChunkShift;

    KeyFileGeometry geo_;
    std::vector<KeyShape> keys_;
    std::vector<int> by_prefix_;   // prefix -> index into keys_, -1 none
    std::vector<SortWord> words_;  // by index into keys_
    std::string work_dir_;
    size_t body_;  // bytes of an entry
    std::vector<std::unique_ptr<unsigned char[]>> chunks_;
    size_t held_ = 0;     // entries in memory
    bool sorted_ = true;  // the entries in memory arrived in ascending order
    int64_t total_ = 0;   // entries collected, in memory and in runs
    RunFile run_file_;    // the sorted runs, once one is written
    std::vector<Run> runs_;
};

// ---- a builder of the caller's --------------------------------------------------------------
// A caller may take the collecting and sorting of some built key files off the engine (the load
// tool sorts them on threads of its own while records are stored). The engine calls the sink
// from its own thread only, and writes the trees through the page cache itself: the sink hands
// back each file's entries as sorted slot bodies.
class KeyBuildSink {
  public:
    virtual ~KeyBuildSink() = default;
    // Offered each key file a build begins on, with the key fields it stores: true when the sink
    // takes that file's entries over.
    virtual bool take(const KeyFileGeometry& geometry, const std::vector<KeyShape>& keys) = 0;
    // An entry of a taken file: (value, dba) of key `shape`, value in the stored form (key length
    // bytes). 0, or the status of an error the sink has reported.
    [[nodiscard]] virtual int add(int file, const KeyShape& shape, const unsigned char* value,
                                  DB_ADDR dba) = 0;
    // Every entry is in: the sink may start handing out sorted entries.
    [[nodiscard]] virtual int seal() = 0;
    // The next slot bodies (slot size - 8 bytes each) of some taken file, in ascending tree order
    // per file: 1 with *file, *bodies and *count (valid until the next call), 0 once every taken
    // file has handed out all its entries. DB_DUPLICATE when a unique key holds a value twice;
    // another status (reported) on any other failure.
    [[nodiscard]] virtual int next_block(int* file, const unsigned char** bodies,
                                         size_t* count) = 0;
    // Drops whatever the sink holds; it may be offered files again.
    virtual void abort() = 0;
};

// Installs the sink of the following builds (null: the engine builds every file itself). The
// sink must stay in place until the build has finished or been abandoned.
void key_build_set_sink(KeyBuildSink* sink);

// ---- the engine's bulk build ----------------------------------------------------------------
// While a build is active, key_insert of a key whose file was empty when the build began
// collects the entry instead of inserting it; such a file's tree stays empty (finds and scans of
// its keys see no entries) until key_build_finish writes it, and a unique value stored twice is
// found only then. Other key files are not affected. Entries once collected stay collected: a
// caller whose record store fails during a build abandons the build (key_build_abort).
struct KeyBuildState {
    bool active = false;
    size_t budget = 0;
    std::string work_dir;
    std::vector<std::unique_ptr<KeyFileBuild>> files;  // by global file number; null: not built
    std::vector<KeyShape> shapes;                      // by global field number
    KeyBuildSink* sink = nullptr;
    std::vector<int64_t> sunk;  // by global file number: entries handed to the sink, -1 not its
};
extern KeyBuildState key_build;

// Starts a build over every key file of the open databases whose tree is empty. budget: bytes
// the collected entries may hold in memory in all; work_dir: folder of the temporary run files.
// Fails (-901, id 448) when a build is active already, or with the error reading a root.
[[nodiscard]] int key_build_begin(const char* work_dir, size_t budget);
// Is key file `file` (global number) being built?
bool key_build_defers(int file);
// Collects the entry (value as the caller gives it to key_insert) of key field fld.
[[nodiscard]] int key_build_add(int fld, const void* value, DB_ADDR dba);
// Writes every built key file's tree (those of the sink from what it hands back) and ends the
// build. DB_DUPLICATE when a unique key holds a
// value twice; on any failure the built key files are left incomplete and must be discarded.
[[nodiscard]] int key_build_finish();
// Ends the build, dropping what was collected (the built files keep their empty trees).
void key_build_abort();
