// Wildcard matching. The rules, applied from the start of both texts:
//  - an empty text matches only the empty pattern or a pattern of one qwildall;
//  - qwildone matches any one character, a backslash makes the next pattern character literal,
//    every other character must be equal;
//  - when the text ends, the rest of the pattern must be empty or a single qwildall; when the
//    pattern ends first there is no match;
//  - a qwildall that ends the pattern matches the rest; any other qwildall tries the rest of the
//    pattern at every later text position.
// A qwildall that fails from text position t also fails from every later position (its tries
// are a subset), so each wildcard remembers the earliest position it failed from. That bounds the
// work by wildcards x text length instead of growing exponentially with the wildcards.
#include "eval/patmatch.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kShortPattern = 64;

struct Matcher {
    Matcher(const char* t, const char* p, std::size_t tl, std::size_t pl, bool r)
        : text(t), pattern(p), text_length(tl), pattern_length(pl), remember(r) {}

    const char* text;
    const char* pattern;
    std::size_t text_length;
    std::size_t pattern_length;
    // Only a pattern with two or more qwildall characters can reach one wildcard twice.
    bool remember;
    // failed_from[p]: the qwildall at pattern position p failed from this text position
    // (text_length + 1: not failed yet). Made on first need, on the stack for short patterns.
    std::size_t* failed_from = nullptr;
    std::size_t short_table[kShortPattern];
    std::vector<std::size_t> long_table;

    bool failed_before(std::size_t p, std::size_t t) const {
        return failed_from != nullptr && t >= failed_from[p];
    }
    void remember_failure(std::size_t p, std::size_t t) {
        if (!remember) return;
        if (failed_from == nullptr) {
            if (pattern_length <= kShortPattern) {
                failed_from = short_table;
            } else {
                long_table.resize(pattern_length);
                failed_from = long_table.data();
            }
            for (std::size_t i = 0; i < pattern_length; ++i) failed_from[i] = text_length + 1;
        }
        if (t < failed_from[p]) failed_from[p] = t;
    }

    // True when the pattern from p is empty or exactly one qwildall.
    bool rest_is_empty_or_wildall(std::size_t p) const {
        return p == pattern_length || (pattern[p] == qwildall && p + 1 == pattern_length);
    }

    bool match(std::size_t t, std::size_t p) {
        if (t == text_length) return rest_is_empty_or_wildall(p);
        if (p == pattern_length) return false;
        for (;;) {
            char pc = pattern[p];
            if (pc == qwildall) {
                if (p + 1 == pattern_length) return true;
                if (failed_before(p, t)) return false;
                // When a plain character follows, only the positions holding it can match.
                const char next = pattern[p + 1];
                const bool plain_next = next != qwildall && next != qwildone && next != '\\';
                for (std::size_t i = t; i <= text_length; ++i) {
                    if (plain_next) {
                        const void* found = std::memchr(text + i, next, text_length - i);
                        if (found == nullptr) break;
                        i = static_cast<std::size_t>(static_cast<const char*>(found) - text);
                    }
                    if (match(i, p + 1)) return true;
                }
                remember_failure(p, t);
                return false;
            }
            if (pc == qwildone) {
                ++p;
            } else {
                if (pc == '\\' && p + 1 < pattern_length) ++p;
                if (pattern[p] != text[t]) return false;
                ++p;
            }
            ++t;
            if (t == text_length) return rest_is_empty_or_wildall(p);
            if (p == pattern_length) return false;
        }
    }
};

}  // namespace

int q_patmatch(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return -1;
    std::size_t pattern_length = std::strlen(pattern);
    std::size_t wildcards = 0;
    for (std::size_t i = 0; i < pattern_length; ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern_length) {
            ++i;
        } else if (pattern[i] == qwildall) {
            ++wildcards;
        }
    }
    Matcher m(text, pattern, std::strlen(text), pattern_length, wildcards >= 2);
    return m.match(0, 0) ? 1 : 0;
}
