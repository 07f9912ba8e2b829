// kavo-pitgen: description parser and partition-table writer.
#include "pitgen.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace pitgen {

namespace {

// Base 0 lets strtoll read decimal, 0x hex and, with a leading 0, octal, so "010" gives 8. On
// failure *out keeps its old value.
bool ParseNumber(const std::string& s, int32_t* out) {
    if (s.empty())
        return false;
    // strtoll sets errno on overflow but never clears it, so a stale value would make a good
    // number fail.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    // An end still at the start means no digits were read; an end short of the terminator means
    // trailing text, as in "12x".
    if (errno != 0 || end == s.c_str() || *end != '\0')
        return false;
    // Accept the whole 32-bit range written either signed or unsigned (0x80000000).
    if (v < INT32_MIN || v > int64_t(UINT32_MAX))
        return false;
    *out = int32_t(uint32_t(uint64_t(v)));
    return true;
}

} // namespace

// The table is reset first and filled line by line, so after a failure it still holds what the
// lines before the bad one gave.
bool Parse(const std::string& text, Table* table, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    *table = Table{};
    while (std::getline(in, line)) {
        ++lineNo;
        // The cut comes before the line is split into words, so a '#' inside a name also ends the
        // line there.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword))
            continue;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (keyword == "header" || keyword == "count") {
            std::string value, rest;
            int32_t v = 0;
            // Reading a second word has to fail: "header 1 2" is refused rather than its 2 being
            // dropped.
            if (!(words >> value) || (words >> rest) || !ParseNumber(value, &v)) {
                *error = where + keyword + " needs one number";
                return false;
            }
            if (keyword == "header") {
                table->word0 = v;
            } else {
                // The flag tells "count 0" from no count line at all. A repeated header or count
                // line replaces the earlier value.
                table->countGiven = true;
                table->count = v;
            }
            continue;
        }
        if (keyword != "entry") {
            *error = where + "unknown keyword '" + keyword + "'";
            return false;
        }
        Entry e;
        std::string pair;
        // Pairs are split at whitespace, so a value can't contain a space. A repeated key
        // overwrites, and a bare "entry" adds an entry with nothing set.
        while (words >> pair) {
            const size_t eq = pair.find('=');
            if (eq == std::string::npos) {
                *error = where + "expected key=value, got '" + pair + "'";
                return false;
            }
            // Only the first '=' splits, so "file=a=b" names the file "a=b". An empty value is
            // accepted for a name but refused for a number.
            const std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
            std::string* name = key == "partition" ? &e.partitionName
                                : key == "file"    ? &e.fileName
                                : key == "extra"   ? &e.extraName
                                                   : nullptr;
            if (name != nullptr) {
                if (value.size() > kavo::pit::kNameSize) {
                    *error = where + key + " name longer than 32 characters";
                    return false;
                }
                *name = value;
                continue;
            }
            int32_t* field = key == "kind"     ? &e.entryKind
                             : key == "type"   ? &e.deviceType
                             : key == "id"     ? &e.identifier
                             : key == "attr"   ? &e.attributes
                             : key == "r1"     ? &e.reserved1
                             : key == "page"   ? &e.pageSize
                             : key == "r2"     ? &e.reserved2
                             : key == "offset" ? &e.dataOffset
                             : key == "size"   ? &e.dataSize
                                               : nullptr;
            if (field == nullptr) {
                *error = where + "unknown key '" + key + "'";
                return false;
            }
            if (!ParseNumber(value, field)) {
                *error = where + "bad number '" + value + "' for " + key;
                return false;
            }
        }
        table->entries.push_back(e);
    }
    // countGiven stays false here, so Serialize counts the entries again and stays right if a
    // caller adds some after Parse.
    if (!table->countGiven)
        table->count = int32_t(table->entries.size());
    return true;
}

// An overriding count changes only the header word; the entries written are still those in the
// table.
std::vector<uint8_t> Serialize(const Table& table) {
    std::vector<PitEntry> entries;
    for (const Entry& e : table.entries)
        entries.push_back(kavo::pit::EntryOf(e));
    return kavo::pit::TableBytes(
        table.word0, table.countGiven ? table.count : int32_t(table.entries.size()), entries);
}

} // namespace pitgen
