// Tests of kavo-pitgen: descriptions to table bytes, and refused descriptions.
#include "pitgen.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Assembles four bytes, lowest first, as unsigned, so that a top byte of 0x80 or more isn't
// shifted into a sign bit.
int32_t WordAt(const std::vector<uint8_t>& b, size_t at) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u |= uint32_t(b[at + i]) << (8 * i);
    return int32_t(u);
}

// The offsets follow from a 28-byte header and 132-byte entries: nine words take 36 bytes and
// three names 96. The second entry therefore starts at 28 + 132 = 160.
TEST(Pitgen, WritesHeaderAndEntries) {
    const char* desc = "# two partitions\n"
                       "header 0x12349876\n"
                       "entry kind=0 type=1 id=7 attr=1 r1=9 page=4096 r2=-3 offset=5 size=6 "
                       "partition=KERNEL file=zImage extra=x\n"
                       "\n"
                       "entry kind=1 type=0 id=0x80000000 file=modem_qsc6085.bin   # tail\n";
    pitgen::Table t;
    std::string err;
    ASSERT_TRUE(pitgen::Parse(desc, &t, &err)) << err;
    const auto b = pitgen::Serialize(t);
    ASSERT_EQ(b.size(), 28u + 2 * 132u);
    EXPECT_EQ(WordAt(b, 0), 0x12349876);
    EXPECT_EQ(WordAt(b, 4), 2);
    // These are the nine words in file order, which here is also the order of the keys in the
    // description.
    const int32_t first[] = {0, 1, 7, 1, 9, 4096, -3, 5, 6};
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(WordAt(b, 28 + 4 * i), first[i]) << "word " << i;
    // Names follow the words at 36, 68 and 100 within the entry. EXPECT_STREQ works because each
    // is shorter than 32 and so ends in a zero.
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[28 + 36]), "KERNEL");
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[28 + 68]), "zImage");
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[28 + 100]), "x");
    EXPECT_EQ(WordAt(b, 160 + 0), 1);
    // Parse stores 0x80000000 as the lowest negative int32_t, so the comparison goes back to
    // unsigned.
    EXPECT_EQ(uint32_t(WordAt(b, 160 + 8)), 0x80000000u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[160 + 68]), "modem_qsc6085.bin");
}

TEST(Pitgen, CountOverrideAndFullNameFields) {
    const std::string full(32, 'F');
    pitgen::Table t;
    std::string err;
    ASSERT_TRUE(pitgen::Parse("count 9\nentry file=" + full + "\n", &t, &err)) << err;
    const auto b = pitgen::Serialize(t);
    ASSERT_EQ(b.size(), 28u + 132u);
    EXPECT_EQ(WordAt(b, 4), 9);
    // A 32-character name fills its field with no terminating zero.
    EXPECT_EQ(std::memcmp(&b[28 + 68], full.data(), 32), 0);
    // The next byte belongs to the extra name, which was not given; zero shows that the full file
    // name did not spill over.
    EXPECT_EQ(b[28 + 100], 0);
}

TEST(Pitgen, RefusesBadDescriptions) {
    const std::pair<const char*, const char*> cases[] = {
        {"entry size=12x\n", "line 1"},
        {"\nentry colour=red\n", "line 2"},
        {"entry file\n", "key=value"},
        {"entries\n", "unknown keyword"},
        {"count\n", "count needs one number"},
        {"header 1 2\n", "header needs one number"},
        {"entry file=123456789012345678901234567890123\n", "longer than 32"},
        {"entry id=0x100000000\n", "bad number"},
    };
    for (const auto& [desc, fragment] : cases) {
        pitgen::Table t;
        std::string err;
        EXPECT_FALSE(pitgen::Parse(desc, &t, &err)) << desc;
        EXPECT_NE(err.find(fragment), std::string::npos) << desc << " -> " << err;
    }
}

} // namespace

namespace {

TEST(Pitgen, CommandLineReadsStandardInput) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kavo-pitgen-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string out = std::string(tmpl) + "/t.pit";
    // The doubled backslash leaves \n for the shell's printf to turn into a newline. The program
    // gets "-" as its input and the path to write as its second argument.
    const std::string ok = "printf 'entry kind=0 type=2 id=4 file=cache.img\\n' | " +
                           std::string(KAVO_PITGEN_PROGRAM) + " - " + out;
    EXPECT_EQ(std::system(ok.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(b.size(), 28u + 132u);
    // Byte 4 is the low byte of the header count, enough to check a count of one.
    EXPECT_EQ(b[4], 1);
    EXPECT_EQ(b[28 + 4], 2);
    // The explicit length of 10 keeps the terminating zero in the comparison: nine characters and
    // the zero.
    EXPECT_EQ(b.substr(28 + 68, 10), std::string("cache.img\0", 10));
    // A pipeline's status is that of its last command, so the result seen is the program's and not
    // printf's.
    const std::string bad = "printf 'entry type=x\\n' | " + std::string(KAVO_PITGEN_PROGRAM) +
                            " - " + out + " 2>/dev/null";
    const int rc = std::system(bad.c_str());
    // std::system returns a wait status, not an exit code. WEXITSTATUS has meaning only after a
    // normal exit, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1);
    std::filesystem::remove_all(tmpl);
}

} // namespace
