// kavo-pitgen: builds a partition-table (PIT) file from a small text description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/pit.h"

namespace pitgen {

// One partition-table entry as written: the nine words, then the three 32-byte names (the layout
// is the library's PitEntry).
using Entry = kavo::pit::EntryRow;

struct Table {
    int32_t word0 = 0;
    bool countGiven = false;
    int32_t count = 0; // header count; the number of entries unless "count" overrides it
    std::vector<Entry> entries;
};

// Parses the description. Lines (blank lines and # comments ignored):
//   header <word0>        first header word (default 0)
//   count <n>             header entry count to write instead of the number of entries
//   entry key=value ...   one entry; keys: kind type id attr r1 page r2 offset size
//                         partition file extra. Numbers are decimal, or hex with 0x, may be
//                         negative. Names hold at most 32 characters: 31 are written with a
//                         terminating zero, 32 fill the field without one.
// On failure returns false and sets error to a message naming the line.
bool Parse(const std::string& text, Table* table, std::string* error);

// The table's bytes: the header (word0, count, zeros), then one PitEntry per entry.
std::vector<uint8_t> Serialize(const Table& table);

} // namespace pitgen
