// CMD5: RFC 1321 MD5, written for throughput (unrolled rounds, whole blocks hashed in place).
#include "format/md5.h"

#include <bit>
#include <cstring>

#include "format/bytes.h"

namespace {

// Computes MD5 digests of memory blocks and of byte ranges read from a source. Update accepts a
// message in any split: whole 64-byte blocks go straight to Transform, and up to 63 left-over
// bytes wait in pending_ for the next call. Transform folds blocks into the four words of state_.
// Final pads the message and writes the digest, which uses the state up, so Init has to run before
// another message. DigestHex and GetFileDigest run that sequence on a local object and return the
// digest through ToHex.
inline uint32_t Rotl(uint32_t x, int c) {
    // c must lie in 1 to 31, since c = 0 would shift right by 32, which is undefined for a 32-bit
    // value. The steps below use 4 to 23.
    return (x << c) | (x >> (32 - c));
}

// The message word and constant are added before f, off the critical path through b, c, d.
#define MD5_STEP(f, a, b, c, d, x, t, s)                                                           \
    a += (x) + (t);                                                                                \
    a += f(b, c, d);                                                                               \
    a = Rotl(a, s) + b;

// Takes y where x has a 1 bit and z where it has a 0, like (x & y) | (~x & z) but with one
// operation fewer.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// G as a sum of two disjoint masks: the two halves are computed in parallel.
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

} // namespace

void CMD5::Init() {
    state_[0] = 0x67452301u;
    state_[1] = 0xefcdab89u;
    state_[2] = 0x98badcfeu;
    state_[3] = 0x10325476u;
    length_ = 0;
    // pending_ needs no clearing, because only its first pendingLen_ bytes are ever read.
    pendingLen_ = 0;
}

// Reads blocks * 64 bytes. The state lives in locals during the loop and is written back once at
// the end.
void CMD5::Transform(const uint8_t* block, size_t blocks) {
    uint32_t a0 = state_[0], b0 = state_[1], c0 = state_[2], d0 = state_[3];
    for (; blocks != 0; --blocks, block += 64) {
        uint32_t x[16];
        if constexpr (std::endian::native == std::endian::little) {
            // Message words are little-endian, so a plain copy is enough here. It has to be a copy
            // because Update passes pointers into the caller's data, which may not be aligned for
            // uint32_t.
            std::memcpy(x, block, sizeof x);
        } else {
            for (int i = 0; i < 16; ++i)
                x[i] = kavo::bytes::LoadLe32(block + 4 * i);
        }
        // The steps work on copies because the values from before the block are added back in
        // after the last round.
        uint32_t a = a0, b = b0, c = c0, d = d0;

        // Each step changes only its first word, and the arguments rotate from line to line so
        // that no values need moving. Each round of 16 steps uses every message word once, in its
        // own order.
        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070dbu, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62au, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613u, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501u, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8u, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122u, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193u, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438eu, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821u, 22)

        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562u, 5)
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340u, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51u, 14)
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aau, 20)
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105du, 5)
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453u, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681u, 14)
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8u, 20)
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6u, 5)
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6u, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87u, 14)
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14edu, 20)
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905u, 5)
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8u, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9u, 14)
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8au, 20)

        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681u, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05u, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23)

        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244u, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97u, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47du, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314u, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21)

        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    state_[0] = a0;
    state_[1] = b0;
    state_[2] = c0;
    state_[3] = d0;
}

void CMD5::Update(const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    length_ += len;
    if (pendingLen_ != 0) {
        // Top up the waiting block first, since the bytes must be hashed in message order.
        size_t take = 64 - pendingLen_;
        if (take > len)
            take = len;
        std::memcpy(pending_ + pendingLen_, p, take);
        pendingLen_ += take;
        p += take;
        len -= take;
        if (pendingLen_ < 64)
            return;
        Transform(pending_, 1);
        pendingLen_ = 0;
    }
    if (len >= 64) {
        Transform(p, len / 64);
        // With 200 bytes and nothing pending, three blocks are hashed, p moves on by 192 and 8
        // bytes stay for pending_.
        p += len & ~size_t(63);
        len &= 63;
    }
    if (len != 0) {
        // pending_ is empty at this point, either from the start or because it was just hashed, so
        // copying to its front overwrites nothing.
        std::memcpy(pending_, p, len);
        pendingLen_ = len;
    }
}

void CMD5::Final(uint8_t digest[kDigestSize]) {
    // Taken before the padding goes through Update, which adds to length_ as well.
    const uint64_t bits = length_ * 8;
    uint8_t pad[72] = {0x80};
    // The padding must reach 56 bytes into a block, leaving 8 for the bit count, and is at least
    // the 0x80 byte. With 55 bytes pending padLen is 1; with 56 it is 64, which runs into a
    // further block and fills all 72 bytes of pad.
    size_t padLen = (pendingLen_ < 56) ? (56 - pendingLen_) : (120 - pendingLen_);
    for (size_t i = 0; i < 8; ++i)
        pad[padLen + i] = uint8_t(bits >> (8 * i));
    // This ends exactly on a block boundary, so Transform has seen the whole message before state_
    // is read.
    Update(pad, padLen + 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = uint8_t(state_[i] >> (8 * j));
}

std::string CMD5::ToHex(const uint8_t digest[kDigestSize]) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out(2 * kDigestSize, '0');
    for (size_t i = 0; i < kDigestSize; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    return out;
}

std::string CMD5::DigestHex(const void* data, size_t len) {
    CMD5 md5;
    md5.Update(data, len);
    uint8_t digest[kDigestSize];
    md5.Final(digest);
    return ToHex(digest);
}

// Reads from the source's current position and leaves it behind the last byte read. A count of 0
// reads nothing and gives the digest of an empty message.
std::string CMD5::GetFileDigest(kavo::io::IByteSource& file, uint8_t* buffer, uint64_t count) {
    // Each chunk is read into the buffer in pieces that are hashed while still in the CPU's
    // cache; the bytes hashed are exactly those of a whole-chunk read (and zeros for what the
    // file did not deliver), so the digest is the same.
    constexpr uint32_t kPiece = 256u * 1024u;
    CMD5 md5;
    uint64_t remaining = count;
    while (remaining != 0) {
        // A count of 10 MiB + 1000 gives one full chunk, read as 40 pieces, and then a chunk of
        // 1000 bytes.
        const uint32_t chunk =
            remaining < kFileChunk ? static_cast<uint32_t>(remaining) : kFileChunk;
        uint32_t got = 0;
        while (got < chunk) {
            const uint32_t piece = chunk - got < kPiece ? chunk - got : kPiece;
            const uint32_t n = file.Read(buffer + got, piece);
            md5.Update(buffer + got, n);
            got += n;
            // A short read ends this chunk only. The loop then fills the rest with zeros, and
            // later chunks still try to read.
            if (n < piece)
                break;
        }
        if (got < chunk) {
            std::memset(buffer + got, 0, chunk - got);
            md5.Update(buffer + got, chunk - got);
        }
        remaining -= chunk;
    }
    uint8_t digest[kDigestSize];
    md5.Final(digest);
    return ToHex(digest);
}
