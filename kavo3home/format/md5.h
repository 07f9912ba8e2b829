// CMD5: the library's own MD5 message digest (RFC 1321) and the package digest helper.
// Portable code only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/io.h"

class CMD5 {
public:
    static constexpr size_t kDigestSize = 16;
    // Chunk size of GetFileDigest; the caller's buffer must hold at least this many bytes
    // (or the whole count, whichever is smaller).
    static constexpr uint32_t kFileChunk = 10u * 1024u * 1024u;

    CMD5() { Init(); }

    void Init();
    void Update(const void* data, size_t len);
    // Ends the computation; the object must be Init()ed again before reuse.
    void Final(uint8_t digest[kDigestSize]);

    // 32 upper-case hexadecimal characters, digest bytes in order.
    static std::string ToHex(const uint8_t digest[kDigestSize]);
    // Digest of a whole memory block, as upper-case hex.
    static std::string DigestHex(const void* data, size_t len);

    // Digest of the next `count` bytes of `file` from its current position, read in chunks of
    // kFileChunk through `buffer`. Each chunk is cleared before it is read and hashed whole even
    // when the file delivers fewer bytes, so a file shorter than `count` hashes as if padded with
    // zeros (and therefore cannot match a digest taken over the real bytes).
    static std::string GetFileDigest(kavo::io::IByteSource& file, uint8_t* buffer, uint64_t count);

private:
    void Transform(const uint8_t* block, size_t blocks);

    uint32_t state_[4];
    uint64_t length_; // bytes hashed so far
    uint8_t pending_[64];
    size_t pendingLen_;
};
