// Default site routines. Each public routine is a weak definition that hands on to the default
// body, so a program's own (strong) definition takes its place at link time.
#include "eval/site_routines.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/query_status.h"
#include "base/values.h"
#include "kestrune.h"

// The public header declares the same routines for C sites; its buffer size must agree.
static_assert(kTranslateBufferSize == KESTRUNE_TRANSLATE_BUFFER);

namespace {

constexpr int32_t kFunctionArgCount = 2;

int function_status(int32_t status) {
    q_status = status;
    return status;
}

}  // namespace

int default_q_function(const char* name, int32_t argc, const ExternalValue* args,
                       ExternalValue* result) {
    if (argc != kFunctionArgCount || args == nullptr) return function_status(kErrFunctionArgCount);
    for (int32_t i = 0; i < kFunctionArgCount; ++i) {
        if (args[i].letter != val_table[kValText] || args[i].value.sval == nullptr)
            return function_status(kErrFunctionArg);
    }
    const double x = std::strtod(args[0].value.sval, nullptr);
    const double y = std::strtod(args[1].value.sval, nullptr);
    double r = 0;
    if (name == nullptr) {
        return function_status(kErrFunctionName);
    } else if (std::strcmp(name, "ADD") == 0) {
        r = x + y;
    } else if (std::strcmp(name, "SUB") == 0) {
        r = x - y;
    } else if (std::strcmp(name, "MULT") == 0) {
        r = x * y;
    } else if (std::strcmp(name, "DIV") == 0) {
        if (y == 0.0) return function_status(kErrDivideByZero);
        r = x / y;
    } else {
        return function_status(kErrFunctionName);
    }
    if (result != nullptr) {
        ExternalValue e{};
        e.value.dval = r;
        e.letter = val_table[kValDouble];
        *result = e;
    }
    return function_status(0);
}

void default_q_translate(int32_t /*field*/, const ExternalValue* /*argument*/,
                         const ExternalValue* value, char* buffer) {
    if (buffer == nullptr) return;
    if (value == nullptr) {
        buffer[0] = '\0';
        return;
    }
    // The first 32 bits of the value word, whatever its kind.
    int32_t code = 0;
    std::memcpy(&code, &value->value, sizeof code);
    std::snprintf(buffer, kTranslateBufferSize, "%d", static_cast<int>(code));
}

void default_q_ctod(const char* text, double* result) {
    if (result == nullptr) return;
    *result = text == nullptr ? 0.0 : std::strtod(text, nullptr);
}

extern "C" {

__attribute__((weak)) int q_function(const char* name, int32_t argc, const ExternalValue* args,
                                     ExternalValue* result) {
    return default_q_function(name, argc, args, result);
}

__attribute__((weak)) void q_translate(int32_t field, const ExternalValue* argument,
                                       const ExternalValue* value, char* buffer) {
    default_q_translate(field, argument, value, buffer);
}

__attribute__((weak)) void q_ctod(const char* text, double* result) {
    default_q_ctod(text, result);
}

}  // extern "C"
