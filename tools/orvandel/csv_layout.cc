// The CSV form of a record type; see csv_layout.h.
#include "orvandel/csv_layout.h"

#include <algorithm>

#include "orvandel/text.h"

namespace orvandel_tool {

bool record_csv_layout(const Dictionary& dict, int rec, RecordCsvLayout& layout,
                       std::string& error) {
    layout = RecordCsvLayout{};
    layout.record = rec;
    layout.fields = record_columns(dict, rec);
    int system = dict.system_record();
    for (size_t s = 0; s < dict.sets.size(); ++s) {
        const SetEntry& sd = dict.sets[s];
        for (int m = sd.members; m < sd.members + sd.member_count; ++m) {
            if (dict.members[m].record != rec) continue;
            if (sd.owner == system) {
                layout.system_members.push_back(m);
                continue;
            }
            SetColumn c;
            c.set = static_cast<int>(s);
            c.member = m;
            c.owner = sd.owner;
            c.owner_key = owner_name_key(dict, sd.owner);
            std::string name = dict.set_names[s];
            for (char& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (c.owner_key < 0 || !key_column(dict, c.owner_key, c.key)) {
                error = "set " + name + ": owner record " + dict.record_names[sd.owner] +
                        " has no unique key by which its members could name it";
                return false;
            }
            c.name = name;
            for (const Column& f : layout.fields)
                if (equal_ignoring_case(f.name, name)) c.name = "set:" + name;
            layout.sets.push_back(c);
        }
    }
    return true;
}

std::vector<int> load_order(const Dictionary& dict, const std::vector<int>& records) {
    // Repeatedly take the first record type none of whose (other) owners is still waiting.
    std::vector<int> waiting = records;
    std::vector<int> order;
    int system = dict.system_record();
    waiting.erase(std::remove(waiting.begin(), waiting.end(), system), waiting.end());
    while (!waiting.empty()) {
        size_t pick = 0;
        for (size_t i = 0; i < waiting.size(); ++i) {
            bool blocked = false;
            for (const SetEntry& s : dict.sets)
                for (int m = s.members; m < s.members + s.member_count; ++m)
                    if (dict.members[m].record == waiting[i] && s.owner != waiting[i] &&
                        std::find(waiting.begin(), waiting.end(), s.owner) != waiting.end())
                        blocked = true;
            if (!blocked) {
                pick = i;
                break;
            }
        }
        order.push_back(waiting[pick]);
        waiting.erase(waiting.begin() + static_cast<long>(pick));
    }
    return order;
}

}  // namespace orvandel_tool
