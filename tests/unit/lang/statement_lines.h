// The statements of a parser fuzz input: one per line, parsed in turn in one catalogue, so that
// the macros an input defines (nested in one another, naming themselves or each other) are
// expanded by the lines after it. Shared by the fuzz target and the replay of its kept inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lang/actions.h"
#include "lang/parser.h"
#include "query/query_free.h"

// At most this many lines of an input are parsed: enough for deep nests of definitions.
inline constexpr int kFuzzStatementLines = 64;

// Parses each line of text up to its first NUL (as the shell hands statements over); after each
// one, check(status, position, message) sees the outcome, and the parsed query is released.
inline void parse_statement_lines(
    const std::string& text,
    const std::function<void(int status, int32_t position, const char* message)>& check) {
    std::size_t start = 0;
    for (int line = 0; line < kFuzzStatementLines && start <= text.size(); ++line) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string statement = text.substr(start, end - start);
        int32_t position = -1;
        const char* message = nullptr;
        const int status = qparse(statement.c_str(), &position, &message);
        check(status, position, message);
        (void)qactinit();
        qselfree();
        start = end + 1;
    }
}
