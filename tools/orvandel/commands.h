// The subcommands of the orvandel tool. Each takes the words after its name and returns the
// process exit status: 0 success, 1 a failure of the work itself (bad schema, bad data, an unsound
// database), 2 a usage error. Messages go to standard error; results to standard output.
#pragma once

#include <string>
#include <vector>

namespace orvandel_tool {

using Args = std::vector<std::string>;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

int run_compile(const Args& args);
int run_describe(const Args& args);
int run_init(const Args& args);
int run_load(const Args& args);
int run_check(const Args& args);
int run_dump(const Args& args);
int run_export(const Args& args);
int run_recover(const Args& args);
int run_service(const Args& args);

// Prints "orvandel: " and the message to standard error; returns kExitFailure.
int fail(const std::string& message);
// Prints a usage error with the command's usage line; returns kExitUsage.
int usage_error(const std::string& message, const char* usage);
// Reads the words of a command that takes one word and the option --force (-f) into *word and
// *force. Returns kExitOk, or the usage error's status for an unknown option or a second word.
int read_word_and_force(const Args& args, const char* usage, std::string* word, bool* force);

}  // namespace orvandel_tool
