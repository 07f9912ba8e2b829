// Unit tests of the session frame over a pty with a tiny in-test device: handshake,
// initialisation requests and finish delay, end of session with one or two end requests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/download_engine.h"
#include "engine/engine_test_support.h"
#include "format/packet.h"

using kavotest::HostMessage;
using kavotest::HostWindow;
using kavotest::PtyDevice;
using kavotest::Timeline;

namespace {

// Holds a pty device, a host window and the engine for one test. Device requests and host messages
// go to one timeline, so that their order can be compared. timeline is declared before host, which
// keeps a pointer to it and so must be destroyed first.
struct Session {
    Timeline timeline;
    PtyDevice device{8};
    HostWindow host{&timeline};
    std::unique_ptr<CDownloadEngine> engine;
    size_t firstMessage = 0;

    // Pass false where the step under test opens the port itself, as StepSetupConnection does.
    // Messages posted while the engine was being built are counted here, so that NewMessages
    // leaves them out.
    explicit Session(bool open) {
        engine = std::make_unique<CDownloadEngine>(host.Handle(), device.ComNumber());
        // ASSERT macros cannot be used in a constructor, so a failed open is thrown and gtest
        // reports it as a failure of the test.
        if (open && !engine->serial.Open(device.ComNumber())) {
            throw std::runtime_error("cannot open the pty port");
        }
        engine->serial.SetFirstByteWaitLimit(300);
        firstMessage = host.Messages().size();
    }
    // The device thread uses this object through its captured pointer, so it has to end before any
    // member goes.
    ~Session() {
        device.Join();
        engine.reset();
    }
    std::vector<HostMessage> NewMessages() const {
        auto all = host.Messages();
        return std::vector<HostMessage>(all.begin() + static_cast<long>(firstMessage), all.end());
    }
    // The device part: answers each request with the script's answer and logs "dev c,s,p0".
    void ServeRequests(std::vector<std::pair<uint32_t, int32_t>> answers) {
        // answers is captured by value because the thread can run on after ServeRequests has
        // returned and its parameter is gone. The number of answers is also the number of requests
        // the device waits for.
        device.Start([this, answers](PtyDevice& d) {
            for (const auto& [echo, result] : answers) {
                std::vector<int32_t> words;
                bool pad = false;
                if (!d.ReadRequest(words, 3, pad)) {
                    // A missing request ends the thread and leaves a line that no expected list
                    // contains, so the comparison fails.
                    timeline.Add("dev none");
                    return;
                }
                // The third word is the first parameter, for example 123456, or 0 for a request
                // without parameters. Expected lines have no unpadded suffix, so comparing them
                // checks the padding as well.
                timeline.Add("dev " + std::to_string(words[0]) + "," + std::to_string(words[1]) +
                             "," + std::to_string(words[2]) + (pad ? "" : " unpadded"));
                d.Respond(echo, result);
            }
        });
    }
    std::vector<std::string> Events() const { return timeline.Snapshot(); }
};

struct HandshakeCase {
    const char* name;
    // An empty reply means that the device stays silent; one that is too short leaves the read
    // waiting for the rest until it fails.
    std::string reply;
    bool expectedResult;
};
// Rows print as their names, so test names stay the same from run to run.
void PrintTo(const HandshakeCase& row, std::ostream* os) {
    *os << row.name;
}

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, OnlyTheExactReplyOpensASessionAndEveryFailureIsReported) {
    const HandshakeCase& c = GetParam();
    Session s(false);
    std::string greeting(4, '\0');
    bool gotGreeting = false;
    s.device.Start([&](PtyDevice& d) {
        gotGreeting = d.ReadExact(&greeting[0], 4);
        if (gotGreeting && !c.reply.empty()) {
            d.Write(c.reply.data(), c.reply.size());
        }
    });
    EXPECT_EQ(s.engine->StepSetupConnection(), c.expectedResult);
    // gotGreeting and greeting are written by the device thread, so they are read only after the
    // join.
    s.device.Join();
    ASSERT_TRUE(gotGreeting);
    EXPECT_EQ(greeting, "KVHI");
    // StepSetupConnection does not close the port after a bad or missing reply, so it is open in
    // every row.
    EXPECT_TRUE(s.engine->serial.IsOpen());
    const auto messages = s.NewMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].id, static_cast<UINT>(DLMSG_LOG));
    EXPECT_EQ(messages[0].text, L"SetupConnection..");
    if (c.expectedResult) {
        EXPECT_EQ(messages.size(), 1u);
    } else {
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1].id, static_cast<UINT>(DLMSG_ERROR));
        EXPECT_EQ(messages[1].lParam, DLERR_CONNECTION);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, Handshake,
                         ::testing::Values(HandshakeCase{"right", "KVOK", true},
                                           HandshakeCase{"wrong_case", "kvok", false},
                                           HandshakeCase{"three_letters", "KVO", false},
                                           HandshakeCase{"other_reply", "NOPE", false},
                                           HandshakeCase{"silent_device", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HandshakePort, PortThatCannotBeOpenedIsAConnectionError) {
    HostWindow host;
    PtyDevice device(8);
    CDownloadEngine engine(host.Handle(), 44); // COM44 is not in the map
    const size_t before = host.Messages().size();
    EXPECT_FALSE(engine.StepSetupConnection());
    const auto all = host.Messages();
    // The step stops at the failed open: its log line and one error are the only new messages.
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].text, L"SetupConnection..");
    EXPECT_EQ(all[before + 1].id, static_cast<UINT>(DLMSG_ERROR));
    EXPECT_EQ(all[before + 1].lParam, DLERR_CONNECTION);
    EXPECT_FALSE(engine.serial.IsOpen());
}

struct InitCase {
    const char* name;
    int32_t dumpMode;
    int32_t useCustomDelay;
    int32_t customDelaySeconds;
    uint32_t echo; // the device's echo to both requests
    std::vector<std::string> expectedDevice;
    int32_t expectedDelay;
    size_t expectedErrors;
};
void PrintTo(const InitCase& row, std::ostream* os) {
    *os << row.name;
}

class Initialize : public ::testing::TestWithParam<InitCase> {};

TEST_P(Initialize, AlwaysTrueWithTheRequestsAndDelayOfItsMode) {
    const InitCase& c = GetParam();
    Session s(true);
    s.engine->totalBytes = 123456;
    s.engine->options.dumpMode = c.dumpMode;
    s.engine->options.useCustomDelay = c.useCustomDelay;
    s.engine->options.customDelaySeconds = c.customDelaySeconds;
    // The device answers exactly as many requests as the row expects. One too few shows as a "dev
    // none" line, and one too many is caught by StaysQuiet below.
    s.ServeRequests(
        std::vector<std::pair<uint32_t, int32_t>>(c.expectedDevice.size(), {c.echo, 0}));
    EXPECT_TRUE(s.engine->StepInitialize());
    s.device.Join();
    EXPECT_TRUE(s.device.StaysQuiet(50));
    std::vector<std::string> deviceSaw;
    for (const std::string& e : s.Events()) {
        // rfind limited to position 0 is a prefix test; it leaves the host's lines of the shared
        // timeline out.
        if (e.rfind("dev", 0) == 0) {
            deviceSaw.push_back(e);
        }
    }
    EXPECT_EQ(deviceSaw, c.expectedDevice);
    EXPECT_EQ(s.engine->finishDelaySeconds, c.expectedDelay);
    const auto messages = s.NewMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].text, L"Initialzation..");
    EXPECT_EQ(messages.size(), 1 + c.expectedErrors);
}

// A refused request does not stop StepInitialize: both are still sent, two errors are reported and
// the step returns true. In dump mode the total is not sent and the custom delay is ignored, so
// the delay is 1 even with 7 requested. Otherwise a custom delay is taken as it is, including 0.
INSTANTIATE_TEST_SUITE_P(
    Modes, Initialize,
    ::testing::Values(
        InitCase{"normal", 0, 0, 0, 100, {"dev 100,0,0", "dev 100,2,123456"}, 1, 0},
        InitCase{"refused_both", 0, 0, 0, 0xFFFFFFFFu, {"dev 100,0,0", "dev 100,2,123456"}, 1, 2},
        InitCase{"custom_delay", 0, 1, 7, 100, {"dev 100,0,0", "dev 100,2,123456"}, 7, 0},
        InitCase{"custom_delay_zero", 0, 1, 0, 100, {"dev 100,0,0", "dev 100,2,123456"}, 0, 0},
        InitCase{"dump_mode", 1, 0, 0, 100, {"dev 100,0,0"}, 1, 0},
        InitCase{"dump_mode_ignores_custom_delay", 1, 1, 7, 100, {"dev 100,0,0"}, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
    const char* name;
    int32_t extraEndRequest;
    int32_t finishDelaySeconds; // as StepInitialize left it; negative counts as none
    std::vector<std::pair<uint32_t, int32_t>> answers;
    bool expectedResult;
    std::vector<std::string> expectedTimeline; // device requests and host messages, in order
    bool portClosed;
};
void PrintTo(const EndCase& row, std::ostream* os) {
    *os << row.name;
}

class EndSession : public ::testing::TestWithParam<EndCase> {};

// The notice must come after the first end request is accepted, and the completion message after
// the last one. A failure at either request stops the step at once, with no completion message and
// the port left open.
TEST_P(EndSession, EndRequestsNoticeAndCompletionInOrder) {
    const EndCase& c = GetParam();
    Session s(true);
    s.engine->options.extraEndRequest = c.extraEndRequest;
    s.engine->finishDelaySeconds = c.finishDelaySeconds;
    s.ServeRequests(c.answers);
    EXPECT_EQ(s.engine->StepEndSession(), c.expectedResult);
    s.device.Join();
    // A successful step closes the port at its end, and the quiet check is then not required to
    // hold.
    EXPECT_TRUE(s.device.StaysQuiet(50) || c.portClosed);
    std::vector<std::string> events;
    for (const std::string& e : s.Events()) {
        if (e.rfind("host 4028", 0) != 0) { // the engine's first line is not of interest
            events.push_back(e);
        }
    }
    EXPECT_EQ(events, c.expectedTimeline);
    EXPECT_EQ(s.engine->serial.IsOpen(), !c.portClosed);
}

// Host lines read as message id, lParam and text, so an empty text leaves a blank at the end. A
// wrong echo gives two errors, the report of the request and then the step's own; a right echo
// with RESULT_FAILED gives only the second.
INSTANTIATE_TEST_SUITE_P(
    Requests, EndSession,
    ::testing::Values(
        EndCase{"one_end_request",
                0,
                1,
                {{103, 0}},
                true,
                {"dev 103,0,0", "host 4029 102 ", "host 4025 0 Completed.."},
                true},
        EndCase{"two_end_requests",
                1,
                1,
                {{103, 0}, {103, 0}},
                true,
                {"dev 103,0,0", "host 4029 102 ", "dev 103,1,0", "host 4025 0 Completed.."},
                true},
        EndCase{"first_refused",
                1,
                1,
                {{0xFFFFFFFFu, 0}},
                false,
                {"dev 103,0,0", "host 4027 0 Rqt ID: 103 Fail. (Res: 0xFFFFFFFF)", "host 4027 0 "},
                false},
        EndCase{"first_fails_on_device",
                0,
                1,
                {{103, RESULT_FAILED}},
                false,
                {"dev 103,0,0", "host 4027 0 "},
                false},
        EndCase{"second_refused",
                1,
                1,
                {{103, 0}, {103, RESULT_FAILED}},
                false,
                {"dev 103,0,0", "host 4029 102 ", "dev 103,1,0", "host 4027 0 "},
                false},
        // A delay taken as unsigned would keep the worker asleep for weeks.
        EndCase{"negative_delay_counts_as_none",
                0,
                -5,
                {{103, 0}},
                true,
                {"dev 103,0,0", "host 4029 102 ", "host 4025 0 Completed.."},
                true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
