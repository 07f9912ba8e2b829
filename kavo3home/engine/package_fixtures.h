// Test-only fixtures for package, partition-table and one-click tests: a private temporary
// directory, files of known bytes, archives made with the system's tar and md5sum, partition
// tables from the kavo-pitgen description language.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_test_support.h"

namespace packagetest {

// Deterministic bytes (a linear congruential sequence).
std::string Pattern(size_t size, uint32_t seed);

class TempDir {
public:
    TempDir();
    ~TempDir(); // removes the directory and everything in it
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string Path(const std::string& name) const { return path_ + "/" + name; }
    std::wstring WidePath(const std::string& name) const { return kavotest::Widen(Path(name)); }
    // Writes name with content; returns its path.
    std::string Write(const std::string& name, const std::string& content) const;
    std::string Read(const std::string& name) const;
    // tar cf archive member... (members are files of this directory, in this order).
    bool Tar(const std::string& archive, const std::vector<std::string>& members) const;
    // The same archive made by another program users make packages with.
    enum class Maker {
        GnuTar,    // GNU tar --format=gnu (L headers for long names)
        GnuPax,    // GNU tar --format=pax (x headers, ustar digits)
        Bsdtar,    // bsdtar (libarchive; the tar of Windows and macOS): space-ended fields
        PythonPax, // Python's tarfile, its default pax format
        PythonGnu, // Python's tarfile, GNU format
    };
    bool TarWith(Maker maker, const std::string& archive,
                 const std::vector<std::string>& members) const;
    // The MD5 package kind, as firmware is distributed: md5sum archive >> archive, then
    // mv archive archive.md5. Returns the package's name.
    std::string Md5Package(const std::string& archive) const;
    // Writes a partition-table file from a kavo-pitgen description; returns its path.
    std::string Pit(const std::string& name, const std::string& description) const;

private:
    std::string path_;
};

// Partition-table bytes from a kavo-pitgen description (empty on a bad description).
std::vector<uint8_t> PitBytes(const std::string& description);

// Messages with this id, and whether a message (id, text) exists.
std::vector<kavotest::HostMessage> WithId(const std::vector<kavotest::HostMessage>& all, UINT id);
bool HasMessage(const std::vector<kavotest::HostMessage>& all, UINT id, const std::wstring& text);

} // namespace packagetest
