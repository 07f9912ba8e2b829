// The partition table against outside bytes: the input is a table as the phone sends it. The
// engine maps its entries to file records of the two mapped package slots as after a package
// analysis. Rules: only whole entries inside the received bytes are read (ASan sees the rest),
// and every record ends as the mapping's rule says (Expected below): it takes the partition data
// of the first kind-0 entry that names its file and no record before it took, keeps its own place
// and name, and stays unmapped when no entry names it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/download_engine.h"
#include "format/pit.h"
#include "fuzz_support.h"

namespace {

using kavofuzz::Require;

// Names of the records before mapping: package members as users ship them, two with the same
// name in different case.
const char* const kRecordNames[] = {"zImage",    "system.img", "BOOT.IMG", "boot.img",
                                    "modem.bin", "cache.img",  ""};

bool SameNameAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

void FillList(FileList& list, uint32_t salt) {
    uint32_t offset = 512;
    for (const char* name : kRecordNames) {
        auto record = NewFileRecord();
        std::strncpy(record->fileName, name, PIT_NAME_BYTES - 1);
        record->dataOffset = offset + salt;
        record->dataSize = offset / 2 + salt;
        offset += 4096;
        list.push_back(std::move(record));
    }
}

// The mapping as it is meant: each kind-0 entry, in table order, gives its partition data to the
// first record of the list that is still unmapped and has the entry's file name (letters A-Z in
// either case alike).
std::vector<PitEntry> Expected(const FileList& list, const std::vector<PitEntry>& entries) {
    std::vector<PitEntry> out;
    for (const auto& record : list)
        out.push_back(*record);
    for (const PitEntry& entry : entries) {
        if (entry.entryKind != 0)
            continue;
        const std::string name = kavo::pit::NameText(entry.fileName);
        for (PitEntry& record : out) {
            if (record.identifier >= 0 ||
                !SameNameAscii(kavo::pit::NameText(record.fileName), name))
                continue;
            kavo::pit::TakeEntry(record, entry);
            break;
        }
    }
    return out;
}

void CheckList(const FileList& list, const std::vector<PitEntry>& expected) {
    Require(list.size() == expected.size(), "mapping changed the number of records");
    for (size_t r = 0; r < list.size(); ++r)
        Require(std::memcmp(list[r].get(), &expected[r], sizeof(PitEntry)) == 0,
                "a record after mapping differs from the mapping's rule");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kavo::pit::kMaxTableSize)
        return 0;
    // Exactly the received bytes, so that a read past them is seen.
    std::unique_ptr<uint8_t[]> table(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0)
        std::memcpy(table.get(), data, size);

    const uint32_t usable = kavo::pit::UsableEntryCount(table.get(), size);
    Require(usable <= kavo::pit::EntriesPresent(size), "more entries read than received");
    std::vector<PitEntry> entries;
    for (uint32_t i = 0; i < usable; ++i)
        entries.push_back(kavo::pit::EntryAt(table.get(), i));

    kavofuzz::Host host;
    CDownloadEngine engine(host.Handle(), 5);
    FillList(engine.fileLists[0], 0);
    FillList(engine.fileLists[2], 7);
    const std::vector<PitEntry> expected0 = Expected(engine.fileLists[0], entries);
    const std::vector<PitEntry> expected2 = Expected(engine.fileLists[2], entries);
    engine.MapPitToFiles(table.get(), uint32_t(size));
    CheckList(engine.fileLists[0], expected0);
    CheckList(engine.fileLists[2], expected2);
    Require(engine.fileLists[1].empty() && engine.fileLists[3].empty(),
            "mapping touched an unmapped slot");
    return 0;
}
