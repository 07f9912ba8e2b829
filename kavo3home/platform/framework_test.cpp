// Tests of the framework layer through its portable interface.
// Application object, worker threads, files, locks, message box and string table.
#include "platform/framework.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32_api.h"

namespace {

// The test program's application object, as the library has its own.
class TestApp : public CWinApp {
public:
    // Counts the call and then hands over to the base class, so the framework still gets the
    // result that CWinApp would give.
    BOOL InitInstance() override {
        ++initCount;
        return CWinApp::InitInstance();
    }
    int initCount = 0;
};
// A global, so it is constructed before any test runs. The tests share this one object; a test
// that changes a field must put it back.
TestApp g_testApp;

constexpr DWORD kWaitMs = 20000; // bound for waits on threads that should end at once

// Starts fn(param) suspended, keeps the thread object and waits for its end; returns the exit
// code (or STILL_ACTIVE when it did not end within the bound).
DWORD RunAndWait(AFX_THREADPROC fn, void* param) {
    // Suspended, because m_bAutoDelete has to be cleared before the worker can finish. A worker
    // running at once could delete its object before the wait below reads m_hThread.
    CWinThread* thread = AfxBeginThread(fn, param, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    if (thread == nullptr) {
        return MAXDWORD;
    }
    thread->m_bAutoDelete = FALSE;
    thread->ResumeThread();
    // Stays in place when the wait times out. It is 259, which no test here expects as an exit
    // code, so a worker that hangs shows up as a mismatch.
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(thread->m_hThread, kWaitMs) == WAIT_OBJECT_0) {
        GetExitCodeThread(thread->m_hThread, &code);
    }
    // The destructor closes m_hThread, so the exit code has to be fetched before this.
    delete thread;
    return code;
}

// Carries data both ways. The test sets code and endWithAfxEndThread before the start; the worker
// fills in the other three, which the test reads only after RunAndWait has returned, so no lock is
// needed.
struct ThreadProbe {
    CWinThread* seenThread = nullptr;
    HWND seenMainWindow = nullptr;
    bool destructorRan = false;
    UINT code = 0;
    bool endWithAfxEndThread = false;
};

struct SetsFlagOnDestruction {
    bool* flag;
    ~SetsFlagOnDestruction() { *flag = true; }
};

UINT ProbeThread(LPVOID param) {
    auto* probe = static_cast<ThreadProbe*>(param);
    probe->seenThread = AfxGetThread();
    probe->seenMainWindow = AfxGetThreadMainHwnd();
    // Constructed before either way out is taken, so destructorRan tells whether the worker's
    // stack was unwound. That matters for AfxEndThread, which does not return to this function.
    SetsFlagOnDestruction guard{&probe->destructorRan};
    if (probe->endWithAfxEndThread) {
        AfxEndThread(probe->code);
    }
    return probe->code;
}

TEST(Application, IsInitialisedOnceWithTheModuleHandle) {
    ASSERT_EQ(AfxGetApp(), &g_testApp);
    // On Linux InitInstance runs at the first framework call that needs the application object, so
    // the count is checked only after the AfxGetApp() above.
    EXPECT_EQ(g_testApp.initCount, 1);
    AfxGetApp();
    EXPECT_EQ(g_testApp.initCount, 1);
    EXPECT_EQ(AfxGetInstanceHandle(), KavoOwnModuleHandle());
    EXPECT_EQ(g_testApp.m_hInstance, KavoOwnModuleHandle());
    // The host's threads are represented by the application object.
    EXPECT_EQ(AfxGetThread(), &g_testApp);
}

TEST(Threads, ExitCodeFromReturnAndFromAfxEndThread) {
    struct Row {
        bool endWithAfxEndThread;
        UINT code;
    };
    // Both ways of ending must deliver the same result. For {true, 42} the worker calls
    // AfxEndThread(42) and RunAndWait must return 42; {false, 7} gets its 7 through the plain
    // return.
    const Row rows[] = {{false, 0}, {false, 7}, {true, 0}, {true, 1}, {true, 42}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "AfxEndThread " << row.endWithAfxEndThread << " code " << row.code);
        ThreadProbe probe;
        probe.code = row.code;
        probe.endWithAfxEndThread = row.endWithAfxEndThread;
        EXPECT_EQ(RunAndWait(&ProbeThread, &probe), row.code);
        EXPECT_NE(probe.seenThread, nullptr);
        // A worker must see its own thread object; the application object stands only for threads
        // that the framework did not start.
        EXPECT_NE(probe.seenThread, static_cast<CWinThread*>(&g_testApp));
        EXPECT_TRUE(probe.destructorRan);
    }
}

TEST(Threads, WorkerInheritsTheCreatorsMainWindow) {
    // The value is only passed along and compared, so it need not belong to a real window.
    HWND fakeWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
    struct Row {
        HWND mainWindow;
    };
    const Row rows[] = {{nullptr}, {fakeWindow}};
    for (const Row& row : rows) {
        CWnd window(row.mainWindow);
        // The null row leaves out the CWnd altogether instead of pointing to one with a null
        // handle, so the lookup has to cope with a missing window object.
        g_testApp.m_pMainWnd = row.mainWindow == nullptr ? nullptr : &window;
        ThreadProbe probe;
        EXPECT_EQ(RunAndWait(&ProbeThread, &probe), 0u);
        EXPECT_EQ(probe.seenMainWindow, row.mainWindow);
        // window lives only for this pass of the loop; the global application object must not keep
        // a pointer to it.
        g_testApp.m_pMainWnd = nullptr;
    }
    EXPECT_EQ(AfxGetThreadMainHwnd(), nullptr);
}

struct AutoDeleteProbe {
    HANDLE started;
    HANDLE finish;
    HANDLE done;
};

// Reports its start, then stays alive until the test lets it go. The probe is on the test's stack,
// so nothing may touch it after done has been set.
UINT AutoDeleteThread(LPVOID param) {
    auto* probe = static_cast<AutoDeleteProbe*>(param);
    SetEvent(probe->started);
    WaitForSingleObject(probe->finish, kWaitMs);
    SetEvent(probe->done); // last use of the probe
    return 0;
}

TEST(Threads, RunAtOnceAndDeleteThemselves) {
    // All three events start unsignalled. The first two are manual-reset and stay set once
    // signalled; done is auto-reset and is consumed by the one wait for it.
    AutoDeleteProbe probe{CreateEventW(nullptr, TRUE, FALSE, nullptr),
                          CreateEventW(nullptr, TRUE, FALSE, nullptr),
                          CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    ASSERT_NE(probe.started, nullptr);
    ASSERT_NE(probe.finish, nullptr);
    ASSERT_NE(probe.done, nullptr);
    // Flags 0, so the worker runs at once and owns its own deletion. The pointer is good only for
    // the null check; using it later could touch a deleted object.
    CWinThread* thread = AfxBeginThread(&AutoDeleteThread, &probe);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(probe.started, kWaitMs), WAIT_OBJECT_0);
    SetEvent(probe.finish);
    // The thread object deletes itself; the sanitizer builds catch a leak or a double free.
    EXPECT_EQ(WaitForSingleObject(probe.done, kWaitMs), WAIT_OBJECT_0);
    // The handles may be closed only now: setting done was the worker's last use of them.
    CloseHandle(probe.started);
    CloseHandle(probe.finish);
    CloseHandle(probe.done);
}

// A thread-local object whose destructor, run when its thread ends, takes a while.
std::atomic<bool> g_slowThreadLocalGone{false};
// Only a thread that has set used sleeps and raises the flag, so instances in other threads cannot
// make the test pass by accident.
struct SlowThreadLocal {
    bool used = false;
    ~SlowThreadLocal() {
        if (used) {
            // Holds the ending thread back for 200 ms. If the next start did not wait for it, the
            // second worker could be finished while the flag was still false.
            Sleep(200);
            g_slowThreadLocalGone = true;
        }
    }
};
thread_local SlowThreadLocal t_slowThreadLocal;

UINT UsesSlowThreadLocal(LPVOID) {
    // Touching the variable gives this thread its own instance, whose destructor then runs at
    // thread end.
    t_slowThreadLocal.used = true;
    return 0;
}

UINT ReturnsAtOnce(LPVOID) {
    return 0;
}

TEST(Threads, AnEndedThreadHasGoneOnceTheNextOneStarts) {
    // The thread handle is signalled when the thread function has returned, and the thread's
    // thread-local destructors run after that. No framework thread may still be running
    // them once the next thread has started (or, in the same way, once the process exits).
    g_slowThreadLocalGone = false;
    ASSERT_EQ(RunAndWait(&UsesSlowThreadLocal, nullptr), 0u);
    // This start is the point under test: the first worker may still be in its 200 ms destructor
    // although its handle is signalled, and must be gone before this one runs.
    ASSERT_EQ(RunAndWait(&ReturnsAtOnce, nullptr), 0u);
    EXPECT_TRUE(g_slowThreadLocalGone);
}

TEST(Threads, NullFunctionIsRefused) {
    EXPECT_EQ(AfxBeginThread(nullptr, nullptr), nullptr);
}

// ---- locks ----------------------------------------------------------------------------------

struct Counter {
    CCriticalSection section;
    long value = 0; // deliberately not atomic: only the lock protects it
};

// Takes and releases the lock on every pass, which gives the other workers many chances to cut in.
UINT CountUnderLock(LPVOID param) {
    auto* counter = static_cast<Counter*>(param);
    for (int i = 0; i < 20000; ++i) {
        CSingleLock lock(&counter->section, TRUE);
        // Read and write are separate steps so that a lock that fails to exclude loses updates:
        // two workers that both read 5 would both store 6.
        long v = counter->value;
        counter->value = v + 1;
    }
    return 0;
}

TEST(Locks, SingleLockExcludesOtherThreads) {
    Counter counter;
    constexpr int kThreads = 4;
    std::vector<CWinThread*> threads;
    for (int i = 0; i < kThreads; ++i) {
        // All workers are created suspended and resumed together afterwards, so that their loops
        // overlap instead of running one after another.
        CWinThread* t = AfxBeginThread(&CountUnderLock, &counter, 0, 0, CREATE_SUSPENDED);
        ASSERT_NE(t, nullptr);
        t->m_bAutoDelete = FALSE;
        threads.push_back(t);
    }
    for (CWinThread* t : threads) {
        t->ResumeThread();
    }
    for (CWinThread* t : threads) {
        // Each worker uses counter, a local of this test, so all of them are waited for before the
        // total is read.
        EXPECT_EQ(WaitForSingleObject(t->m_hThread, kWaitMs), WAIT_OBJECT_0);
        delete t;
    }
    // 4 workers with 20000 passes each give 80000; a lost update makes the total smaller.
    EXPECT_EQ(counter.value, kThreads * 20000L);
}

UINT LockOnce(LPVOID param) {
    // The cast names CCriticalSection, the type whose address the test passed, and the conversion
    // to CSyncObject* follows from there. No initial lock is asked for, so the result of Lock()
    // can become the exit code.
    CSingleLock lock(static_cast<CCriticalSection*>(param));
    return lock.Lock() ? 1 : 0;
}

TEST(Locks, SingleLockStateAndRelease) {
    CCriticalSection section;
    {
        CSingleLock lock(&section);
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_FALSE(lock.Unlock()); // not held
        EXPECT_TRUE(lock.Lock());
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_FALSE(lock.Lock()); // already held by this holder
        // Recursive for the owning thread, like a critical section.
        CSingleLock nested(&section, TRUE);
        EXPECT_TRUE(nested.IsLocked());
        // Gives back only the second level of the recursive lock; the outer holder still owns the
        // first, so its own Unlock below succeeds.
        EXPECT_TRUE(nested.Unlock());
        EXPECT_TRUE(lock.Unlock());
        EXPECT_FALSE(lock.IsLocked());
        // Left locked on purpose, so that the end of the block has to release it.
        EXPECT_TRUE(lock.Lock());
    }
    // The destructor released it: another thread gets the lock.
    EXPECT_EQ(RunAndWait(&LockOnce, &section), 1u);
    // Without a lock object the requested initial lock cannot be taken, and the holder must report
    // that it holds nothing.
    CSingleLock none(nullptr, TRUE);
    EXPECT_FALSE(none.IsLocked());
}

// ---- files ----------------------------------------------------------------------------------

class Files : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the XXXXXX in place with the name it has
        // chosen.
        char pattern[] = "/tmp/kavo3home-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Widens char by char, which is correct only for ASCII; the names used here are. An empty name
    // gives the directory itself with a trailing slash.
    std::wstring WidePath(const std::string& name) const {
        std::string narrow = dir_ + "/" + name;
        return std::wstring(narrow.begin(), narrow.end());
    }
    // Uses stdio and not CFile, as ReadFile does, so that an error in CFile cannot hide itself by
    // appearing on both sides of a comparison.
    void WriteFile(const std::string& name, const std::string& content) const {
        FILE* f = std::fopen((dir_ + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    std::string ReadFile(const std::string& name) const {
        FILE* f = std::fopen((dir_ + "/" + name).c_str(), "rb");
        if (f == nullptr) {
            // A text instead of a failure, so that a table row can state that no file is expected.
            return "<missing>";
        }
        std::string content;
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
            content.append(buffer, n);
        }
        std::fclose(f);
        return content;
    }
    std::string dir_;
};

TEST_F(Files, OpenModes) {
    struct Row {
        const char* what;
        const char* before; // nullptr: no such file
        UINT flags;
        bool opens;
        const char* write; // written at position 0 when the file opened
        bool writeSucceeds;
        const char* after;
    };
    // The last column is the file after the write and Close. Writing "ab" at position 0 over
    // "0123456789" gives "ab23456789" when the content is kept, but "ab" alone if it had been
    // emptied.
    const Row rows[] = {
        {"read existing", "hello", CFile::modeRead | CFile::shareDenyWrite | CFile::typeBinary,
         true, "x", false, "hello"},
        {"read missing", nullptr, CFile::modeRead, false, nullptr, false, "<missing>"},
        {"write missing without create", nullptr, CFile::modeWrite, false, nullptr, false,
         "<missing>"},
        {"create replaces", "old content", CFile::modeCreate | CFile::modeWrite, true, "new", true,
         "new"},
        {"create makes a new file", nullptr,
         CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive | CFile::typeBinary, true,
         "abc", true, "abc"},
        {"create without truncation keeps", "0123456789",
         CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite, true, "ab", true,
         "ab23456789"},
        {"write existing overwrites in place", "0123456789", CFile::modeWrite, true, "xyz", true,
         "xyz3456789"},
        {"read-write", "0123", CFile::modeReadWrite | CFile::shareDenyNone, true, "Z", true,
         "Z123"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new name for each row (f0, f1, ...), so no row finds the file of an earlier one.
        std::string name = "f" + std::to_string(index++);
        if (row.before != nullptr) {
            WriteFile(name, row.before);
        }
        std::wstring path = WidePath(name);
        CFile file;
        CFileException error;
        EXPECT_EQ(file.Open(path.c_str(), row.flags, &error) != FALSE, row.opens);
        EXPECT_EQ(file.IsOpen(), row.opens);
        if (row.opens) {
            EXPECT_EQ(error.m_cause, CFileException::none);
            EXPECT_EQ(std::wstring(file.GetFileName()), std::wstring(name.begin(), name.end()));
            EXPECT_EQ(std::wstring(file.GetFilePath()), path);
            // The read-only row opens, but its write must be refused and leave "hello" unchanged.
            EXPECT_EQ(file.Write(row.write, static_cast<UINT>(std::strlen(row.write))) != FALSE,
                      row.writeSucceeds);
            file.Close();
        } else {
            EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
            // Filled beforehand, so that a call that returns TRUE without writing a text is
            // noticed.
            WCHAR text[128] = L"unchanged";
            EXPECT_TRUE(error.GetErrorMessage(text, 128));
            EXPECT_NE(text[0], L'\0');
            EXPECT_NE(std::wstring(text), L"unchanged");
        }
        // For the rows that do not open, this also shows that the failed call created no file.
        EXPECT_EQ(ReadFile(name), row.after);
    }
}

TEST_F(Files, ReadSeekLengthBeyondFourGiB) {
    std::wstring path = WidePath("big");
    CFile file;
    ASSERT_TRUE(file.Open(path.c_str(), CFile::modeCreate | CFile::modeReadWrite));
    // 5 * 2^30 + 17 = 5368709137, above 2^32. Cut to 32 bits it would become 1073741841, so a
    // narrow type anywhere on the way shows up in the checks below.
    const ULONGLONG far = (5ull << 30) + 17; // sparse file: only the last bytes exist
    EXPECT_EQ(file.Seek(static_cast<LONGLONG>(far), CFile::begin), far);
    EXPECT_TRUE(file.Write("tail", 4));
    EXPECT_EQ(file.GetLength(), far + 4);
    EXPECT_EQ(file.GetPosition(), far + 4);
    EXPECT_EQ(file.Seek(-4, CFile::end), far);
    char buffer[8] = {};
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 4u); // short read at the end
    EXPECT_EQ(std::string(buffer, 4), "tail");
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
    // The reads stopped at the end, far + 4, so two back is far + 2.
    EXPECT_EQ(file.Seek(-2, CFile::current), far + 2);
    // A position before the start is refused, and the next line checks that the old position
    // survived.
    EXPECT_EQ(file.Seek(-1, CFile::begin), CFile::kSeekFailed);
    EXPECT_EQ(file.GetPosition(), far + 2);
    file.SeekToBegin();
    EXPECT_EQ(file.Read(buffer, 2), 2u);
    // The start of the file was never written; a hole reads as zero bytes.
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(file.SeekToEnd(), far + 4);
}

TEST_F(Files, ClosedFileAndDirectory) {
    CFile file;
    char buffer[4];
    EXPECT_EQ(file.Read(buffer, 4), 0u);
    EXPECT_FALSE(file.Write("x", 1));
    EXPECT_EQ(file.GetLength(), 0u);
    EXPECT_EQ(file.Seek(0, CFile::begin), CFile::kSeekFailed);
    file.Close();
    file.Close();
    // With an empty name this is the directory's own path. Linux can open a directory for reading,
    // so CFile has to refuse it itself.
    std::wstring directory = WidePath("");
    CFileException error;
    EXPECT_FALSE(file.Open(directory.c_str(), CFile::modeRead, &error));
    EXPECT_NE(error.m_cause, CFileException::none);
    // Also without an error object: the failure must not try to fill one.
    EXPECT_FALSE(file.Open(nullptr, CFile::modeRead));
    EXPECT_FALSE(file.IsOpen());
}

// ---- message box and string table -----------------------------------------------------------

TEST(MessageBox, GoesToStandardErrorAsOneLine) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(AfxMessageBox(L"The file is gone \u00e9", MB_OK | MB_ICONERROR), IDOK);
    // The wide text comes out in UTF-8: U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kavo3Home: The file is gone \xc3\xa9\n");
}

TEST(StringTable, DefinesNothing) {
    for (UINT id : {0u, 102u, 103u, 109u, 65535u}) {
        // Filled beforehand, so the check of buffer[0] proves that the lookup wrote the
        // terminator.
        WCHAR buffer[16] = L"filled";
        EXPECT_EQ(AfxLoadString(id, buffer, 16), 0);
        EXPECT_EQ(buffer[0], L'\0');
    }
    // With no room at all nothing may be written, so a null buffer is acceptable here.
    EXPECT_EQ(AfxLoadString(102, nullptr, 0), 0);
}

} // namespace
