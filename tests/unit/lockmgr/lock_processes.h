// Real processes for the lock tests: a child runs a body with a two-way byte channel to the
// parent; every wait is bounded and every child is reaped (killed when it overstays).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "engine/dictionary_image.h"
#include "engine/io/db_global.h"
#include "engine/lock/lock_table.h"
#include "orvandel.h"

namespace lock_test {

// Reads one byte from fd within timeout_ms; -1 on time-out, end of file or error.
inline int read_byte(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int rc = poll(&p, 1, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return -1;
        unsigned char c;
        const ssize_t n = read(fd, &c, 1);
        return n == 1 ? c : -1;
    }
}

inline void write_byte(int fd, char c) {
    while (write(fd, &c, 1) < 0 && errno == EINTR) {
    }
}

// The child's end.
struct Channel {
    int in = -1, out = -1;
    void send(char c) const { write_byte(out, c); }
    // True when the parent sent c within timeout_ms.
    bool wait(char c, int timeout_ms = 10000) const { return read_byte(in, timeout_ms) == c; }
    void send_int(int v) const {
        const std::string s = std::to_string(v) + "\n";
        for (char ch : s) send(ch);
    }
};

struct Child {
    pid_t pid = -1;
    int to = -1;    // parent -> child
    int from = -1;  // child -> parent
    int exit_code = -1;

    void tell(char c) const { write_byte(to, c); }
    // True when the child sent c within timeout_ms.
    bool heard(char c, int timeout_ms = 10000) const { return read_byte(from, timeout_ms) == c; }
    // Nothing arrived within timeout_ms (the child still waits).
    bool silent(int timeout_ms) const { return read_byte(from, timeout_ms) == -1; }
    // An integer line sent with send_int; -1 on time-out.
    long read_int(int timeout_ms = 10000) const {
        std::string s;
        for (;;) {
            const int c = read_byte(from, timeout_ms);
            if (c < 0) return -1;
            if (c == '\n') break;
            s.push_back(static_cast<char>(c));
        }
        return std::strtol(s.c_str(), nullptr, 10);
    }
    // Waits for the child's end (killing it after timeout_ms); its exit code, or -1.
    int reap(int timeout_ms = 15000) {
        if (pid <= 0) return exit_code;
        int status = 0;
        for (int waited = 0;; waited += 10) {
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (r < 0) {
                pid = -1;
                return exit_code = -1;
            }
            if (waited >= timeout_ms) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                status = -1;
                break;
            }
            usleep(10000);
        }
        pid = -1;
        if (to >= 0) close(to);
        if (from >= 0) close(from);
        to = from = -1;
        exit_code = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
        return exit_code;
    }
    void kill_now() {
        if (pid > 0) kill(pid, SIGKILL);
    }
};

// Forks a child that runs body (its return value is the exit code) as user `user`. The parent
// must not have a shared session of its own at that moment.
inline Child spawn(const std::string& user, const std::function<int(const Channel&)>& body) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return Child{};
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(down[1]);
        close(up[0]);
        setenv("DBUSERID", user.c_str(), 1);
        Channel ch{down[0], up[1]};
        const int code = body(ch);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }
    close(down[0]);
    close(up[1]);
    Child c;
    c.pid = pid;
    c.to = down[1];
    c.from = up[0];
    return c;
}

// A directory with the sample database (files created), a start-time marker and the lock-table
// file named through LOCKMGR.
class LockTest : public dbd_test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A child that died early closes its pipe: writing to it must fail the test, not end
        // the whole binary with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        lock_table_reset_for_tests();
        FILE* m = std::fopen("start.marker", "w");
        ASSERT_NE(m, nullptr);
        std::fclose(m);
        setenv("SMLM_START_MARKER", path("start.marker").c_str(), 1);
        setenv("LOCKMGR", path("lkmf").c_str(), 1);
        setenv("SMLM_LKMF_INIT_TIME", "1", 1);
        dbd_test::sample_image("a").write("a.dbd");
        ASSERT_EQ(d_open("a", "o"), 0);
        ASSERT_EQ(d_initialize(-1), 0);
        ASSERT_EQ(d_close(), 0);
        reset_engine();
        setenv("LOCKMGR", path("lkmf").c_str(), 1);
    }
    void TearDown() override {
        (void)d_close();
        lock_table_reset_for_tests();
        unsetenv("SMLM_START_MARKER");
        unsetenv("SMLM_LKMF_INIT_TIME");
        unsetenv("SMLM_DEADUSER_FACTOR");
        EngineTest::TearDown();
    }
};

// Caller numbers of the sample database: record type person covers a.dat and a.key; its key
// field id lies in a.key alone.
inline constexpr int kPerson = 10001;
inline constexpr int kPersonId = 1001;

}  // namespace lock_test
