#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/query_status.h"
#include "shell/shell.h"

namespace {

TEST(Interrupt, SetsTheFlagAndStaysInstalled) {
    reset_shell_state();
    std::signal(SIGINT, qinterrupt);
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(session_state.qbreak, 1);
    session_state.qbreak = 0;
    ASSERT_EQ(std::raise(SIGINT), 0);  // a second interrupt is caught as well
    EXPECT_EQ(session_state.qbreak, 1);
    std::signal(SIGINT, SIG_DFL);
    reset_shell_state();
    EXPECT_EQ(session_state.qbreak, 0);
}

// An interrupt while the editor waits at the prompt ends the wait: getstmt prints a newline and
// returns 2 instead of reading on and handing the next statement a stale qbreak.
TEST(Interrupt, EndsTheWaitAtThePrompt) {
    reset_shell_state();
    ASSERT_EQ(install_interrupt_handler(), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved_stdin = dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    close(fds[0]);
    std::clearerr(stdin);

    // The helper interrupts the waiting thread until getstmt returns; should the interrupts
    // never end the wait, it finally types a statement so that the test cannot hang.
    std::atomic<bool> done{false};
    const pthread_t waiting = pthread_self();
    std::thread helper([&] {
        for (int i = 0; i < 200 && !done.load(); ++i) {
            pthread_kill(waiting, SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!done.load()) {
            const char typed[] = "select a;\n";
            (void)!write(fds[1], typed, sizeof typed - 1);
        }
    });

    std::strcpy(shell_state.stmt, "\n");
    testing::internal::CaptureStdout();
    const int got = getstmt(stdin, shell_state.stmt);
    done = true;
    helper.join();
    const std::string out = testing::internal::GetCapturedStdout();
    close(fds[1]);

    EXPECT_EQ(got, 2);
    EXPECT_EQ(session_state.qbreak, 1);
    EXPECT_EQ(out, "1 query> \n");
    // The handler keeps restarting other interrupted calls once the wait is over.
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, qinterrupt);
    EXPECT_NE(now.sa_flags & SA_RESTART, 0);

    std::signal(SIGINT, SIG_DFL);
    ASSERT_EQ(dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
    close(saved_stdin);
    std::clearerr(stdin);
    reset_shell_state();
}

}  // namespace
