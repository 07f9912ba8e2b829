// Partition-table files: parsing by the library's table reader, and the readable table
// (portable).
#include "pit_file.h"

#include "text.h"

#include "format/bytes.h"
#include "format/pit.h"

#include <cstddef>
#include <cstdio>

namespace kavoflash {

namespace {

// The cast to unsigned prints a negative word as its bit pattern: -1 gives 0xFFFFFFFF. Ten
// characters and the terminator fit in 16 bytes.
std::string Hex(int32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(v));
    return buf;
}

} // namespace

// Resets the table first, so a reused one keeps no old rows. The checks then run from cheap to
// specific: size, sign of the count, count against the file. A file refused for its count leaves
// headerWord0 and declaredCount filled in, but rows stays empty.
bool ParsePit(const std::vector<uint8_t>& data, PitTable& out, std::string& error) {
    out = PitTable{};
    if (data.size() < kavo::pit::kHeaderSize) {
        error = "too short for a partition table: " + std::to_string(data.size()) +
                " bytes, the header alone has 28";
        return false;
    }
    // Reads the first four bytes unchecked, so it has to stay behind the size test.
    out.headerWord0 = kavo::bytes::LoadLe32Signed(data.data());
    out.declaredCount = kavo::pit::DeclaredCount(data.data(), data.size());
    const size_t present = kavo::pit::EntriesPresent(data.size());
    // The library reads a negative count as no entries and stops at the file's end; a file
    // like that is no partition table anyone wrote (random bytes, another file, a cut table),
    // and writing it to a phone would leave it without partitions.
    if (out.declaredCount < 0) {
        // The sign is tested before the cast to size_t below: -5 would turn into a huge number
        // there and be reported as a table cut short.
        error = "not a partition table: its header counts " + std::to_string(out.declaredCount) +
                " entries";
        return false;
    }
    // Only a count above the entries present is refused. Count 9 with two entries fails; count 1
    // with two entries passes and gives one row; count 0 passes with no rows.
    if (static_cast<size_t>(out.declaredCount) > present) {
        error = "not a partition table, or one cut short: its header counts " +
                std::to_string(out.declaredCount) + " entries but the file holds only " +
                std::to_string(present);
        return false;
    }
    const uint32_t count = kavo::pit::UsableEntryCount(data.data(), data.size());
    for (uint32_t i = 0; i < count; ++i)
        out.rows.push_back(kavo::pit::RowOf(kavo::pit::EntryAt(data.data(), i)));
    return true;
}

// An empty table ends after the summary and warnings, without column heads or the closing line
// about kinds.
std::string FormatPitTable(const PitTable& table) {
    std::string out = "Partition table: " + std::to_string(table.rows.size()) +
                      (table.rows.size() == 1 ? " entry" : " entries") + " (header count " +
                      std::to_string(table.declaredCount) + ", first word " +
                      Hex(table.headerWord0) + ")\n";
    for (const auto& w : table.warnings)
        out += "warning: " + w + "\n";
    if (table.rows.empty())
        return out;
    char line[512];
    // These widths must match those of the row format below, or the heads drift from their
    // columns. They are minimums: a partition name of 20 characters pushes the later columns right
    // and is not cut at 16.
    std::snprintf(line, sizeof line, "%3s  %-4s  %-4s  %10s  %-4s  %6s  %-16s  %-24s  %s\n", "#",
                  "kind", "type", "id", "attr", "page", "partition", "file", "extra");
    out += line;
    for (size_t i = 0; i < table.rows.size(); ++i) {
        const PitRow& r = table.rows[i];
        // The strings made by Printable live until the whole call ends, so their c_str() pointers
        // stay valid while snprintf reads them.
        std::snprintf(line, sizeof line, "%3zu  %-4d  %-4d  %10d  %-4d  %6d  %-16s  %-24s  %s\n", i,
                      r.entryKind, r.deviceType, r.identifier, r.attributes, r.pageSize,
                      Printable(r.partitionName).c_str(), Printable(r.fileName).c_str(),
                      Printable(r.extraName).c_str());
        out += line;
    }
    out += "kind 0 entries take files by name; the others are never written.\n";
    return out;
}

// Numbers are written in signed decimal, unlike the text form: a first word shown there as
// 0x12349876 is 305436790 here. No newline follows the object.
std::string PitTableJson(const PitTable& table) {
    std::string s = "{\"header_word0\":" + std::to_string(table.headerWord0) +
                    ",\"declared_count\":" + std::to_string(table.declaredCount) +
                    ",\"warnings\":[";
    for (size_t i = 0; i < table.warnings.size(); ++i) {
        // The comma goes before each element but the first, since JSON allows none after the last.
        if (i)
            s += ',';
        s += JsonString(table.warnings[i]);
    }
    s += "],\"entries\":[";
    for (size_t i = 0; i < table.rows.size(); ++i) {
        const PitRow& r = table.rows[i];
        if (i)
            s += ",";
        s += "{\"kind\":" + std::to_string(r.entryKind) +
             ",\"device_type\":" + std::to_string(r.deviceType) +
             ",\"identifier\":" + std::to_string(r.identifier) +
             ",\"attributes\":" + std::to_string(r.attributes) +
             ",\"page_size\":" + std::to_string(r.pageSize) +
             ",\"partition\":" + JsonString(r.partitionName) +
             ",\"file\":" + JsonString(r.fileName) + ",\"extra\":" + JsonString(r.extraName) + "}";
    }
    return s + "]}";
}

} // namespace kavoflash
