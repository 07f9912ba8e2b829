// System tests: kavo-host drives the real library through its exports against download-sim,
// and each test checks the exact message lines the host received, what the device was sent and
// that every partition's bytes arrived unchanged.
#include "host_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sys/stat.h>

namespace kvtest {
namespace {

const std::string kLibrary = KAVO_LIBRARY_PATH;
const std::string kPitgen = KAVO_PITGEN_PATH;
const std::string kOneclick = KAVO_ONECLICK_PATH;
// The transfer unit in bytes. Progress advances by it, and the announced group sizes are multiples
// of it: 300000 bytes take three chunks and are announced as 393216.
constexpr size_t kChunk = 131072;

std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines)
        s += "  " + l + "\n";
    return s;
}

// The first list is taken by value, so the caller's list is left as it was and calls can be nested
// to build a whole run.
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One file of a package: the name it has inside the archive and its bytes.
struct Member {
    std::string name;
    std::vector<uint8_t> data;
};

// A tar package made by the tar tool from the given members, in this order.
std::string MakeTar(const TempDir& dir, const std::string& name,
                    const std::vector<Member>& members) {
    // The members get a directory of their own, named after the archive, so they do not mix with
    // the tables and packages in the test's directory.
    std::string src = dir / (name + ".members");
    ::mkdir(src.c_str(), 0755);
    // The members are named without a path and tar runs inside their directory, so the archive
    // holds bare names such as boot.img, which is what the partition table's file names are
    // compared with.
    std::vector<std::string> argv = {"tar", "--format=ustar", "-cf", dir / name};
    for (const auto& m : members) {
        WriteBytes(src + "/" + m.name, m.data);
        argv.push_back(m.name);
    }
    EXPECT_EQ(RunCommand(argv, src, 60000), 0);
    return dir / name;
}

// A tar package followed by the md5sum line of the archive, named <name>.md5.
std::string MakeMd5(const TempDir& dir, const std::string& name,
                    const std::vector<Member>& members) {
    std::string tar = MakeTar(dir, name, members);
    // The digest is taken before anything is appended, so it covers the tar bytes alone. Running
    // in the package's directory with the bare name keeps the path out of the md5sum line.
    EXPECT_EQ(RunCommand({"md5sum", name}, dir.Path(), 60000, dir / "md5.line"), 0);
    std::vector<uint8_t> bytes = ReadBytes(tar);
    std::vector<uint8_t> line = ReadBytes(dir / "md5.line");
    bytes.insert(bytes.end(), line.begin(), line.end());
    WriteBytes(tar + ".md5", bytes);
    return tar + ".md5";
}

// A partition table file made by kavo-pitgen from rows.
std::string MakePit(const TempDir& dir, const std::string& name, const std::vector<PitRow>& rows) {
    // The tool reads one text line of key=value pairs per row, in the order of the rows. Values
    // are written without quotes, so partition and file names used in these tests contain no
    // spaces.
    std::string text;
    for (const auto& r : rows)
        text += "entry kind=" + std::to_string(r.kind) + " type=" + std::to_string(r.deviceType) +
                " id=" + std::to_string(r.identifier) + " attr=" + std::to_string(r.attributes) +
                " page=" + std::to_string(r.pageSize) + " partition=" + r.partition +
                " file=" + r.file + "\n";
    WriteText(dir / (name + ".txt"), text);
    EXPECT_EQ(RunCommand({kPitgen, dir / (name + ".txt"), dir / name}, dir.Path(), 60000), 0);
    // The tests' own builder writes the same bytes, so both ends agree on the format.
    EXPECT_EQ(ReadBytes(dir / name), BuildPit(rows)) << name;
    return dir / name;
}

// One file as the host sees it being sent: its log line, then a progress line per chunk
// with the cumulative count over the whole run.
struct Sent {
    std::string logName;
    // What the progress lines show: the partition name for a file mapped through the table, but
    // the file's own name for the modem image and for slot 1.
    std::string label;
    size_t size;
    bool modem = false;
};

// The counter belongs to the caller and is not reset between files. After boot.img with 131072,
// 262144 and 300000, a one-byte file reports 300001, not 1. The caller can compare the final value
// with the package total.
std::vector<std::string> TransferLines(const std::vector<Sent>& files, uint64_t& sent) {
    std::vector<std::string> v;
    for (const auto& f : files) {
        v.push_back(Msg(4028, 0, f.logName));
        // An empty file skips this loop and leaves just its log line.
        for (size_t done = 0; done < f.size;) {
            // The last chunk is whatever remains: 131073 bytes give one chunk of 131072 and one of
            // 1.
            size_t n = std::min(kChunk, f.size - done);
            done += n;
            sent += n;
            v.push_back(Msg(4026, (long long)sent, f.label));
        }
        // The copy messages come after the file's last progress line, since the device passes the
        // image on once it has all of it.
        if (f.modem) {
            v.push_back(Msg(4028, 0, "Copy modem binary from AP to QSC."));
            v.push_back(Msg(4028, 0, "Please wait about 1 min."));
            v.push_back(Msg(4028, 0, "Copy done"));
        }
    }
    return v;
}

// The device's view of a session without packages, in order: two requests to initialise, three to
// read the table back and two to end. The last one is the extra end request, so taking the first
// six describes a session that stops after 103 0.
const std::vector<std::string> kAllFrameRequests = {
    "request 100 0", "request 100 2 0", "request 101 1", "request 101 2 0",
    "request 101 3", "request 103 0",   "request 103 1"};

// ---------------------------------------------------------------------------------------------
// The session frame, with no packages: handshake, initialisation, read-back, end of session.

TEST(KavoHostSession, FrameAgainstTheSimulator) {
    const auto head = FrameHead(7, 0);
    // The lines up to the connection step. A greeting that fails ends there, before a single
    // request is sent, so those rows expect an empty request list.
    const std::vector<std::string> setup = {head[0], head[1], head[2], head[3]};
    const std::vector<std::string> failedSetup =
        Cat(setup, {Msg(4027, 0, ""), Msg(4025, 0, "Completed..")});
    // Shortens a copy of the list. The count must not exceed its size, because resize would then
    // add empty strings that no run prints.
    auto upTo = [](std::vector<std::string> v, size_t n) {
        v.resize(n);
        return v;
    };
    struct Row {
        const char* what;
        std::vector<std::string> simArgs, hostArgs, lines;
        int hostStatus;
        std::vector<std::string> requests;
    };
    // The result in an error line tells the cases apart: 0xFFFFFFFF is a refusal, 0x00000000 means
    // no answer came, and another value is the wrong echo, such as 0x00000064 (100) where 103 was
    // due. A device that vanishes leaves no such line. With 100.0 stalled the host reports 100
    // twice although the device logged one request. Refused initialisation does not stop the
    // session, but the exit status is still 1.
    const std::vector<Row> rows = {
        {"device answers the greeting", {}, {}, Cat(head, FrameTail()), 0, kAllFrameRequests},
        {"reply in the other letter case", {"--handshake-reply", "kvok"}, {}, failedSetup, 1, {}},
        {"reply of three letters", {"--short", "hello"}, {}, failedSetup, 1, {}},
        {"device silent at the greeting, then gone",
         {"--refuse", "hello", "--timeout-ms", "1500"},
         {},
         failedSetup,
         1,
         {}},
        {"device gone at the greeting", {"--vanish", "hello"}, {}, failedSetup, 1, {}},
        // Silent devices that keep the port open: each wait for an answer is bounded.
        {"device silent at the greeting", {"--stall", "hello"}, {}, failedSetup, 1, {}},
        {"initialisation unanswered",
         {"--stall", "100.0"},
         {},
         Cat(upTo(head, 5), {Msg(4027, 0, "Rqt ID: 100 Fail. (Res: 0x00000000)"),
                             Msg(4027, 0, "Rqt ID: 100 Fail. (Res: 0x00000000)"), head[5],
                             Msg(4027, 0, "Rqt ID: 101 Fail. (Res: 0x00000000)"),
                             Msg(4027, 7, ""), Msg(4025, 0, "Completed..")}),
         1,
         {"request 100 0"}},
        {"total size unanswered",
         {"--stall", "100.2"},
         {},
         Cat(upTo(head, 5), {Msg(4027, 0, "Rqt ID: 100 Fail. (Res: 0x00000000)"), head[5],
                             Msg(4027, 0, "Rqt ID: 101 Fail. (Res: 0x00000000)"),
                             Msg(4027, 7, ""), Msg(4025, 0, "Completed..")}),
         1,
         {"request 100 0", "request 100 2 0"}},
        {"end of session unanswered",
         {"--stall", "103.0"},
         {},
         Cat(head, {Msg(4027, 0, "Rqt ID: 103 Fail. (Res: 0x00000000)"), Msg(4027, 0, ""),
                    Msg(4025, 0, "Completed..")}),
         1,
         upTo(kAllFrameRequests, 6)},
        {"second end request unanswered",
         {"--stall", "103.1"},
         {},
         Cat(head, {Msg(4029, 102, ""), Msg(4027, 0, "Rqt ID: 103 Fail. (Res: 0x00000000)"),
                    Msg(4027, 0, ""), Msg(4025, 0, "Completed..")}),
         1,
         kAllFrameRequests},
        {"both initialisation requests refused",
         {"--refuse", "100"},
         {},
         Cat(Cat(upTo(head, 5), {Msg(4027, 0, "Rqt ID: 100 Fail. (Res: 0xFFFFFFFF)"),
                                 Msg(4027, 0, "Rqt ID: 100 Fail. (Res: 0xFFFFFFFF)")}),
             Cat({head[5], head[6]}, FrameTail())),
         1,
         kAllFrameRequests},
        {"one end request without Kavo_Init",
         {},
         {"--no-init"},
         Cat(head, FrameTail()),
         0,
         upTo(kAllFrameRequests, 6)},
        {"end of session refused",
         {"--refuse", "103.0"},
         {},
         Cat(head, {Msg(4027, 0, "Rqt ID: 103 Fail. (Res: 0xFFFFFFFF)"), Msg(4027, 0, ""),
                    Msg(4025, 0, "Completed..")}),
         1,
         upTo(kAllFrameRequests, 6)},
        {"second end request refused",
         {"--refuse", "103.1"},
         {},
         Cat(head, {Msg(4029, 102, ""), Msg(4027, 0, "Rqt ID: 103 Fail. (Res: 0xFFFFFFFF)"),
                    Msg(4027, 0, ""), Msg(4025, 0, "Completed..")}),
         1,
         kAllFrameRequests},
        {"end of session answered with a wrong echo",
         {"--wrong-echo", "103.0"},
         {},
         Cat(head, {Msg(4027, 0, "Rqt ID: 103 Fail. (Res: 0x00000064)"), Msg(4027, 0, ""),
                    Msg(4025, 0, "Completed..")}),
         1,
         upTo(kAllFrameRequests, 6)},
        {"device gone at the end of session",
         {"--vanish", "103.0"},
         {},
         Cat(head, {Msg(4027, 0, ""), Msg(4025, 0, "Completed..")}),
         1,
         upTo(kAllFrameRequests, 6)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new environment per row gives each simulator its own map, so a host cannot find the
        // port of an earlier row.
        EndToEnd e2e;
        SimInstance& sim = e2e.StartSim(row.simArgs);
        HostResult host = e2e.RunHost(row.hostArgs);
        EXPECT_EQ(host.lines, row.lines) << Joined(host.lines) << host.stderrText;
        EXPECT_EQ(host.status, row.hostStatus);
        EXPECT_FALSE(host.timedOut);
        int simStatus = e2e.FinishSim(sim);
        // Some rows let the device give up or vanish on purpose, so two exit codes are accepted
        // here; the requests and violations below carry the real check.
        EXPECT_TRUE(simStatus == 0 || simStatus == 3) << simStatus;
        EXPECT_EQ(sim.Requests(), row.requests) << Joined(sim.log);
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
    }
}

// Without a device the search gives up (the budget is scaled down) and the connection fails.
TEST(KavoHostSession, NoDevice) {
    struct Row {
        const char* what;
        bool mapExists;
        // The number the host shows when the search fails, both in the COM PORT line and in the
        // engine line: 0 when the map is there but empty, -1 when it does not exist.
        int port;
    };
    for (const Row& row : {Row{"empty map", true, 0}, Row{"no map at all", false, -1}}) {
        SCOPED_TRACE(row.what);
        EndToEnd e2e;
        std::vector<std::string> env;
        // This entry comes after the one RunHost sets itself and so points the library at a
        // directory that was never made.
        if (!row.mapExists)
            env.push_back("KAVO3HOME_SERIALCOMM=" + (e2e.Dir() / "missing"));
        HostResult host = e2e.RunHost({}, env);
        const std::string id = std::to_string(row.port);
        EXPECT_EQ(host.lines,
                  (std::vector<std::string>{Msg(4028, row.port, "COM PORT"),
                                            Msg(4028, 0, "Kavo v.3 engine (ID:" + id + ").."),
                                            Msg(4028, 0, "File analysis.."),
                                            Msg(4028, 0, "SetupConnection.."), Msg(4027, 0, ""),
                                            Msg(4025, 0, "Completed..")}))
            << Joined(host.lines);
        EXPECT_EQ(host.status, 1);
    }
}

// The host finds the simulator through the serial-port map: late entries, and the lowest
// device number when there are several.
TEST(KavoHostSession, FindsThePortThroughTheMap) {
    {
        SCOPED_TRACE("entry published after the search started");
        EndToEnd e2e;
        // StartSim waits for the pty line and not for the map entry, so the host can begin its
        // search while the map is still empty. COM31 in the expected lines shows that the late
        // entry was used.
        SimInstance& sim = e2e.StartSim({"--publish-delay-ms", "1500"}, 2, 31);
        HostResult host = e2e.RunHost({});
        EXPECT_EQ(host.lines, Cat(FrameHead(31, 0), FrameTail())) << Joined(host.lines);
        EXPECT_EQ(e2e.FinishSim(sim), 0);
        EXPECT_EQ(sim.summary.Number("sessions"), 1);
    }
    {
        SCOPED_TRACE("lowest device number wins");
        EndToEnd e2e;
        // The higher device number is started first and has the lower COM number, 9 against 15.
        // Choosing by start order or by COM number would therefore pick the wrong simulator and
        // fail the test.
        SimInstance& high = e2e.StartSim({}, 3, 9);
        SimInstance& low = e2e.StartSim({}, 1, 15);
        HostResult host = e2e.RunHost({});
        EXPECT_EQ(host.lines, Cat(FrameHead(15, 0), FrameTail())) << Joined(host.lines);
        EXPECT_EQ(e2e.FinishSim(low), 0);
        EXPECT_EQ(low.summary.Number("sessions"), 1);
        // No host ever connects to this one, so it would not end by itself and has to be stopped;
        // zero sessions confirm that it was left alone.
        EXPECT_EQ(e2e.StopSim(high), 0);
        EXPECT_EQ(high.summary.Number("sessions"), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Full downloads.

struct Firmware {
    // Members and table rows belong together by index: member i goes to the partition in row i.
    // MappedSends and ExpectStored both depend on it, so a new member needs its row at the same
    // place.
    std::vector<Member> members;
    std::vector<PitRow> table;
};

// Members of 0, 1, 131073 and 300000 bytes, one name matching its entry only without regard
// to case, partitions of device types 0, 1 and 2.
Firmware StandardFirmware() {
    Firmware fw;
    // The sizes cover the edges of the chunk arithmetic: several chunks with a remainder, a single
    // byte, nothing at all, one byte over a chunk, and less than a chunk.
    fw.members = {{"boot.img", PatternBytes(300000, 1)},
                  {"param.lfs", PatternBytes(1, 2)},
                  {"empty.bin", {}},
                  {"factoryfs.rfs", PatternBytes(kChunk + 1, 3)},
                  {"RECOVERY.IMG", PatternBytes(4096, 4)}};
    fw.table = {{0, 1, 3, 0, 0, "KERNEL", "boot.img"},
                {0, 2, 4, 0, 0, "PARAM", "param.lfs"},
                {0, 1, 5, 0, 0, "EMPTY", "empty.bin"},
                {0, 0, 6, 1, 2048, "FACTORYFS", "factoryfs.rfs"},
                {0, 1, 7, 0, 0, "RECOVERY", "recovery.img"}};
    return fw;
}

// The value the host announces in the start line and in request 100 2. For the standard firmware
// it is 300000 + 1 + 0 + 131073 + 4096 = 435170. The sum is 32 bits wide, so the packages built
// here must stay below 4 GiB together.
uint32_t Total(const std::vector<Member>& members) {
    uint32_t t = 0;
    for (const auto& m : members)
        t += uint32_t(m.data.size());
    return t;
}

// The log line uses the name as spelled in the archive, RECOVERY.IMG, while progress uses the
// partition from the row with the same index, RECOVERY.
std::vector<Sent> MappedSends(const Firmware& fw, const std::string& prefix = "") {
    std::vector<Sent> v;
    for (size_t i = 0; i < fw.members.size(); ++i)
        v.push_back(
            {fw.members[i].name, prefix + fw.table[i].partition, fw.members[i].data.size()});
    return v;
}

// Compares the device's output files with the members, looked up by partition name. The prefix
// selects the old table's names when no repartition was done.
void ExpectStored(const SimInstance& sim, const Firmware& fw, const std::string& prefix = "") {
    for (size_t i = 0; i < fw.members.size(); ++i) {
        // Nothing is sent for an empty member, so its partition must have no output file; an empty
        // file there would also be wrong.
        if (fw.members[i].data.empty()) {
            EXPECT_FALSE(Exists(sim.Out(prefix + fw.table[i].partition))) << fw.members[i].name;
            continue;
        }
        EXPECT_EQ(ReadBytes(sim.Out(prefix + fw.table[i].partition)), fw.members[i].data)
            << fw.members[i].name;
    }
}

TEST(KavoHostDownload, FullRunSendsEveryPartitionUnchanged) {
    EndToEnd e2e;
    Firmware fw = StandardFirmware();
    std::string pit = MakePit(e2e.Dir(), "device.pit", fw.table);
    std::string tar = MakeTar(e2e.Dir(), "firmware.tar", fw.members);
    SimInstance& sim = e2e.StartSim({"--pit", pit});
    HostResult host = e2e.RunHost({"--slot0", tar, "--param-a", "5", "--param-b", "6"});

    uint64_t sent = 0;
    auto expected = Cat(Cat(FrameHead(7, Total(fw.members)), TransferLines(MappedSends(fw), sent)),
                        FrameTail());
    EXPECT_EQ(host.lines, expected) << Joined(host.lines) << host.stderrText;
    // Checks the expectation itself: the progress built above has to end exactly at the announced
    // total.
    EXPECT_EQ(sent, Total(fw.members));
    EXPECT_EQ(host.status, 0);
    EXPECT_EQ(e2e.FinishSim(sim), 0);
    EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
    ExpectStored(sim, fw);
    const auto req = sim.Requests();
    // Request 102 2 announces whole chunks, so 131073 bytes appear as 262144, while 102 3 gives
    // the true length. After the length and a 0 come the device type and identifier from the
    // table, then 1 for the last group, then the two host parameters. For factoryfs.rfs that reads
    // 131073, 0, type 0, identifier 6, 1, 5, 6.
    for (std::string line :
         {"request 100 2 " + std::to_string(Total(fw.members)), std::string("request 102 2 393216"),
          std::string("request 102 3 0 300000 0 1 3 1 5 6"),
          std::string("request 102 3 0 1 0 2 4 1 5 6"), std::string("request 102 2 262144"),
          std::string("request 102 3 0 131073 0 0 6 1 5 6"),
          std::string("request 102 3 0 4096 0 1 7 1 5 6")})
        EXPECT_NE(std::find(req.begin(), req.end(), line), req.end()) << line << Joined(req);
    // The empty member is named in the log but never sent.
    EXPECT_EQ(std::count(req.begin(), req.end(), "request 102 0"), 4);
}

// A file one byte longer than the 30 MiB group of device type 1 goes in two groups; progress
// still climbs chunk by chunk to the total.
TEST(KavoHostDownload, FileLargerThanOneGroup) {
    EndToEnd e2e;
    Firmware fw;
    // 30 * 1024 * 1024 is 31457280, so this size leaves a single byte for the second group.
    fw.members = {{"system.img", PatternBytes(31457281, 12)}};
    fw.table = {{0, 1, 9, 0, 0, "SYSTEM", "system.img"}};
    std::string pit = MakePit(e2e.Dir(), "device.pit", fw.table);
    std::string tar = MakeTar(e2e.Dir(), "firmware.tar", fw.members);
    SimInstance& sim = e2e.StartSim({"--pit", pit});
    HostResult host = e2e.RunHost({"--slot0", tar, "--param-a", "5", "--param-b", "6"});
    uint64_t sent = 0;
    auto expected =
        Cat(Cat(FrameHead(7, 31457281), TransferLines(MappedSends(fw), sent)), FrameTail());
    EXPECT_EQ(host.lines, expected) << host.stderrText;
    EXPECT_EQ(e2e.FinishSim(sim), 0);
    EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
    EXPECT_EQ(ReadBytes(sim.Out("SYSTEM")), fw.members[0].data);
    const auto req = sim.Requests();
    // The second group announces a full chunk of 131072 although it holds one byte; its closing
    // request gives the true length 1. The value before 5 and 6 is 0 for the first group and 1 for
    // the last, which is how the device learns that the file is complete.
    const std::vector<std::string> groups = {
        "request 102 0", "request 102 2 31457280", "request 102 3 0 31457280 0 1 9 0 5 6",
        "request 102 0", "request 102 2 131072",   "request 102 3 0 1 0 1 9 1 5 6"};
    // Five requests precede the transfer, two to initialise and three to read the table back, so
    // the groups start at index 5. The size check must come first because the iterators below
    // would otherwise run past the end.
    ASSERT_GE(req.size(), 5 + groups.size());
    EXPECT_EQ(std::vector<std::string>(req.begin() + 5, req.begin() + 5 + long(groups.size())),
              groups);
}

TEST(KavoHostDownload, RepartitionOnAndOff) {
    for (bool repartition : {true, false}) {
        SCOPED_TRACE(repartition ? "repartition on" : "repartition off");
        EndToEnd e2e;
        Firmware fw = StandardFirmware();
        Firmware before = fw;
        // The device's own table names the same files but other partitions: KERNEL with identifier
        // 3 becomes OLD_KERNEL with 53. The progress labels and output file names then show which
        // of the two tables the host used.
        for (auto& r : before.table) {
            r.identifier += 50;
            r.partition = "OLD_" + r.partition;
        }
        std::string devicePit = MakePit(e2e.Dir(), "device.pit", before.table);
        std::string newPit = MakePit(e2e.Dir(), "new.pit", fw.table);
        std::string tar = MakeTar(e2e.Dir(), "firmware.tar", fw.members);
        SimInstance& sim = e2e.StartSim({"--pit", devicePit});
        HostResult host = e2e.RunHost(
            {"--slot0", tar, "--pit", newPit, "--repartition", repartition ? "1" : "0"});

        auto head = FrameHead(7, Total(fw.members));
        // The upload takes place between initialisation and read-back, so its three lines go in
        // front of index 5. With the option off, the table is still passed to the host but must
        // have no effect.
        if (repartition)
            head.insert(head.begin() + 5,
                        {Msg(4026, 0, "Set Partition"), Msg(4028, 0, "Set PIT file.."),
                         Msg(4028, 0, "DO NOT TURN OFF TARGET!!")});
        uint64_t sent = 0;
        // The files go to the table the device returns, which is the new one after an upload.
        const Firmware& mapped = repartition ? fw : before;
        auto expected = Cat(Cat(head, TransferLines(MappedSends(mapped), sent)), FrameTail());
        EXPECT_EQ(host.lines, expected) << Joined(host.lines);
        EXPECT_EQ(e2e.FinishSim(sim), 0);
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
        ExpectStored(sim, fw, repartition ? "" : "OLD_");
        if (repartition) {
            EXPECT_EQ(ReadBytes(sim.Out("uploaded.pit")), ReadBytes(newPit));
            const auto req = sim.Requests();
            // Skips the two initialisation requests and takes the three that make up the upload.
            // The size in the second and third must be that of the whole table file.
            const std::vector<std::string> upload = Part(req, 2, 5);
            std::string size = std::to_string(ReadBytes(newPit).size());
            EXPECT_EQ(upload, (std::vector<std::string>{"request 101 0", "request 101 2 " + size,
                                                        "request 101 3 " + size}));
        } else {
            EXPECT_FALSE(Exists(sim.Out("uploaded.pit")));
        }
    }
}

TEST(KavoHostDownload, ModemImageIsCopiedOn) {
    // The table has the lower-case name in both runs, so the second run shows that the modem image
    // is recognised without regard to case. Log and progress lines keep the spelling from the
    // archive.
    for (std::string name : {"modem_qsc6085.bin", "MODEM_QSC6085.BIN"}) {
        SCOPED_TRACE(name);
        EndToEnd e2e;
        Firmware fw;
        fw.members = {{"boot.img", PatternBytes(1000, 5)}, {name, PatternBytes(200000, 6)}};
        fw.table = {{0, 1, 3, 0, 0, "KERNEL", "boot.img"},
                    {0, 1, 8, 0, 0, "MODEM", "modem_qsc6085.bin"}};
        std::string pit = MakePit(e2e.Dir(), "device.pit", fw.table);
        std::string tar = MakeTar(e2e.Dir(), "firmware.tar", fw.members);
        SimInstance& sim = e2e.StartSim({"--pit", pit});
        HostResult host = e2e.RunHost({"--slot0", tar, "--param-a", "5", "--param-b", "6"});
        uint64_t sent = 0;
        // Progress for the modem image carries on from the first file: 1000, then 132072, then
        // 201000, labelled with the file name instead of MODEM.
        auto expected = Cat(
            Cat(FrameHead(7, 201000),
                TransferLines({{"boot.img", "KERNEL", 1000}, {name, name, 200000, true}}, sent)),
            FrameTail());
        EXPECT_EQ(host.lines, expected) << Joined(host.lines);
        EXPECT_EQ(e2e.FinishSim(sim), 0);
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
        // The image is stored apart from the partitions, as modem.bin, even though the table has a
        // MODEM row for it.
        EXPECT_EQ(ReadBytes(sim.Out("modem.bin")), fw.members[1].data);
        EXPECT_EQ(ReadBytes(sim.Out("KERNEL")), fw.members[0].data);
        const auto req = sim.Requests();
        // The closing request of a modem image has the length and the two parameters but no device
        // type or identifier from the table. Its last value is -1 written as an unsigned 32-bit
        // number.
        EXPECT_NE(std::find(req.begin(), req.end(), "request 102 3 0 200000 5 6 4294967295"),
                  req.end())
            << Joined(req);
    }
}

TEST(KavoHostDownload, SlotOneGoesWithoutPartitionData) {
    EndToEnd e2e;
    Firmware fw;
    fw.members = {{"boot.img", PatternBytes(70000, 7)}};
    fw.table = {{0, 1, 3, 0, 0, "KERNEL", "boot.img"}};
    // Two full chunks and 17 bytes, 262161 in all, so the raw file also ends in a short chunk.
    // With boot.img the announced total is 332161.
    std::vector<uint8_t> raw = PatternBytes(kChunk * 2 + 17, 8);
    std::string pit = MakePit(e2e.Dir(), "device.pit", fw.table);
    std::string tar = MakeTar(e2e.Dir(), "firmware.tar", fw.members);
    WriteBytes(e2e.Dir() / "cache.bin", raw);
    SimInstance& sim = e2e.StartSim({"--pit", pit});
    HostResult host = e2e.RunHost(
        {"--slot0", tar, "--slot1", e2e.Dir() / "cache.bin", "--param-a", "5", "--param-b", "6"});
    uint64_t sent = 0;
    uint32_t total = uint32_t(70000 + raw.size());
    auto expected =
        Cat(Cat(FrameHead(7, total),
                TransferLines(
                    {{"boot.img", "KERNEL", 70000}, {"cache.bin", "cache.bin", raw.size()}}, sent)),
            FrameTail());
    EXPECT_EQ(host.lines, expected) << Joined(host.lines);
    EXPECT_EQ(e2e.FinishSim(sim), 0);
    EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
    // The file has no row in the table, so the device stores it under a running number rather than
    // a partition name.
    EXPECT_EQ(ReadBytes(sim.Out("direct-0")), raw);
    EXPECT_EQ(ReadBytes(sim.Out("KERNEL")), fw.members[0].data);
    const auto req = sim.Requests();
    // The first value after 102 3 is 1 here and 0 for files from slot 0, and neither device type
    // nor identifier follows the length.
    EXPECT_NE(std::find(req.begin(), req.end(),
                        "request 102 3 1 " + std::to_string(raw.size()) + " 5 6 1"),
              req.end())
        << Joined(req);
}

TEST(KavoHostDownload, SlotThreeIsAnalysedButNeverSent) {
    EndToEnd e2e;
    Firmware fw;
    fw.members = {{"boot.img", PatternBytes(5000, 9)}};
    fw.table = {{0, 1, 3, 0, 0, "KERNEL", "boot.img"}};
    std::string pit = MakePit(e2e.Dir(), "device.pit", fw.table);
    std::string tar = MakeTar(e2e.Dir(), "firmware.tar", fw.members);
    SimInstance& sim = e2e.StartSim({"--pit", pit});
    HostResult host = e2e.RunHost({"--slot3", tar});
    // Progress is left out and the error line is matched only by its start, so the test pins the
    // order of events without fixing the error's number or text.
    auto lines = host.WithoutProgress();
    // Seven opening lines, the error and the final message make nine. The check has to stop the
    // test here, since the code below indexes into the list.
    ASSERT_GE(lines.size(), 9u) << Joined(lines);
    // The start line still carries the slot's bytes; the step then fails with an error report
    // and the session is not ended.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), FrameHead(7, 5000));
    EXPECT_EQ(lines[7].rfind("4027 DLMSG_ERROR ", 0), 0u) << lines[7];
    EXPECT_EQ(lines.back(), Msg(4025, 0, "Completed.."));
    // The end notice is sent when a session is closed properly, which must not happen after the
    // failed step.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), Msg(4029, 102, "")), 0);
    EXPECT_EQ(host.status, 1);
    // The exit status is not compared, because the device is left in the middle of a session; the
    // call is still needed to collect the requests read below.
    e2e.FinishSim(sim);
    for (const auto& r : sim.Requests())
        EXPECT_EQ(r.rfind("request 102", 0), std::string::npos) << r;
}

TEST(KavoHostDownload, OneClickLibraryCarriesItsPackages) {
    EndToEnd e2e;
    Firmware fw = StandardFirmware();
    std::string pit = MakePit(e2e.Dir(), "device.pit", fw.table);
    std::string tar = MakeTar(e2e.Dir(), "firmware.tar", fw.members);
    ::mkdir((e2e.Dir() / "oneclick").c_str(), 0755);
    // The tool writes a second library into its own directory, so the one the other tests load
    // stays unchanged.
    std::string library = e2e.Dir() / "oneclick/libkavo3home.so";
    ASSERT_EQ(RunCommand({kOneclick, "--library", kLibrary, "--output", library, "--slot0", tar,
                          "--pit", pit, "--repartition", "1", "--param-a", "7", "--param-b", "8",
                          "--extra-end", "0"},
                         e2e.Dir().Path(), 60000, e2e.Dir() / "oneclick.out"),
              0);
    // The device starts with an empty table: only the table inside the library maps the files.
    SimInstance& sim = e2e.StartSim({});
    // Host options are replaced by the library's own, including the single end request.
    HostResult host = e2e.RunHost({"--library", library, "--param-a", "1", "--param-b", "2"});
    // The package asks for a repartition, so the three upload lines appear although the host was
    // started without that option.
    auto head = FrameHead(7, Total(fw.members));
    head.insert(head.begin() + 5, {Msg(4026, 0, "Set Partition"), Msg(4028, 0, "Set PIT file.."),
                                   Msg(4028, 0, "DO NOT TURN OFF TARGET!!")});
    uint64_t sent = 0;
    auto expected = Cat(Cat(head, TransferLines(MappedSends(fw), sent)), FrameTail());
    EXPECT_EQ(host.lines, expected) << Joined(host.lines) << host.stderrText;
    EXPECT_EQ(e2e.FinishSim(sim), 0);
    EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
    ExpectStored(sim, fw);
    const auto req = sim.Requests();
    ASSERT_FALSE(req.empty());
    // Built with --extra-end 0, the library stops after 103 0, while runs with the host's default
    // go on to 103 1. The check for an empty list must come before back().
    EXPECT_EQ(req.back(), "request 103 0");
    EXPECT_NE(std::find(req.begin(), req.end(), "request 102 3 0 300000 0 1 3 1 7 8"), req.end())
        << Joined(req);
}

TEST(KavoHostDownload, Md5PackagesAreCheckedBeforeAnythingIsSent) {
    // These four lines appear for the damaged package too. The last one says that the check has
    // run, not that the digest matched; the verdict is the message that follows, error 6 or the
    // line for leaving the check.
    const std::vector<std::string> checkLines = {
        Msg(4028, 0, "Enter CS for MD5.."), Msg(4028, 0, "Check MD5.. Do not unplug the cable.."),
        Msg(4028, 0, " Please wait.."), Msg(4028, 0, "Checking MD5 finished Sucessfully..")};
    for (bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "archive changed by one byte" : "intact package");
        EndToEnd e2e;
        Firmware fw = StandardFirmware();
        std::string pit = MakePit(e2e.Dir(), "device.pit", fw.table);
        std::string md5 = MakeMd5(e2e.Dir(), "firmware.tar", fw.members);
        if (corrupt) {
            std::vector<uint8_t> bytes = ReadBytes(md5);
            // A tar header takes 512 bytes, so this flips one bit of data byte 100 and leaves
            // names and sizes intact. The archive can still be unpacked, and just the digest shows
            // the change.
            bytes[512 + 100] ^= 0x01; // inside the first member's data
            WriteBytes(md5, bytes);
        }
        SimInstance& sim = e2e.StartSim({"--pit", pit});
        HostResult host = e2e.RunHost({"--slot0", md5});
        if (corrupt) {
            // The run ends before the connection line, which shows that the check comes before the
            // port is used.
            EXPECT_EQ(host.lines,
                      Cat(Cat({Msg(4028, 7, "COM PORT"), Msg(4028, 0, "Kavo v.3 engine (ID:7).."),
                               Msg(4028, 0, "File analysis..")},
                              checkLines),
                          {Msg(4027, 6, ""), Msg(4025, 0, "Completed..")}))
                << Joined(host.lines);
            EXPECT_EQ(host.status, 1);
            // The host never connected, so the simulator is still waiting and must be stopped;
            // zero sessions prove that the device was not touched.
            EXPECT_EQ(e2e.StopSim(sim), 0);
            EXPECT_EQ(sim.summary.Number("sessions"), 0);
        } else {
            uint64_t sent = 0;
            // For an intact package the check lines take their place right after the file analysis
            // line, and the rest of the run is the same as for a plain tar.
            auto expected = Cat(
                Cat(FrameHead(7, Total(fw.members), Cat(checkLines, {Msg(4028, 0, "Leave CS..")})),
                    TransferLines(MappedSends(fw), sent)),
                FrameTail());
            EXPECT_EQ(host.lines, expected) << Joined(host.lines);
            EXPECT_EQ(host.status, 0);
            EXPECT_EQ(e2e.FinishSim(sim), 0);
            ExpectStored(sim, fw);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Every fault the simulator injects, at each request kind, ends in the right report: the run
// stops, the host gets its final message, nothing hangs and the device saw no protocol fault.

// One row of the fault table: the simulator's fault options, every line the host receives, the
// host's exit status and its extra environment.
struct FaultRow {
    std::vector<std::string> simArgs;
    std::vector<std::string> lines;
    // Most faults end in failure, so 1 is the default, and only rows that still complete set 0.
    int hostStatus = 1;
    std::vector<std::string> hostEnv;
};
// GoogleTest finds this function by its name and argument type and uses it to show a row in its
// messages, here by the fault options alone.
void PrintTo(const FaultRow& row, std::ostream* os) {
    for (const auto& a : row.simArgs)
        *os << a << ' ';
}

// "--stall", "102.0:1500" -> "stall_102_0_1500"
std::string FaultRowName(const ::testing::TestParamInfo<FaultRow>& info) {
    // A test name may hold only letters, digits and underscores and must be unique, so other
    // characters are replaced: --result with 101.3@1=-1 becomes result_101_3_1__1. Two rows with
    // the same simulator options would clash even if their host environment differed.
    std::string name;
    for (const auto& a : info.param.simArgs) {
        if (!name.empty())
            name += '_';
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // may have.
        for (char c : a.compare(0, 2, "--") == 0 ? a.substr(2) : a)
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

Firmware FaultFirmware() {
    Firmware fw;
    // The first file takes three chunks, so a fault can strike before, between or after
    // acknowledgements; the second lets a fault hit the next file once the first is complete.
    fw.members = {{"boot.img", PatternBytes(300000, 10)}, {"param.lfs", PatternBytes(5, 11)}};
    fw.table = {{0, 1, 3, 0, 0, "KERNEL", "boot.img"}, {0, 2, 4, 0, 0, "PARAM", "param.lfs"}};
    return fw;
}

std::vector<FaultRow> FaultRows() {
    // Must equal the sizes in FaultFirmware, 300000 + 5, because the start line carries the sum
    // and the table is built without looking at the packages.
    const uint32_t total = 300005;

    auto head = FrameHead(7, total);
    // The eight lines shared by the whole table: five up to initialisation and three for the
    // upload. Rows list only what comes after them, so a fault in the upload itself has no
    // read-back line.
    std::vector<std::string> untilPit(head.begin(), head.begin() + 5);
    untilPit.insert(untilPit.end(), {Msg(4026, 0, "Set Partition"), Msg(4028, 0, "Set PIT file.."),
                                     Msg(4028, 0, "DO NOT TURN OFF TARGET!!")});
    const std::vector<std::string> readBack = {Msg(4028, 0, "Get PIT for mapping..")};
    // The lines up to the moment the first file is named. Faults in its transfer add their
    // progress and error after these.
    const std::vector<std::string> start = {Msg(4028, 0, "Get PIT for mapping.."), head.back(),
                                            Msg(4028, 0, "boot.img")};
    // The label is fixed to KERNEL because the partial runs below all break off during or right
    // after the first file, or before the second has made progress.
    auto progress = [](std::initializer_list<long long> counts) {
        std::vector<std::string> v;
        for (long long c : counts)
            v.push_back(Msg(4026, c, "KERNEL"));
        return v;
    };
    auto rqt = [](int id, const char* res) {
        return Msg(4027, 0,
                   std::string("Rqt ID: ") + std::to_string(id) + " Fail. (Res: " + res + ")");
    };
    const std::string done = Msg(4025, 0, "Completed..");
    // Budgets scaled less than usual: the first-byte wait (6 s) outlasts a device that answers
    // late or gives up and hangs up after a few seconds.
    const std::string kLongFirstByteWait = "KAVO3HOME_TIME_SCALE=20";
    // The counter is needed by TransferLines, but its final value is not used here.
    uint64_t sent = 0;
    // What follows the upload when nothing goes wrong. It serves as it is for rows that recover,
    // and without its last three lines for faults at the end of the session, where the transfers
    // are already complete.
    const auto fullRun =
        Cat(Cat({Msg(4028, 0, "Get PIT for mapping.."), head.back()},
                TransferLines({{"boot.img", "KERNEL", 300000}, {"param.lfs", "PARAM", 5}}, sent)),
            FrameTail());

    struct Row {
        std::vector<std::string> simArgs;
        std::vector<std::string> after; // lines after "DO NOT TURN OFF TARGET!!"
        int hostStatus = 1;
        std::vector<std::string> hostEnv = {};
    };
    // The number in the last 4027 line depends on the failing step: 4 for closing the table
    // upload, 7 for opening the read-back, 3 for a chunk without acknowledgement, 0 for the end of
    // the session and 2 for the others. A line with Rqt ID comes before it when the reply is a
    // refusal, a wrong echo or missing within the wait, but not when the device reports a failed
    // result or hangs up. An @2 picks the second occurrence: 101.3@1 closes the upload and 101.3@2
    // the read-back.
    const std::vector<Row> rows = {
        {{"--refuse", "101.0"}, {rqt(101, "0xFFFFFFFF"), Msg(4027, 2, ""), done}},
        {{"--wrong-echo", "101.0"}, {rqt(101, "0x00000066"), Msg(4027, 2, ""), done}},
        {{"--refuse", "101.2"}, {rqt(101, "0xFFFFFFFF"), Msg(4027, 2, ""), done}},
        {{"--fail-result", "101.2"}, {Msg(4027, 2, ""), done}},
        {{"--refuse", "101.3@1"}, {rqt(101, "0xFFFFFFFF"), Msg(4027, 4, ""), done}},
        {{"--result", "101.3@1=-1"}, {Msg(4027, 4, ""), done}},
        {{"--refuse", "101.1"}, Cat(readBack, {rqt(101, "0xFFFFFFFF"), Msg(4027, 7, ""), done})},
        {{"--fail-result", "101.1"}, Cat(readBack, {Msg(4027, 7, ""), done})},
        {{"--result", "101.1=-5"}, Cat(readBack, {Msg(4027, 7, ""), done})},
        {{"--vanish", "101.1"}, Cat(readBack, {Msg(4027, 7, ""), done})},
        {{"--refuse", "101.3@2"}, Cat(readBack, {rqt(101, "0xFFFFFFFF"), Msg(4027, 2, ""), done})},
        // The device gives up (and hangs up) before the host's first-byte budget runs out.
        {{"--refuse", "pit-part", "--timeout-ms", "1500"},
         Cat(readBack, {Msg(4027, 2, ""), done}),
         1,
         {kLongFirstByteWait}},
        {{"--vanish", "pit-part"}, Cat(readBack, {Msg(4027, 2, ""), done})},
        {{"--refuse", "102.0"}, Cat(start, {rqt(102, "0xFFFFFFFF"), Msg(4027, 2, ""), done})},
        {{"--refuse", "102.0@2"},
         Cat(Cat(start, progress({131072, 262144, 300000})),
             {Msg(4028, 0, "param.lfs"), rqt(102, "0xFFFFFFFF"), Msg(4027, 2, ""), done})},
        {{"--wrong-echo", "102.2"}, Cat(start, {rqt(102, "0x00000067"), Msg(4027, 2, ""), done})},
        {{"--fail-result", "102.2"}, Cat(start, {Msg(4027, 2, ""), done})},
        {{"--vanish", "102.2"}, Cat(start, {Msg(4027, 2, ""), done})},
        {{"--refuse", "102.3"},
         Cat(Cat(start, progress({131072, 262144, 300000})),
             {rqt(102, "0xFFFFFFFF"), Msg(4027, 2, ""), done})},
        {{"--fail-result", "102.3"},
         Cat(Cat(start, progress({131072, 262144, 300000})), {Msg(4027, 2, ""), done})},
        {{"--stall", "102.3", "--timeout-ms", "3000"},
         Cat(Cat(start, progress({131072, 262144, 300000})), {Msg(4027, 2, ""), done}),
         1,
         {kLongFirstByteWait}},
        {{"--vanish", "ack@2"}, Cat(Cat(start, progress({131072})), {Msg(4027, 3, ""), done})},
        {{"--refuse", "ack@3", "--timeout-ms", "3000"},
         Cat(Cat(start, progress({131072, 262144})), {Msg(4027, 3, ""), done}),
         1,
         {kLongFirstByteWait}},
        // Gone inside the second chunk of the first file.
        {{"--vanish-after", "200000"},
         Cat(Cat(start, progress({131072})), {Msg(4027, 3, ""), done})},
        {{"--vanish", "103.0"},
         Cat(std::vector<std::string>(fullRun.begin(), fullRun.end() - 3),
             {Msg(4027, 0, ""), done})},
        // A device that stops answering but keeps the port open: each wait for an answer is
        // bounded (the scaled first-byte budget), the step reports no reply and the run ends.
        {{"--stall", "101.0"}, {rqt(101, "0x00000000"), Msg(4027, 2, ""), done}},
        {{"--stall", "101.2"}, {rqt(101, "0x00000000"), Msg(4027, 2, ""), done}},
        {{"--stall", "101.3@1"}, {rqt(101, "0x00000000"), Msg(4027, 4, ""), done}},
        {{"--stall", "101.1"}, Cat(readBack, {rqt(101, "0x00000000"), Msg(4027, 7, ""), done})},
        {{"--stall", "101.3@2"},
         Cat(readBack, {rqt(101, "0x00000000"), Msg(4027, 2, ""), done})},
        // A part that never comes, then no answer to the next request either.
        {{"--stall", "pit-part"},
         Cat(readBack, {rqt(101, "0x00000000"), Msg(4027, 2, ""), done})},
        {{"--stall", "102.0"}, Cat(start, {rqt(102, "0x00000000"), Msg(4027, 2, ""), done})},
        {{"--stall", "102.0@2"},
         Cat(Cat(start, progress({131072, 262144, 300000})),
             {Msg(4028, 0, "param.lfs"), rqt(102, "0x00000000"), Msg(4027, 2, ""), done})},
        {{"--stall", "102.2"}, Cat(start, {rqt(102, "0x00000000"), Msg(4027, 2, ""), done})},
        {{"--stall", "102.3"},
         Cat(Cat(start, progress({131072, 262144, 300000})),
             {rqt(102, "0x00000000"), Msg(4027, 2, ""), done})},
        {{"--stall", "ack@2"}, Cat(Cat(start, progress({131072})), {Msg(4027, 3, ""), done})},
        {{"--stall", "103.0"},
         Cat(std::vector<std::string>(fullRun.begin(), fullRun.end() - 3),
             {rqt(103, "0x00000000"), Msg(4027, 0, ""), done})},
        // Answers that are late or short but right let the download run to its end. The late
        // one comes after a whole read time-out, within a first-byte budget scaled less.
        {{"--stall", "102.0:1500"}, fullRun, 0, {kLongFirstByteWait}},
        {{"--short", "102.0"}, fullRun, 0},
        {{"--short", "103.0"}, fullRun, 0},
        {{"--short", "ack:4"}, fullRun, 0},
    };
    std::vector<FaultRow> out;
    // Puts the shared lines in front of each row, so the test can compare the complete output of
    // the host.
    for (const Row& row : rows)
        out.push_back({row.simArgs, Cat(untilPit, row.after), row.hostStatus, row.hostEnv});
    return out;
}

// Each row is a test of its own: most of them wait out a scaled budget, and they run side by side.
class KavoHostFaults : public ::testing::TestWithParam<FaultRow> {};

TEST_P(KavoHostFaults, EachFaultEndsInTheRightReport) {
    const FaultRow& row = GetParam();
    const Firmware fw = FaultFirmware();
    EndToEnd e2e;
    std::string pit = MakePit(e2e.Dir(), "device.pit", fw.table);
    std::string tar = MakeTar(e2e.Dir(), "firmware.tar", fw.members);
    // The same table file serves as the device's own and as the one uploaded, so the files map to
    // the same partitions whichever is read back. The row's options come last and can replace the
    // standard time limit.
    SimInstance& sim = e2e.StartSim(Cat({"--pit", pit}, row.simArgs));
    HostResult host =
        e2e.RunHost({"--slot0", tar, "--pit", pit, "--repartition", "1"}, row.hostEnv);
    EXPECT_EQ(host.lines, row.lines) << Joined(host.lines);
    EXPECT_EQ(host.status, row.hostStatus) << host.stderrText;
    // A fault must end through the library's own bounded waits; a host that had to be killed
    // counts as a failure even if its lines match.
    EXPECT_FALSE(host.timedOut);
    int simStatus = e2e.FinishSim(sim);
    EXPECT_TRUE(simStatus == 0 || simStatus == 3) << simStatus;
    // The fault is on the device's side, so the host must still have kept to the protocol up to
    // the point where the run broke off.
    EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
}

// Each row becomes a test with a readable name, for example
// Faults/KavoHostFaults.EachFaultEndsInTheRightReport/stall_102_0_1500, which can be run alone
// with a filter.
INSTANTIATE_TEST_SUITE_P(Faults, KavoHostFaults, ::testing::ValuesIn(FaultRows()), FaultRowName);

} // namespace
} // namespace kvtest
