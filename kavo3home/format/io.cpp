// Byte sources over memory and over a std::istream.
#include "format/io.h"

#include <cstring>
#include <limits>

namespace kavo::io {

// Serves reads and seeks at a moving position, from memory by pointer arithmetic and from a stream
// through its own get position. The memory reader tests for a position at or past the end before
// subtracting, since the unsigned difference would wrap. Stream methods clear the state before
// using the stream, because one left failed by a short read refuses further reads and position
// queries.
uint32_t CMemorySource::Read(void* buffer, uint32_t count) {
    if (position_ >= size_)
        return 0;
    const uint64_t left = size_ - position_;
    const uint32_t n = left < count ? static_cast<uint32_t>(left) : count;
    std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return n;
}

uint64_t CMemorySource::Seek(uint64_t position) {
    if (position == kSeekFailed)
        return kSeekFailed;
    position_ = position;
    return position_;
}

uint32_t CStreamSource::Read(void* buffer, uint32_t count) {
    in_.clear();
    in_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
    // A short read sets failbit, yet gcount still holds the number of bytes delivered.
    const std::streamsize got = in_.gcount();
    return got > 0 ? static_cast<uint32_t>(got) : 0;
}

uint64_t CStreamSource::Seek(uint64_t position) {
    // kSeekFailed exceeds this limit too, so it is refused before the stream moves.
    if (position > static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max()))
        return kSeekFailed;
    in_.clear();
    const std::streampos before = in_.tellg();
    in_.seekg(static_cast<std::streamoff>(position));
    if (!in_) {
        in_.clear();
        in_.seekg(before);
        return kSeekFailed;
    }
    return position;
}

uint64_t CStreamSource::Position() {
    in_.clear();
    const std::streamoff at = in_.tellg();
    return at < 0 ? kSeekFailed : static_cast<uint64_t>(at);
}

uint64_t CStreamSource::Length() {
    in_.clear();
    const std::streampos at = in_.tellg();
    in_.seekg(0, std::ios::end);
    const std::streamoff end = in_.tellg();
    in_.clear();
    in_.seekg(at);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
}

} // namespace kavo::io
