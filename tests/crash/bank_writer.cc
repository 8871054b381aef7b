// The writer, verifier and reader of the crash and concurrency tests, over the bank database
// (tests/fixtures/crash_bank.ddl).
//
//   bank_writer init DB ACCOUNTS            one-user: creates the accounts, balance 1000 each
//   bank_writer run DB MODE COUNT [SECONDS] COUNT transactions (at most SECONDS long), each the
//                                           next after the last committed one
//   bank_writer verify DB MODE              recovers (by opening), then checks the database
//   bank_writer read DB MODE SECONDS        shared reader: sums the balances over and over
//
// Transaction number n (its transfer record has seq n) is a pure function of n: a transfer of
// 0..99 between two accounts, and every 7th one a rotation among 30 accounts spread over the file
// (more pages than the cache holds, so pages go to the overflow file and are read back from it).
// `verify` replays transactions 1..N, N being the number of transfer records found, and compares
// every balance: a torn transaction (some of its changes home, others not) cannot pass.
//
// Crash control (environment): CRASH_AT=n and CRASH_STEP=s stop the process with SIGKILL when
// the commit of transaction n reaches step s (transaction.h); step 3 stops it after CRASH_WRITE
// (default 1) pages were written home. CRASH_IO=n instead stops it before the n-th I/O call
// (open, write, fsync, truncate, rename, unlink) of a phase, CRASH_PHASE: "commit" (the d_trend of
// transaction n = CRASH_AT), "checkpoint" (a checkpoint asked for before transaction CRASH_AT,
// until that transaction holds its locks: the checkpoint, its journal truncation included, runs
// in between) or, for `verify`, "open" (the recovering open). A phase with fewer calls is
// stopped at its end, after "io phase: K calls" on stderr. CRASH_POWER=1 first drops every write
// not yet synced, as a power loss would; 2 keeps, per 512-byte sector, a random one of the
// versions written since the last fsync (CRASH_SEED), and a random one of the file's lengths;
// 3 as 2, and files created without a sync of their folder disappear (file_io.h). The exit
// status of `verify`: 0 sound, 1 a wrong balance or sum, 2 the database could not be opened or
// read.
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/io/db_global.h"
#include "engine/io/file_io.h"
#include "engine/store/overflow.h"
#include "engine/txn/transaction.h"
#include "orvandel.h"

namespace {

constexpr int kAccount = 10001;
constexpr int kTransfer = 10002;
constexpr int kAcctNo = 1000;
constexpr int kBalance = 1001;
constexpr int kSeq = 2000;
constexpr int kHistory = 20000;
constexpr int64_t kStartBalance = 1000;
constexpr int kRotation = 30;

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct Move {
    int64_t from, to, amount;
};

// The balance moves of transaction n over accounts 1..accounts.
std::vector<Move> moves_of(int64_t n, int64_t accounts) {
    std::vector<Move> out;
    const uint64_t r = mix(static_cast<uint64_t>(n));
    if (n % 7 == 0) {
        const int64_t start = static_cast<int64_t>(r % static_cast<uint64_t>(accounts));
        for (int i = 0; i < kRotation; ++i) {
            const int64_t a = (start + i * 13) % accounts + 1;
            const int64_t b = (start + (i + 1) % kRotation * 13) % accounts + 1;
            out.push_back({a, b, static_cast<int64_t>((r >> (i % 32)) % 5 + 1)});
        }
    } else {
        const int64_t a = static_cast<int64_t>(r % static_cast<uint64_t>(accounts)) + 1;
        const int64_t step = static_cast<int64_t>((r >> 20) % static_cast<uint64_t>(accounts - 1));
        const int64_t b = (a - 1 + 1 + step) % accounts + 1;
        out.push_back({a, b, static_cast<int64_t>((r >> 40) % 100)});
    }
    return out;
}

// Offsets of the fields in the record images of d_fillnew.
int image_offset(int fld) {
    const DbGlobal& g = db_global;
    const int rec = fld / 1000;
    const int fi = g.record_table[rec].first_field + fld % 1000;
    return g.field_table[fi].offset - g.record_table[rec].data;
}
int image_size(int rec_number) {
    const RecordEntry& r = db_global.record_table[rec_number - 10000];
    return r.length - r.data;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bank_writer: %s failed, status %d\n", what, db_status);
    std::exit(2);
}

void check(int rc, const char* what) {
    if (rc != 0) die(what);
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Crash control.
int crash_at = 0, crash_step = 0, crash_write = 1, writes_home = 0;
int64_t current = 0;
int power = 0;
uint64_t power_seed = 0;
int crash_io = 0, io_calls = 0;
bool io_armed = false;

[[noreturn]] void stop() {
    fio_set_op_hook(nullptr);
    if (power == 1) fio_crash();
    if (power >= 2) fio_crash_torn(power_seed, power == 3);
    kill(getpid(), SIGKILL);
    std::abort();
}

void on_io(FileIoOp op) {
    if (!io_armed) return;
    if (op != FileIoOp::open && op != FileIoOp::write && op != FileIoOp::fsync &&
        op != FileIoOp::ftruncate && op != FileIoOp::rename && op != FileIoOp::unlink)
        return;
    if (++io_calls >= crash_io) stop();
}

void arm_io(bool on) {
    if (crash_io <= 0) return;
    if (on) {
        io_calls = 0;
        io_armed = true;
        return;
    }
    // The phase ended before the chosen call: stopped here, after its length.
    io_armed = false;
    std::fprintf(stderr, "io phase: %d calls\n", io_calls);
    std::fflush(stderr);
    stop();
}

std::string crash_phase;
int64_t next_expected = 0;  // the number the next transaction of this (only) writer gets

void read_crash_settings() {
    crash_at = env_int("CRASH_AT", 0);
    crash_step = env_int("CRASH_STEP", 0);
    crash_write = env_int("CRASH_WRITE", 1);
    crash_io = env_int("CRASH_IO", 0);
    const char* phase = std::getenv("CRASH_PHASE");
    crash_phase = phase != nullptr ? phase : "";
    power = env_int("CRASH_POWER", 0);
    const char* seed = std::getenv("CRASH_SEED");
    power_seed = seed != nullptr ? std::strtoull(seed, nullptr, 10) : 1;
    if (crash_io > 0) fio_set_op_hook(on_io);
}

void on_step(int step) {
    if (current != crash_at) return;
    if (step == COMMIT_COPYING_HOME && crash_step == COMMIT_COPYING_HOME) writes_home = 0;
    if (step == crash_step && step != COMMIT_COPYING_HOME) stop();
    if (step == COMMIT_BEFORE_TAF_REMOVE && crash_step == COMMIT_COPYING_HOME) stop();
}

void on_cache(void*, int event, int, int64_t) {
    if (event != 1 || current != crash_at || crash_step != COMMIT_COPYING_HOME) return;
    if (!db_global.trcommit) return;
    if (++writes_home >= crash_write) stop();
}

void on_copy(int64_t copied, int64_t) {
    if (current != crash_at || crash_step != COMMIT_COPYING_HOME) return;
    if (static_cast<int>(copied) >= crash_write) stop();
}

int64_t count_accounts() {
    int64_t n = 0;
    for (int rc = d_recfrst(kAccount, -1); rc == 0; rc = d_recnext(-1)) n++;
    return n;
}

int64_t last_committed() {
    int rc = d_keylast(kSeq, -1);
    if (rc == DB_NOT_FOUND) return 0;
    check(rc, "d_keylast");
    int32_t seq = 0;
    check(d_crread(kSeq, &seq, -1), "d_crread seq");
    return seq;
}

void lock(int item, const char* type) {
    for (int tries = 0;; ++tries) {
        const int rc = d_reclock(item, type, -1);
        if (rc == 0) return;
        if (rc != DB_UNAVAILABLE || tries > 50) die("d_reclock");
    }
}

// The schema's long fields are 32 bits.
void add_to_balance(int64_t acct, int64_t delta) {
    int32_t key = static_cast<int32_t>(acct);
    check(d_keyfind(kAcctNo, &key, -1), "d_keyfind account");
    int32_t balance = 0;
    check(d_crread(kBalance, &balance, -1), "d_crread balance");
    balance = static_cast<int32_t>(balance + delta);
    check(d_crwrite(kBalance, &balance, -1), "d_crwrite balance");
}

// One transaction: the next transfer after the last committed one (other writers may have
// committed meanwhile; the write locks make the choice and the changes one step).
int64_t one_transaction(int64_t accounts, bool shared) {
    // The transaction the checkpoint phase stops in: the checkpoint asked for here runs when the
    // next lock request of a process that holds none is answered (shared mode), or right away.
    const bool checkpoint_phase =
        crash_phase == "checkpoint" && crash_at != 0 && next_expected == crash_at;
    if (checkpoint_phase) {
        current = crash_at;
        arm_io(true);
        (void)d_checkpoint();
    }
    check(d_trbegin("transfer"), "d_trbegin");
    if (shared) {
        LockListElement list[3] = {};
        list[0].item = kAccount;
        list[1].item = kTransfer;
        list[2].item = kHistory;
        for (auto& e : list) e.type = 'w';
        for (int tries = 0;; ++tries) {
            const int rc = d_lock(3, list, -1);
            if (rc == 0) break;
            if (rc != DB_UNAVAILABLE || tries > 50) die("d_lock");
        }
    }
    if (checkpoint_phase) arm_io(false);
    const int64_t n = last_committed() + 1;
    current = n;
    const std::vector<Move> moves = moves_of(n, accounts);
    for (const Move& m : moves) {
        add_to_balance(m.from, -m.amount);
        add_to_balance(m.to, m.amount);
    }
    int32_t from = static_cast<int32_t>(moves.front().from);
    check(d_keyfind(kAcctNo, &from, -1), "d_keyfind owner");
    check(d_setor(kHistory, -1), "d_setor");
    std::vector<unsigned char> image(static_cast<size_t>(image_size(kTransfer)), 0);
    const int32_t fields[4] = {static_cast<int32_t>(n), static_cast<int32_t>(moves.front().from),
                               static_cast<int32_t>(moves.front().to),
                               static_cast<int32_t>(moves.front().amount)};
    for (int f = 0; f < 4; ++f)
        std::memcpy(image.data() + image_offset(kSeq + f), &fields[f], sizeof fields[f]);
    check(d_fillnew(kTransfer, image.data(), -1), "d_fillnew transfer");
    check(d_connect(kHistory, -1), "d_connect");
    const bool commit_phase = crash_phase == "commit" && n == crash_at;
    if (commit_phase) arm_io(true);
    check(d_trend(), "d_trend");
    if (commit_phase) arm_io(false);
    return n;
}

// MODE is an open mode letter; a following 'j' switches the transaction journal on.
void open_db(const char* name, const char* mode) {
    if (mode[0] != '\0' && mode[1] == 'j') (void)d_on_opt(OPT_TXJOURNAL);
    const char letter[2] = {mode[0], '\0'};
    if (d_open(name, letter) != 0) die("d_open");
}

int cmd_init(const char* name, int64_t accounts) {
    (void)d_setpages(16, 4);
    open_db(name, "o");
    std::vector<unsigned char> image(static_cast<size_t>(image_size(kAccount)), 0);
    const int32_t start = static_cast<int32_t>(kStartBalance);
    for (int32_t a = 1; a <= accounts; ++a) {
        std::memcpy(image.data() + image_offset(kAcctNo), &a, sizeof a);
        std::memcpy(image.data() + image_offset(kBalance), &start, sizeof start);
        check(d_fillnew(kAccount, image.data(), -1), "d_fillnew account");
    }
    check(d_close(), "d_close");
    return 0;
}

int cmd_run(const char* name, const char* mode, int64_t count, int seconds) {
    read_crash_settings();
    (void)d_setpages(8, 2);
    open_db(name, mode);
    const bool shared = mode[0] == 's';
    if (shared) lock(kAccount, "r");
    const int64_t accounts = count_accounts();
    if (shared) {
        lock(kTransfer, "r");
    }
    const int64_t first = last_committed() + 1;
    if (shared) check(d_freeall(), "d_freeall");
    if (crash_at > 0) crash_at += static_cast<int>(first - 1);  // relative to this run
    tr_set_commit_hook(on_step);
    o_set_copy_hook(on_copy);
    (void)d_cachecallback(on_cache, nullptr);
    if (power) fio_track_unsynced(true);
    const std::time_t end = std::time(nullptr) + seconds;
    int64_t done = 0;
    const int pause_ms = env_int("BANK_PAUSE_MS", 0);  // between transactions: room for readers
    for (; done < count && (seconds <= 0 || std::time(nullptr) < end); ++done) {
        next_expected = first + done;
        (void)one_transaction(accounts, shared);
        if (pause_ms > 0) (void)orvan_sleep(0, pause_ms * 1000L);
    }
    check(d_close(), "d_close");
    std::printf("committed %" PRId64 "\n", done);
    return 0;
}

// Sums the balances; with want, compares each with the replayed value.
bool read_all(int64_t accounts, const std::vector<int64_t>* want, int64_t* sum, int64_t* seen) {
    *sum = 0;
    *seen = 0;
    bool ok = true;
    int rc;
    for (rc = d_recfrst(kAccount, -1); rc == 0; rc = d_recnext(-1)) {
        int32_t no = 0, balance = 0;
        if (d_crread(kAcctNo, &no, -1) != 0 || d_crread(kBalance, &balance, -1) != 0) return false;
        *sum += balance;
        (*seen)++;
        if (want != nullptr &&
            (no < 1 || no > accounts || (*want)[static_cast<size_t>(no)] != balance)) {
            std::fprintf(stderr, "account %d: balance %d, replay gives %" PRId64 "\n", no, balance,
                         no >= 1 && no <= accounts ? (*want)[static_cast<size_t>(no)] : -1);
            ok = false;
        }
    }
    if (rc != DB_NOT_FOUND) return false;
    return ok;
}

int cmd_verify(const char* name, const char* mode) {
    read_crash_settings();
    const bool open_phase = crash_phase == "open";
    if (open_phase) {
        if (power != 0) fio_track_unsynced(true);
        arm_io(true);
    }
    open_db(name, mode);
    if (open_phase) arm_io(false);
    const bool shared = mode[0] == 's';
    if (shared) {
        lock(kAccount, "r");
        lock(kTransfer, "r");
    }
    const int64_t accounts = count_accounts();
    int64_t transfers = 0;
    int rc;
    for (rc = d_recfrst(kTransfer, -1); rc == 0; rc = d_recnext(-1)) transfers++;
    if (rc != DB_NOT_FOUND) die("d_recnext transfer");
    const int64_t last = last_committed();
    std::vector<int64_t> want(static_cast<size_t>(accounts + 1), kStartBalance);
    for (int64_t n = 1; n <= transfers; ++n)
        for (const Move& m : moves_of(n, accounts)) {
            want[static_cast<size_t>(m.from)] -= m.amount;
            want[static_cast<size_t>(m.to)] += m.amount;
        }
    int64_t sum = 0, seen = 0;
    bool ok = read_all(accounts, &want, &sum, &seen);
    if (last != transfers) {
        std::fprintf(stderr, "last transfer %" PRId64 " but %" PRId64 " transfer records\n", last,
                     transfers);
        ok = false;
    }
    if (sum != accounts * kStartBalance) ok = false;
    std::printf("transfers %" PRId64 " accounts %" PRId64 " sum %" PRId64 "\n", transfers, seen,
                sum);
    if (shared) check(d_freeall(), "d_freeall");
    check(d_close(), "d_close");
    return ok ? 0 : 1;
}

int cmd_read(const char* name, const char* mode, int seconds) {
    open_db(name, mode);
    const std::time_t end = std::time(nullptr) + seconds;
    int64_t rounds = 0, accounts = -1;
    while (std::time(nullptr) < end) {
        lock(kAccount, "r");
        if (accounts < 0) accounts = count_accounts();
        int64_t sum = 0, seen = 0;
        if (!read_all(accounts, nullptr, &sum, &seen)) die("reading the accounts");
        check(d_freeall(), "d_freeall");
        if (seen != accounts || sum != accounts * kStartBalance) {
            std::fprintf(stderr, "reader: %" PRId64 " accounts, sum %" PRId64 "\n", seen, sum);
            return 1;
        }
        rounds++;
    }
    check(d_close(), "d_close");
    std::printf("reads %" PRId64 "\n", rounds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "init") == 0)
        return cmd_init(argv[2], std::atoll(argv[3]));
    if (argc >= 5 && std::strcmp(argv[1], "run") == 0)
        return cmd_run(argv[2], argv[3], std::atoll(argv[4]), argc >= 6 ? std::atoi(argv[5]) : 0);
    if (argc >= 4 && std::strcmp(argv[1], "verify") == 0) return cmd_verify(argv[2], argv[3]);
    if (argc >= 5 && std::strcmp(argv[1], "read") == 0)
        return cmd_read(argv[2], argv[3], std::atoi(argv[4]));
    std::fprintf(
        stderr,
        "usage: bank_writer init DB ACCOUNTS | run DB MODE COUNT [SECONDS] | verify DB MODE | "
        "read DB MODE SECONDS\n");
    return 2;
}
