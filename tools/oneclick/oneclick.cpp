// kavo-oneclick: trailer layout and the builder.
#include "oneclick.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "format/io.h"
#include "format/package.h"

namespace oneclick {

namespace fs = std::filesystem;

namespace {

// Appends the whole file; returns its size, or -1.
int64_t AppendFile(std::ofstream& out, const std::string& path) {
    // Copies in blocks of 1 MiB, so memory use does not grow with the file. An empty file gives 0,
    // which is success.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return -1;
    std::vector<char> buf(1 << 20);
    int64_t total = 0;
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        // The last read is usually short and puts the stream into a failed state, yet its bytes
        // still count; gcount tells how many to write.
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        out.write(buf.data(), got);
        total += got;
    }
    // Reaching the end of the file sets only the eof and fail bits. bad() singles out a real read
    // error, and !out a failed write.
    if (in.bad() || !out)
        return -1;
    return total;
}

} // namespace

uint16_t KindFromName(const std::string& name) {
    return static_cast<uint16_t>(kavo::package::KindFromName(name));
}

// Fills the trailer from the positions Build recorded and the option values of the request. Unused
// slots stay all zero.
std::vector<uint8_t> MakeTrailer(const Request& r, const Layout& l) {
    OneClickTrailer t{};
    t.pitOffset = l.pitOffset;
    t.pitSize = l.pitSize;
    t.repartition = r.repartition;
    t.transferParamB = r.transferParamB;
    t.transferParamA = r.transferParamA;
    for (int k = 0; k < kavo::trailer::kPackageSlots; ++k) {
        OneClickPackage& slot = *t.PackageSlot(k);
        slot.offset = l.offset[k];
        slot.size = l.size[k];
        slot.kind = l.kind[k];
        // Copies at most one byte less than the field holds. The structure starts zeroed, so the
        // name always ends in a zero byte.
        std::memcpy(slot.name, l.name[k].data(), std::min(l.name[k].size(), sizeof slot.name - 1));
    }
    t.SetMagic();
    t.extraEndRequest = r.extraEndRequest;
    const kavo::trailer::Bytes bytes = kavo::trailer::ToBytes(t);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A file that cannot be opened counts as having no trailer; Build then reports it when the copy
// fails.
bool HasTrailer(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    kavo::io::CStreamSource source(in);
    return kavo::trailer::ReadTrailer(source, source.Length()).HasMagic();
}

// Works in two stages: it checks the request and settles names and kinds without touching the
// output, then writes library, packages in slot order, partition table and trailer. The trailer
// must come last, as it is looked up from the end of the file.
bool Build(const Request& r, Layout* layout, std::string* error) {
    *layout = Layout{};
    // Has to start empty, because the append steps below use an empty error to recognise a plain
    // read or write failure.
    error->clear();
    std::error_code ec;
    if (r.library.empty() || r.output.empty()) {
        *error = "a library and an output file are required";
        return false;
    }
    // Opening the output truncates it, so the same file reached by another path would be destroyed
    // before being copied. equivalent compares the files, not the spelling of the paths.
    if (fs::exists(r.output, ec) && fs::equivalent(r.library, r.output, ec)) {
        *error = "the output must not be the library itself";
        return false;
    }
    if (HasTrailer(r.library)) {
        *error = r.library + " already is a one-click library";
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        const Slot& s = r.slots[k];
        if (s.path.empty())
            continue;
        // The kind is told from the stored name, so a name given by the user can decide it even
        // when the file itself is called something else.
        layout->name[k] = s.name.empty() ? fs::path(s.path).filename().string() : s.name;
        layout->kind[k] = s.kind != 0 ? s.kind : KindFromName(layout->name[k]);
        if (layout->kind[k] == 0) {
            *error = "slot " + std::to_string(k) + ": cannot tell the package kind of " + s.path +
                     " (name ends in none of tar, bin, md5; give the kind)";
            return false;
        }
        // One byte of the field is kept for the terminating zero, so 65 characters fit and 66 do
        // not.
        if (layout->name[k].size() >= kSlotNameBytes) {
            *error = "slot " + std::to_string(k) + ": name longer than 65 characters";
            return false;
        }
    }

    // An existing output is emptied here. Each later failure goes through fail, which closes and
    // removes the file.
    std::ofstream out(r.output, std::ios::binary | std::ios::trunc);
    if (!out) {
        *error = "cannot create " + r.output;
        return false;
    }
    auto fail = [&](const std::string& message) {
        out.close();
        fs::remove(r.output, ec);
        *error = message;
        return false;
    };
    int64_t pos = AppendFile(out, r.library);
    if (pos < 0)
        return fail("cannot copy " + r.library);
    // Offsets and sizes are 32-bit signed in the trailer.
    auto append = [&](const std::string& path, int32_t* offset, int32_t* size) {
        // pos is the end of the data so far and thus the offset of the new part. It moves on only
        // after success, and the size check includes room for the trailer.
        const int64_t n = AppendFile(out, path);
        if (n < 0)
            return false;
        if (pos + n + int64_t(kTrailerSize) > INT32_MAX) {
            *error = "the one-click library would exceed 2 GiB";
            return false;
        }
        *offset = int32_t(pos);
        *size = int32_t(n);
        pos += n;
        return true;
    };
    for (int k = 0; k < 3; ++k) {
        if (r.slots[k].path.empty())
            continue;
        // An error text already set by append, as for the size limit, is kept; otherwise the
        // failed path is named.
        if (!append(r.slots[k].path, &layout->offset[k], &layout->size[k]))
            return fail(error->empty() ? "cannot append " + r.slots[k].path : *error);
    }
    if (!r.pit.empty() && !append(r.pit, &layout->pitOffset, &layout->pitSize))
        return fail(error->empty() ? "cannot append " + r.pit : *error);
    const auto trailer = MakeTrailer(r, *layout);
    out.write(reinterpret_cast<const char*>(trailer.data()), std::streamsize(trailer.size()));
    // Closing flushes the remaining buffered bytes, so the stream is checked only afterwards; a
    // full disk may not show before that.
    out.close();
    if (!out)
        return fail("cannot write " + r.output);
    return true;
}

} // namespace oneclick
