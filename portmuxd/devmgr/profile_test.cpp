// Device profile transfer: list, naming, chunks and the transfer record across requests.
#include "devmgr/devmgr_test_support.h"

namespace devmgr_test {
namespace {

// Drives the AT+PROF handler one request line at a time against files in a sandbox and checks the
// exact bytes added after the echo. Naming a profile reports its size, and each CONTINUE that
// follows returns the next chunk of at most 128 bytes until the answer is +PROF:OK. The transfer
// position outlasts a request, so the order of calls inside a test matters. The fixture's helpers
// strip the echo, build the expected chunk framing and make file contents.
constexpr char kCme[] = "+CME ERROR:2000\r\n";

class ProfileTest : public DevmgrTest {
protected:
    // The bytes appended after the echo for one request line.
    std::string answer(const std::string& line) {
        std::string reply = call(pm_process_devprofilecategory, line);
        EXPECT_EQ(reply.substr(0, line.size()), line) << "echo";
        // A failed echo check does not stop the test, so a reply shorter than the line makes this
        // substr throw std::out_of_range.
        return reply.substr(line.size());
    }
    static std::string chunk_answer(const std::string& bytes) {
        // The count covers the payload alone, without the 6-byte trailer: "ok" becomes
        // "+PROF:2,ok#OK#\r\n".
        return "+PROF:" + std::to_string(bytes.size()) + "," + bytes + "#OK#\r\n";
    }
    static std::string pattern(size_t n) {
        std::string s;
        // The letters repeat every 26 bytes, so a chunk's first letter tells its offset: byte 128
        // is 'Y' and byte 256 is 'W', while a restart would show 'A'.
        for (size_t i = 0; i < n; ++i)
            s += static_cast<char>('A' + i % 26);
        return s;
    }
};

TEST_F(ProfileTest, ThreeHundredByteFileInThreeChunksThenEnd) {
    std::string file = pattern(300);
    sb.write("/system/etc/toru/Calendar.xml", file);
    EXPECT_EQ(answer("AT+PROF=\"Calendar\"\r"), "+PROF:3GNORMAL,300,#OK#\r\n");
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), chunk_answer(file.substr(0, 128)));
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), chunk_answer(file.substr(128, 128)));
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), chunk_answer(file.substr(256, 44)));
    // The 44-byte chunk is shorter than 128 but does not announce the end; that takes a request of
    // its own, and asking again gives the same answer.
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), "+PROF:OK\r\n");
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r\n"), "+PROF:OK\r\n");
    EXPECT_EQ(gDevFileInfo.fd, nullptr) << "a handle stayed open between requests";
}

TEST_F(ProfileTest, EmptyFile) {
    sb.write("/system/etc/toru/Memo.xml", "");
    EXPECT_EQ(answer("AT+PROF=\"Memo\"\r"), "+PROF:3GNORMAL,0,#OK#\r\n");
    // With no bytes to send there is no "+PROF:0," chunk; the first CONTINUE already reports the
    // end.
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), "+PROF:OK\r\n");
}

TEST_F(ProfileTest, ChunkBeforeAnyNamingOrForAMissingProfile) {
    sb.write("/system/etc/toru/.xml", "x"); // the path an empty name gives
    // A handler that built a path from a still empty name would find the file above and send "x"
    // instead of this error.
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), kCme);
    EXPECT_EQ(answer("AT+PROF=\"Nothing\"\r"), kCme);
    // The failed naming leaves nothing to continue.
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), kCme);
}

TEST_F(ProfileTest, NamingAnotherCategoryRestartsAtOffsetZero) {
    // The memo is 6 + 140 + 7 = 153 bytes, so its chunks are 128 and 25.
    std::string device = pattern(200), memo = "<memo>" + pattern(140) + "</memo>";
    sb.write("/system/etc/toru/Device.xml", device);
    sb.write("/system/etc/toru/Memo.xml", memo);
    EXPECT_EQ(answer("AT+PROF=\"Device\"\r"), "+PROF:3GNORMAL,200,#OK#\r\n");
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), chunk_answer(device.substr(0, 128)));
    // Spaces before the token are skipped. The switch comes while 72 bytes of Device are still
    // unsent.
    EXPECT_EQ(answer("AT+PROF=  \"Memo\"\r"),
              "+PROF:3GNORMAL," + std::to_string(memo.size()) + ",#OK#\r\n");
    // An offset kept from Device would start this chunk at the memo's byte 128.
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), chunk_answer(memo.substr(0, 128)));
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), chunk_answer(memo.substr(128)));
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), "+PROF:OK\r\n");
}

TEST_F(ProfileTest, TokensWithoutAnAnswer) {
    sb.write("/system/etc/toru/Device.xml", pattern(10));
    EXPECT_EQ(answer("AT+PROF=\"Device\"\r"), "+PROF:3GNORMAL,10,#OK#\r\n");
    // The keyword must be in capitals, a name needs its quotes, and a token after the line end is
    // not picked up; such lines get their echo and nothing more.
    for (const char* line : {"AT+PROF=continue\r", "AT+PROF=Continue\r", "AT+PROF=\r",
                             "AT+PROF=Device\r", "AT+PROF=\r\n\"Device\"\r"})
        EXPECT_EQ(answer(line), "") << line;
    // None of them touched the transfer.
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), chunk_answer(pattern(10)));
}

TEST_F(ProfileTest, CategoryListThenTheDispatchersOk) {
    const std::string list = "+PROF:Device,Calendar,Contents,Phonebook,Memo,Message,"
                             "Phonebook_com.android.exchange,Phonebook_com.google\r\nOK\r\n";
    EXPECT_EQ(answer("AT+PROF=?\r"), list);
    EXPECT_EQ(answer("AT+PROF= ?\r"), list);
    // Through the dispatcher the command also matches in lower case and is echoed as typed. Its
    // own OK arrives as a second message, besides the one that ends the list.
    EXPECT_EQ(dispatch("at+prof=?\r"),
              (std::vector<std::string>{"at+prof=?\r" + list, "\r\nOK\r\n"}));
}

TEST_F(ProfileTest, ChunksCarryAnyBytes) {
    // The s suffix keeps the zero bytes. The file is 16 + 120 + 4 = 140 bytes and contains the
    // trailer text itself, so only the count tells where the payload ends.
    std::string file = "a\rb\nc\0d#OK#\r\ne\0\0"s + pattern(120) + "#OK#";
    sb.write("/system/etc/toru/Message.xml", file);
    EXPECT_EQ(answer("AT+PROF=\"Message\"\r"),
              "+PROF:3GNORMAL," + std::to_string(file.size()) + ",#OK#\r\n");
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), chunk_answer(file.substr(0, 128)));
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), chunk_answer(file.substr(128)));
}

TEST_F(ProfileTest, FileThatShrankSendsZeroBytes) {
    sb.write("/system/etc/toru/Contents.xml", pattern(150));
    EXPECT_EQ(answer("AT+PROF=\"Contents\"\r"), "+PROF:3GNORMAL,150,#OK#\r\n");
    sb.write("/system/etc/toru/Contents.xml", pattern(130));
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), chunk_answer(pattern(128)));
    // The count still follows the size reported at naming: 150 - 128 = 22 bytes are due, the file
    // has 2 left, and 20 zero bytes fill the rest.
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"),
              chunk_answer(pattern(130).substr(128) + std::string(20, '\0')));
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), "+PROF:OK\r\n");
}

TEST_F(ProfileTest, NamesThatWouldLeaveTheProfileDirectoryAreRefused) {
    // Files a traversal could reach: outside the profile directory, and beside it.
    sb.write("/system/etc/secret.xml", "outside");
    sb.write("/system/etc/toru/sub/Inner.xml", "inner");
    sb.write("/system/etc/toru/Device.xml", pattern(20));
    const std::string long_name(48, 'n'); // token of 50 characters with its quotes
    // The file exists, so this name is refused for its length and not because nothing was found.
    sb.write("/system/etc/toru/" + long_name + ".xml", "long");
    // The lines with \0 need the s suffix, or they would end at the zero byte and never carry the
    // rest of the name.
    for (const std::string& line :
         {"AT+PROF=\"../secret\"\r"s, "AT+PROF=\"..\"\r"s, "AT+PROF=\"sub/Inner\"\r"s,
          "AT+PROF=\"/system/etc/secret\"\r"s, "AT+PROF=\"Device\0/../secret\"\r"s,
          "AT+PROF=\"Device\0\"\r"s, "AT+PROF=\"" + long_name + "\"\r"}) {
        // A transfer in progress is abandoned, as by any naming.
        EXPECT_EQ(answer("AT+PROF=\"Device\"\r"), "+PROF:3GNORMAL,20,#OK#\r\n");
        EXPECT_EQ(answer(line), kCme) << line;
        EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), kCme) << line;
    }
    // 49 characters is still a token.
    const std::string name47(47, 'm');
    sb.write("/system/etc/toru/" + name47 + ".xml", "ok");
    // 47 characters and two quotes make the 49.
    EXPECT_EQ(answer("AT+PROF=\"" + name47 + "\"\r"), "+PROF:3GNORMAL,2,#OK#\r\n");
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), chunk_answer("ok"));
}

TEST_F(ProfileTest, OverlongTokensOfOtherKindsAreRefusedAndKeepTheTransfer) {
    sb.write("/system/etc/toru/Device.xml", pattern(20));
    EXPECT_EQ(answer("AT+PROF=\"Device\"\r"), "+PROF:3GNORMAL,20,#OK#\r\n");
    // CONTINUE and 42 more characters make a token of 50, as do the 50 question marks on the next
    // line.
    EXPECT_EQ(answer("AT+PROF=CONTINUE" + std::string(42, 'X') + "\r"), kCme);
    EXPECT_EQ(answer("AT+PROF=?" + std::string(49, '?') + "\r"), kCme);
    // Unlike an overlong quoted name, these tokens leave the transfer at offset 0, ready to send.
    EXPECT_EQ(answer("AT+PROF=CONTINUE\r"), chunk_answer(pattern(20)));
}

TEST_F(ProfileTest, LongEchoShortensTheChunkWithoutLosingBytes) {
    std::string file = pattern(300);
    sb.write("/system/etc/toru/Phonebook.xml", file);
    EXPECT_EQ(answer("AT+PROF=\"Phonebook\"\r"), "+PROF:3GNORMAL,300,#OK#\r\n");
    // 200 bytes of echo leave 100: "+PROF:", "85,", 85 bytes and "#OK#\r\n".
    std::string line = "AT+PROF=CONTINUE" + std::string(183, ' ') + "\r";
    ASSERT_EQ(line.size(), 200u);
    std::string got = answer(line);
    EXPECT_EQ(got, chunk_answer(file.substr(0, 85)));
    EXPECT_EQ(line.size() + got.size(), static_cast<size_t>(PM_DEVMGR_BUF_SIZE));
    std::string rest;
    // 215 bytes remain, so two chunks (128 and 87) and the end answer are expected; the bound
    // keeps a handler that never ends from looping forever.
    for (int i = 0; i < 4; ++i) {
        std::string a = answer("AT+PROF=CONTINUE\r");
        if (a == "+PROF:OK\r\n")
            break;
        size_t comma = a.find(',');
        ASSERT_NE(comma, std::string::npos) << a;
        // The first comma ends the count, and the last 6 bytes are "#OK#\r\n"; what lies between
        // is payload.
        rest += a.substr(comma + 1, a.size() - comma - 1 - 6);
    }
    // The file comes back whole only if the short chunk moved the offset by the 85 bytes sent, not
    // by 128.
    EXPECT_EQ(file.substr(0, 85) + rest, file);
}

} // namespace
} // namespace devmgr_test
