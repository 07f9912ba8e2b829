// Test-only doubles for the engine's peers: a host window on its own thread that records every
// message, and a tiny device on a pty published in a private serial-port map. Both write into
// one timeline, so a test can check the order of what the host saw and what the device got.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32_api.h"

namespace kavotest {

struct HostMessage {
    UINT id;
    std::wstring text;
    LPARAM lParam;
};

// Ordered record of events from several threads.
class Timeline {
public:
    void Add(std::string event);
    std::vector<std::string> Snapshot() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// A message window whose loop runs on a thread of its own.
class HostWindow {
public:
    explicit HostWindow(Timeline* timeline = nullptr);
    ~HostWindow(); // quits the loop and joins
    HWND Handle() const { return window_; }
    std::vector<HostMessage> Messages() const;
    // Waits (bounded by timeoutMs, scaled by nothing) until predicate holds for the messages.
    bool WaitFor(const std::function<bool(const std::vector<HostMessage>&)>& predicate,
                 int timeoutMs) const;
    // Messages with this id.
    std::vector<HostMessage> WithId(UINT id) const;

private:
    static LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    Timeline* timeline_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<HostMessage> messages_;
    HWND window_ = nullptr;
    std::thread thread_;
};

// A serial-port map in a private temporary directory (KAVO3HOME_SERIALCOMM points at it while
// the object lives) and a pty whose slave is listed there as COM<comNumber>.
// What the script records lives in the object, and the destructor releases a script that still
// waits for the PC (its reads fail at once), so a test that ends early, on a failed assertion or
// a wait that ran out, neither waits out the script's budgets nor leaves it writing into the
// test's variables.
class PtyDevice {
public:
    explicit PtyDevice(int comNumber = 7);
    ~PtyDevice(); // releases and joins the script, closes the master, removes the map
    int ComNumber() const { return comNumber_; }
    const std::string& MapDirectory() const { return mapDir_; }

    // Lists the port in the map as \Device\kvcdmdm<deviceNumber> -> COM<comNumber>.
    void ListInMap(int deviceNumber);
    // Plays a download-mode device that accepts everything: the handshake, then every request
    // (the partition table it returns has no entries) until the PC closes the port. Each
    // request is recorded as "command,sub" (see Requests).
    void ServeAcceptingDevice();
    // The requests ServeAcceptingDevice has recorded so far.
    std::vector<std::string> Requests() const;

    // Reads exactly n bytes from the master within timeoutMs; false otherwise, and at once
    // when the device is being destroyed.
    bool ReadExact(void* buffer, size_t n, int timeoutMs = 10000);
    // True when no byte arrives within quietMs.
    bool StaysQuiet(int quietMs);
    bool Write(const void* data, size_t n);
    // 8-byte response (echo, result).
    bool Respond(uint32_t echo, int32_t result);
    // Reads one 1024-byte request; words gives its first words, padZero whether every byte
    // after the first usedWords words is zero.
    bool ReadRequest(std::vector<int32_t>& words, int usedWords, bool& padZero,
                     int timeoutMs = 10000);

    // Runs script on the device's own thread.
    void Start(std::function<void(PtyDevice&)> script);
    void Join();
    // Closes the master: the PC side sees the cable pulled.
    void HangUp();
    // True once the destructor has released the script.
    bool Released() const;

private:
    int comNumber_;
    int master_ = -1;
    int release_[2] = {-1, -1}; // a pipe, written when the script is to give up
    mutable std::mutex requestsMutex_;
    std::vector<std::string> requests_;
    std::string mapDir_;
    std::string slavePath_;
    std::thread thread_;
};

// A file of the given bytes in a private temporary directory, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& content, const std::string& name = "data.bin");
    ~TempFile();
    const std::string& Path() const { return path_; }
    std::wstring WidePath() const;

private:
    std::string dir_;
    std::string path_;
};

std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

} // namespace kavotest
