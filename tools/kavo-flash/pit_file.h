// Partition-table (PIT) files as kavo-flash shows them: the header and the entries as the
// library reads them (format/pit.h), printed as a table. Portable code only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/pit.h"

namespace kavoflash {

using PitRow = kavo::pit::EntryRow;

struct PitTable {
    int32_t headerWord0 = 0;
    int32_t declaredCount = 0;         // the header's count as written
    std::vector<PitRow> rows;          // the whole entries present, at most the declared count
    std::vector<std::string> warnings; // none today; kept for the JSON form's field
};

// False (with a reason) for data shorter than the 28-byte header and for what is no partition
// table: a negative entry count, or more entries counted than the file holds.
bool ParsePit(const std::vector<uint8_t>& data, PitTable& out, std::string& error);

// The table as aligned text columns, header line first.
std::string FormatPitTable(const PitTable& table);
// The table as one JSON object.
std::string PitTableJson(const PitTable& table);

} // namespace kavoflash
