// CSV fields; see csv_text.h.
#include "output/csv_text.h"

namespace {

// The empty check must come first, because front() and back() are undefined on an empty view.
bool needs_quotes(std::string_view text) {
    if (text.empty()) return false;
    if (text.front() == ' ' || text.back() == ' ') return true;
    return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

}  // namespace

void csv_append_field(std::string& record, std::string_view text) {
    if (!needs_quotes(text)) {
        record.append(text);
        return;
    }
    record.push_back('"');
    for (const char c : text) {
        // Doubling the quote turns a"b into "a""b" in the record.
        if (c == '"') record.push_back('"');
        record.push_back(c);
    }
    record.push_back('"');
}
