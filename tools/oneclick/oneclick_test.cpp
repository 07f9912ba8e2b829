// Tests of kavo-oneclick: the output file's layout and trailer bytes, and refused requests.
#include "oneclick.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory, with helpers to write input files and to read the
// output back as raw bytes.
class OneClickBuild : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/kavo-oneclick-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Write(const std::string& name, const std::string& content) {
        const std::string p = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    static std::string Read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Reads a little-endian signed 32-bit value; four bytes must be there from at on. Without the
    // cast to uint8_t, a byte such as 0xFE could be sign-extended and set all the higher bits.
    static int32_t Word(const std::string& b, size_t at) {
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i)
            u |= uint32_t(uint8_t(b[at + i])) << (8 * i);
        return int32_t(u);
    }
    std::string dir_;
};

// Each input has its own length and fill letter, so a part that is misplaced or cut shows up in
// the comparisons. Slot 1 is left empty to check that a gap between slots is allowed.
TEST_F(OneClickBuild, AppendsPackagesPitAndTrailer) {
    oneclick::Request r;
    r.library = Write("lib.so", std::string(1000, 'L'));
    r.output = dir_ + "/oneclick.so";
    r.slots[0].path = Write("fw.tar", std::string(1024, 'T'));
    r.slots[2].path = Write("fw2.tar.md5", std::string(77, 'M'));
    r.pit = Write("t.pit", std::string(292, 'P'));
    // The values differ from the defaults, and the two parameters differ from each other, so an
    // ignored option or a swap of A and B is noticed. The -2 checks that the sign survives.
    r.repartition = 1;
    r.transferParamA = 0x11;
    r.transferParamB = -2;
    r.extraEndRequest = 0;
    oneclick::Layout l;
    std::string err;
    ASSERT_TRUE(oneclick::Build(r, &l, &err)) << err;
    const std::string b = Read(r.output);
    // The parts follow each other without padding: slot 0 starts at 1000, slot 2 at 1000 + 1024 =
    // 2024 and the table at 2024 + 77 = 2101.
    ASSERT_EQ(b.size(), 1000u + 1024u + 77u + 292u + 352u);
    EXPECT_EQ(b.substr(0, 1000), std::string(1000, 'L'));
    EXPECT_EQ(b.substr(1000, 1024), std::string(1024, 'T'));
    EXPECT_EQ(b.substr(2024, 77), std::string(77, 'M'));
    EXPECT_EQ(b.substr(2101, 292), std::string(292, 'P'));
    const std::string t = b.substr(b.size() - 352);
    // Byte positions inside the trailer: table offset and size at 0 and 4, repartition at 8, slot
    // 0 at 12, parameter B at 88 before A at 92, slot 1 at 96, slot 2 at 172 and the extra end
    // request at 348. Slot 1 is unused, so its words are 0.
    const struct {
        size_t at;
        int32_t value;
    } words[] = {{0, 2101},  {4, 292}, {8, 1},   {12, 1000},  {16, 1024}, {88, -2},
                 {92, 0x11}, {96, 0},  {100, 0}, {172, 2024}, {176, 77},  {348, 0}};
    for (const auto& w : words)
        EXPECT_EQ(Word(t, w.at), w.value) << "offset " << w.at;
    EXPECT_EQ(uint8_t(t[20]), 1);  // slot 0 kind tar
    // The name fw2.tar.md5 also contains tar, but only its last three characters count.
    EXPECT_EQ(uint8_t(t[180]), 3); // slot 2 kind md5
    // The explicit length 7 keeps the final zero in the expected string, so the terminator is
    // compared too.
    EXPECT_EQ(t.substr(22, 7), std::string("fw.tar\0", 7));
    EXPECT_EQ(t.substr(182, 12), std::string("fw2.tar.md5\0", 12));
    const std::u16string magic = u"Kavo3 One Click Download";
    // The magic is stored as 16-bit units, low byte first. The loop runs one step past its 24
    // characters to check the terminating zero unit as well.
    for (size_t i = 0; i <= magic.size(); ++i) {
        const char16_t unit = char16_t(uint8_t(t[284 + 2 * i]) | (uint8_t(t[285 + 2 * i]) << 8));
        EXPECT_EQ(unit, i < magic.size() ? magic[i] : u'\0') << "unit " << i;
    }
    EXPECT_TRUE(oneclick::HasTrailer(r.output));
    EXPECT_FALSE(oneclick::HasTrailer(r.library));
}

// Each case breaks one rule and names a fragment its message must contain, so a request refused
// for a different reason still fails the test.
TEST_F(OneClickBuild, RefusedRequests) {
    const std::string lib = Write("lib.so", std::string(400, 'L'));
    const std::string pkg = Write("fw.zip", "x");
    struct Case {
        const char* what;
        oneclick::Request r;
        const char* fragment;
    };
    std::vector<Case> cases;
    {
        oneclick::Request r;
        r.library = lib;
        r.output = dir_ + "/o1";
        // The name ends in "zip", which gives no kind, and no kind is set, so Build stops before
        // it creates the output.
        r.slots[1].path = pkg;
        cases.push_back({"unknown kind", r, "package kind"});
    }
    {
        oneclick::Request r;
        r.library = lib;
        r.output = dir_ + "/o2";
        // This one fails only after the output was created and the library copied, so it covers
        // the removal of a partial file.
        r.slots[0].path = dir_ + "/missing.tar";
        cases.push_back({"missing package", r, "cannot append"});
    }
    {
        oneclick::Request r;
        r.library = lib;
        r.output = lib;
        cases.push_back({"output is library", r, "must not be the library"});
    }
    {
        oneclick::Request r;
        r.library = lib;
        r.output = dir_ + "/o3";
        r.slots[0].path = pkg;
        r.slots[0].kind = 1;
        // 66 + 4 = 70 characters, above the limit of 65.
        r.slots[0].name = std::string(66, 'n') + ".tar";
        cases.push_back({"long name", r, "65"});
    }
    for (auto& c : cases) {
        oneclick::Layout l;
        std::string err;
        EXPECT_FALSE(oneclick::Build(c.r, &l, &err)) << c.what;
        EXPECT_NE(err.find(c.fragment), std::string::npos) << c.what << ": " << err;
        // Where the output is the library itself, the file must of course still exist, so that
        // case is left out.
        if (c.r.output != lib) {
            EXPECT_FALSE(fs::exists(c.r.output)) << c.what;
        }
    }
    // A library that already carries a trailer is refused.
    oneclick::Request ok;
    // With no packages and no table the build still succeeds and writes the library plus a
    // trailer, which is all the second build needs to refuse it.
    ok.library = lib;
    ok.output = dir_ + "/once.so";
    oneclick::Layout l;
    std::string err;
    ASSERT_TRUE(oneclick::Build(ok, &l, &err)) << err;
    oneclick::Request twice;
    twice.library = ok.output;
    twice.output = dir_ + "/twice.so";
    EXPECT_FALSE(oneclick::Build(twice, &l, &err));
    EXPECT_NE(err.find("already"), std::string::npos) << err;
}

} // namespace

namespace {

// The command line, as distributors use it: options map to the trailer fields.
TEST_F(OneClickBuild, CommandLine) {
    // The name image.img has none of the known endings, so a package kind must be given; the last
    // case leaves it out on purpose.
    const std::string lib = Write("lib.so", std::string(64, 'L'));
    const std::string pkg = Write("image.img", std::string(600, 'I'));
    const std::string out = dir_ + "/out.so";
    struct Case {
        std::string args;
        int status;
    };
    // Status 2 stands for a command line that main refuses, status 1 for a request that Build
    // refuses. The successful case sets every numeric option to something other than its default.
    const Case cases[] = {
        {"--library " + lib + " --output " + out + " --slot2 " + pkg +
             " --kind2 7 --name2 other.tar --repartition 1 --param-a 0x10 --param-b -1"
             " --extra-end 0",
         0},
        {"--library " + lib + " --output " + out + " --slot3 " + pkg, 2},
        {"--library " + lib + " --output " + out + " --kind0 zip", 2},
        {"--library " + lib, 1},                                          // no output file
        {"--library " + lib + " --output " + out + " --slot0 " + pkg, 1}, // kind unknown
    };
    for (const auto& c : cases) {
        // The arguments go through the shell unquoted, which works because the temporary paths
        // contain no spaces.
        const std::string cmd =
            std::string(KAVO_ONECLICK_PROGRAM) + " " + c.args + " >/dev/null 2>&1";
        const int rc = std::system(cmd.c_str());
        // system returns a wait status, not the exit code; the code can be read only if the
        // program ended normally.
        ASSERT_TRUE(WIFEXITED(rc)) << c.args;
        EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.args;
        if (c.status == 0) {
            const std::string b = Read(out);
            ASSERT_EQ(b.size(), 64u + 600u + 352u);
            const std::string t = b.substr(b.size() - 352);
            EXPECT_EQ(Word(t, 8), 1);
            EXPECT_EQ(Word(t, 92), 0x10);
            EXPECT_EQ(Word(t, 88), -1);
            EXPECT_EQ(Word(t, 348), 0);
            // Slot 2 is the only package, so it starts right after the 64 bytes of the library.
            EXPECT_EQ(Word(t, 172), 64);
            EXPECT_EQ(Word(t, 176), 600);
            EXPECT_EQ(uint8_t(t[180]), 7);
            // The name from --name2 is stored in place of the file's own name, image.img.
            EXPECT_EQ(t.substr(182, 10), std::string("other.tar\0", 10));
        }
    }
}

} // namespace
