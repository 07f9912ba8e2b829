// The one-click trailer against outside bytes: the input is a whole one-click library file (its
// last 352 bytes the trailer). The engine detects the trailer as it does for its own file and,
// when it carries the magic, analyses the packages the trailer places. Rules: a refused library
// carries a DLMSG_ERROR, every host text ends within 128 units, and an accepted library has
// every package slot and every record it made inside the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/download_engine.h"
#include "format/package.h"
#include "fuzz_support.h"

namespace {

using kavofuzz::Require;

bool Inside(int64_t offset, int64_t size, uint64_t length) {
    return offset >= 0 && size >= 0 && uint64_t(offset) <= length &&
           uint64_t(size) <= length - uint64_t(offset);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kavofuzz::Scratch::Get().Write("oneclick.dll", data, size);
    kavofuzz::Host host;
    CDownloadEngine engine(host.Handle(), 5);
    engine.DetectOneClick(kavofuzz::Widen(path).c_str());
    if (engine.oneClick == 0)
        return 0;
    host.Clear();
    const bool analysed = engine.StepAnalyzeFiles();
    kavofuzz::RequireErrorOnFailure(analysed, host);
    if (!analysed)
        return 0;
    Require(host.WithId(DLMSG_ERROR).empty(), "an accepted library reported an error");
    for (int k = 0; k < 3; ++k) {
        const OneClickPackage* slot = engine.trailer.PackageSlot(k);
        if (slot->size == 0)
            continue;
        Require(Inside(slot->offset, slot->size, size),
                "an accepted library has a package slot outside the file");
        for (const auto& record : engine.fileLists[k])
            Require(Inside(record->dataOffset, record->dataSize, size),
                    "an accepted library has a record outside the file");
    }
    uint64_t total = 0;
    for (const FileList& list : engine.fileLists)
        for (const auto& record : list)
            total += record->dataSize;
    Require(total == engine.totalBytes, "the announced total is not the records' sum");
    return 0;
}
