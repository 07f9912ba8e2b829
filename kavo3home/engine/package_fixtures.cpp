// Test-only fixtures: temporary directories, tar/md5sum packages, partition-table files.
#include "engine/package_fixtures.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "pitgen.h"

namespace packagetest {

// Builds test inputs on disk and filters host messages. Pattern takes the top byte of each
// wrapping 32-bit step, since the low bits of such a sequence repeat quickly; equal size and seed
// give equal bytes. The TempDir methods share one directory path: Write puts member files there,
// Tar or TarWith packs them, and Md5Package then works on the finished archive. The archive makers
// run shell commands and judge success by the exit status.
std::string Pattern(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return s;
}

TempDir::TempDir() {
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kavo-package-XXXXXX";
    if (mkdtemp(tmpl) != nullptr)
        path_ = tmpl;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        // With an error_code, remove_all reports filesystem errors in ec instead of throwing; an
        // exception leaving this destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    const std::string p = Path(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    return p;
}

std::string TempDir::Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool TempDir::Tar(const std::string& archive, const std::vector<std::string>& members) const {
    // Names are the tests' own (no quotes inside); single quotes keep the shell out of them.
    std::string cmd = "tar --format=gnu -cf '" + Path(archive) + "' -C '" + path_ + "' --";
    for (const auto& m : members)
        cmd += " '" + m + "'";
    return std::system(cmd.c_str()) == 0;
}

bool TempDir::TarWith(Maker maker, const std::string& archive,
                      const std::vector<std::string>& members) const {
    std::string list;
    for (const auto& m : members)
        list += " '" + m + "'";
    std::string cmd;
    switch (maker) {
    case Maker::GnuTar:
        return Tar(archive, members);
    case Maker::GnuPax:
        cmd = "tar --format=pax -cf '" + Path(archive) + "' -C '" + path_ + "' --" + list;
        break;
    case Maker::Bsdtar:
        cmd = "cd '" + path_ + "' && bsdtar -cf '" + archive + "' --" + list;
        break;
    case Maker::PythonPax:
    case Maker::PythonGnu: {
        const char* format = maker == Maker::PythonPax ? "PAX_FORMAT" : "GNU_FORMAT";
        // Python takes a list literal instead of shell words: members a and b become 'a','b', and
        // the trailing comma is legal there.
        std::string names;
        for (const auto& m : members)
            names += "'" + m + "',";
        cmd = "cd '" + path_ +
              "' && python3 -c \"import tarfile\n"
              "with tarfile.open('" +
              archive + "', 'w', format=tarfile." + format +
              ") as t:\n"
              "    [t.add(n) for n in [" +
              names + "]]\"";
        break;
    }
    }
    return std::system(cmd.c_str()) == 0;
}

std::string TempDir::Md5Package(const std::string& archive) const {
    // md5sum reads to the end of the archive before printing, so the digest covers only the bytes
    // ahead of the appended line. A single > would empty the archive first. After the rename the
    // plain archive name is gone.
    const std::string cmd = "cd '" + path_ + "' && md5sum '" + archive + "' >> '" + archive +
                            "' && mv '" + archive + "' '" + archive + ".md5'";
    return std::system(cmd.c_str()) == 0 ? archive + ".md5" : std::string();
}

std::vector<uint8_t> PitBytes(const std::string& description) {
    pitgen::Table table;
    std::string error;
    if (!pitgen::Parse(description, &table, &error))
        return {};
    return pitgen::Serialize(table);
}

std::string TempDir::Pit(const std::string& name, const std::string& description) const {
    // A description that fails to parse gives no bytes, so this writes an empty file and still
    // returns its path.
    const auto bytes = PitBytes(description);
    return Write(name, std::string(bytes.begin(), bytes.end()));
}

std::vector<kavotest::HostMessage> WithId(const std::vector<kavotest::HostMessage>& all, UINT id) {
    std::vector<kavotest::HostMessage> out;
    for (const auto& m : all)
        if (m.id == id)
            out.push_back(m);
    return out;
}

bool HasMessage(const std::vector<kavotest::HostMessage>& all, UINT id, const std::wstring& text) {
    for (const auto& m : all)
        if (m.id == id && m.text == text)
            return true;
    return false;
}

} // namespace packagetest
