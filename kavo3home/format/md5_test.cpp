// Tests of CMD5: the RFC 1321 suite, incremental updates, the digest of a source's byte range,
// and agreement with md5sum on a large file.
#include "format/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Checks the digest code against known answers, against itself and against an outside tool. The
// table pins fixed results, and generated data from Pattern then compares split updates and source
// ranges with the one-shot DigestHex. The last test writes a large file and compares its digest
// with what md5sum prints for it. The data is the same on every run, so a failure can be repeated.
struct DigestCase {
    const char* input;
    const char* digest;
};

const DigestCase kRfcSuite[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

TEST(CMD5, RfcTestSuite) {
    for (const auto& c : kRfcSuite)
        EXPECT_EQ(CMD5::DigestHex(c.input, std::string(c.input).size()), c.digest) << c.input;
}

// A linear congruential generator that wraps modulo 2^32, so equal n and seed give equal bytes.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        b = uint8_t(x >> 24);
    }
    return v;
}

TEST(CMD5, SplitUpdatesEqualOneShot) {
    // Lengths around the 64-byte block and the 56-byte padding boundary, split in pieces that
    // straddle blocks.
    const size_t lengths[] = {55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4099};
    // Length 1000 in pieces of 700 takes every path of Update: the first call hashes 10 blocks and
    // keeps 60 bytes, and the second adds 4 to finish that block, hashes 4 more and keeps 40.
    const size_t pieces[] = {1, 3, 63, 64, 65, 700};
    for (size_t len : lengths) {
        const auto data = Pattern(len, uint32_t(len));
        const std::string whole = CMD5::DigestHex(data.data(), data.size());
        for (size_t piece : pieces) {
            CMD5 md5;
            for (size_t off = 0; off < len; off += piece)
                md5.Update(data.data() + off, std::min(piece, len - off));
            uint8_t d[CMD5::kDigestSize];
            md5.Final(d);
            EXPECT_EQ(CMD5::ToHex(d), whole) << "len " << len << " piece " << piece;
        }
    }
}

TEST(CMD5, InitRestartsComputation) {
    CMD5 md5;
    // Leaves 7 bytes pending, so the test fails if Init resets the state words but not the pending
    // count.
    md5.Update("garbage", 7);
    md5.Init();
    md5.Update("abc", 3);
    uint8_t d[CMD5::kDigestSize];
    md5.Final(d);
    EXPECT_EQ(CMD5::ToHex(d), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(CMD5, FileDigestOfARangeFromTheCurrentPositionPaddedWithZeros) {
    // More than one 10 MiB chunk, so the zero padding of a short source is seen in a later chunk.
    const size_t size = CMD5::kFileChunk + 1000;
    const auto data = Pattern(size, 3);
    // One chunk is enough for any count, as the buffer is reused for each chunk.
    std::vector<uint8_t> buffer(CMD5::kFileChunk);
    struct Case {
        const char* what;
        uint64_t start, count;
        size_t real; // bytes of data in the range; the rest must hash as zeros
    };
    // In the case past the end, the second chunk asks for 1000 bytes and 900 are left, so the last
    // 100 must hash as zeros.
    const Case cases[] = {
        {"whole", 0, size, size},        {"from an offset", 17, size - 17, size - 17},
        {"empty range", 5, 0, 0},        {"past the end", 100, size, size - 100},
        {"only zeros", size + 4, 64, 0},
    };
    for (const auto& c : cases) {
        kavo::io::CMemorySource source(data.data(), data.size());
        source.Seek(c.start);
        std::vector<uint8_t> expected(size_t(c.count), 0);
        // Without this guard the case that starts behind the data would form an iterator past its
        // end.
        if (c.real > 0)
            std::copy(data.begin() + long(c.start), data.begin() + long(c.start + c.real),
                      expected.begin());
        EXPECT_EQ(CMD5::GetFileDigest(source, buffer.data(), c.count),
                  CMD5::DigestHex(expected.data(), expected.size()))
            << c.what;
    }
}

// Returns the digest in upper case to match ToHex, or an empty or short text when the command
// could not run.
std::string Md5sumOf(const std::string& path) {
    const std::string cmd = "md5sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return {};
    char buf[64] = {};
    // md5sum prints the digest first, so its first 32 characters are enough and the name after
    // them is ignored.
    const size_t n = fread(buf, 1, 32, p);
    pclose(p);
    std::string hex(buf, n);
    for (auto& c : hex)
        c = char(toupper(uint8_t(c)));
    return hex;
}

TEST(CMD5, AgreesWithMd5sumOnLargeFile) {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/kavo-md5-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/large.bin";
    // 40 MiB + 13 bytes: several 10 MiB chunks and a tail that is not a whole block.
    const size_t size = 40u * 1024 * 1024 + 13;
    const auto data = Pattern(size, 7);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, size, f), size);
    fclose(f);

    CMD5 md5;
    FILE* in = fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::vector<uint8_t> buf(1u << 20);
    size_t got;
    // The 1 MiB reads are whole blocks and are hashed directly; only the final 13 bytes pass
    // through the pending buffer.
    while ((got = fread(buf.data(), 1, buf.size(), in)) > 0)
        md5.Update(buf.data(), got);
    fclose(in);
    uint8_t d[CMD5::kDigestSize];
    md5.Final(d);

    const std::string expected = Md5sumOf(path);
    // Cleaned up before the comparisons, so a mismatch leaves no large file behind. The file goes
    // first because rmdir needs an empty directory.
    unlink(path.c_str());
    rmdir(dir);
    // Tells a missing or failed md5sum apart from a wrong digest.
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(CMD5::ToHex(d), expected);
}

} // namespace
