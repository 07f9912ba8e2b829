// download-sim against a host written in the test: the device side of every exchange, the
// protocol checks it makes, the faults it injects and how it publishes its port.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace kvtest {
namespace {

// Drives the simulator as a separate process through a host that sends a greeting, then 1024-byte
// requests, and reads back 8-byte answers made of an echoed command and a result. Raw blocks
// travel between requests: table bytes and 128 KiB chunks go to the device, read-back parts of up
// to 500 bytes come from it. The order matters: the greeting comes first, then (100,0), then
// transfers, each opened and closed, then (103,0) before (103,1). Most tests are tables of rows
// with a fresh simulator per row. Verdicts come after the process has ended, from its exit status
// (0 normal, 1 violation, 2 bad command line, 3 time limit), its summary and its log.
const std::string kSim = DOWNLOAD_SIM_PATH;
// The echo of a refused answer, where the command number would otherwise stand. It comes together
// with kFailed as the result.
constexpr uint32_t kRefused = 0xFFFFFFFFu;
// The result word of a failed request. With --fail-result it comes beside the correct echo, so a
// host has to look at both words.
constexpr uint32_t kFailed = 0x80000000u;
// The unit of group data: a group is announced as a positive multiple of this, and a shorter
// remainder is still sent as a full chunk.
constexpr size_t kChunk = 131072;

// Compares whole lines, so an entry with one more parameter or a fault note at its end does not
// match.
bool LogHas(const std::vector<std::string>& log, const std::string& line) {
    for (const auto& l : log)
        if (l == line)
            return true;
    return false;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

// Copies n bytes from off. Nothing is checked here: off + n must not pass the end of v.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t off, size_t n) {
    return std::vector<uint8_t>(v.begin() + long(off), v.begin() + long(off + n));
}

// Builds one full chunk with n bytes of v at its front and zeros behind them. It needs n <= kChunk
// and off + n <= v.size(). For example, Padded(mapped, kChunk, 1) holds one real byte and 131071
// zeros; the length in the (102,3) request tells the device how much to keep.
std::vector<uint8_t> Padded(const std::vector<uint8_t>& v, size_t off, size_t n) {
    std::vector<uint8_t> c(kChunk, 0);
    std::copy(v.begin() + long(off), v.begin() + long(off + n), c.begin());
    return c;
}

// A whole session as a host does it: table upload and read-back, a mapped file in two groups
// (the second one short), a direct file, a modem image, a dump and both end requests.
TEST(DownloadSim, ServesAWholeSessionAndKeepsWhatItReceives) {
    SimClient sim(kSim);
    auto table = BuildPit(
        {{0, 1, 7, 0, 0, "KERNEL", "zImage"}, {0, 2, 9, 0, 0, "FACTORYFS", "factoryfs.rfs"}});
    // 1001 bytes make the dump end in a part of a single byte: 500 + 500 + 1.
    ASSERT_TRUE(sim.Start({"--dump-size", "1001"}));
    ASSERT_TRUE(sim.Send("KVHI"));
    EXPECT_EQ(sim.Read(4), std::vector<uint8_t>({'K', 'V', 'O', 'K'}));

    // One byte more than a chunk, so that the second group carries a single real byte and any
    // padding kept by mistake would lengthen the stored file.
    std::vector<uint8_t> mapped = PatternBytes(kChunk + 1, 1);
    std::vector<uint8_t> direct = PatternBytes(5, 2);
    std::vector<uint8_t> modem = PatternBytes(3000, 3);
    // 131073 + 5 + 3000 = 134078 bytes, announced with (100,2) and compared at the end with the
    // count of stored bytes. Padding is not part of it.
    uint32_t total = uint32_t(mapped.size() + direct.size() + modem.size());

    // One request with the echo and result its answer must carry.
    struct Step {
        uint32_t command, sub;
        std::vector<uint32_t> params;
        uint32_t echo, result;
    };
    // Sends the steps in order and checks each answer. The checks are EXPECTs, so a wrong answer
    // is reported and the session still goes on. Raw data cannot be a step, which is why the
    // sequences below are split around each Send.
    auto run = [&](const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            Response r = sim.Request(s.command, s.sub, s.params);
            EXPECT_EQ(r.bytes, 8u) << s.command << "," << s.sub;
            EXPECT_EQ(r.echo, s.echo) << s.command << "," << s.sub;
            EXPECT_EQ(r.result, s.result) << s.command << "," << s.sub;
        }
    };
    run({{100, 0, {}, 100, 0},
         {100, 2, {total}, 100, 0},
         {101, 0, {}, 101, 0},
         {101, 2, {uint32_t(table.size())}, 101, 0}});
    // The table follows its announcement as bare bytes without a request around them. The device
    // acknowledges them with 8 bytes, which must be read here or they would be taken for the
    // answer to the next request.
    ASSERT_TRUE(sim.Send(table));
    EXPECT_EQ(sim.Read(8).size(), 8u);
    // (101,3) with a size closes the upload and must repeat the announced size. (101,1) then opens
    // the read-back and gives the table's size as its result.
    run({{101, 3, {uint32_t(table.size())}, 101, 0}, {101, 1, {}, 101, uint32_t(table.size())}});
    EXPECT_EQ(sim.RequestPart(101, 0, table.size()), table);
    // The same (101,3) without parameters closes the read-back.
    run({{101, 3, {}, 101, 0}});

    // The mapped file: identifier 9 of the uploaded table, two groups, the second 1 byte long.
    run({{102, 0, {}, 102, 0}, {102, 2, {uint32_t(kChunk)}, 102, 0}});
    ASSERT_TRUE(sim.Send(Slice(mapped, 0, kChunk)));
    EXPECT_EQ(sim.Read(8).size(), 8u);
    // The second word is the number of real bytes in the group, the fifth the partition
    // identifier, and the sixth is 0 because more of the file follows. Each further group needs
    // its own (102,0) and (102,2).
    run({{102, 3, {0, uint32_t(kChunk), 0, 2, 9, 0, 11, 12}, 102, 0},
         {102, 0, {}, 102, 0},
         {102, 2, {uint32_t(kChunk)}, 102, 0}});
    ASSERT_TRUE(sim.Send(Padded(mapped, kChunk, 1)));
    EXPECT_EQ(sim.Read(8).size(), 8u);
    // Length 1 keeps one byte of the 131072 sent, and the sixth word, now 1, marks the last group.
    // The two groups together must give the 131073 bytes of FACTORYFS.
    run({{102, 3, {0, 1, 0, 2, 9, 1, 11, 12}, 102, 0}});

    run({{102, 0, {}, 102, 0}, {102, 2, {uint32_t(kChunk)}, 102, 0}});
    ASSERT_TRUE(sim.Send(Padded(direct, 0, direct.size())));
    EXPECT_EQ(sim.Read(8).size(), 8u);
    // The five-word form names no partition. With 1 as its first word the 5 bytes are stored as
    // direct-0.
    run({{102, 3, {1, uint32_t(direct.size()), 11, 12, 1}, 102, 0}});

    run({{102, 0, {}, 102, 0}, {102, 2, {uint32_t(kChunk)}, 102, 0}});
    ASSERT_TRUE(sim.Send(Padded(modem, 0, modem.size())));
    EXPECT_EQ(sim.Read(8).size(), 8u);
    // Again five words, but with 0 first and 0xFFFFFFFF last, which stores the 3000 bytes as
    // modem.bin.
    run({{102, 3, {0, uint32_t(modem.size()), 11, 12, 0xFFFFFFFFu}, 102, 0}});

    // The answer's result is the dump's full size, from which a host works out how many parts to
    // ask for.
    run({{102, 1, {5, 6}, 102, 1001}});
    std::vector<uint8_t> dumped;
    // Parts are asked for by index from 0. The last one is 1001 - 2 * 500 = 1 byte, so its size
    // must be worked out by the host.
    for (uint32_t i = 0; i < 3; ++i) {
        auto part = sim.RequestPart(102, i, i < 2 ? 500 : 1);
        dumped.insert(dumped.end(), part.begin(), part.end());
    }
    run({{102, 3, {}, 102, 0}, {103, 0, {}, 103, 0}, {103, 1, {}, 103, 0}});

    EXPECT_EQ(sim.Finish(), 0) << sim.StderrText();
    ASSERT_EQ(dumped.size(), 1001u);
    // A dump made from --dump-size counts up and wraps after 251 values. As 251 does not divide
    // 500, parts start at different values (0, 249, 247), so a repeated or swapped part would
    // show.
    for (size_t i = 0; i < dumped.size(); ++i)
        ASSERT_EQ(dumped[i], uint8_t(i % 251)) << i;
    EXPECT_EQ(ReadBytes(sim.OutDir() + "/FACTORYFS"), mapped);
    EXPECT_EQ(ReadBytes(sim.OutDir() + "/direct-0"), direct);
    EXPECT_EQ(ReadBytes(sim.OutDir() + "/modem.bin"), modem);
    EXPECT_EQ(ReadBytes(sim.OutDir() + "/uploaded.pit"), table);
    EXPECT_EQ(sim.summary.Number("violations"), 0) << Joined(sim.log);
    // Two groups of the mapped file, one direct and one modem group, with one chunk in each: 4
    // groups and 4 chunks.
    EXPECT_EQ(sim.summary.Number("groups"), 4);
    EXPECT_EQ(sim.summary.Number("chunks"), 4);
    EXPECT_EQ(sim.summary.Number("end-requests"), 2);
    EXPECT_EQ(sim.summary.Number("stored-bytes"), long(total));
    EXPECT_TRUE(LogHas(sim.log, "request 102 3 0 1 0 2 9 1 11 12")) << Joined(sim.log);
    EXPECT_FALSE(Exists(sim.OutDir() + "/.group-staging"));
}

// Device-to-PC transfers come in 500-byte parts; the last part holds the remainder.
TEST(DownloadSim, CutsReadBacksIntoParts) {
    struct Row {
        const char* what;
        uint32_t command;
        size_t size;
        std::vector<size_t> parts;
    };
    // Sizes on both sides of the part limit: 499 fits in one part, 1000 fills two exactly and must
    // not bring an empty third, 1001 leaves one byte over.
    const Row rows[] = {
        {"dump 499", 102, 499, {499}},
        {"dump 1000", 102, 1000, {500, 500}},
        {"dump 1001", 102, 1001, {500, 500, 1}},
        {"table 28", 101, 28, {28}},
        {"table 1001", 101, 1001, {500, 500, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SimClient sim(kSim);
        TempDir files;
        std::vector<uint8_t> data = PatternBytes(row.size, 7);
        ASSERT_TRUE(WriteBytes(files / "data", data));
        // The table rows are served from pattern bytes too, so the read-back has to return the
        // given file unchanged, whatever it contains.
        ASSERT_TRUE(sim.Start({row.command == 101 ? "--pit" : "--dump-file", files / "data"}));
        ASSERT_TRUE(sim.Send("KVHI"));
        ASSERT_EQ(sim.Read(4).size(), 4u);
        sim.Request(100, 0);
        // (102,1) takes two parameters and (101,1) none. Both answer with the full size.
        Response begin = row.command == 101 ? sim.Request(101, 1) : sim.Request(102, 1, {1, 2});
        EXPECT_EQ(begin.result, row.size);
        std::vector<uint8_t> got;
        for (size_t i = 0; i < row.parts.size(); ++i) {
            auto part = sim.RequestPart(row.command, uint32_t(i), row.parts[i]);
            EXPECT_EQ(part.size(), row.parts[i]) << "part " << i;
            got.insert(got.end(), part.begin(), part.end());
        }
        // Nothing beyond the last part: the next bytes are the end request's answer.
        Response end = sim.Request(row.command, 3);
        EXPECT_EQ(end.echo, row.command);
        EXPECT_EQ(got, data);
        EXPECT_EQ(sim.Finish(), 0) << Joined(sim.log);
    }
}

// Each row breaks one rule of the protocol; the simulator must name it and exit with 1.
TEST(DownloadSim, ReportsWhatAHostGetsWrong) {
    using Script = std::function<void(SimClient&)>;
    // The helpers check nothing themselves, since a row is judged only by the violation it causes.
    auto hello = [](SimClient& s) {
        s.Send("KVHI");
        s.Read(4);
    };
    // Captures hello by value, as group does with init below, so every script stored in a row owns
    // copies of the helpers it calls.
    auto init = [hello](SimClient& s) {
        hello(s);
        s.Request(100, 0);
    };
    // Leaves the session right after the announcement, with the device waiting for announced bytes
    // of raw data.
    auto group = [init](SimClient& s, uint32_t announced) {
        init(s);
        s.Request(102, 0);
        s.Request(102, 2, {announced});
    };
    struct Row {
        const char* what;
        std::vector<std::string> args;
        Script script;
        std::string violation;
    };
    // The violation text is matched in full, numbers included, so a change to the simulator's
    // wording has to be made here too.
    const std::vector<Row> rows = {
        {"nonzero padding",
         {},
         [hello](SimClient& s) {
             hello(s);
             auto p = SimClient::Packet(100, 2, {5});
             // The last byte of the 1024-byte request, which shows that the padding is checked to
             // its very end.
             p[1023] = 1;
             s.Send(p);
             s.Read(8);
         },
         "(100,2): nonzero padding byte 0x01 at offset 1023"},
        {"padding right after the parameters",
         {},
         [hello](SimClient& s) {
             hello(s);
             auto p = SimClient::Packet(100, 2, {5});
             // Command, sub and one parameter take 3 * 4 = 12 bytes, so offset 12 is the first
             // byte of padding.
             p[12] = 2;
             s.Send(p);
             s.Read(8);
         },
         "(100,2): nonzero padding byte 0x02 at offset 12"},
        {"short request",
         {"--gap-ms", "200"},
         [hello](SimClient& s) {
             hello(s);
             auto p = SimClient::Packet(100, 0, {});
             p.resize(1000);
             s.Send(p);
             auto r = s.Read(8);
             // A refusal on the wire: kRefused and then kFailed, each with its lowest byte first.
             EXPECT_EQ(r, std::vector<uint8_t>({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80}));
         },
         "short request: 1000 of 1024 bytes"},
        {"wrong greeting",
         {},
         [](SimClient& s) {
             s.Send("kvhi");
             s.Request(100, 0);
         },
         "handshake: greeting 'kvhi' instead of 'KVHI'"},
        {"unknown kind",
         {},
         [hello](SimClient& s) {
             hello(s);
             s.Request(104, 0);
         },
         "unknown request kind (104,0)"},
        {"request before initialisation",
         {},
         [hello](SimClient& s) {
             hello(s);
             s.Request(101, 1);
         },
         "(101,1) out of order: no (100,0) yet"},
        {"group size not whole chunks",
         {},
         [group](SimClient& s) { group(s, 1000); },
         "(102,2): group size 1000 is not a positive multiple of 131072 within 256 MiB"},
        {"fewer chunks than announced",
         {"--gap-ms", "200"},
         [group](SimClient& s) {
             // Two chunks are announced and one is sent. The (102,3) request that follows is
             // therefore taken as the start of the second chunk, which is why the violation counts
             // 1024 bytes, the size of one request.
             group(s, 2 * kChunk);
             s.Send(std::vector<uint8_t>(kChunk, 1));
             s.Read(8);
             s.Request(102, 3, {0, 1, 0, 1, 1, 1, 0, 0});
         },
         "chunk 2 of 2: 1024 of 131072 bytes"},
        {"group length beyond the announcement",
         {},
         [group](SimClient& s) {
             group(s, kChunk);
             s.Send(std::vector<uint8_t>(kChunk, 1));
             s.Read(8);
             s.Request(102, 3, {0, 200000, 0, 1, 1, 1, 0, 0});
         },
         "(102,3): group length 200000 does not fit the announced 131072"},
        {"end of group without data",
         {},
         [init](SimClient& s) {
             init(s);
             s.Request(102, 0);
             // The group was opened with (102,0) but never announced with (102,2), so there is no
             // data to end.
             s.Request(102, 3, {0, 1, 0, 1, 1, 1, 0, 0});
         },
         "(102,3) out of order: no group data before it"},
        {"upload end with another size",
         {},
         [init](SimClient& s) {
             init(s);
             s.Request(101, 0);
             s.Request(101, 2, {28});
             s.Send(std::vector<uint8_t>(28, 0));
             s.Read(8);
             s.Request(101, 3, {29});
         },
         "(101,3): announces 29 bytes, the upload announced 28"},
        {"parts out of order",
         {"--dump-size", "1200"},
         [init](SimClient& s) {
             init(s);
             s.Request(102, 1, {0, 0});
             // Starts with index 1 although no part has been read yet; parts must be fetched in
             // order from 0.
             s.RequestPart(102, 1, 500);
         },
         "part 1 requested, part 0 expected"},
        {"read-back ended early",
         {"--dump-size", "1001"},
         [init](SimClient& s) {
             init(s);
             s.Request(102, 1, {0, 0});
             s.RequestPart(102, 0, 500);
             // 1001 bytes make three parts, and only the first has been fetched.
             s.Request(102, 3);
         },
         "(102,3): dump ended after 1 of 3 parts"},
        {"end of session inside a group",
         {},
         [init](SimClient& s) {
             init(s);
             // Opening the group is enough to make the end request wrong; no data needs to have
             // been sent.
             s.Request(102, 0);
             s.Request(103, 0);
         },
         "(103,0) out of order: a transfer is still open"},
        {"request after the end",
         {},
         [init](SimClient& s) {
             init(s);
             s.Request(103, 0);
             s.Request(101, 1);
         },
         "(101,1) out of order: the session has ended"},
        {"second end request first",
         {},
         [init](SimClient& s) {
             init(s);
             s.Request(103, 1);
         },
         "(103,1) out of order: no (103,0) before it"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SimClient sim(kSim);
        ASSERT_TRUE(sim.Start(row.args));
        row.script(sim);
        EXPECT_EQ(sim.Finish(), 1) << Joined(sim.log);
        auto v = sim.summary.All("violation");
        // Searches all the violations because one mistake may lead to others; the row's own must
        // be among them.
        EXPECT_NE(std::find(v.begin(), v.end(), row.violation), v.end()) << Joined(v);
        EXPECT_NE(sim.StderrText().find("violation: " + row.violation), std::string::npos);
    }
}

// Faults change exactly the answer they target; the host sees the bytes of each row.
TEST(DownloadSim, InjectsFaultsIntoTheAnswers) {
    auto hello = [](SimClient& s) {
        s.Send("KVHI");
        return s.Read(4);
    };
    // The fields of expected are echo, result and the number of bytes that arrive.
    struct Row {
        std::vector<std::string> args;
        uint32_t command, sub;
        std::vector<uint32_t> params;
        Response expected;
    };
    // A target of 100 covers every sub of that command, 100.2 only the one, and @2 only its second
    // occurrence, so the last row's first answer stays normal. A result of -2 travels as
    // 0xFFFFFFFE. A short answer keeps 4 bytes unless a count is given, and a stall delays the
    // answer without changing it.
    const std::vector<Row> rows = {
        {{"--refuse", "100"}, 100, 0, {}, {kRefused, kFailed, 8}},
        {{"--refuse", "100.2"}, 100, 2, {9}, {kRefused, kFailed, 8}},
        {{"--refuse", "100.2"}, 100, 0, {}, {100, 0, 8}},
        {{"--wrong-echo", "100.0"}, 100, 0, {}, {101, 0, 8}},
        {{"--fail-result", "100.0"}, 100, 0, {}, {100, kFailed, 8}},
        {{"--result", "100.0=-2"}, 100, 0, {}, {100, 0xFFFFFFFEu, 8}},
        {{"--short", "100.0"}, 100, 0, {}, {100, 0, 4}},
        {{"--short", "100.0:2"}, 100, 0, {}, {100, 0, 2}},
        {{"--stall", "100.0:100"}, 100, 0, {}, {100, 0, 8}},
        {{"--refuse", "100.0@2"}, 100, 0, {}, {100, 0, 8}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        SimClient sim(kSim);
        ASSERT_TRUE(sim.Start(row.args));
        hello(sim);
        // (100,2) is valid only after (100,0). Rows that test (100,0) must not send it beforehand:
        // in the @2 row the tested request would become the second one and be refused.
        if (row.sub != 0)
            sim.Request(100, 0);
        // Asks only for the bytes the row expects, so that a shortened answer is not waited for in
        // vain.
        Response r = sim.Request(row.command, row.sub, row.params, row.expected.bytes);
        EXPECT_EQ(r.bytes, row.expected.bytes);
        // Keeps only the echo bytes that were received: 2 bytes give the mask (1 << 16) - 1 =
        // 0xFFFF. From 4 bytes up the full mask is written out, because shifting a 32-bit value by
        // 32 or more is undefined.
        r.echo &= row.expected.bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * row.expected.bytes)) - 1;
        EXPECT_EQ(r.echo, row.expected.echo);
        EXPECT_EQ(r.result, row.expected.result);
        // A fault leaves the next exchange alone, and a short answer has nothing more to come.
        Response next = sim.Request(103, 0);
        EXPECT_EQ(next.bytes, 8u);
        EXPECT_EQ(next.echo, 103u);
        EXPECT_EQ(sim.Finish(), 0) << Joined(sim.log);
        EXPECT_EQ(sim.summary.Number("violations"), 0);
    }
}

// Here the faults hit what is not an 8-byte answer to a request: the greeting's reply, read-back
// parts and the acknowledgement of a chunk.
TEST(DownloadSim, InjectsFaultsIntoTheHandshakeAndRawBlocks) {
    struct Row {
        std::vector<std::string> args;
        std::string reply;
    };
    const std::vector<Row> rows = {
        {{}, "KVOK"},
        {{"--handshake-reply", "kvok"}, "kvok"},
        {{"--short", "hello"}, "KVO"},
        {{"--refuse", "hello"}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        SimClient sim(kSim);
        ASSERT_TRUE(sim.Start(row.args));
        sim.Send("KVHI");
        // The first request's answer follows the reply directly, so a longer reply would show.
        auto p = SimClient::Packet(100, 0, {});
        // Sent without waiting for the reply, which may be short or missing altogether.
        sim.Send(p);
        auto got = sim.Read(row.reply.size() + 8);
        ASSERT_EQ(got.size(), row.reply.size() + 8);
        EXPECT_EQ(std::string(got.begin(), got.begin() + long(row.reply.size())), row.reply);
        // The low byte of the echoed 100 must stand right behind the reply. After the 3-byte
        // "KVO", for example, it is byte 3 of the 11 that were read.
        EXPECT_EQ(got[row.reply.size()], 100);
        EXPECT_EQ(sim.Finish(), 0);
    }

    // Raw blocks cut short: the host gets exactly the bytes the fault leaves, then the next
    // answer; a refused part sends nothing at all.
    SimClient sim(kSim);
    // Three faults in one session, each aimed at a different kind of raw block, so none may
    // disturb the exchanges between them.
    ASSERT_TRUE(sim.Start({"--short", "pit-part:10", "--short", "ack:3", "--refuse", "dump-part",
                           "--dump-size", "10"}));
    sim.Send("KVHI");
    sim.Read(4);
    sim.Request(100, 0);
    // No --pit is given, so the simulator serves a 28-byte table of its own. The fault cuts its
    // only part to 10 bytes but leaves the announced size alone.
    EXPECT_EQ(sim.Request(101, 1).result, 28u);
    EXPECT_EQ(sim.RequestPart(101, 0, 10), std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Response end = sim.Request(101, 3);
    EXPECT_EQ(end.echo, 101u);
    EXPECT_EQ(end.bytes, 8u);
    sim.Request(102, 0);
    sim.Request(102, 2, {uint32_t(kChunk)});
    sim.Send(std::vector<uint8_t>(kChunk, 0));
    // Asks for all 8 bytes so that an acknowledgement longer than the 3 allowed would be noticed.
    EXPECT_EQ(sim.Read(8, 500).size(), 3u);
    Response last = sim.Request(102, 3, {0, 1, 0, 1, 5, 1, 0, 0});
    EXPECT_EQ(last.echo, 102u);
    sim.Request(102, 1, {0, 0});
    EXPECT_EQ(sim.RequestPart(102, 0, 10, 500).size(), 0u);
    EXPECT_EQ(sim.Finish(), 0) << Joined(sim.log);
    EXPECT_TRUE(LogHas(sim.log, "dump-part 0 bytes=0 fault=refuse")) << Joined(sim.log);
}

TEST(DownloadSim, VanishesWhereItIsTold) {
    struct Row {
        std::vector<std::string> args;
        size_t repliesBefore; // complete 8-byte answers the host gets before the line dies
    };
    // A target makes the line die in place of that answer. The byte count covers what the host
    // sent: 1030 = 4 + 1024 + 2, so the first request is still answered and the second is cut off
    // after 2 bytes.
    const std::vector<Row> rows = {
        {{"--vanish", "100.2"}, 1},
        {{"--vanish", "100"}, 0},
        {{"--vanish-after", "1030"}, 1}, // greeting, (100,0), 2 bytes of (100,2)
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        SimClient sim(kSim);
        ASSERT_TRUE(sim.Start(row.args));
        sim.Send("KVHI");
        EXPECT_EQ(sim.Read(4).size(), 4u);
        EXPECT_EQ(sim.Request(100, 0).bytes, row.repliesBefore >= 1 ? 8u : 0u);
        EXPECT_EQ(sim.Request(100, 2, {1}).bytes, 0u);
        // Vanishing on demand is not a violation by the host, so the exit status stays 0.
        EXPECT_EQ(sim.Finish(), 0);
        EXPECT_EQ(sim.summary.Number("vanished"), 1);
    }
}

TEST(DownloadSim, PublishesItsPortAndTakesItBack) {
    TempDir dir;
    SimClient sim(kSim);
    // The false keeps the client from connecting at once; it connects further down through the
    // published link, as a real host would.
    ASSERT_TRUE(sim.Start({"--publish", "--device", "3", "--com", "12", "--map-dir", dir / "map",
                           "--wine-prefix", dir / "wine", "--print-wine-reg"},
                          false));
    // The backslashes are ordinary characters of a Linux file name: this is one file directly in
    // the map folder.
    const std::string entry = dir / "map/\\Device\\kvcdmdm3";
    // The simulator publishes in its own time, so poll for up to 2000 * 5 ms = 10 s.
    for (int i = 0; i < 2000 && !Exists(entry); ++i)
        usleep(5000);
    EXPECT_EQ(ReadFile(entry), "COM12\n");
    // readlink writes no terminating zero. The zeroed buffer and the size less one keep the text
    // terminated.
    char link[256] = {};
    ASSERT_GT(readlink((dir / "map/COM12").c_str(), link, sizeof link - 1), 0);
    EXPECT_EQ(std::string(link), sim.SlavePath());
    // Cleared again, or a shorter second target would keep the tail of the first.
    std::fill(std::begin(link), std::end(link), '\0');
    ASSERT_GT(readlink((dir / "wine/dosdevices/com12").c_str(), link, sizeof link - 1), 0);
    EXPECT_EQ(std::string(link), sim.SlavePath());
    auto out = SplitLines(sim.StdoutText());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "WINEPREFIX='" + (dir / "wine") +
                          "' wine reg add 'HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM' /v "
                          "'\\Device\\kvcdmdm3' /t REG_SZ /d COM12 /f");
    // A host that opens the published link is served.
    ASSERT_TRUE(sim.Connect(dir / "map/COM12"));
    sim.Send("KVHI");
    EXPECT_EQ(sim.Read(4).size(), 4u);
    EXPECT_EQ(sim.Finish(), 0);
    EXPECT_FALSE(Exists(entry));
    EXPECT_FALSE(Exists(dir / "map/COM12"));
    // lstat looks at the link itself, so a link left behind is found even when the port it points
    // to is gone.
    struct stat st {};
    EXPECT_NE(lstat((dir / "wine/dosdevices/com12").c_str(), &st), 0);
}

// Wine takes only an absolute prefix: one given relative to where download-sim runs is made
// absolute for the registry command and the link alike.
TEST(DownloadSim, TakesAWinePrefixRelativeToWhereItRuns) {
    TempDir dir;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0); // the simulator starts in this directory
    SimClient sim(kSim);
    // The outcome is kept and asserted only after the directory is restored. An ASSERT here would
    // return at once and leave the later tests running in a temporary folder.
    bool started = sim.Start({"--com", "4", "--wine-prefix", "./wine/", "--print-wine-reg"}, false);
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_TRUE(started);
    const std::string link = dir / "wine/dosdevices/com4";
    for (int i = 0; i < 2000 && !Exists(link); ++i)
        usleep(5000);
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.SlavePath());
    auto out = SplitLines(sim.StdoutText());
    ASSERT_EQ(out.size(), 2u);
    // The leading "./" is resolved and the trailing slash of the argument is kept. Without
    // --device the number is 0, hence kvcdmdm0.
    EXPECT_EQ(out[1], "WINEPREFIX='" + (dir / "wine") +
                          "/' wine reg add 'HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM' /v "
                          "'\\Device\\kvcdmdm0' /t REG_SZ /d COM4 /f");
    ASSERT_TRUE(sim.Connect(link));
    sim.Send("KVHI");
    EXPECT_EQ(sim.Read(4).size(), 4u);
    EXPECT_EQ(sim.Finish(), 0);
}

TEST(DownloadSim, RefusesBadCommandLines) {
    // Among them are the values just outside the ranges (COM 0 and 256, device 256), a result
    // without a value, a count that is no number, and two sources for one dump.
    const std::vector<std::vector<std::string>> rows = {
        {"--com", "0"},
        {"--com", "256"},
        {"--device", "256"},
        {"--publish"},
        {"--refuse", "99"},
        {"--refuse", "100.4"},
        {"--wrong-echo", "ack"},
        {"--result", "101.1"},
        {"--short", "100:x"},
        {"--bogus"},
        {"--wine-reg", "--com", "3"},
        {"--dump-size", "5", "--dump-file", "x"},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(args[0]);
        TempDir dir;
        Child c;
        std::vector<std::string> argv = {kSim};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(c.Start(argv, {}, dir / "out", dir / "err"));
        // Status 2 tells a bad command line from a protocol violation (1) and from the time limit
        // (3).
        EXPECT_EQ(c.Wait(20000), 2);
        EXPECT_NE(ReadFile(dir / "err").find("usage: download-sim"), std::string::npos);
    }
}

TEST(DownloadSim, EndsAtItsTimeLimitWithoutAHost) {
    SimClient sim(kSim);
    // No host ever connects, so only the 300 ms limit can end the process, and no session may be
    // counted.
    ASSERT_TRUE(sim.Start({"--timeout-ms", "300"}, false));
    EXPECT_EQ(sim.Finish(), 3);
    EXPECT_EQ(sim.summary.Number("sessions"), 0);
    EXPECT_EQ(sim.summary.Number("timed-out"), 1);
}

} // namespace
} // namespace kvtest
