// Tests of FlashMonitor: message sequences of whole runs and the verdict each one gets.
#include "flash_monitor.h"

#include <gtest/gtest.h>

namespace kavoflash {
namespace {

// Replays scripted library messages into a FlashMonitor and checks the stages, events, counters
// and verdict that come out. Short message lists stand for single steps of a run; Join strings
// them into a longer sequence, and Replay feeds that to a fresh monitor in order, on a made-up
// clock. Tests that need exact times or other message ids call OnMessage themselves, and those for
// the phone-state functions fill a RunState by hand. No phone, window or real clock is involved,
// so the results depend only on the messages, their times and the package list.
struct Msg {
    unsigned id;
    std::string text;
    // The meaning depends on the id: the COM number for a "COM PORT" log line, the total byte
    // count for DLMSG_START, the bytes sent so far for DLMSG_PROGRESS and the error code for
    // DLMSG_ERROR. Log lines that carry no number leave it at 0.
    int64_t lParam = 0;
};

// Stops just before the digest's verdict. The closing "Checking MD5 finished" line is also part of
// the bad-digest case, where error 6 follows it, so that line must not be taken as a sign that the
// digest matched.
const std::vector<Msg> kOpening = {
    {DLMSG_LOG, "COM PORT", 7},
    {DLMSG_LOG, "Kavo v.3 engine (ID:7).."},
    {DLMSG_LOG, "File analysis.."},
    {DLMSG_LOG, "Enter CS for MD5.."},
    {DLMSG_LOG, "Check MD5.. Do not unplug the cable.."},
    {DLMSG_LOG, " Please wait.."},
    {DLMSG_LOG, "Checking MD5 finished Sucessfully.."},
};
// Follows kOpening when the digest matched. A case where the package check fails puts a
// DLMSG_ERROR in this place instead.
const std::vector<Msg> kMd5Ok = {{DLMSG_LOG, "Leave CS.."}};
// Cases that must stop or fail between these two lines spell them out instead of using this list,
// because the second line moves the run from Connect to Initialize and so changes the stage a
// failure is reported in.
const std::vector<Msg> kSession = {{DLMSG_LOG, "SetupConnection.."},
                                   {DLMSG_LOG, "Initialzation.."}};
const std::vector<Msg> kGetPit = {{DLMSG_LOG, "Get PIT for mapping.."}};
// Leaves the transfer unfinished at 600 of 1000 bytes, with boot.img as the current file and BOOT
// as the progress label. Failures appended after it should name both, as in "boot.img (partition
// BOOT)".
const std::vector<Msg> kTransferStart = {{DLMSG_START, "Firmware update start..", 1000},
                                         {DLMSG_LOG, "boot.img"},
                                         {DLMSG_PROGRESS, "BOOT", 600}};
// The value is a running total and not an increment: after 600 in kTransferStart, 1000 means that
// all bytes are sent, not 1600.
const std::vector<Msg> kTransferEnd = {{DLMSG_PROGRESS, "BOOT", 1000}};
// A good run has two "Completed.." messages after the end notice. The first belongs to the
// end-of-session step and the second is the worker's own, which finishes the run, so both are
// needed and their order matters.
const std::vector<Msg> kEnd = {{DLMSG_END_NOTICE, "", 102},
                               {DLMSG_COMPLETED, "Completed.."},
                               {DLMSG_COMPLETED, "Completed.."}};
// The single closing message of a run that failed. With no end notice before it, or with an error
// after the notice, this one "Completed.." already finishes the run and must not count as success.
const std::vector<Msg> kFinal = {{DLMSG_COMPLETED, "Completed.."}};

// Copies the parts one after another, in the order given. A part can be one of the named lists or
// a braced list written in place, which is why single messages in the cases below carry an extra
// pair of braces.
std::vector<Msg> Join(std::initializer_list<std::vector<Msg>> parts) {
    std::vector<Msg> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds the messages to a monitor created at time 0 and returns it for inspection. When `events`
// is given, the events of each message are appended to what it already holds, in order.
// Repartition is false here even for the sequences that reach SetPit, so that stage has to come
// from the messages alone.
FlashMonitor Replay(const std::vector<Msg>& msgs, std::vector<Event>* events = nullptr,
                    std::vector<std::string> packages = {"fw.tar.md5", "", "", ""}) {
    FlashMonitor m(0, std::move(packages), false);
    int64_t t = 0;
    for (const auto& msg : msgs) {
        // The clock moves on before each call, so the first message arrives at 100 ms and the
        // seventh, the end of kOpening, at 700 ms.
        auto ev = m.OnMessage(msg.id, msg.text, msg.lParam, t += 100);
        if (events)
            events->insert(events->end(), ev.begin(), ev.end());
    }
    return m;
}

TEST(FlashMonitorTest, SuccessfulRunEndsWithTheWorkersMessage) {
    std::vector<Event> events;
    auto msgs = Join({kOpening, kMd5Ok, kSession, kGetPit, kTransferStart, kTransferEnd, kEnd});
    // Holds back the last message, so that the state between the two "Completed.." messages can be
    // checked. The joined list has 18 messages; the 17 replayed here end at 1700 ms, well before
    // the 5000 ms used for the last one.
    FlashMonitor m = Replay(std::vector<Msg>(msgs.begin(), msgs.end() - 1), &events);
    EXPECT_TRUE(m.SessionCompleted());
    EXPECT_FALSE(m.Finished()) << "the first Completed.. is the end-of-session step's";
    m.OnMessage(DLMSG_COMPLETED, "Completed..", 0, 5000);
    EXPECT_TRUE(m.Finished());
    EXPECT_FALSE(m.Outcome().has_value());
    EXPECT_EQ(m.State().sentBytes, 1000u);
    EXPECT_EQ(m.State().totalBytes, 1000u);
    EXPECT_EQ(m.State().files, std::vector<std::string>{"boot.img"});

    // Only events from the replayed messages are collected. Those of the last "Completed.." are
    // not in the list, so Done is not expected below; SetPit is missing too, because this run
    // uploads no partition table.
    std::vector<Stage> stages;
    std::vector<std::string> notes;
    for (const auto& e : events) {
        if (e.kind == Event::StageBegin)
            stages.push_back(e.stage);
        if (e.kind == Event::Note)
            notes.push_back(e.text);
    }
    EXPECT_EQ(stages, (std::vector<Stage>{Stage::Starting, Stage::Analysis, Stage::Connect,
                                          Stage::Initialize, Stage::GetPit, Stage::Transfer,
                                          Stage::EndSession}));
    // The eight log lines of kOpening and kMd5Ok shrink to these two notes, and the file name and
    // partition label of the transfer must not show up as notes either.
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "Checking the MD5 digest of a package (do not unplug the cable)...",
                         "MD5 digest matches."}));
}

// Replays a failing run per case and compares the verdict. One error code can mean different
// things: code 0 is a missing or unopened port in Connect but a refused end of session in
// Transfer, and code 1 blames a package in Analysis but the partition-table file in SetPit. The
// cases therefore pair a code with the stage, the port number and the library's text.
TEST(FlashMonitorTest, EachFailureGetsItsExitCodeAndWords) {
    struct Case {
        // Also selects the package list: the loop below looks for "slot 3" in it, so renaming a
        // case can change its input.
        const char* name;
        std::vector<Msg> msgs;
        int exitCode;
        // The stage the run was in when it failed, not Done, although the closing "Completed.."
        // has arrived by the time the verdict is read.
        Stage stage;
        // Looked up as a substring, as is detailPart, so the wording around it can change without
        // touching the case.
        std::string headlinePart;
        std::string detailPart;
    };
    // Port number 0 means that the search ended without a port. The library goes on to its file
    // analysis all the same, so the missing phone shows only later, unless a package check fails
    // first.
    const std::vector<Msg> noPort = {{DLMSG_LOG, "COM PORT", 0},
                                     {DLMSG_LOG, "Kavo v.3 engine (ID:0).."},
                                     {DLMSG_LOG, "File analysis.."}};
    // -1 reports that there is no serial-port map at all, which needs another explanation than a
    // port that was not listed, though both end in kExitNoDevice.
    const std::vector<Msg> noMap = {{DLMSG_LOG, "COM PORT", -1}, {DLMSG_LOG, "File analysis.."}};
    const std::vector<Msg> md5Bad = {{DLMSG_ERROR, "", 6}};
    const std::vector<Msg> kConnect = {{DLMSG_LOG, "SetupConnection.."}};
    // The SetPit cases "pit not accepted" and "pit file unreadable" have no "Set PIT file.." line,
    // so the progress label "Set Partition" alone must move the run to that stage. In "wrong
    // greeting reply, no report" no error arrives at all: a final message without an end notice is
    // enough for a failure.
    const Case cases[] = {
        // Without a port the library still runs its first steps and fails where it connects:
        // the run is reported in that stage, the last one shown.
        {"no port listed", Join({noPort, kConnect, {{DLMSG_ERROR, "", 0}}, kFinal}), kExitNoDevice,
         Stage::Connect, "no download port appeared", "--port"},
        {"no serial-port map", Join({noMap, kConnect, {{DLMSG_ERROR, "", 0}}, kFinal}),
         kExitNoDevice, Stage::Connect, "serial-port map does not exist", "KAVO3HOME_SERIALCOMM"},
        {"bad md5", Join({kOpening, md5Bad, kFinal}), kExitPackageCheck, Stage::Analysis,
         "Package fw.tar.md5 does not match its MD5 line", "nothing was sent"},
        {"bad md5 and no phone",
         Join({noPort, {{DLMSG_LOG, "Enter CS for MD5.."}}, md5Bad, kFinal}), kExitPackageCheck,
         Stage::Analysis, "does not match its MD5 line", ""},
        {"package unreadable", Join({kOpening, {{DLMSG_ERROR, " (Line: 194)", 1}}, kFinal}),
         kExitPackageCheck, Stage::Analysis, "A tar package could not be opened", ""},
        {"port cannot be opened",
         Join({kOpening,
               kMd5Ok,
               {{DLMSG_LOG, "SetupConnection.."}},
               {{DLMSG_ERROR, "", 0}},
               kFinal}),
         kExitNoDevice, Stage::Connect, "Could not open COM7", "11 attempts"},
        {"wrong greeting reply, no report",
         Join({kOpening, kMd5Ok, {{DLMSG_LOG, "SetupConnection.."}}, kFinal}), kExitNoDevice,
         Stage::Connect, "No phone in download mode answered on COM7", ""},
        {"pit upload refused",
         Join({kOpening,
               kMd5Ok,
               kSession,
               {{DLMSG_PROGRESS, "Set Partition", 0},
                {DLMSG_LOG, "Set PIT file.."},
                {DLMSG_ERROR, "Rqt ID: 101 Fail. (Res: 0xFFFFFFFF)", 0},
                {DLMSG_ERROR, "", 2}},
               kFinal}),
         kExitTransferFailed, Stage::SetPit, "refused the partition-table upload",
         "Rqt ID: 101 Fail. (Res: 0xFFFFFFFF)"},
        {"pit not accepted",
         Join({kOpening,
               kMd5Ok,
               kSession,
               {{DLMSG_PROGRESS, "Set Partition", 0}, {DLMSG_ERROR, "", 4}},
               kFinal}),
         kExitTransferFailed, Stage::SetPit, "did not accept the uploaded partition table", ""},
        {"pit file unreadable",
         Join({kOpening,
               kMd5Ok,
               kSession,
               {{DLMSG_PROGRESS, "Set Partition", 0}, {DLMSG_ERROR, " (Line: 1364)", 1}},
               kFinal}),
         kExitPackageCheck, Stage::SetPit, "partition-table file could not be opened", ""},
        {"no pit on the phone",
         Join({kOpening, kMd5Ok, kSession, kGetPit, {{DLMSG_ERROR, "", 7}}, kFinal}),
         kExitTransferFailed, Stage::GetPit, "did not give its partition table", "--repartition"},
        {"transfer request refused",
         Join({kOpening,
               kMd5Ok,
               kSession,
               kGetPit,
               kTransferStart,
               {{DLMSG_ERROR, "Rqt ID: 102 Fail. (Res: 0xFFFFFFFF)", 0}, {DLMSG_ERROR, "", 2}},
               kFinal}),
         kExitTransferFailed, Stage::Transfer,
         "refused a transfer request for boot.img (partition BOOT)", "Rqt ID: 102"},
        {"device vanished",
         Join(
             {kOpening, kMd5Ok, kSession, kGetPit, kTransferStart, {{DLMSG_ERROR, "", 3}}, kFinal}),
         kExitTransferFailed, Stage::Transfer, "Sending the data of boot.img (partition BOOT)",
         "cable was pulled"},
        {"end of session refused",
         Join({kOpening,
               kMd5Ok,
               kSession,
               kGetPit,
               kTransferStart,
               kTransferEnd,
               {{DLMSG_ERROR, "Rqt ID: 103 Fail. (Res: 0x00000000)", 0}, {DLMSG_ERROR, "", 0}},
               kFinal}),
         kExitTransferFailed, Stage::Transfer, "did not accept the end of the session", ""},
        // The library's own words name a local problem: exit 4, what to fix, nothing sent.
        {"member name too long",
         Join({kOpening,
               kMd5Ok,
               {{DLMSG_ERROR, "File name too long: nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 1}},
               kFinal}),
         kExitPackageCheck, Stage::Analysis, "File name too long: nnn", "rename the file"},
        {"truncated package",
         Join({kOpening,
               kMd5Ok,
               {{DLMSG_ERROR,
                 "Package truncated: member runs past the end of the archive: system.img", 1}},
               kFinal}),
         kExitPackageCheck, Stage::Analysis, "runs past the end of the archive: system.img",
         "cut short or damaged"},
        {"bad tar header",
         Join({kOpening, kMd5Ok, {{DLMSG_ERROR, "Bad tar header (size field): a.img", 1}}, kFinal}),
         kExitPackageCheck, Stage::Analysis, "Bad tar header (size field): a.img",
         "Nothing was sent"},
        {"one-click slot outside the file",
         Join({kOpening,
               kMd5Ok,
               {{DLMSG_ERROR, "Package of one-click slot 0 lies outside the library file", 1}},
               kFinal}),
         kExitPackageCheck, Stage::Analysis, "lies outside the library file", "kavo-oneclick"},
        {"pit file too large",
         Join({kOpening,
               kMd5Ok,
               kSession,
               {{DLMSG_PROGRESS, "Set Partition", 0},
                {DLMSG_ERROR, "Partition table file empty or over 1 MiB: 1048577 bytes", 1}},
               kFinal}),
         kExitPackageCheck, Stage::SetPit, "partition-table file was refused", "not changed"},
        {"file not in the phone's table",
         Join({kOpening,
               kMd5Ok,
               kSession,
               kGetPit,
               {{DLMSG_START, "Firmware update start..", 1000},
                {DLMSG_ERROR, "Not in partition table: cache.img", 2}},
               kFinal}),
         kExitPackageCheck, Stage::Transfer, "Not in partition table: cache.img",
         "No firmware was written"},
        {"md5 line missing",
         Join({kOpening, {{DLMSG_ERROR, "Package shorter than its MD5 line", 6}}, kFinal}),
         kExitPackageCheck, Stage::Analysis, "Package shorter than its MD5 line",
         "nothing was sent"},
        // The end notice came, then the second end request failed: the worker's final
        // "Completed.." is no sign of a completed session.
        {"second end request refused",
         Join({kOpening,
               kMd5Ok,
               kSession,
               kGetPit,
               kTransferStart,
               kTransferEnd,
               {{DLMSG_END_NOTICE, "", 102},
                {DLMSG_ERROR, "Rqt ID: 103 Fail. (Res: 0x00000000)", 0},
                {DLMSG_ERROR, "", 0}},
               kFinal}),
         kExitTransferFailed, Stage::EndSession, "end of the session", ""},
        {"slot 3 after a refused init request",
         Join({kOpening,
               kMd5Ok,
               {{DLMSG_LOG, "SetupConnection.."},
                {DLMSG_LOG, "Initialzation.."},
                {DLMSG_ERROR, "Rqt ID: 100 Fail. (Res: 0xFFFFFFFF)", 0}},
               kGetPit,
               kTransferStart,
               kFinal}),
         kExitTransferFailed, Stage::Transfer, "slot 3", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> packages = {"fw.tar.md5", "", "", ""};
        // The explanation for this case names slot 3, so the monitor has to know that the slot was
        // used; the other cases run with slot 0 only.
        if (std::string(c.name).find("slot 3") != std::string::npos)
            packages[3] = "x.tar";
        FlashMonitor m = Replay(c.msgs, nullptr, packages);
        EXPECT_TRUE(m.Finished()) << c.name;
        auto f = m.Outcome();
        // Must be an ASSERT, because the lines below dereference the optional. It leaves the whole
        // test, so the cases after a failing one are not run.
        ASSERT_TRUE(f.has_value()) << c.name;
        EXPECT_EQ(f->exitCode, c.exitCode) << c.name;
        EXPECT_EQ(f->stage, c.stage) << c.name;
        EXPECT_NE(f->headline.find(c.headlinePart), std::string::npos)
            << c.name << ": " << f->headline;
        EXPECT_NE(f->detail.find(c.detailPart), std::string::npos) << c.name << ": " << f->detail;
    }
}

// The counterpart of the slot 3 case above: the same refused request, but here the end notice and
// both "Completed.." messages follow. An error from before the end notice does not spoil the
// verdict, while one that comes after it does.
TEST(FlashMonitorTest, RefusedInitRequestDoesNotFailARunThatEnds) {
    auto msgs = Join({kOpening,
                      kMd5Ok,
                      {{DLMSG_LOG, "SetupConnection.."},
                       {DLMSG_LOG, "Initialzation.."},
                       {DLMSG_ERROR, "Rqt ID: 100 Fail. (Res: 0xFFFFFFFF)", 0}},
                      kGetPit,
                      kTransferStart,
                      kTransferEnd,
                      kEnd});
    FlashMonitor m = Replay(msgs);
    EXPECT_TRUE(m.Finished());
    EXPECT_FALSE(m.Outcome().has_value());
}

// With no "COM PORT" message, the number is read from the "(ID:12)" part of the engine line, and
// the port event must still be the first one out.
TEST(FlashMonitorTest, EngineLineStandsInForAMissingPortMessage) {
    std::vector<Event> events;
    FlashMonitor m = Replay({{DLMSG_LOG, "Kavo v.3 engine (ID:12).."}}, &events);
    ASSERT_TRUE(m.State().comPort.has_value());
    EXPECT_EQ(*m.State().comPort, 12);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, Event::Port);
    EXPECT_EQ(events[0].value, 12);
}

// File names and modem-copy remarks both arrive as DLMSG_LOG during the transfer, so the monitor
// has to tell them apart by their text. A remark taken for a file would add a false entry to the
// file list.
TEST(FlashMonitorTest, ModemCopyLinesAreNotesAndFileNamesAreFiles) {
    std::vector<Event> events;
    Replay(Join({kTransferStart,
                 {{DLMSG_LOG, "modem_qsc6085.bin"},
                  {DLMSG_LOG, "Copy modem binary from AP to QSC."},
                  {DLMSG_LOG, "Please wait about 1 min."},
                  {DLMSG_LOG, "Copy done"}}}),
           &events);
    std::vector<std::string> files, notes;
    for (const auto& e : events) {
        if (e.kind == Event::File)
            files.push_back(e.text);
        if (e.kind == Event::Note)
            notes.push_back(e.text);
    }
    EXPECT_EQ(files, (std::vector<std::string>{"boot.img", "modem_qsc6085.bin"}));
    // The three copy lines, one note each; only their number is checked, not their wording.
    EXPECT_EQ(notes.size(), 3u);
}

TEST(FlashMonitorTest, MessagesOfOtherIdsChangeNothing) {
    // Ids around the library's six, with texts that would mean something under DLMSG_LOG.
    const unsigned ids[] = {DLMSG_START - 1, DLMSG_END_NOTICE + 1, 0, 0x0400};
    for (unsigned id : ids) {
        FlashMonitor m(0, {"fw.tar.md5"}, false);
        EXPECT_TRUE(m.OnMessage(id, "COM PORT", 7, 10).empty()) << id;
        EXPECT_TRUE(m.OnMessage(id, "File analysis..", 0, 20).empty()) << id;
        EXPECT_TRUE(m.OnMessage(id, "Completed..", 0, 30).empty()) << id;
        EXPECT_EQ(m.State().stage, Stage::WaitingForPort) << id;
        EXPECT_FALSE(m.State().comPort.has_value()) << id;
        EXPECT_TRUE(m.State().errors.empty()) << id;
        EXPECT_FALSE(m.Finished()) << id;
        // The one thing that does change: the time of the latest message is recorded for every id,
        // here that of the third call.
        EXPECT_EQ(m.State().lastMs, 30) << id;
    }
}

TEST(FlashMonitorTest, ThroughputAndTimeLeftFollowTheProgress) {
    FlashMonitor m(0, {}, false);
    // The transfer clock starts here at 1000 ms, not at the monitor's creation. With no progress
    // yet there is one sample, so the rate is 0 and the time left is unknown, shown as a negative
    // number.
    m.OnMessage(DLMSG_START, "Firmware update start..", 4000, 1000);
    EXPECT_EQ(m.Throughput(), 0);
    EXPECT_LT(m.SecondsLeft(), 0);
    m.OnMessage(DLMSG_PROGRESS, "BOOT", 1000, 2000);
    // 1000 bytes in the second from 1000 to 2000 ms give 1000 bytes/s, and the 3000 bytes still
    // missing of 4000 take 3 s. Counting from time 0 would give 500 bytes/s and 6 s.
    EXPECT_DOUBLE_EQ(m.Throughput(), 1000.0);
    EXPECT_DOUBLE_EQ(m.SecondsLeft(), 3.0);
}

TEST(FlashMonitorTest, PhoneStateAfterInterruptNamesWhatIsIncomplete) {
    struct Case {
        Stage stage;
        std::string part;
    } cases[] = {{Stage::WaitingForPort, "Nothing was sent"},
                 {Stage::Analysis, "Nothing was sent"},
                 {Stage::Initialize, "nothing was written"},
                 {Stage::SetPit, "--repartition"},
                 {Stage::Transfer, "(600 of 1000 bytes): BOOT is incomplete"},
                 {Stage::EndSession, "All data was written"}};
    // The counters and the label are set for every stage, but only the Transfer case expects them
    // in the text.
    for (const auto& c : cases) {
        RunState s;
        s.stage = c.stage;
        s.sentBytes = 600;
        s.totalBytes = 1000;
        s.label = "BOOT";
        EXPECT_NE(PhoneStateAfterInterrupt(s).find(c.part), std::string::npos) << StageId(c.stage);
    }
}

// What a silent run waits for, from the latest message, and the most the library waits for it
// (its reply wait of 120 s, the 11 open attempts, the port search; divided by the time scale).
TEST(FlashMonitorTest, CurrentWaitNamesWhatIsAwaitedAndItsLimit) {
    // Ends on a file name with no progress after it, the point where the phone has yet to accept
    // that file's transfer. The cases below append messages to show how the awaited thing changes
    // while the stage is still Transfer.
    const std::vector<Msg> toTransfer = {{DLMSG_LOG, "COM PORT", 7},
                                         {DLMSG_LOG, "File analysis.."},
                                         {DLMSG_LOG, "SetupConnection.."},
                                         {DLMSG_LOG, "Initialzation.."},
                                         {DLMSG_LOG, "Get PIT for mapping.."},
                                         {DLMSG_START, "Firmware update start..", 1000},
                                         {DLMSG_LOG, "boot.img"}};
    // Limits are in seconds, after division by the scale. The port search gives 600 s, or 2 s at
    // scale 300; opening the port is 11.5 s plus one reply of 120 s, so 131.5 s, or 13.15 s at
    // scale 10. A limit of 240 equals two reply waits, and 122 is one reply plus the 2 s of end
    // pauses. -1 means that no limit is known.
    struct Case {
        std::vector<Msg> msgs;
        double scale;
        std::string id;
        std::string what;
        double limit;
    } cases[] = {
        {{}, 1, "port_search", "the phone's download port to appear", 600},
        {{}, 300, "port_search", "the phone's download port to appear", 2},
        {{{DLMSG_LOG, "COM PORT", 7}, {DLMSG_LOG, "File analysis.."}},
         1,
         "package_check",
         "the library's check of the packages (it reads them whole)",
         -1},
        {{{DLMSG_LOG, "COM PORT", 7}, {DLMSG_LOG, "SetupConnection.."}},
         1,
         "port_open",
         "COM7 to open and the phone to answer the greeting",
         131.5},
        {{{DLMSG_LOG, "COM PORT", 7}, {DLMSG_LOG, "SetupConnection.."}},
         10,
         "port_open",
         "COM7 to open and the phone to answer the greeting",
         13.15},
        {{{DLMSG_LOG, "COM PORT", 7}, {DLMSG_LOG, "Initialzation.."}},
         1,
         "reply",
         "the phone's reply to the session start",
         240},
        {Join({toTransfer}), 1, "reply", "the phone to accept the transfer of boot.img", 240},
        {Join({toTransfer, {{DLMSG_PROGRESS, "BOOT", 500}}}), 1, "reply",
         "the phone to acknowledge the data of BOOT", 120},
        {Join({toTransfer,
               {{DLMSG_LOG, "Copy modem binary from AP to QSC."},
                {DLMSG_LOG, "Please wait about 1 min."}}}),
         1, "modem_copy", "the phone to copy the modem image to the modem chip", 120},
        {Join({toTransfer, {{DLMSG_END_NOTICE, "", 102}}}), 1, "reply",
         "the phone to end the session", 122},
    };
    for (const auto& c : cases) {
        FlashMonitor m(0, {"fw.tar", "", "", ""}, false);
        for (const auto& msg : c.msgs)
            m.OnMessage(msg.id, msg.text, msg.lParam, 0);
        LibraryWaits waits;
        waits.scale = c.scale;
        const Wait w = CurrentWait(m.State(), waits);
        EXPECT_EQ(w.id, c.id) << c.what;
        EXPECT_EQ(w.what, c.what);
        EXPECT_DOUBLE_EQ(w.limitSeconds, c.limit) << c.what;
    }
}

// Scripts compare these codes, so they are checked as whole strings, unlike the sentences for
// people above. Setting the stage alone must be enough to get the code; the other fields keep
// their defaults.
TEST(FlashMonitorTest, PhoneStateCodeFollowsTheStage) {
    struct Case {
        Stage stage;
        const char* code;
    } cases[] = {{Stage::WaitingForPort, "untouched"},
                 {Stage::Analysis, "untouched"},
                 {Stage::Connect, "in_session"},
                 {Stage::SetPit, "partition_table_incomplete"},
                 {Stage::GetPit, "reading_partition_table"},
                 {Stage::Transfer, "firmware_incomplete"},
                 {Stage::EndSession, "ending_session"},
                 {Stage::Done, "done"}};
    for (const auto& c : cases) {
        RunState st;
        st.stage = c.stage;
        // Compares the characters; a plain equality check on two C strings would compare their
        // addresses.
        EXPECT_STREQ(PhoneStateCode(st), c.code) << StageId(c.stage);
    }
}

} // namespace
} // namespace kavoflash
