// Firmware package analysis: the analysis steps and the MD5 check, over the package formats of
// format/package.h.
#include "engine/package_analysis.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "engine/download_engine.h"
#include "engine/file_source.h"
#include "engine/names.h"
#include "format/md5.h"
#include "format/package.h"

namespace kavo::package {

bool RecordNameFromWide(const wchar_t* wide, std::string* name) {
    char narrow[260] = {};
    const int n =
        WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, int(sizeof narrow) - 1, nullptr, nullptr);
    // A name that does not even convert into the 259 bytes here is far too long as well.
    *name = n > 0 ? std::string(narrow) : std::string();
    return n > 0 && name->size() <= kMaxRecordName;
}

} // namespace kavo::package

// ---- the analysis steps ------------------------------------------------------------------

namespace {

using kavo::package::HeaderStatus;
using kavo::package::Kind;
using kavo::package::TarMember;

// Fixed numbers of the "%s (Line: %d)" open-failure reports; hosts tell the failures apart by
// them, so they never change.
constexpr int kLineTarOpen = 194;
constexpr int kLineRawOpen = 343;
constexpr int kLineMd5Open = 442;

constexpr UINT kPackageOpenFlags = CFile::modeRead | CFile::shareDenyWrite | CFile::typeBinary;
constexpr SIZE_T kMd5BufferSize = CMD5::kFileChunk;

// The two MD5 locks, shared by every engine of the process: one for packages given by path,
// one for one-click packages. Created at first use, destroyed when the library is unloaded.
CCriticalSection& Md5PathLock() {
    static CCriticalSection lock;
    return lock;
}
CCriticalSection& Md5OneClickLock() {
    static CCriticalSection lock;
    return lock;
}

// Reports a failure whose text is composed here (names are inserted literally, never used as
// a format).
void ReportFailure(CDownloadEngine& engine, LPARAM code, const std::wstring& text) {
    engine.ReportText(DLMSG_ERROR, code, text.c_str());
}

// Appends a record for a member or raw file whose name fits the 32-byte field.
void AppendRecord(CDownloadEngine& engine, FileList& list, const std::string& name, uint32_t offset,
                  uint32_t size) {
    auto record = NewFileRecord();
    record->dataOffset = offset;
    record->dataSize = size;
    std::memcpy(record->fileName, name.data(), name.size());
    list.push_back(std::move(record));
    engine.totalBytes += size;
}

// The tar loop shared by all three kinds: the members from the current position of file while
// the position is below end, one record each. Refuses (with a report) a header whose size field
// has no NUL and a member name that does not fit the record's 31 characters: a cut name could map
// the file to the wrong partition.
bool ReadTarMembers(CDownloadEngine& engine, CFile& file, uint64_t end, FileList& list) {
    CFileSource source(file);
    return kavo::package::WalkTar(source, end, [&](HeaderStatus status, const TarMember& member) {
        if (status == HeaderStatus::BadSize) {
            ReportFailure(engine, DLERR_FILE_OPEN,
                          L"Bad tar header (size field): " + kavo::names::Widen(member.name));
            return false;
        }
        if (status == HeaderStatus::LongName) {
            ReportFailure(engine, DLERR_FILE_OPEN,
                          L"File name too long: " + kavo::names::Widen(member.name));
            return false;
        }
        AppendRecord(engine, list, member.name, uint32_t(member.offset), member.size);
        return true;
    });
}

// The analysed file's name without directory, as 8-bit text; false (with a report) when it does
// not fit a record's name field.
bool RawFileName(CDownloadEngine& engine, LPCWSTR wideName, std::string* name) {
    if (!kavo::package::RecordNameFromWide(wideName, name)) {
        ReportFailure(engine, DLERR_FILE_OPEN, std::wstring(L"File name too long: ") + wideName);
        return false;
    }
    return true;
}

// The MD5 check common to both modes: digest over hashed bytes from the current position, then
// the expected digest from the next 32 bytes. Reports the two progress lines and the finish
// line (finishedText) but not the outcome.
enum class Md5Outcome { Match, Mismatch, NoBuffer };

Md5Outcome CheckDigest(CDownloadEngine& engine, CFile& file, uint32_t hashed,
                       const WCHAR* finishedText, bool closeOnNoBuffer) {
    auto* buffer = static_cast<uint8_t*>(VirtualAlloc(
        nullptr, kMd5BufferSize, MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN, PAGE_READWRITE));
    if (buffer == nullptr) {
        if (closeOnNoBuffer)
            file.Close();
        return Md5Outcome::NoBuffer;
    }
    engine.Report(L"Check MD5.. Do not unplug the cable..", DLMSG_LOG, 0);
    engine.Report(L" Please wait..", DLMSG_LOG, 0);
    CFileSource source(file);
    const std::string computed = CMD5::GetFileDigest(source, buffer, hashed);
    engine.Report(finishedText, DLMSG_LOG, 0);
    const std::string expected = kavo::package::ReadExpectedDigest(source);
    VirtualFree(buffer, 0, MEM_RELEASE);
    return kavo::package::DigestsEqual(computed, expected) ? Md5Outcome::Match
                                                           : Md5Outcome::Mismatch;
}

} // namespace

uint32_t CDownloadEngine::ParseOctalField(const char* field) {
    return kavo::package::OctalValue(field, strnlen(field, 12));
}

bool CDownloadEngine::StepAnalyzeFiles() {
    Report(L"File analysis..", DLMSG_LOG, 0);
    if (oneClick == 0) {
        for (int i = 0; i < KAVO_PACKAGE_SLOTS; ++i) {
            if (options.pathSet[i] == 0)
                continue;
            const WCHAR* path = options.paths[i];
            bool ok = false;
            switch (kavo::package::KindFromPath(path)) {
            case Kind::Tar:
                ok = AnalyzeTarPackage(path, fileLists[i], i);
                break;
            case Kind::Raw:
                ok = AnalyzeRawFile(path, fileLists[i], i);
                break;
            case Kind::Md5:
                ok = AnalyzeMd5Package(path, fileLists[i], i);
                break;
            case Kind::None: {
                // The path's last part names the package well enough and keeps the text short.
                const WCHAR* name = path;
                for (const WCHAR* p = path; *p != 0; ++p)
                    if (*p == L'\\' || *p == L'/')
                        name = p + 1;
                ReportFailure(*this, DLERR_FILE_OPEN,
                              std::wstring(L"Unknown package type: ") + name);
                return false;
            }
            }
            if (!ok)
                return false;
        }
        return true;
    }
    for (int k = 0; k < 3; ++k) {
        const OneClickPackage* slot = trailer.PackageSlot(k);
        if (slot->size == 0)
            continue;
        if (slot->size < 0 || slot->offset < 0) {
            Report(L"Bad package place in one-click slot %d", DLMSG_ERROR, DLERR_FILE_OPEN, k);
            return false;
        }
        bool ok = false;
        switch (kavo::package::KindFromTrailer(slot->kind)) {
        case Kind::Tar:
            ok = AnalyzeTarPackage(nullptr, fileLists[k], k);
            break;
        case Kind::Raw:
            ok = AnalyzeRawFile(nullptr, fileLists[k], k);
            break;
        case Kind::Md5:
            ok = AnalyzeMd5Package(nullptr, fileLists[k], k);
            break;
        case Kind::None:
            Report(L"Unknown package kind %d in one-click slot %d", DLMSG_ERROR, DLERR_FILE_OPEN,
                   int(slot->kind), k);
            return false;
        }
        if (!ok)
            return false;
    }
    return true;
}

bool CDownloadEngine::AnalyzeTarPackage(const WCHAR* path, FileList& list, int slot) {
    if (oneClick != 0) {
        const OneClickPackage* package = trailer.PackageSlot(slot);
        const int64_t offset = package ? package->offset : 0;
        const int64_t size = package ? package->size : 0;
        if (moduleFile.Seek(offset, CFile::begin) == CFile::kSeekFailed)
            return true;
        if (size > 0)
            return ReadTarMembers(*this, moduleFile, uint64_t(offset + size), list);
        return true;
    }
    CFile file;
    if (!file.Open(path, kPackageOpenFlags)) {
        ReportErrorLine(DLERR_FILE_OPEN, IDS_FILE_OPEN_FAILED, kLineTarOpen);
        return false;
    }
    const ULONGLONG length = file.GetLength();
    if (length > 0xFFFFFFFFull) {
        // Record offsets are 32 bits: members behind 4 GiB would be sent from the wrong place.
        ReportFailure(*this, DLERR_FILE_OPEN,
                      std::wstring(L"File too large: ") + file.GetFileName());
        file.Close();
        return false;
    }
    const bool ok = length == 0 || ReadTarMembers(*this, file, length, list);
    file.Close();
    return ok;
}

bool CDownloadEngine::AnalyzeRawFile(const WCHAR* path, FileList& list, int slot) {
    if (oneClick != 0) {
        const OneClickPackage* package = trailer.PackageSlot(slot);
        const int32_t offset = package ? package->offset : 0;
        const int32_t size = package ? package->size : 0;
        moduleFile.Seek(offset, CFile::begin);
        // The record takes the name of trailer slot 1 whatever the slot: hosts build one-click
        // libraries with the raw image's name there.
        const std::string_view stored(trailer.package1.name,
                                      strnlen(trailer.package1.name, sizeof trailer.package1.name));
        if (stored.size() > kavo::package::kMaxRecordName) {
            ReportFailure(*this, DLERR_FILE_OPEN,
                          L"File name too long: " + kavo::names::Widen(stored));
            return false;
        }
        AppendRecord(*this, list, std::string(stored), uint32_t(offset), uint32_t(size));
        return true;
    }
    CFile file;
    if (!file.Open(path, kPackageOpenFlags)) {
        ReportErrorLine(DLERR_FILE_OPEN, IDS_FILE_OPEN_FAILED, kLineRawOpen);
        return false;
    }
    std::string name;
    if (!RawFileName(*this, file.GetFileName(), &name)) {
        file.Close();
        return false;
    }
    const ULONGLONG length = file.GetLength();
    if (length > 0xFFFFFFFFull) {
        ReportFailure(*this, DLERR_FILE_OPEN,
                      std::wstring(L"File too large: ") + file.GetFileName());
        file.Close();
        return false;
    }
    AppendRecord(*this, list, name, 0, uint32_t(length));
    file.Close();
    return true;
}

bool CDownloadEngine::AnalyzeMd5Package(const WCHAR* path, FileList& list, int slot) {
    if (oneClick != 0) {
        CSingleLock lock(&Md5OneClickLock(), TRUE);
        Report(L"Enter CS for MD5..", DLMSG_LOG, 0);
        const OneClickPackage* package = trailer.PackageSlot(slot);
        const int64_t offset = package ? package->offset : 0;
        const int64_t size = package ? package->size : 0;
        const size_t nameLen = package ? strnlen(package->name, sizeof package->name) : 0;
        const int64_t line = int64_t(kavo::package::Md5LineLength(nameLen));
        if (size < line) {
            ReportFailure(*this, DLERR_MD5_MISMATCH, L"Package shorter than its MD5 line");
            return false;
        }
        const uint32_t hashed = uint32_t(size - line);
        moduleFile.Seek(offset, CFile::begin);
        const Md5Outcome outcome =
            CheckDigest(*this, moduleFile, hashed, L"MD5 checking finished Sucessfully..", true);
        if (outcome == Md5Outcome::NoBuffer) {
            ReportError(DLERR_MD5_BUFFER, IDS_MD5_BUFFER_FAILED);
            return false;
        }
        if (outcome == Md5Outcome::Mismatch) {
            ReportError(DLERR_MD5_MISMATCH, IDS_MD5_MISMATCH);
            return false;
        }
        moduleFile.SeekToBegin();
        Report(L"Leave CS..", DLMSG_LOG, 0);
        lock.Unlock();
        moduleFile.Seek(offset, CFile::begin);
        return ReadTarMembers(*this, moduleFile, uint64_t(offset + size), list);
    }

    CSingleLock lock(&Md5PathLock(), TRUE);
    Report(L"Enter CS for MD5..", DLMSG_LOG, 0);
    CFile file;
    if (!file.Open(path, kPackageOpenFlags)) {
        ReportErrorLine(DLERR_FILE_OPEN, IDS_FILE_OPEN_FAILED, kLineMd5Open);
        return false;
    }
    const ULONGLONG length = file.GetLength();
    const uint64_t line = kavo::package::Md5LineLength(std::wcslen(file.GetFileName()));
    if (length < line) {
        file.Close();
        ReportFailure(*this, DLERR_MD5_MISMATCH, L"Package shorter than its MD5 line");
        return false;
    }
    if (length - line > 0xFFFFFFFFull) {
        ReportFailure(*this, DLERR_FILE_OPEN,
                      std::wstring(L"File too large: ") + file.GetFileName());
        file.Close();
        return false;
    }
    const uint32_t hashed = uint32_t(length - line);
    const Md5Outcome outcome =
        CheckDigest(*this, file, hashed, L"Checking MD5 finished Sucessfully..", false);
    if (outcome == Md5Outcome::NoBuffer) {
        file.Close();
        ReportError(DLERR_MD5_BUFFER, IDS_MD5_BUFFER_FAILED);
        return false;
    }
    if (outcome == Md5Outcome::Mismatch) {
        file.Close();
        ReportError(DLERR_MD5_MISMATCH, IDS_MD5_MISMATCH);
        return false;
    }
    file.SeekToBegin();
    Report(L"Leave CS..", DLMSG_LOG, 0);
    lock.Unlock();
    const bool ok = hashed == 0 || ReadTarMembers(*this, file, hashed, list);
    file.Close();
    return ok;
}
