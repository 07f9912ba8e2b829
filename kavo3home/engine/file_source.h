// CFileSource: an open CFile as the byte source through which the format readers (tar members,
// MD5 digests, the one-click trailer) read. It reads and seeks the file itself: the file's
// position is the source's.
#pragma once

#include <cstdint>

#include "format/io.h"
#include "platform/win32_api.h"

class CFileSource final : public kavo::io::IByteSource {
public:
    explicit CFileSource(CFile& file) : file_(file) {}

    uint32_t Read(void* buffer, uint32_t count) override { return file_.Read(buffer, count); }
    uint64_t Seek(uint64_t position) override {
        if (position > static_cast<uint64_t>(INT64_MAX))
            return kSeekFailed;
        const ULONGLONG at = file_.Seek(static_cast<LONGLONG>(position), CFile::begin);
        return at == CFile::kSeekFailed ? kSeekFailed : at;
    }
    uint64_t Position() override {
        const ULONGLONG at = file_.GetPosition();
        return at == CFile::kSeekFailed ? kSeekFailed : at;
    }

private:
    CFile& file_;
};
