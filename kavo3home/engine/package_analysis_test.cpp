// Tests of package analysis: record names of raw files, and the analysis step with packages made
// by the system's tar and md5sum.
#include "engine/package_analysis.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace kavo::package;

// The limit is 31 bytes for the whole name, ending included: 27 letters plus ".bin" make 31 and
// fit, 28 plus ".bin" make 32 and are refused. The accented case fails under a code page of one
// byte per letter (204 bytes, over 31) and of two (404 bytes, over the buffer as well).
TEST(PackageRawName, FitsTheRecordOrIsRefused) {
    struct Case {
        std::wstring wide;
        bool fits;
        std::string name;
    };
    const Case cases[] = {
        {L"modem.bin", true, "modem.bin"},
        {std::wstring(27, L'r') + L".bin", true, std::string(27, 'r') + ".bin"},
        {std::wstring(28, L'r') + L".bin", false, ""},
        // Too long even for the conversion buffer: must not come back as an empty name.
        {std::wstring(200, L'\u00e9') + L".bin", false, ""},
    };
    for (const auto& c : cases) {
        std::string name;
        EXPECT_EQ(RecordNameFromWide(c.wide.c_str(), &name), c.fits) << c.wide.size();
        // A refused name can still be filled in: the 32-character case converts and is stored
        // before the length test returns false. The text therefore counts only when the call
        // returned true.
        if (c.fits) {
            EXPECT_EQ(name, c.name);
        }
    }
}

} // namespace

// ---- the analysis step, with packages made by the system's tar and md5sum ----------------

#include <filesystem>
#include <thread>

#include "engine/download_engine.h"
#include "engine/file_source.h"
#include "engine/package_fixtures.h"
#include "format/md5.h"
#include "oneclick.h"

namespace {

using kavotest::HostMessage;
using kavotest::HostWindow;
using packagetest::TempDir;

struct Expected {
    std::string name;
    // Counted from the start of the file that holds the bytes: the archive in path mode, the whole
    // library file in one-click mode.
    uint32_t offset;
    uint32_t size;
};

// Compares a slot's records in order. A wrong count ends only this helper, which keeps the loop
// from indexing past either list; the calling test goes on.
void ExpectRecords(const FileList& list, const std::vector<Expected>& expected) {
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_STREQ(list[i]->fileName, expected[i].name.c_str()) << "record " << i;
        EXPECT_EQ(list[i]->dataOffset, expected[i].offset) << "record " << i;
        EXPECT_EQ(list[i]->dataSize, expected[i].size) << "record " << i;
        // Analysis fills in just the name, offset and size. This and the next three checks hold
        // the remaining fields to what NewFileRecord gave them, so a step that started to set them
        // here would show up.
        EXPECT_EQ(uint32_t(list[i]->identifier), 0x80000000u) << "record " << i;
        EXPECT_EQ(list[i]->deviceType, 0);
        EXPECT_EQ(list[i]->pageSize, 0);
        EXPECT_EQ(list[i]->partitionName[0], 0);
    }
}

// Keeps the log texts only, so a test can compare the complete list and catch an extra, missing or
// reordered line, not just the presence of one.
std::vector<std::wstring> Logs(const std::vector<HostMessage>& all) {
    std::vector<std::wstring> out;
    for (const auto& m : packagetest::WithId(all, DLMSG_LOG))
        out.push_back(m.text);
    return out;
}

// Does what a host does to hand over a package: a non-zero pathSet makes StepAnalyzeFiles look at
// the slot, and the path's ending then picks the kind. At most 259 units are copied and the last
// unit of the field is never written, so a path that long relies on a NUL already being there.
void SetSlot(CDownloadEngine& e, int slot, const std::wstring& path) {
    e.options.pathSet[slot] = 1;
    wcsncpy(e.options.paths[slot], path.c_str(), KAVO_PATH_UNITS - 1);
}

// Each test gets its own directory and window. The engine is a local of the test body, so it is
// destroyed before the window whose handle it holds and the directory whose files it reads.
class AnalyzeFiles : public ::testing::Test {
protected:
    TempDir dir;
    HostWindow host;
};

// Uses slots 0 and 3 with a gap between them, an upper-case ending, and two members whose names
// differ only in case. Those two are written as separate files first, so the test needs a file
// system that tells case apart.
TEST_F(AnalyzeFiles, TarMembersInArchiveOrder) {
    dir.Write("empty.bin", "");
    dir.Write("one.bin", "x");
    dir.Write("block.bin", packagetest::Pattern(512, 1));
    dir.Write("big.bin", packagetest::Pattern(131073, 2));
    dir.Write("Boot.img", "a");
    dir.Write("BOOT.IMG", "bb");
    dir.Write("modem_qsc6085.bin", packagetest::Pattern(700, 3));
    ASSERT_TRUE(dir.Tar("fw.tar", {"empty.bin", "one.bin", "block.bin", "big.bin"}));
    ASSERT_TRUE(dir.Tar("second.TAR", {"Boot.img", "BOOT.IMG", "modem_qsc6085.bin"}));
    CDownloadEngine e(host.Handle(), 5);
    SetSlot(e, 0, dir.WidePath("fw.tar"));
    SetSlot(e, 3, dir.WidePath("second.TAR"));
    ASSERT_TRUE(e.StepAnalyzeFiles());
    // A member takes a 512-byte header plus its data rounded up to 512. empty.bin has its header
    // at 0 and no data, so one.bin's header is at 512 and its data at 1024; that one byte fills a
    // block, which puts block.bin's header at 1536 and its data at 2048, and big.bin's data at
    // 3072.
    ExpectRecords(e.fileLists[0], {{"empty.bin", 512, 0},
                                   {"one.bin", 1024, 1},
                                   {"block.bin", 2048, 512},
                                   {"big.bin", 3072, 131073}});
    ExpectRecords(e.fileLists[3],
                  {{"Boot.img", 512, 1}, {"BOOT.IMG", 1536, 2}, {"modem_qsc6085.bin", 2560, 700}});
    EXPECT_TRUE(e.fileLists[1].empty());
    // The total runs on across slots and counts member data alone, without headers or padding:
    // 132289 bytes here.
    EXPECT_EQ(e.totalBytes, 0u + 1 + 512 + 131073 + 1 + 2 + 700);
    // The engine's greeting precedes the analysis line and shows the 5 passed to the constructor.
    // Comparing the full list also proves that a plain tar goes through no MD5 check.
    EXPECT_EQ(Logs(host.Messages()),
              (std::vector<std::wstring>{L"Kavo v.3 engine (ID:5)..", L"File analysis.."}));
    EXPECT_TRUE(packagetest::WithId(host.Messages(), DLMSG_ERROR).empty());
    // The records point at the members' bytes.
    const std::string tar = dir.Read("fw.tar");
    // 131073 is 256 blocks of 512 plus one byte, so the member ends just inside a further block,
    // and the comparison covers that last byte too.
    EXPECT_EQ(tar.substr(3072, 131073), packagetest::Pattern(131073, 2));
}

// A raw file has no header to skip, so its record starts at 0 and spans the whole length. The name
// keeps its case although the ending is matched in upper case.
TEST_F(AnalyzeFiles, RawFileIsOneRecord) {
    dir.Write("modem.BIN", packagetest::Pattern(1000, 4));
    CDownloadEngine e(host.Handle(), 5);
    SetSlot(e, 1, dir.WidePath("modem.BIN"));
    ASSERT_TRUE(e.StepAnalyzeFiles());
    ExpectRecords(e.fileLists[1], {{"modem.BIN", 0, 1000}});
    EXPECT_EQ(e.totalBytes, 1000u);
}

// Follows a good package through the whole path: digest over the archive part, comparison with the
// line at the end, then a second pass from the start that lists the members.
TEST_F(AnalyzeFiles, Md5PackageChecksThenLists) {
    dir.Write("zImage", packagetest::Pattern(5000, 5));
    dir.Write("system.img", packagetest::Pattern(20000, 6));
    ASSERT_TRUE(dir.Tar("image.tar", {"zImage", "system.img"}));
    const std::string tarBytes = dir.Read("image.tar");
    const std::string package = dir.Md5Package("image.tar");
    ASSERT_EQ(package, "image.tar.md5");
    // md5sum writes the digest in lower case, two spaces, the archive's name and a line feed.
    const std::string md5 = dir.Read(package);
    // The line is 32 digits, two spaces, the 9 characters of image.tar and a line feed: 44 bytes.
    // The engine gets the same 44 from the package's own name, 13 characters plus 31, so the
    // length of that name decides where the hashed part ends.
    ASSERT_EQ(md5.size(), tarBytes.size() + 13 + 31);
    CDownloadEngine e(host.Handle(), 5);
    SetSlot(e, 2, dir.WidePath(package));
    ASSERT_TRUE(e.StepAnalyzeFiles());
    // zImage's 5000 bytes are padded to 5120, so the next header is at 5632 and system.img's data
    // at 6144.
    ExpectRecords(e.fileLists[2], {{"zImage", 512, 5000}, {"system.img", 6144, 20000}});
    // The finish line is sent before the digests are compared, and "Leave CS.." only after they
    // match. The wording is that of path mode; one-click mode has a finish line of its own.
    EXPECT_EQ(Logs(host.Messages()),
              (std::vector<std::wstring>{
                  L"Kavo v.3 engine (ID:5)..", L"File analysis..", L"Enter CS for MD5..",
                  L"Check MD5.. Do not unplug the cable..", L" Please wait..",
                  L"Checking MD5 finished Sucessfully..", L"Leave CS.."}));
    EXPECT_TRUE(packagetest::WithId(host.Messages(), DLMSG_ERROR).empty());
}

// Each refused package: the step fails, and the host gets one DLMSG_ERROR with this code and
// text (texts of the string table are empty, so a "%s (Line: %d)" text is only its number).
struct RefusalCase {
    // Printed with a failed check, as all the cases run in one test.
    const char* what;
    // Runs in a fresh directory. The cases for missing files create nothing and only return a
    // name, whose ending still decides which analysis tries to open it.
    std::function<std::string(TempDir&)> make; // returns the package's file name
    // In these cases 1 stands for a package that can't be opened or used, 6 for one that fails its
    // MD5 check or is too short to have one.
    LPARAM code;
    std::wstring text;
};

std::vector<RefusalCase> RefusalCases() {
    return {
        {"zip ending", [](TempDir& d) { return d.Write("fw.zip", "x"), std::string("fw.zip"); }, 1,
         L"Unknown package type: fw.zip"},
        {"missing tar", [](TempDir&) { return std::string("missing.tar"); }, 1, L" (Line: 194)"},
        {"missing raw", [](TempDir&) { return std::string("missing.bin"); }, 1, L" (Line: 343)"},
        {"missing md5", [](TempDir&) { return std::string("missing.tar.md5"); }, 1,
         L" (Line: 442)"},
        {"32-character member name",
         [](TempDir& d) {
             // A tar header has room for 100 characters of name, so the archive itself is valid.
             // The refusal comes from the record, which takes 31.
             d.Write(std::string(32, 'n'), "x");
             d.Tar("long.tar", {std::string(32, 'n')});
             return std::string("long.tar");
         },
         1, L"File name too long: " + std::wstring(32, L'n')},
        {"32-character raw file name",
         [](TempDir& d) {
             const std::string name = std::string(28, 'r') + ".bin";
             d.Write(name, "x");
             return name;
         },
         1, L"File name too long: " + std::wstring(28, L'r') + L".bin"},
        {"size field that is no tar number",
         [](TempDir& d) {
             d.Write("a.img", "abc");
             d.Tar("bad.tar", {"a.img"});
             std::string t = d.Read("bad.tar");
             // A tar header keeps the member's size from byte 124 on. The name at the front of the
             // header stays as it was, which is why the report can still quote a.img.
             t.replace(124, 12, "0000000x003");
             d.Write("bad.tar", t);
             return std::string("bad.tar");
         },
         1, L"Bad tar header (size field): a.img"},
        {"md5 package shorter than its line",
         [](TempDir& d) {
             // The name s.tar.md5 has 9 characters, so its line would be 40 bytes and 30 are too
             // few. The length is tested before the subtraction that gives the hashed size, which
             // would otherwise wrap around.
             return d.Write("s.tar.md5", std::string(30, '0')), std::string("s.tar.md5");
         },
         6, L"Package shorter than its MD5 line"},
        {"md5 package changed by one byte",
         [](TempDir& d) {
             d.Write("boot.img", packagetest::Pattern(3000, 9));
             d.Tar("c.tar", {"boot.img"});
             const std::string name = d.Md5Package("c.tar");
             std::string t = d.Read(name);
             // Byte 1512 lies in boot.img's data, behind the 512-byte header. The archive still
             // parses, so nothing but the digest can reveal the change.
             t[512 + 1000] = char(t[512 + 1000] ^ 0x01);
             d.Write(name, t);
             return name;
         },
         6, L""},
    };
}

// Packages whose record offsets or sizes would not fit 32 bits (sparse files: no disk used).
TEST_F(AnalyzeFiles, PackagesOverFourGiBAreRefused) {
    // The low 32 bits of this length are 4096, so a length cut to 32 bits would look like a small,
    // valid package. The 4096 also exceeds the 42-byte MD5 line of big.tar.md5, which keeps that
    // package over the limit after the line is subtracted.
    const uintmax_t length = 0x100000000ull + 4096;
    struct Case {
        std::string name;
        bool tar; // a tar header at the start, as a real archive would have
    };
    const Case cases[] = {{"big.tar", true}, {"big.bin", false}, {"big.tar.md5", true}};
    for (const auto& c : cases) {
        TempDir d;
        HostWindow h;
        if (c.tar) {
            d.Write("boot.img", "abc");
            // big.tar.md5 is a plain archive without a digest line. That does not matter, since
            // the size is refused before anything is hashed.
            ASSERT_TRUE(d.Tar(c.name, {"boot.img"})) << c.name;
        } else {
            d.Write(c.name, "raw");
        }
        // Growing the file keeps the real header at its start. If the size check were missing, the
        // tar walk would find boot.img and add a record, which the empty-list check below would
        // catch.
        std::filesystem::resize_file(d.Path(c.name), length);
        CDownloadEngine e(h.Handle(), 5);
        SetSlot(e, 0, d.WidePath(c.name));
        EXPECT_FALSE(e.StepAnalyzeFiles()) << c.name;
        const auto errors = packagetest::WithId(h.Messages(), DLMSG_ERROR);
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(errors[0].lParam, 1) << c.name;
        EXPECT_EQ(errors[0].text, L"File too large: " + std::wstring(c.name.begin(), c.name.end()))
            << c.name;
        EXPECT_TRUE(e.fileLists[0].empty()) << c.name;
    }
}

TEST_F(AnalyzeFiles, RefusedPackages) {
    for (const auto& c : RefusalCases()) {
        TempDir d;
        // A window for each case, so the single error expected below can't come from an earlier
        // one.
        HostWindow h;
        const std::string name = c.make(d);
        CDownloadEngine e(h.Handle(), 5);
        SetSlot(e, 0, d.WidePath(name));
        EXPECT_FALSE(e.StepAnalyzeFiles()) << c.what;
        const auto errors = packagetest::WithId(h.Messages(), DLMSG_ERROR);
        ASSERT_EQ(errors.size(), 1u) << c.what;
        EXPECT_EQ(errors[0].lParam, c.code) << c.what;
        EXPECT_EQ(errors[0].text, c.text) << c.what;
    }
}

// On a mismatch the host still gets the finish line, then the error, and no "Leave CS.."; the lock
// is released when the analysis routine returns. A host must take the error, not the finish line,
// as the outcome.
TEST_F(AnalyzeFiles, Md5MismatchIsReportedAfterTheFinishLine) {
    dir.Write("boot.img", packagetest::Pattern(3000, 9));
    ASSERT_TRUE(dir.Tar("c.tar", {"boot.img"}));
    const std::string name = dir.Md5Package("c.tar");
    std::string t = dir.Read(name);
    // Byte 100 is inside the first tar header, so this also shows that the digest covers headers
    // and not just member data.
    t[100] = char(t[100] ^ 0x20);
    dir.Write(name, t);
    CDownloadEngine e(host.Handle(), 5);
    SetSlot(e, 0, dir.WidePath(name));
    EXPECT_FALSE(e.StepAnalyzeFiles());
    const auto all = host.Messages();
    // Guards the index two from the end in the next check.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2].text, L"Checking MD5 finished Sucessfully..");
    EXPECT_EQ(all.back().id, DLMSG_ERROR);
    EXPECT_EQ(all.back().lParam, 6);
    EXPECT_TRUE(e.fileLists[0].empty());
    EXPECT_FALSE(packagetest::HasMessage(all, DLMSG_LOG, L"Leave CS.."));
}

// Two engines on two threads check MD5 packages at once: the second "Enter CS for MD5.." comes
// only after the first "Leave CS.." (or the first one's failure report).
TEST(AnalyzeFilesLocks, Md5ChecksOfTwoEnginesDoNotOverlap) {
    // Path mode and one-click mode use different locks, so each has to be tried, both with a first
    // engine that succeeds and with one that fails and leaves by the error path.
    for (bool oneClickMode : {false, true}) {
        for (bool firstFails : {false, true}) {
            const std::string where = std::string(oneClickMode ? "one-click" : "by path") +
                                      (firstFails ? ", first fails" : "");
            TempDir d;
            // 24 MiB make each digest take a while, so that the two threads would overlap if
            // nothing held one of them back.
            d.Write("system.img", packagetest::Pattern(24u << 20, 11));
            ASSERT_TRUE(d.Tar("a.tar", {"system.img"}));
            const std::string good = d.Md5Package("a.tar");
            ASSERT_TRUE(d.Tar("b.tar", {"system.img"}));
            std::string bad = d.Md5Package("b.tar");
            if (firstFails) {
                std::string t = d.Read(bad);
                t[4096] = char(t[4096] ^ 1);
                d.Write(bad, t);
            } else {
                // Both engines then read one package. The analysis opens it for reading and denies
                // only writers, so two open handles can exist side by side.
                bad = good;
            }
            // Both windows write to this one timeline, which puts the messages of the two engines
            // into a single order. Separate lists could not show an overlap.
            kavotest::Timeline timeline;
            HostWindow h1(&timeline), h2(&timeline);
            CDownloadEngine e1(h1.Handle(), 1), e2(h2.Handle(), 2);
            if (oneClickMode) {
                const std::string lib = d.Write("Kavo3Home.dll", std::string(1000, 'L'));
                for (auto [engine, package] : {std::pair{&e1, bad}, std::pair{&e2, good}}) {
                    oneclick::Request r;
                    r.library = lib;
                    r.output = d.Path(package + ".dll");
                    r.slots[0].path = d.Path(package);
                    oneclick::Layout l;
                    std::string err;
                    ASSERT_TRUE(oneclick::Build(r, &l, &err)) << err;
                    engine->DetectOneClick(kavotest::Widen(r.output).c_str());
                    // oneClick selects the trailer branch of StepAnalyzeFiles. If detection
                    // failed, the engine would look at its empty path slots and the lock would
                    // never be taken.
                    ASSERT_EQ(engine->oneClick, 1);
                }
            } else {
                SetSlot(e1, 0, d.WidePath(bad));
                SetSlot(e2, 0, d.WidePath(good));
            }
            // Each flag is written by one thread and read only after the joins, so neither needs
            // to be atomic.
            bool ok1 = false, ok2 = false;
            std::thread t1([&] { ok1 = e1.StepAnalyzeFiles(); });
            std::thread t2([&] { ok2 = e2.StepAnalyzeFiles(); });
            t1.join();
            t2.join();
            EXPECT_EQ(ok1, !firstFails) << where;
            // The second engine must succeed even when the first fails: a failed check that kept
            // the lock would leave this thread waiting forever.
            EXPECT_TRUE(ok2) << where;
            // Inside the lock (Enter .. Leave, or Enter .. error) no other Enter appears.
            int enters = 0;
            // Either thread may get the lock first; the scan only asks that the sections don't
            // interleave. Both "Leave CS.." and the error report are sent while the lock is still
            // held, so they come before the other engine's Enter.
            bool inside = false;
            for (const auto& ev : timeline.Snapshot()) {
                if (ev.find("Enter CS for MD5..") != std::string::npos) {
                    EXPECT_FALSE(inside) << "second Enter before the first left, " << where;
                    inside = true;
                    ++enters;
                } else if (ev.find("Leave CS..") != std::string::npos ||
                           ev.rfind("host " + std::to_string(DLMSG_ERROR) + " ", 0) == 0) {
                    inside = false;
                }
            }
            // Without this count the scan would also pass if an engine never reached its MD5
            // check.
            EXPECT_EQ(enters, 2) << where;
        }
    }
}

// One-click mode: the packages inside a library file built by kavo-oneclick.
class OneClickAnalysis : public ::testing::Test {
protected:
    // Builds the one-click library and puts the engine into one-click mode on it.
    void Build(oneclick::Request r) {
        r.library = dir.Write("Kavo3Home.dll", std::string(3000, 'L'));
        r.output = dir.Path("oneclick.dll");
        std::string err;
        ASSERT_TRUE(oneclick::Build(r, &layout, &err)) << err;
        engine = std::make_unique<CDownloadEngine>(host.Handle(), 5);
        engine->DetectOneClick(dir.WidePath("oneclick.dll").c_str());
        ASSERT_EQ(engine->oneClick, 1);
    }
    TempDir dir;
    HostWindow host;
    oneclick::Layout layout;
    // Declared last and so destroyed first, while the window it reports to and the directory with
    // its library file still exist.
    std::unique_ptr<CDownloadEngine> engine;
};

// Puts one package of each kind, tar, raw and MD5, into the three slots and checks that every
// record is placed by its position in the library file.
TEST_F(OneClickAnalysis, RecordsPointIntoTheLibraryFile) {
    dir.Write("zImage", packagetest::Pattern(1500, 1));
    dir.Write("factoryfs.img", packagetest::Pattern(600, 2));
    ASSERT_TRUE(dir.Tar("pda.tar", {"zImage", "factoryfs.img"}));
    dir.Write("cache.img", packagetest::Pattern(100, 3));
    ASSERT_TRUE(dir.Tar("csc.tar", {"cache.img"}));
    const std::string md5 = dir.Md5Package("csc.tar");
    dir.Write("modem.bin", packagetest::Pattern(777, 4));
    oneclick::Request r;
    r.slots[0].path = dir.Path("pda.tar");
    r.slots[1].path = dir.Path("modem.bin");
    r.slots[2].path = dir.Path(md5);
    // A failed assertion inside Build returns from Build alone. This stops the test as well,
    // before it uses an engine that was never created.
    ASSERT_NO_FATAL_FAILURE(Build(r));
    // Options from the host are ignored in one-click mode.
    SetSlot(*engine, 0, L"/nonexistent/ignored.tar");
    ASSERT_TRUE(engine->StepAnalyzeFiles());
    // The package starts as the builder laid them out. A record's offset is this start plus the
    // position inside the package: zImage's 1500 bytes are padded to 1536, so factoryfs.img has
    // its header at 2048 and its data at a + 2560, while the raw image begins at b itself.
    const uint32_t a = uint32_t(layout.offset[0]), b = uint32_t(layout.offset[1]),
                   c = uint32_t(layout.offset[2]);
    ExpectRecords(engine->fileLists[0],
                  {{"zImage", a + 512, 1500}, {"factoryfs.img", a + 2560, 600}});
    ExpectRecords(engine->fileLists[1], {{"modem.bin", b, 777}});
    ExpectRecords(engine->fileLists[2], {{"cache.img", c + 512, 100}});
    EXPECT_TRUE(packagetest::HasMessage(host.Messages(), DLMSG_LOG,
                                        L"MD5 checking finished Sucessfully.."));
    EXPECT_TRUE(packagetest::HasMessage(host.Messages(), DLMSG_LOG, L"Leave CS.."));
    EXPECT_EQ(engine->totalBytes, 1500u + 600 + 777 + 100);
}

// Only the name is borrowed from slot 1; offset and size remain those of slot 0. The kind is set
// by hand so that slot 0 is read as a raw image.
TEST_F(OneClickAnalysis, RawSlotZeroTakesSlotOnesName) {
    dir.Write("param.lfs", packagetest::Pattern(50, 1));
    dir.Write("amss.bin", packagetest::Pattern(60, 2));
    oneclick::Request r;
    r.slots[0].path = dir.Path("param.lfs");
    r.slots[0].kind = 2;
    r.slots[1].path = dir.Path("amss.bin");
    ASSERT_NO_FATAL_FAILURE(Build(r));
    ASSERT_TRUE(engine->StepAnalyzeFiles());
    ExpectRecords(engine->fileLists[0], {{"amss.bin", uint32_t(layout.offset[0]), 50}});
}

TEST_F(OneClickAnalysis, RefusedSlots) {
    struct Case {
        const char* what;
        uint16_t kind;
        bool corrupt;
        int32_t size; // written over the trailer's slot 0 size, 0: as built
        LPARAM code;
        std::wstring text;
        std::string slot1Name = {}; // non-empty: the package also goes to slot 1 (raw), so named
        int32_t offset = 0;         // written over the trailer's slot 0 offset, 0: as built
    };
    const std::wstring outside = L"Package of one-click slot 0 lies outside the library file";
    // The trailer's sizes are tested before its kind: a size of 0 skips the slot, a negative one
    // is refused whatever the kind says.
    const Case cases[] = {
        {"unknown kind", 7, false, 0, 1, L"Unknown package kind 7 in one-click slot 0"},
        {"md5 mismatch", 3, true, 0, 6, L""},
        {"negative size", 1, false, -512, 1, L"Bad package place in one-click slot 0"},
        // A raw slot takes slot 1's name, which must fit the record.
        {"raw with a 32-character name", 2, false, 0, 1,
         L"File name too long: " + std::wstring(32, L'n'), std::string(32, 'n')},
        // A slot past the end read as an empty archive (a run with nothing written), and an MD5
        // slot hashed padding.
        {"tar slot offset past the end", 1, false, 0, 1, outside, "", 1 << 20},
        {"tar slot size past the end", 1, false, 1 << 20, 1, outside},
        {"md5 slot size past the end", 3, false, 1 << 30, 1, outside},
        {"raw slot size past the end", 2, false, 1 << 20, 1, outside},
    };
    for (const auto& c : cases) {
        TempDir d;
        HostWindow h;
        d.Write("boot.img", packagetest::Pattern(2000, 5));
        ASSERT_TRUE(d.Tar("p.tar", {"boot.img"}));
        // The same .md5 file goes into the slot for every case. In one-click mode the kind stored
        // in the trailer decides how a slot is read, not the ending of the file it was built from.
        std::string name = d.Md5Package("p.tar");
        if (c.corrupt) {
            std::string t = d.Read(name);
            t[700] = char(t[700] ^ 4);
            d.Write(name, t);
        }
        oneclick::Request r;
        r.library = d.Write("Kavo3Home.dll", std::string(100, 'L'));
        r.output = d.Path("oc.dll");
        r.slots[0].path = d.Path(name);
        r.slots[0].kind = c.kind;
        // Slot 0 is analysed first and already fails on the name taken from slot 1, so the loop
        // ends before slot 1 and there is still just one error.
        if (!c.slot1Name.empty()) {
            r.slots[1].path = d.Path(name);
            r.slots[1].kind = 2;
            r.slots[1].name = c.slot1Name;
        }
        oneclick::Layout l;
        std::string err;
        ASSERT_TRUE(oneclick::Build(r, &l, &err)) << err;
        // The trailer is the last 352 bytes of the library, with slot 0's offset at byte 12 and
        // its size at byte 16. The file has to be changed before DetectOneClick reads it.
        if (c.size != 0 || c.offset != 0) {
            std::string lib = d.Read("oc.dll");
            if (c.size != 0)
                std::memcpy(&lib[lib.size() - 352 + 16], &c.size, 4);
            if (c.offset != 0)
                std::memcpy(&lib[lib.size() - 352 + 12], &c.offset, 4);
            d.Write("oc.dll", lib);
        }
        CDownloadEngine e(h.Handle(), 5);
        e.DetectOneClick(d.WidePath("oc.dll").c_str());
        ASSERT_EQ(e.oneClick, 1);
        EXPECT_FALSE(e.StepAnalyzeFiles()) << c.what;
        const auto errors = packagetest::WithId(h.Messages(), DLMSG_ERROR);
        ASSERT_EQ(errors.size(), 1u) << c.what;
        EXPECT_EQ(errors[0].lParam, c.code) << c.what;
        EXPECT_EQ(errors[0].text, c.text) << c.what;
    }
}

// Asks for 5 bytes of a 3-byte file: the digest must cover the full count, with zeros in place of
// the bytes that could not be read.
TEST(PackageFileDigest, ShortFileHashesAsZeroPadded) {
    TempDir d;
    d.Write("f.bin", "abc");
    CFile f;
    ASSERT_TRUE(f.Open(d.WidePath("f.bin").c_str(), CFile::modeRead | CFile::typeBinary));
    std::vector<uint8_t> buffer(16);
    CFileSource source(f);
    const std::string got = CMD5::GetFileDigest(source, buffer.data(), 5);
    const char padded[5] = {'a', 'b', 'c', 0, 0};
    EXPECT_EQ(got, CMD5::DigestHex(padded, 5));
    // The source has no position of its own and the first digest left the file at its end, so the
    // second needs this rewind to see "abc" again.
    f.SeekToBegin();
    // The well-known MD5 of "abc", in upper case as the engine writes digests. md5sum writes lower
    // case, so the two can't be compared letter by letter without regard to case.
    EXPECT_EQ(CMD5::GetFileDigest(source, buffer.data(), 3), "900150983CD24FB0D6963F7D28E17F72");
}

} // namespace

namespace {

// The engine's own size-field parser: the same digits up to the first NUL, at most 12 of them.
TEST(PackageSizeField, EngineParserMatchesOnTerminatedFields) {
    // 1750 in octal is 512 + 448 + 40 = 1000. The digit 8 is not refused but counted at its face
    // value, so "18" gives 1 * 8 + 8 = 16, and an empty field gives 0.
    const std::pair<const char*, uint32_t> cases[] = {
        {"00000001750", 1000}, {"00000000000", 0}, {"777", 511}, {"", 0}, {"18", 16}};
    for (const auto& [field, value] : cases) {
        // The zero fill supplies the NUL behind the copied digits; the longest case has 11, which
        // leaves one byte for it.
        char f[12] = {};
        std::memcpy(f, field, std::strlen(field));
        EXPECT_EQ(CDownloadEngine::ParseOctalField(f), value) << field;
    }
    // All 12 bytes are digits, so only the length cap stops the parser from reading beyond the
    // field. Octal 10 is 8.
    const char unterminated[12] = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1', '0'};
    EXPECT_EQ(CDownloadEngine::ParseOctalField(unterminated), 8u);
}

} // namespace
