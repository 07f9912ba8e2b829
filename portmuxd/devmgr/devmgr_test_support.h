// Test fixtures for the device-manager handlers: a sandbox root with properties and phone files,
// the USB port as one end of a packet socketpair (one record per write), and the openssl command
// line as an independent AES-128-CBC reference.
#pragma once

#include "devmgr/devmgr.h"
#include "devmgr/handlers.h"
#include "router/usb_write.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace devmgr_test {

using namespace std::string_literals;

class Sandbox {
public:
    Sandbox() {
        char tmpl[] = "/tmp/pm-devmgr-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (!dir)
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        root_ = dir ? dir : "";
        ::setenv("PORTMUXD_ROOT", root_.c_str(), 1);
    }
    ~Sandbox() {
        ::unsetenv("PORTMUXD_ROOT");
        std::error_code ec;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ec);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return root_; }
    std::string host(const std::string& phone_path) const { return root_ + phone_path; }

    void write(const std::string& phone_path, const std::string& bytes) const {
        std::filesystem::path p = host(phone_path);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << p;
    }
    void remove(const std::string& phone_path) const {
        std::error_code ec;
        std::filesystem::remove(host(phone_path), ec);
    }
    std::string read(const std::string& phone_path) const {
        std::ifstream in(host(phone_path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& phone_path) const {
        return std::filesystem::exists(host(phone_path));
    }
    // A property is the exact content of its file; nullptr leaves it unset.
    void prop(const std::string& name, const char* value) const {
        if (value)
            write("/properties/" + name, value);
        else
            remove("/properties/" + name);
    }

private:
    std::string root_;
};

// The PC's side of the USB port. Every pm_usb_write arrives as one record.
class UsbCapture {
public:
    UsbCapture() {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0)
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        usb_fd = fds_[0];
    }
    ~UsbCapture() {
        usb_fd = -1;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    UsbCapture(const UsbCapture&) = delete;
    UsbCapture& operator=(const UsbCapture&) = delete;

    // The records written so far (the writes are complete when the dispatcher returns).
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        for (;;) {
            pollfd p{fds_[1], POLLIN, 0};
            if (::poll(&p, 1, 0) != 1)
                break;
            char buf[4096];
            ssize_t n = ::recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int fds_[2] = {-1, -1};
};

// Everything the daemon logs to standard error while it lives. The log goes to fd 2 unless
// PORTMUXD_LOG names a file.
class LogCapture {
public:
    explicit LogCapture(const std::string& file) : file_(file) {
        if (std::getenv("PORTMUXD_LOG"))
            ADD_FAILURE() << "unset PORTMUXD_LOG to run this test";
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~LogCapture() { restore(); }
    std::string text() {
        restore();
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::string file_;
    int saved_ = -1;
};

// Runs a program to its end with `args`; returns its exit status (-1 when it could not run).
inline int run_program(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// AES-128-CBC without padding through the openssl command line; `data` must be whole blocks.
inline std::string openssl_cbc(const Sandbox& sb, bool decrypt, const std::string& key,
                               const std::string& iv, const std::string& data) {
    std::string in = sb.root() + "/openssl-in";
    std::string out = sb.root() + "/openssl-out";
    {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::vector<std::string> args = {"openssl", "enc",   "-aes-128-cbc", "-nopad", "-K",   hex(key),
                                     "-iv",     hex(iv), "-in",          in,       "-out", out};
    if (decrypt)
        args.push_back("-d");
    EXPECT_EQ(run_program(args), 0) << "openssl enc failed";
    std::ifstream f(out, std::ios::binary);
    std::string result((std::istreambuf_iterator<char>(f)), {});
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return result;
}

// A 300-byte command buffer holding `chunk` followed by zero bytes.
struct CommandBuffer {
    explicit CommandBuffer(const std::string& chunk) {
        std::memcpy(bytes, chunk.data(), chunk.size() < sizeof bytes ? chunk.size() : 0);
        len = static_cast<int>(chunk.size());
    }
    std::string reply(int r) const { return std::string(bytes, static_cast<size_t>(r)); }
    char bytes[PM_DEVMGR_BUF_SIZE] = {};
    int len = 0;
};

// Base fixture: a fresh sandbox, the USB port captured, the profile transfer idle.
class DevmgrTest : public ::testing::Test {
protected:
    DevmgrTest() { gDevFileInfo = DevFileInfo{}; }
    ~DevmgrTest() override { gDevFileInfo = DevFileInfo{}; }

    // What the PC receives for one chunk, write by write.
    std::vector<std::string> dispatch(const std::string& chunk) {
        CommandBuffer cb(chunk);
        EXPECT_EQ(pm_process_devmgr_command(cb.bytes, cb.len), 0) << chunk;
        return usb.writes();
    }

    // The bytes a handler leaves for sending, given the kept bytes (echo and prefix).
    static std::string call(int (*handler)(char*, int), const std::string& kept) {
        CommandBuffer cb(kept);
        int r = handler(cb.bytes, cb.len);
        EXPECT_GE(r, 0);
        EXPECT_LE(r, PM_DEVMGR_BUF_SIZE);
        return cb.reply(r);
    }

    Sandbox sb;
    UsbCapture usb;
};

} // namespace devmgr_test
