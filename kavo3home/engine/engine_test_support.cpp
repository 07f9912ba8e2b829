// Test-only doubles: recording host window, pty device with a private serial-port map.
#include "engine/engine_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kavotest {

void Timeline::Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
}

// Returns a copy made under the lock, so a caller can walk the result while other threads keep
// adding events.
std::vector<std::string> Timeline::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

HostWindow::HostWindow(Timeline* timeline) : timeline_(timeline) {
    // The new thread uses these three locals by reference. That holds only because the constructor
    // waits for created and the thread does not touch them again after its locked block.
    std::mutex readyMutex;
    std::condition_variable ready;
    bool created = false;
    thread_ = std::thread([&] {
        HWND window = KavoWnd_Create(&HostWindow::Procedure, this);
        {
            // Notified under the lock: the waiting constructor owns the condition variable.
            std::lock_guard<std::mutex> lock(readyMutex);
            window_ = window;
            created = true;
            ready.notify_all();
        }
        if (window != nullptr) {
            KavoWnd_RunLoop(window);
            KavoWnd_Destroy(window);
        }
    });
    std::unique_lock<std::mutex> lock(readyMutex);
    ready.wait(lock, [&] { return created; });
    // A constructor that throws does not run the destructor, and destroying a joinable std::thread
    // ends the process, so the thread is joined here first. It skips the loop when the window is
    // null, so the join returns.
    if (window_ == nullptr) {
        lock.unlock();
        thread_.join();
        throw std::runtime_error("no message window");
    }
}

HostWindow::~HostWindow() {
    // The loop has to end before the join can return, and the join has to come before the members
    // go, because Procedure writes into messages_ from that thread.
    KavoWnd_Quit(window_);
    thread_.join();
}

// Runs on the loop thread. wParam must be 0 or point to a zero-terminated wide string. The text is
// copied into the entry, so the record does not depend on the sender's buffer afterwards.
LRESULT HostWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<HostWindow*>(KavoWnd_GetUserData(window));
    const auto* text = reinterpret_cast<const WCHAR*>(wParam);
    HostMessage entry{message, text != nullptr ? std::wstring(text) : std::wstring(), lParam};
    if (self->timeline_ != nullptr) {
        // Built before the entry is moved away below. Because the timeline is written first, a
        // test woken by WaitFor already finds the matching timeline event.
        self->timeline_->Add("host " + std::to_string(message) + " " + std::to_string(lParam) +
                             " " + Narrow(entry.text));
    }
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->messages_.push_back(std::move(entry));
    }
    self->changed_.notify_all();
    return 0;
}

std::vector<HostMessage> HostWindow::Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<HostMessage> HostWindow::WithId(UINT id) const {
    std::vector<HostMessage> out;
    // Filters a copy, so mutex_ is held only inside Messages() and not during the loop.
    for (const HostMessage& m : Messages()) {
        if (m.id == id) {
            out.push_back(m);
        }
    }
    return out;
}

bool HostWindow::WaitFor(const std::function<bool(const std::vector<HostMessage>&)>& predicate,
                         int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with mutex_ held, so it must use the vector it is given; calling
    // Messages() or WithId() from it would lock the same mutex twice. Messages that came before
    // the call count too, since the predicate is tested before the first wait.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return predicate(messages_); });
}

namespace {

std::string MakeTempDir(const char* prefix) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/" + prefix;
    pattern += "XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated
    // buffer, which afterwards holds the real directory name.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return buffer.data();
}

} // namespace

PtyDevice::PtyDevice(int comNumber) : comNumber_(comNumber) {
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal. The slave
    // cannot be opened until grantpt and unlockpt have succeeded.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        throw std::runtime_error("no pty");
    }
    slavePath_ = ptsname(master_);
    if (pipe2(release_, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe");
    }
    mapDir_ = MakeTempDir("kavo-map-");
    // With the default number 7 this makes a link named COM7 that leads to the pty's slave. The
    // \Device entry is separate and exists only after ListInMap.
    const std::string link = mapDir_ + "/COM" + std::to_string(comNumber_);
    if (symlink(slavePath_.c_str(), link.c_str()) != 0) {
        throw std::runtime_error("symlink failed");
    }
    // The variable belongs to the whole process and is overwritten, so the device constructed last
    // decides which map is searched.
    setenv("KAVO3HOME_SERIALCOMM", mapDir_.c_str(), 1);
}

PtyDevice::~PtyDevice() {
    const char release = 1;
    // Nothing reads this byte back; ReadExact and Released only poll for it. The release therefore
    // stays visible to every later read of the script. It must be written before Join, or the join
    // would last until the script's own timeout.
    if (write(release_[1], &release, 1) != 1) {
        // Not expected of an empty pipe of our own; the script then ends at its own budget.
    }
    Join();
    // The script thread uses master_ and the pipe, so they are closed only after the join.
    HangUp();
    close(release_[0]);
    close(release_[1]);
    std::error_code ignored;
    std::filesystem::remove_all(mapDir_, ignored);
}

void PtyDevice::ListInMap(int deviceNumber) {
    // Backslashes are ordinary characters in a POSIX file name, so this is one file directly in
    // the map directory. ListInMap(4) on a device with number 11 writes \Device\kvcdmdm4
    // containing COM11.
    const std::string entry = mapDir_ + "/\\Device\\kvcdmdm" + std::to_string(deviceNumber);
    FILE* f = std::fopen(entry.c_str(), "w");
    if (f == nullptr) {
        throw std::runtime_error("cannot write the map entry");
    }
    std::fprintf(f, "COM%d\n", comNumber_);
    std::fclose(f);
}

void PtyDevice::ServeAcceptingDevice() {
    Start([](PtyDevice& d) {
        char greeting[4];
        if (!d.ReadExact(greeting, sizeof(greeting), 30000) ||
            std::memcmp(greeting, "KVHI", 4) != 0) {
            return;
        }
        d.Write("KVOK", 4);
        uint8_t emptyTable[28] = {};
        for (;;) {
            std::vector<int32_t> words;
            bool pad = false;
            if (!d.ReadRequest(words, 2, pad, 30000)) {
                return; // the PC closed the port (or went silent)
            }
            {
                std::lock_guard<std::mutex> lock(d.requestsMutex_);
                // Recorded before the answer is sent, so a request the PC has seen answered is
                // already in Requests().
                d.requests_.push_back(std::to_string(words[0]) + "," + std::to_string(words[1]));
            }
            // The table is fetched in two steps: (101, 1) is answered with its size, 28, and (101,
            // 2) with the 28 raw bytes and no 8-byte response. Other requests get their command
            // echoed with result 0.
            if (words[0] == 101 && words[1] == 1) {
                d.Respond(101, sizeof(emptyTable));
            } else if (words[0] == 101 && words[1] == 2) {
                d.Write(emptyTable, sizeof(emptyTable));
            } else {
                d.Respond(static_cast<uint32_t>(words[0]), 0);
            }
        }
    });
}

std::vector<std::string> PtyDevice::Requests() const {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    return requests_;
}

bool PtyDevice::Released() const {
    pollfd p{release_[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void PtyDevice::HangUp() {
    // Setting master_ to -1 makes a second call do nothing, so a test may hang up itself before
    // the destructor does.
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

bool PtyDevice::ReadExact(void* buffer, size_t n, int timeoutMs) {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    // The deadline is fixed once and each pass waits only for what is left, so bytes trickling in
    // cannot stretch the total time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return false;
        }
        pollfd p[2] = {{master_, POLLIN, 0}, {release_[0], POLLIN, 0}};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides
        // whether to give up.
        if (poll(p, 2, static_cast<int>(left)) <= 0) {
            continue;
        }
        // Checked before the data, so a released script stops even when unread bytes are waiting.
        if (p[1].revents != 0) {
            return false;
        }
        const ssize_t r = read(master_, out + got, n - got);
        if (r <= 0) {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

bool PtyDevice::StaysQuiet(int quietMs) {
    pollfd p{master_, POLLIN, 0};
    // Only a timeout gives 0; data, a hang-up or a failed poll all count as not quiet. Bytes that
    // arrived stay unread for the next ReadExact.
    return poll(&p, 1, quietMs) == 0;
}

bool PtyDevice::Write(const void* data, size_t n) {
    const auto* in = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(master_, in + done, n - done);
        if (w <= 0) {
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

bool PtyDevice::Respond(uint32_t echo, int32_t result) {
    // Both fields go out in the machine's own byte order: on a little-endian host (101, 28)
    // becomes 65 00 00 00 1C 00 00 00.
    uint8_t bytes[8];
    std::memcpy(bytes, &echo, 4);
    std::memcpy(bytes + 4, &result, 4);
    return Write(bytes, sizeof(bytes));
}

bool PtyDevice::ReadRequest(std::vector<int32_t>& words, int usedWords, bool& padZero,
                            int timeoutMs) {
    uint8_t request[1024];
    if (!ReadExact(request, sizeof(request), timeoutMs)) {
        return false;
    }
    words.assign(256, 0);
    std::memcpy(words.data(), request, sizeof(request));
    padZero = true;
    // With usedWords 2 the check covers bytes 8 to 1023.
    for (size_t i = static_cast<size_t>(usedWords) * 4; i < sizeof(request); ++i) {
        if (request[i] != 0) {
            padZero = false;
        }
    }
    return true;
}

void PtyDevice::Start(std::function<void(PtyDevice&)> script) {
    // The thread owns its copy of the script but only borrows this object. Join must come before a
    // second Start, since assigning over a joinable std::thread ends the process.
    thread_ = std::thread([this, script = std::move(script)] { script(*this); });
}

void PtyDevice::Join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

TempFile::TempFile(const std::string& content, const std::string& name) {
    dir_ = MakeTempDir("kavo-file-");
    path_ = dir_ + "/" + name;
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr) {
        throw std::runtime_error("cannot create temp file");
    }
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

TempFile::~TempFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::wstring TempFile::WidePath() const {
    return Widen(path_);
}

std::wstring Widen(const std::string& text) {
    std::wstring out;
    for (const char c : text) {
        // Without the step through unsigned char, a byte such as 0xE9 would be sign-extended where
        // char is signed. Each byte becomes one unit; UTF-8 is not decoded.
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    return out;
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        // One character out for each one in, so the length is kept and non-ASCII text shows as
        // question marks.
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

} // namespace kavotest
