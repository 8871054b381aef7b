// Small text helpers shared by the tool's commands.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace orvandel_tool {

inline char upper_char(char c) {
    // toupper is defined only for EOF and values of unsigned char, so a negative char has to be
    // converted first.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

inline std::string to_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upper_char(c);
    return out;
}

inline std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // Equal lengths keep b[i] in range in the loop below; "Load" and "LOAD" match, while "Load"
    // and "Loads" stop here.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper_char(a[i]) != upper_char(b[i])) return false;
    return true;
}

}  // namespace orvandel_tool
