// Unit tests of the packet layer over a pty with a tiny in-test device: exact bytes on the wire,
// zero padding, refused and missing echoes, chunked file data.
#include "format/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/download_engine.h"
#include "engine/engine_test_support.h"

using kavotest::HostMessage;
using kavotest::HostWindow;
using kavotest::PtyDevice;
using kavotest::TempFile;

namespace {

// An engine whose port is open on the pty device.
struct Connected {
    // Device and host are declared before the engine because the constructor needs the port number
    // and window handle of both.
    PtyDevice device{5};
    HostWindow host;
    std::unique_ptr<CDownloadEngine> engine;
    size_t firstMessage = 0;

    Connected() {
        engine = std::make_unique<CDownloadEngine>(host.Handle(), device.ComNumber());
        if (!engine->serial.Open(device.ComNumber())) {
            // ASSERT macros cannot be used in a constructor, so a failed open throws and
            // GoogleTest reports the exception as a failure.
            throw std::runtime_error("cannot open the pty port");
        }
        // A device that does not answer must not hang the test.
        engine->serial.SetFirstByteWaitLimit(300);
        // Messages posted up to here belong to the setup; NewMessages leaves them out.
        firstMessage = host.Messages().size();
    }
    ~Connected() {
        // The device thread must be finished before the engine, and with it the port, goes away.
        device.Join();
        engine.reset();
    }
    std::vector<HostMessage> NewMessages() const {
        auto all = host.Messages();
        return std::vector<HostMessage>(all.begin() + static_cast<long>(firstMessage), all.end());
    }
};

struct RequestCase {
    const char* name;
    uint32_t command;
    uint32_t subCommand;
    std::vector<int32_t> parameters;
    bool expectResponse;
    std::string answer; // bytes the device sends back after the request
    int32_t expectedResult;
    std::vector<std::wstring> expectedErrors; // texts of DLMSG_ERROR, code 0
};
// Rows print as their names, so test names stay the same from run to run.
void PrintTo(const RequestCase& row, std::ostream* os) {
    *os << row.name;
}

// Builds a response as it lies on the wire: echo in bytes 0 to 3, result in bytes 4 to 7, in the
// byte order of the host. Cutting it to 4 bytes therefore leaves the echo alone.
std::string Answer(uint32_t echo, int32_t result) {
    std::string bytes(8, '\0');
    std::memcpy(&bytes[0], &echo, 4);
    std::memcpy(&bytes[4], &result, 4);
    return bytes;
}

class SendRequestOnTheWire : public ::testing::TestWithParam<RequestCase> {};

// Sends one request per row and compares three things: the words the device received, the value
// SendRequest returned and the error texts the host got.
TEST_P(SendRequestOnTheWire, Sends1024ZeroPaddedBytesAndChecksTheEcho) {
    const RequestCase& c = GetParam();
    Connected link;
    std::vector<int32_t> words;
    bool padZero = false;
    bool gotRequest = false;
    link.device.Start([&](PtyDevice& device) {
        gotRequest = device.ReadRequest(words, 2 + static_cast<int>(c.parameters.size()), padZero);
        // With an empty answer the device stays silent, and the read in SendRequest ends through
        // the wait limit set in Connected.
        if (gotRequest && !c.answer.empty()) {
            device.Write(c.answer.data(), c.answer.size());
        }
    });
    const int32_t result =
        link.engine->SendRequest(c.command, c.subCommand, c.parameters.data(),
                                 static_cast<int>(c.parameters.size()), c.expectResponse);
    link.device.Join();
    // Stops the test before words is indexed, as it may be empty when no request arrived.
    ASSERT_TRUE(gotRequest);
    EXPECT_EQ(static_cast<uint32_t>(words[0]), c.command);
    EXPECT_EQ(static_cast<uint32_t>(words[1]), c.subCommand);
    for (size_t i = 0; i < c.parameters.size(); ++i) {
        EXPECT_EQ(words[2 + i], c.parameters[i]) << "parameter " << i;
    }
    EXPECT_TRUE(padZero);
    EXPECT_EQ(result, c.expectedResult);
    std::vector<std::wstring> errors;
    for (const HostMessage& m : link.NewMessages()) {
        // Any message that is not an error fails the row, so a successful request must be silent.
        ASSERT_EQ(m.id, static_cast<UINT>(DLMSG_ERROR));
        EXPECT_EQ(m.lParam, 0);
        errors.push_back(m.text);
    }
    EXPECT_EQ(errors, c.expectedErrors);
    // Nothing more than one request went out.
    EXPECT_TRUE(link.device.StaysQuiet(50));
}

// The response is zeroed before it is read, which decides two rows: with no answer the echo is 0
// and is reported as 0x00000000, and with only the echo the result is 0. A wrong echo of 103 shows
// as 0x67, and its result of 5 is dropped. A RESULT_FAILED under the right echo is returned
// without any message.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendRequestOnTheWire,
    ::testing::Values(
        RequestCase{"result_returned", REQ_INIT, 0, {}, true, Answer(100, 7), 7, {}},
        RequestCase{"two_parameters", REQ_FILE, 1, {11, -2}, true, Answer(102, 1000), 1000, {}},
        RequestCase{"eight_parameters",
                    REQ_FILE,
                    3,
                    {0, 31457280, 0, 1, 9, 1, 5, 6},
                    true,
                    Answer(102, 0),
                    0,
                    {}},
        RequestCase{"refused_echo_with_valid_result",
                    REQ_FILE,
                    2,
                    {131072},
                    true,
                    Answer(0xFFFFFFFFu, 5),
                    RESULT_FAILED,
                    {L"Rqt ID: 102 Fail. (Res: 0xFFFFFFFF)"}},
        RequestCase{"wrong_echo",
                    REQ_PIT,
                    1,
                    {},
                    true,
                    Answer(103, 5),
                    RESULT_FAILED,
                    {L"Rqt ID: 101 Fail. (Res: 0x00000067)"}},
        RequestCase{"missing_answer",
                    REQ_FILE,
                    0,
                    {},
                    true,
                    "",
                    RESULT_FAILED,
                    {L"Rqt ID: 102 Fail. (Res: 0x00000000)"}},
        RequestCase{
            "only_the_echo_arrives", REQ_END, 0, {}, true, Answer(103, 0).substr(0, 4), 0, {}},
        RequestCase{"device_reports_failure",
                    REQ_END,
                    1,
                    {},
                    true,
                    Answer(103, RESULT_FAILED),
                    RESULT_FAILED,
                    {}},
        RequestCase{"no_response_expected", REQ_PIT, 2, {3}, false, "", 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the three refusals: one parameter too many, a negative count, and a null list with a
// count of 1. A null list with a count of 0 is valid and is used for requests without parameters.
TEST(SendRequestArguments, BadParameterCountsOrListAreRefusedBeforeAnythingIsSent) {
    Connected link;
    std::vector<int32_t> parameters(REQUEST_MAX_PARAMETERS + 1, 1);
    EXPECT_EQ(link.engine->SendRequest(REQ_INIT, 0, parameters.data(),
                                       static_cast<int>(parameters.size()), true),
              RESULT_FAILED);
    EXPECT_EQ(link.engine->SendRequest(REQ_INIT, 0, nullptr, -1, true), RESULT_FAILED);
    EXPECT_EQ(link.engine->SendRequest(REQ_INIT, 0, nullptr, 1, true), RESULT_FAILED);
    EXPECT_TRUE(link.device.StaysQuiet(50));
}

// A full request is 256 words: two for the commands, the rest parameters. Parameter i holds i + 1
// and lies in word 2 + i, so word 255 is the last parameter and must equal the maximum count.
TEST(SendRequestArguments, AllParameterWordsFillTheRequest) {
    Connected link;
    std::vector<int32_t> parameters(REQUEST_MAX_PARAMETERS);
    for (size_t i = 0; i < parameters.size(); ++i) {
        parameters[i] = static_cast<int32_t>(i + 1);
    }
    std::vector<int32_t> words;
    bool padZero = false;
    link.device.Start([&](PtyDevice& d) { d.ReadRequest(words, 256, padZero); });
    EXPECT_EQ(link.engine->SendRequest(REQ_INIT, 9, parameters.data(),
                                       static_cast<int>(parameters.size()), false),
              0);
    link.device.Join();
    ASSERT_EQ(words.size(), 256u);
    EXPECT_EQ(words[255], REQUEST_MAX_PARAMETERS);
}

TEST(SendRawBlock, WritesTheBlockInOneGoAndReadsTheAcknowledgement) {
    Connected link;
    std::string block(1000, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
        // The factor 7 is odd, so the byte values repeat only after 256 bytes and a shifted or
        // lost byte shows up in the comparison.
        block[i] = static_cast<char>(i * 7);
    }
    std::string received(block.size(), '\0');
    bool got = false;
    link.device.Start([&](PtyDevice& d) {
        got = d.ReadExact(&received[0], received.size());
        // The echo is an arbitrary value on purpose of the check: SendRawBlock reads the
        // acknowledgement but does not compare it, so no error message may follow.
        d.Respond(0x12345678u, 0);
    });
    link.engine->SendRawBlock(block.data(), static_cast<uint32_t>(block.size()));
    link.device.Join();
    ASSERT_TRUE(got);
    EXPECT_EQ(received, block);
    EXPECT_TRUE(link.NewMessages().empty());
    // The acknowledgement was taken off the line: the next response is read fresh.
    link.device.Start([](PtyDevice& d) {
        std::vector<int32_t> words;
        bool pad = false;
        d.ReadRequest(words, 2, pad);
        d.Respond(100, 42);
    });
    // Had the acknowledgement stayed on the line, its 0x12345678 would be read as the echo here
    // and the call would return RESULT_FAILED instead of 42.
    EXPECT_EQ(link.engine->SendRequest(REQ_INIT, 0, nullptr, 0, true), 42);
}

// bytesSentBefore presets the engine's running counter, and expectedChunks also tells the device
// how many chunks to take and acknowledge.
struct FileDataCase {
    const char* name;
    uint32_t fileSize;
    uint32_t sendSize;
    uint32_t bytesSentBefore;
    bool expectedResult;
    std::vector<LPARAM> expectedProgress;
    size_t expectedChunks;
};
void PrintTo(const FileDataCase& row, std::ostream* os) {
    *os << row.name;
}

class SendFileDataChunks : public ::testing::TestWithParam<FileDataCase> {};

TEST_P(SendFileDataChunks, SendsWholeZeroPaddedChunksEachAcknowledged) {
    const FileDataCase& c = GetParam();
    std::string content(c.fileSize, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(1 + i % 251); // never zero: padding is visible
    }
    TempFile file(content);
    Connected link;
    link.engine->bytesSent = c.bytesSentBefore;
    std::vector<std::string> chunks;
    link.device.Start([&](PtyDevice& d) {
        // The device takes exactly the expected number of chunks; one chunk too many would stay on
        // the line and fail the StaysQuiet check below.
        for (size_t k = 0; k < c.expectedChunks; ++k) {
            std::string chunk(CHUNK_SIZE, '\0');
            if (!d.ReadExact(&chunk[0], chunk.size())) {
                return;
            }
            chunks.push_back(chunk);
            d.Respond(0, 0);
        }
    });
    CFile input;
    ASSERT_TRUE(input.Open(file.WidePath().c_str(), CFile::modeRead | CFile::typeBinary));
    // The label holds format specifiers to show that it reaches the host as plain text and is not
    // used as a format string.
    EXPECT_EQ(link.engine->SendFileData(input, c.sendSize, L"%s%n label"), c.expectedResult);
    link.device.Join();
    EXPECT_TRUE(link.device.StaysQuiet(50));

    ASSERT_EQ(chunks.size(), c.expectedChunks);
    std::string expectedStream = content.substr(0, std::min(c.sendSize, c.fileSize));
    // Pads the last chunk with zeros, or cuts what was never sent: for a file of CHUNK_SIZE + 10
    // bytes, the 10 bytes read for the second chunk go no further, so the stream is one chunk
    // long.
    expectedStream.resize(c.expectedChunks * CHUNK_SIZE, '\0');
    std::string stream;
    for (const std::string& chunk : chunks) {
        stream += chunk;
    }
    // Compared as a bool, so a mismatch does not print whole chunks of binary data.
    EXPECT_TRUE(stream == expectedStream);
    std::vector<LPARAM> progress;
    for (const HostMessage& m : link.NewMessages()) {
        EXPECT_EQ(m.id, static_cast<UINT>(DLMSG_PROGRESS));
        EXPECT_EQ(m.text, L"%s%n label");
        progress.push_back(m.lParam);
    }
    // Progress counts file bytes, not padding: a single byte travels as a full chunk but is
    // reported as 1.
    EXPECT_EQ(progress, c.expectedProgress);
}

// A size of 0 never enters the loop and succeeds without touching the line. Where the file is too
// short, the first chunk is already sent and reported before the failure.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SendFileDataChunks,
    ::testing::Values(
        FileDataCase{"size_zero", 10, 0, 0, true, {}, 0},
        FileDataCase{"one_byte", 10, 1, 0, true, {1}, 1},
        FileDataCase{"exactly_one_chunk", CHUNK_SIZE, CHUNK_SIZE, 0, true, {CHUNK_SIZE}, 1},
        FileDataCase{"one_byte_over_a_chunk",
                     CHUNK_SIZE + 1,
                     CHUNK_SIZE + 1,
                     0,
                     true,
                     {CHUNK_SIZE, CHUNK_SIZE + 1},
                     2},
        // Progress counts over the whole run, not per call.
        FileDataCase{"progress_is_cumulative", 100, 100, 5000, true, {5100}, 1},
        // The file ends inside the promised range: stop, do not pad data.
        FileDataCase{
            "file_shorter_than_asked", CHUNK_SIZE + 10, 2 * CHUNK_SIZE, 0, false, {CHUNK_SIZE}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The first chunk arrives but is never acknowledged, so SendFileData returns before it counts the
// chunk or reports progress, and the host gets no message at all.
TEST(SendFileDataFailure, UnpluggedDeviceEndsTheTransferWithFalse) {
    TempFile file(std::string(3 * CHUNK_SIZE, 'z'));
    Connected link;
    link.device.Start([](PtyDevice& d) {
        std::string chunk(CHUNK_SIZE, '\0');
        d.ReadExact(&chunk[0], chunk.size());
        d.HangUp();
    });
    CFile input;
    ASSERT_TRUE(input.Open(file.WidePath().c_str(), CFile::modeRead));
    EXPECT_FALSE(link.engine->SendFileData(input, 3 * CHUNK_SIZE, L"x"));
    EXPECT_TRUE(link.NewMessages().empty());
}

} // namespace
