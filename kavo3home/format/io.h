// The one way the format readers (tar members, MD5 digests, one-click trailer) read bytes: a
// source with a position. The engine reads through its CFile (engine/file_source.h), the tools
// through a std::istream, tests and fuzz targets from memory. Portable code only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>

namespace kavo::io {

class IByteSource {
public:
    static constexpr uint64_t kSeekFailed = ~0ull;

    // Up to count bytes from the current position into buffer; the number read, fewer only at
    // the end of the data or on a failure (0 then).
    virtual uint32_t Read(void* buffer, uint32_t count) = 0;
    // Moves to position (from the start; past the end is allowed, reads there give 0). The new
    // position, or kSeekFailed with the position unchanged.
    virtual uint64_t Seek(uint64_t position) = 0;
    virtual uint64_t Position() = 0;

protected:
    ~IByteSource() = default;
};

// Bytes in memory (not copied: they must outlive the source).
class CMemorySource final : public IByteSource {
public:
    CMemorySource(const void* data, size_t size)
        : data_(static_cast<const uint8_t*>(data)), size_(size) {}

    uint32_t Read(void* buffer, uint32_t count) override;
    uint64_t Seek(uint64_t position) override;
    uint64_t Position() override { return position_; }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t position_ = 0;
};

// A binary std::istream (a std::ifstream opened with std::ios::binary). A read that reached
// the end leaves the stream usable: every call starts from a cleared state.
class CStreamSource final : public IByteSource {
public:
    explicit CStreamSource(std::istream& in) : in_(in) {}

    uint32_t Read(void* buffer, uint32_t count) override;
    uint64_t Seek(uint64_t position) override;
    uint64_t Position() override;
    // Bytes in the whole stream (its position is kept); 0 when the stream cannot tell.
    uint64_t Length();

private:
    std::istream& in_;
};

} // namespace kavo::io
