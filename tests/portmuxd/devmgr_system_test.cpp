// System tests of the device-manager commands: the real daemon in phone-sim, driven from the PC
// end of the USB cable the way the PC suite drives it.
#include "phone_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;
using phonetest::printable;

const std::string kOk = "\r\nOK\r\n";

class DevmgrSystemTest : public phonetest::PhoneTest {
protected:
    phonetest::PhoneOptions options() override {
        phonetest::PhoneOptions o = PhoneTest::options();
        o.args = {"--prop", "ro.product.model=QM-V5200",
                  "--prop", "ro.build.PDA=P1",
                  "--prop", "ril.sw_ver=M1",
                  "--prop", "ril.official_cscver=K1"};
        return o;
    }

    void put(const std::string& phone_path, const std::string& bytes) {
        std::filesystem::create_directories(
            std::filesystem::path(phone.path(phone_path)).parent_path());
        std::ofstream out(phone.path(phone_path), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << phone_path;
    }

    // A protected radio file as the radio side makes it: AES-128-CBC without padding, by the
    // openssl command line.
    void put_encrypted(const std::string& phone_path, const std::string& plain) {
        std::string in = phone.path("/plain.tmp");
        {
            std::ofstream f(in, std::ios::binary | std::ios::trunc);
            f.write(plain.data(), static_cast<std::streamsize>(plain.size()));
        }
        std::filesystem::create_directories(
            std::filesystem::path(phone.path(phone_path)).parent_path());
        std::string out = phone.path(phone_path);
        pid_t pid = ::fork();
        if (pid == 0) {
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::execlp("openssl", "openssl", "enc", "-aes-128-cbc", "-nopad", "-K", kKeyHex, "-iv",
                     kIvHex, "-in", in.c_str(), "-out", out.c_str(), nullptr);
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "openssl enc";
        std::filesystem::remove(in);
    }

    static constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f";
    static constexpr const char* kIvHex = "f0e0d0c0b0a090807060504030201000";

    // The lengths of the USB writes the daemon logged after the last `marker` line.
    std::vector<std::string> writes_after(const std::string& marker) {
        std::string log = phone.read("/portmuxd.log");
        size_t at = log.rfind(marker);
        std::vector<std::string> out;
        if (at == std::string::npos)
            return out;
        const std::string w = "write [";
        for (size_t p = log.find(w, at); p != std::string::npos; p = log.find(w, p + 1))
            out.push_back(log.substr(p + w.size(), log.find(']', p) - p - w.size()));
        return out;
    }

    // A PC-side reader of one profile: names the category, then asks for chunks and
    // reassembles them by their length prefixes until the end answer.
    std::string download_profile(const std::string& category, size_t* announced) {
        std::string name = "AT+PROF=\"" + category + "\"\r";
        std::string reply = at(name);
        std::string head = name + "+PROF:3GNORMAL,";
        *announced = 0;
        if (!reply.starts_with(head)) {
            // No answer within the wait, or another one: there is no length to read.
            ADD_FAILURE() << "no profile header in " << printable(reply);
            return {};
        }
        EXPECT_TRUE(reply.ends_with(",#OK#\r\n" + kOk)) << printable(reply);
        *announced = std::stoul(reply.substr(head.size()));
        std::string file;
        const std::string cont = "AT+PROF=CONTINUE\r";
        for (size_t round = 0; round <= *announced / 128 + 1; ++round) {
            EXPECT_TRUE(pc.send(cont));
            std::string start = pc.read_exactly(cont.size() + 6);
            EXPECT_EQ(start, cont + "+PROF:");
            std::string digits;
            while (digits.size() < 5) {
                std::string c = pc.read_exactly(1);
                if (c.empty() || c == ",")
                    break;
                digits += c;
                if (digits == "OK\r\n")
                    break;
            }
            if (digits == "OK\r\n") {
                EXPECT_EQ(pc.read_exactly(kOk.size()), kOk);
                return file;
            }
            size_t n = std::stoul(digits);
            EXPECT_GE(n, 1u);
            EXPECT_LE(n, 128u);
            file += pc.read_exactly(n);
            EXPECT_EQ(pc.read_exactly(6 + kOk.size()), "#OK#\r\n" + kOk);
        }
        ADD_FAILURE() << "no end answer after " << file.size() << " bytes";
        return file;
    }
};

TEST_F(DevmgrSystemTest, FramingAsThePcSeesIt) {
    ASSERT_TRUE(ready());
    put("/system/CONTENTS_VND.txt", "T1\n");
    struct Row {
        std::string command;
        std::string reply;
        std::string log_marker;
        std::string first_write; // length of the echo-based write
    };
    for (const Row& r : {
             Row{"AT+SWVER\r", "AT+SWVER\r\r\n+SWVER: P1/K1/M1/T1" + kOk, "SW Version Request",
                 "30"},
             Row{"at+gmm\r\n", "at+gmm\r\nQM-V5200" + kOk, "GMM Request", "16"},
             Row{"AT+APPLIST\r",
                 "\r\n+APPLIST:0,1,1,0,1,0,1,0,1,0,0,0,0,0,0,1,0,1,1,1,0,0,1,0,0,0,0,0,0,0,0,0,0,"
                 "0,0,0,0,0,0,0\r\n" +
                     kOk,
                 "Supportable Application Request", "92"},
         }) {
        EXPECT_EQ(at(r.command), r.reply) << printable(r.command);
        EXPECT_EQ(pc.read_quiet(), "") << printable(r.command);
        EXPECT_EQ(writes_after(r.log_marker), (std::vector<std::string>{r.first_write, "6"}))
            << printable(r.command) << ": the reply, then OK in a write of its own";
    }
    // ATZ is answered with OK alone, in one write.
    ASSERT_TRUE(pc.send("ATZ\r"));
    EXPECT_EQ(pc.read_quiet(), kOk);
    EXPECT_EQ(writes_after("ATZ Request"), std::vector<std::string>{"6"});
}

TEST_F(DevmgrSystemTest, ProfileDownloadReassembledByThePc) {
    ASSERT_TRUE(ready());
    std::string file = "<?xml version=\"1.0\"?>\r\n<Phonebook>\n";
    for (int i = 0; file.size() < 700; ++i)
        file += "<entry id=\"" + std::to_string(i) + "\">#OK#\r\n\0\x03\xff</entry>\n"s;
    put("/system/etc/toru/Phonebook.xml", file);
    size_t announced = 0;
    std::string got = download_profile("Phonebook", &announced);
    EXPECT_EQ(announced, file.size());
    EXPECT_EQ(got, file);
    // A finished transfer keeps answering the end.
    EXPECT_EQ(at("AT+PROF=CONTINUE\r"), "AT+PROF=CONTINUE\r+PROF:OK\r\n" + kOk);
    // A name that would leave the profile directory is answered like a missing profile.
    put("/system/etc/secret.xml", "secret");
    EXPECT_EQ(at("AT+PROF=\"../secret\"\r"), "AT+PROF=\"../secret\"\r+CME ERROR:2000\r\n" + kOk);
}

TEST_F(DevmgrSystemTest, ConnectionReportAfterTheStartBroadcasts) {
    ASSERT_TRUE(ready());
    put("/system/CONTENTS_VND.txt", "T1\n");
    put("/data/misc/radio/mgzc",
        "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"s);
    put("/data/misc/radio/dakl",
        "\xf0\xe0\xd0\xc0\xb0\xa0\x90\x80\x70\x60\x50\x40\x30\x20\x10\x00"s);
    const std::string imei = "356938035643809", pn = "PN0123456789";
    put_encrypted("/data/misc/radio/ahrh", imei + "\0"s);
    put_encrypted("/data/misc/radio/dlnk", pn + std::string(4, '\0'));
    ASSERT_TRUE(sim("prop ril.product_code QMV5200XEU").starts_with("OK"));
    ASSERT_TRUE(sim("prop EXTERNAL_STORAGE_STATE_SD mounted").starts_with("OK"));
    size_t before = oem_requests().size();

    EXPECT_EQ(at("AT+DEVCONINFO\r"),
              "AT+DEVCONINFO\r+DEVCONINFO: MN(QM-V5200);VER(P1/K1/M1/T1);HIDVER(P1/K1/M1/T1);"
              "PRD(QMV5200XEU);SN();IMEI(" +
                  imei + ");PN(" + pn + ");CON(AT,MTP,MTP);LOCK(FALSE);SDP(CACHE)\r\n#OK#\r\n" +
                  kOk);
    // The broadcasts go to the radio over a socket of their own, and nothing orders phone-sim's
    // reading of them against the answer on the USB port: the radio log can lag behind.
    ASSERT_TRUE(phonetest::eventually([&] { return oem_requests().size() >= before + 2; }));
    std::vector<std::string> oem = oem_requests();
    EXPECT_EQ(oem[before], "broadcast \"broadcast -a com.intent.action.TORU_WSSERVICE_START\"");
    EXPECT_EQ(oem[before + 1], "broadcast \"broadcast -a com.intent.action.TORU_APP_START\"");
    // The protected values reach the PC only, never the log.
    std::string log = phone.read("/portmuxd.log");
    EXPECT_NE(log.find("[ret DEVCONINFO]"), std::string::npos);
    EXPECT_EQ(log.find(imei), std::string::npos);
    EXPECT_EQ(log.find(pn), std::string::npos);
}

TEST_F(DevmgrSystemTest, RestartsEndInARestartRequest) {
    ASSERT_TRUE(ready());
    struct Row {
        std::string command;
        std::string reason;
    };
    size_t opened = 1;
    for (const Row& r : {Row{"AT+QRX?\r", "download\n"}, Row{"AT+FOTASTART\r", "arm11_fota\n"}}) {
        ASSERT_TRUE(pc.send(r.command));
        EXPECT_TRUE(phone.wait_for("/reboot-requests", r.reason)) << printable(r.command);
        EXPECT_EQ(pc.read_quiet(), "") << printable(r.command) << ": a restart sends no reply";
        // phone-sim restarts the phone: the daemon comes back and answers again.
        ++opened;
        ASSERT_TRUE(ready(opened)) << printable(r.command);
        EXPECT_EQ(at("AT+GMM\r"), "AT+GMM\rQM-V5200" + kOk);
    }
    EXPECT_EQ(phone.read("/reboot-requests"), "download\narm11_fota\n");
    EXPECT_EQ(phone.read("/sys/power/state"), "onm\n") << "the download restart wakes the devices";
}

} // namespace
