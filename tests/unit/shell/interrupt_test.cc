#include <gtest/gtest.h>

#include <csignal>

#include "shell/shell.h"

namespace {

TEST(Interrupt, SetsTheFlagAndStaysInstalled) {
    reset_shell_state();
    std::signal(SIGINT, qinterrupt);
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(qbreak, 1);
    qbreak = 0;
    ASSERT_EQ(std::raise(SIGINT), 0);  // a second interrupt is caught as well
    EXPECT_EQ(qbreak, 1);
    std::signal(SIGINT, SIG_DFL);
    reset_shell_state();
    EXPECT_EQ(qbreak, 0);
}

}  // namespace
