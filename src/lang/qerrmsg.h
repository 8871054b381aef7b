// Query error messages.
//
// qerrmsg[n - 1] is the text shown for query error number n (the positive values of q_status).
// The table has exactly kQueryErrorCount entries; qerrtext() is the bounds-checked lookup that
// callers holding an arbitrary status word should use.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kQueryErrorCount = 92;

extern const char* const qerrmsg[kQueryErrorCount];

// The message of query error `status` (1 ... kQueryErrorCount), or null for any other value.
const char* qerrtext(int32_t status);
