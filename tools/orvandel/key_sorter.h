// The key entries of a bulk load sorted on threads of their own, one per key file, while the
// loader stores the records (KeyBuildSink, engine/store/key_build.h).
//
// The loader's thread hands each entry over in a compact, fixed-size form whose byte order is
// the tree's order, so that the sort threads compare with memcmp and never call the engine:
//
//   OFFSET          SIZE          DESCRIPTION
//        0             2          prefix, big-endian, sign bit flipped
//        2             L          value: integers big-endian (signed ones with the sign bit
//                                 flipped), database addresses big-endian, character values as
//                                 they are; zeros up to the file's longest key
//   2 + Lmax           8          DB_ADDR, big-endian
//
// A file is taken only when every key it stores has such a form (integers, database addresses,
// character values compared bytewise or as strings without a country table); the engine builds
// the others itself. Entries gather in chunks; past its share of the budget a thread sorts what it
// holds and writes it as a run to a temporary file (made in the work folder, unlinked at once).
// Once sealed, each thread merges its runs and hands back sorted slot bodies in blocks, which the
// engine writes into the tree on its own thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/key_build.h"

namespace orvandel_tool {

class ThreadedKeySort final : public KeyBuildSink {
  public:
    // budget: bytes the entries held in memory may take in all (every file's share alike).
    ThreadedKeySort(std::string work_dir, size_t budget);
    ~ThreadedKeySort() override;
    ThreadedKeySort(const ThreadedKeySort&) = delete;
    ThreadedKeySort& operator=(const ThreadedKeySort&) = delete;

    bool take(const KeyFileGeometry& geometry, const std::vector<KeyShape>& keys) override;
    int add(int file, const KeyShape& shape, const unsigned char* value, DB_ADDR dba) override;
    int seal() override;
    int next_block(int* file, const unsigned char** bodies, size_t* count) override;
    void abort() override;

    struct KeyForm;
    struct FileSort;

  private:
    int add_entry(int file, const KeyShape& shape, const unsigned char* value, DB_ADDR dba);
    void start_threads();
    void work(FileSort& f);
    void work_file(FileSort& f);
    void hand_chunk(FileSort& f);

    std::string work_dir_;
    size_t budget_;
    std::vector<std::unique_ptr<FileSort>> files_;  // the files taken
    std::vector<int> by_file_;                      // global file number -> index, -1
    bool started_ = false;
    size_t turn_ = 0;           // next_block: the file to look at first
    FileSort* lent_ = nullptr;  // the file whose block the engine holds
    std::vector<unsigned char> lent_block_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace orvandel_tool
