// Tests of the Linux message windows.
// SendMessageW is delivered on the window's thread and the sender waits for the procedure's
// result.
#include "kavo3home_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32_api.h"

namespace {

constexpr UINT kMsgEcho = WM_USER + 1;  // result: wParam * 3 + lParam
constexpr UINT kMsgText = WM_USER + 2;  // wParam: wide text; its length is the result
constexpr UINT kMsgStore = WM_USER + 3; // lParam: int* that receives wParam after a pause

struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<std::wstring> texts;
};
Seen* g_seen = nullptr;

LRESULT TestProcedure(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    if (g_seen != nullptr) {
        std::lock_guard<std::mutex> lock(g_seen->mutex);
        g_seen->threads.insert(std::this_thread::get_id());
    }
    switch (message) {
    case kMsgEcho:
        return static_cast<LRESULT>(wParam) * 3 + lParam;
    case kMsgText: {
        std::wstring text(reinterpret_cast<const wchar_t*>(wParam));
        if (g_seen != nullptr) {
            std::lock_guard<std::mutex> lock(g_seen->mutex);
            g_seen->texts.push_back(text);
        }
        return static_cast<LRESULT>(text.size());
    }
    case kMsgStore:
        // The sender must still be waiting: its result check below sees the stored value.
        Sleep(2);
        *reinterpret_cast<int*>(lParam) = static_cast<int>(wParam);
        return 1;
    default:
        return -1;
    }
}

// A window on a thread of its own that runs the message loop until Stop().
class WindowThread {
public:
    explicit WindowThread(KAVO_WNDPROC procedure = &TestProcedure) {
        std::promise<HWND> created;
        auto future = created.get_future();
        thread_ = std::thread([&created, procedure, this] {
            HWND window = KavoWnd_Create(procedure, this);
            threadId_ = std::this_thread::get_id();
            created.set_value(window);
            KavoWnd_RunLoop(window);
            KavoWnd_Destroy(window);
        });
        window_ = future.get();
    }
    ~WindowThread() { Stop(); }
    void Stop() {
        if (thread_.joinable()) {
            KavoWnd_Quit(window_);
            thread_.join();
        }
    }
    HWND window() const { return window_; }
    std::thread::id threadId() const { return threadId_; }

private:
    std::thread thread_;
    HWND window_ = nullptr;
    std::thread::id threadId_;
};

TEST(MessageWindows, SameThreadSendCallsTheProcedureDirectly) {
    HWND window = KavoWnd_Create(&TestProcedure, nullptr);
    ASSERT_NE(window, nullptr);
    // No loop runs on this thread: only a direct call can answer.
    EXPECT_EQ(SendMessageW(window, kMsgEcho, 5, 1), 16);
    EXPECT_EQ(KavoWnd_Send(window, kMsgText, reinterpret_cast<WPARAM>(L"COM PORT"), 0), 8);
    EXPECT_EQ(KavoWnd_Destroy(window), 1);
    EXPECT_EQ(KavoWnd_Create(nullptr, nullptr), nullptr);
}

TEST(MessageWindows, SendsFromSeveralThreadsRunOnTheWindowThreadAndWait) {
    Seen seen;
    g_seen = &seen;
    {
        WindowThread target;
        constexpr int kSenders = 4;
        constexpr int kMessages = 200;
        std::atomic<int> wrong{0};
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&target, &wrong, s] {
                for (int i = 0; i < kMessages; ++i) {
                    if (SendMessageW(target.window(), kMsgEcho, static_cast<WPARAM>(i), s) !=
                        i * 3 + s) {
                        ++wrong;
                    }
                    int stored = -1;
                    if (SendMessageW(target.window(), kMsgStore, static_cast<WPARAM>(i),
                                     reinterpret_cast<LPARAM>(&stored)) != 1 ||
                        stored != i) {
                        ++wrong;
                    }
                    // A text on the sender's stack, valid only while the message is handled.
                    wchar_t text[32];
                    swprintf_s(text, 32, L"sender %d message %d", s, i);
                    if (SendMessageW(target.window(), kMsgText, reinterpret_cast<WPARAM>(text),
                                     0) != static_cast<LRESULT>(std::wcslen(text))) {
                        ++wrong;
                    }
                }
            });
        }
        for (auto& t : senders) {
            t.join();
        }
        EXPECT_EQ(wrong.load(), 0);
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.threads, std::set<std::thread::id>{target.threadId()});
        EXPECT_EQ(seen.texts.size(), static_cast<size_t>(kSenders * kMessages));
        EXPECT_EQ(KavoWnd_GetUserData(target.window()), &target);
    }
    g_seen = nullptr;
}

// Two window threads that send to each other while each is inside a send: only a sender that
// handles its own window's messages while waiting gets through.
LRESULT PeerProcedure(HWND self, UINT message, WPARAM wParam, LPARAM) {
    auto* peer = static_cast<HWND*>(KavoWnd_GetUserData(self));
    if (message == kMsgEcho && wParam > 0) {
        return 1 + SendMessageW(*peer, kMsgEcho, wParam - 1, 0);
    }
    return 0;
}

TEST(MessageWindows, NestedSendsBetweenTwoWindowThreads) {
    HWND peerOfA = nullptr;
    HWND peerOfB = nullptr;
    std::promise<HWND> aCreated, bCreated;
    std::promise<void> peersSet;
    std::shared_future<void> peersReady = peersSet.get_future().share();
    auto run = [&peersReady](HWND* peer, std::promise<HWND>* created) {
        HWND w = KavoWnd_Create(&PeerProcedure, peer);
        created->set_value(w);
        peersReady.wait();
        KavoWnd_RunLoop(w);
        KavoWnd_Destroy(w);
    };
    std::thread ta(run, &peerOfA, &aCreated);
    std::thread tb(run, &peerOfB, &bCreated);
    HWND wa = aCreated.get_future().get();
    HWND wb = bCreated.get_future().get();
    peerOfA = wb;
    peerOfB = wa;
    peersSet.set_value();
    // 6 hops: a -> b -> a -> b ..., each thread blocked in its own send meanwhile.
    EXPECT_EQ(SendMessageW(wa, kMsgEcho, 6, 0), 6);
    KavoWnd_Quit(wa);
    KavoWnd_Quit(wb);
    ta.join();
    tb.join();
}

TEST(MessageWindows, StaleHandlesAndForeignLoops) {
    Seen seen;
    g_seen = &seen;
    HWND stale;
    {
        WindowThread target;
        stale = target.window();
        // The loop belongs to the window's thread.
        EXPECT_EQ(KavoWnd_RunLoop(stale), -1);
        EXPECT_EQ(KavoWnd_Destroy(stale), 0);
        EXPECT_EQ(SendMessageW(stale, kMsgEcho, 1, 1), 4);
    }
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.threads.clear();
    }
    // Gone with its thread: dropped at once with result 0, the procedure never runs.
    EXPECT_EQ(SendMessageW(stale, kMsgEcho, 1, 1), 0);
    EXPECT_EQ(KavoWnd_Quit(stale), 0);
    EXPECT_EQ(KavoWnd_GetUserData(stale), nullptr);
    EXPECT_EQ(SendMessageW(nullptr, kMsgEcho, 1, 1), 0);
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_TRUE(seen.threads.empty());
    }
    g_seen = nullptr;
}

TEST(MessageWindows, SenderIsReleasedWhenTheWindowThreadEnds) {
    // The window's thread never runs a loop and ends with its window alive: a sender waiting
    // for it (or arriving after it) gets 0 instead of waiting for ever.
    std::promise<HWND> created;
    std::promise<void> senderStarted;
    std::thread owner([&] {
        created.set_value(KavoWnd_Create(&TestProcedure, nullptr));
        senderStarted.get_future().wait();
        Sleep(20); // normally the message is queued by now; either order must release it
    });
    HWND window = created.get_future().get();
    std::thread sender([&] {
        senderStarted.set_value();
        EXPECT_EQ(SendMessageW(window, kMsgEcho, 1, 1), 0);
    });
    sender.join();
    owner.join();
    EXPECT_EQ(KavoWnd_GetUserData(window), nullptr);
}

TEST(MessageWindows, QuitBeforeTheLoopAndPendingMessages) {
    HWND window = KavoWnd_Create(&TestProcedure, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(KavoWnd_Quit(window), 1);
    EXPECT_EQ(KavoWnd_RunLoop(window), 0); // returns at once: the quit was already asked for
    // A message from another thread waits until this thread handles its pending messages.
    std::promise<LRESULT> result;
    std::thread sender([&] { result.set_value(SendMessageW(window, kMsgEcho, 2, 0)); });
    auto future = result.get_future();
    int handled = 0;
    const DWORD start = GetTickCount();
    while (handled == 0 && GetTickCount() - start < 20000) { // bound only: normally at once
        handled = KavoWnd_ProcessPending();
        if (handled == 0) {
            Sleep(1);
        }
    }
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(future.get(), 6);
    sender.join();
    EXPECT_EQ(KavoWnd_Destroy(window), 1);
}

} // namespace
