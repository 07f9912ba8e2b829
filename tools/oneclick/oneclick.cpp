// kavo-oneclick: trailer layout and the builder.
#include "oneclick.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace oneclick {

namespace fs = std::filesystem;

namespace {

void PutLe32(std::vector<uint8_t>& b, size_t at, int32_t v) {
    for (size_t i = 0; i < 4; ++i)
        b[at + i] = uint8_t(uint32_t(v) >> (8 * i));
}

void PutSlot(std::vector<uint8_t>& b, size_t at, const Layout& l, int k) {
    PutLe32(b, at, l.offset[k]);
    PutLe32(b, at + 4, l.size[k]);
    b[at + 8] = uint8_t(l.kind[k]);
    b[at + 9] = uint8_t(l.kind[k] >> 8);
    std::memcpy(b.data() + at + 10, l.name[k].data(), l.name[k].size());
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Appends the whole file; returns its size, or -1.
int64_t AppendFile(std::ofstream& out, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return -1;
    std::vector<char> buf(1 << 20);
    int64_t total = 0;
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        out.write(buf.data(), got);
        total += got;
    }
    if (in.bad() || !out)
        return -1;
    return total;
}

} // namespace

uint16_t KindFromName(const std::string& name) {
    if (name.size() < 3)
        return 0;
    std::string end = name.substr(name.size() - 3);
    for (auto& c : end)
        c = Lower(c);
    return end == "tar" ? 1 : end == "bin" ? 2 : end == "md5" ? 3 : 0;
}

std::vector<uint8_t> MakeTrailer(const Request& r, const Layout& l) {
    std::vector<uint8_t> b(kTrailerSize, 0);
    PutLe32(b, 0, l.pitOffset);
    PutLe32(b, 4, l.pitSize);
    PutLe32(b, 8, r.repartition);
    PutSlot(b, 12, l, 0);
    PutLe32(b, 88, r.transferParamB);
    PutLe32(b, 92, r.transferParamA);
    PutSlot(b, 96, l, 1);
    PutSlot(b, 172, l, 2);
    // The magic is UTF-16LE in the file, NUL-terminated inside its 64 bytes.
    for (size_t i = 0; kMagic[i] != '\0'; ++i)
        b[284 + 2 * i] = uint8_t(kMagic[i]);
    PutLe32(b, 348, r.extraEndRequest);
    return b;
}

bool HasTrailer(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamoff len = in.tellg();
    if (len < std::streamoff(kTrailerSize))
        return false;
    std::vector<uint8_t> t(kTrailerSize);
    in.seekg(len - std::streamoff(kTrailerSize));
    in.read(reinterpret_cast<char*>(t.data()), std::streamsize(t.size()));
    if (!in)
        return false;
    for (size_t i = 0; i <= std::strlen(kMagic); ++i) {
        const uint16_t unit = uint16_t(t[284 + 2 * i] | (t[285 + 2 * i] << 8));
        if (unit != uint16_t(uint8_t(kMagic[i])))
            return false;
    }
    return true;
}

bool Build(const Request& r, Layout* layout, std::string* error) {
    *layout = Layout{};
    error->clear();
    std::error_code ec;
    if (r.library.empty() || r.output.empty()) {
        *error = "a library and an output file are required";
        return false;
    }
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
        layout->name[k] = s.name.empty() ? fs::path(s.path).filename().string() : s.name;
        layout->kind[k] = s.kind != 0 ? s.kind : KindFromName(layout->name[k]);
        if (layout->kind[k] == 0) {
            *error = "slot " + std::to_string(k) + ": cannot tell the package kind of " + s.path +
                     " (name ends in none of tar, bin, md5; give the kind)";
            return false;
        }
        if (layout->name[k].size() >= kSlotNameBytes) {
            *error = "slot " + std::to_string(k) + ": name longer than 65 characters";
            return false;
        }
    }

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
        if (!append(r.slots[k].path, &layout->offset[k], &layout->size[k]))
            return fail(error->empty() ? "cannot append " + r.slots[k].path : *error);
    }
    if (!r.pit.empty() && !append(r.pit, &layout->pitOffset, &layout->pitSize))
        return fail(error->empty() ? "cannot append " + r.pit : *error);
    const auto trailer = MakeTrailer(r, *layout);
    out.write(reinterpret_cast<const char*>(trailer.data()), std::streamsize(trailer.size()));
    out.close();
    if (!out)
        return fail("cannot write " + r.output);
    return true;
}

} // namespace oneclick
