// Test harness for the end-to-end tests.
#include "harness.h"

#include "sanitizer_reports.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Gives the tests child processes, scratch directories, file helpers and generated input data.
// Child does the main work: Start spawns a program with its output redirected to two files, Wait
// polls until it ends or its budget runs out, and the destructor kills what is left. On each of
// these ways out Reaped then searches both files and hands a finding to OnChildReport, which the
// program using the harness defines. RunCommand is the shorter way for tools whose output needs no
// such search, and SimSummary parses the key-value file a simulator leaves.
extern char** environ;

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

// With A=1 in the test's environment and A=2, A=3 as extra entries, the first extra entry removes
// A=1 and the second removes A=2, so the child sees just A=3.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    // Later entries win, both over the test's environment and over earlier extra entries.
    auto name = [](const std::string& e) { return e.substr(0, e.find('=')); };
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e)
        out.emplace_back(*e);
    for (const auto& x : extra) {
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](const std::string& e) { return name(e) == name(x); }),
                  out.end());
        out.push_back(x);
    }
    return out;
}

} // namespace

TempDir::TempDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/kavo-e2e-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy. If it
    // fails, path_ stays empty and the destructor removes nothing.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()))
        path_ = buf.data();
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        // With an error_code a failed removal is reported through ec and not by an exception,
        // which would end the program if it left a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        // The search comes after waitpid, when the child itself can add nothing more to its files.
        Reaped();
    }
}

void Child::Reaped() {
    for (const std::string* path : {&stdoutPath_, &stderrPath_}) {
        std::string reports = testsupport::SanitizerLines(ReadFile(*path));
        if (!reports.empty())
            OnChildReport(program_, *path, reports);
    }
}

bool Child::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& stdoutPath, const std::string& stderrPath) {
    // posix_spawn takes arrays of non-const char pointers that end with a null pointer. args and
    // envs own the text, so they must stay unchanged until the spawn call has returned.
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs = MergedEnvironment(env);
    std::vector<char*> cenv;
    for (auto& e : envs)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A child that reads stdin gets end of file at once instead of waiting on the test's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself. The members are set only on success, so a
    // failed start leaves the object as it was.
    if (rc != 0)
        return false;
    pid_ = pid;
    timedOut_ = false;
    program_ = argv.empty() ? std::string() : argv[0];
    stdoutPath_ = stdoutPath;
    stderrPath_ = stderrPath;
    return true;
}

int Child::Wait(long budgetMs) {
    // Without a running child the stored status is returned at once; it is -1 if none was ever
    // started.
    if (pid_ <= 0)
        return status_;
    auto end = Clock::now() + std::chrono::milliseconds(budgetMs);
    for (;;) {
        int st = 0;
        // The child is polled before the clock is checked, so even a budget of 0 picks up one that
        // has already ended.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Clearing pid_ keeps the destructor and Signal from hitting a later process that was
            // given the same number.
            pid_ = -1;
            // Exit status 3 gives 3; an end by SIGTERM (15) gives 143.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            Reaped();
            return status_;
        }
        if (Clock::now() >= end) {
            timedOut_ = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
            // SIGKILL is 9, so expiry gives 137, the same as a kill from elsewhere; timedOut_
            // tells the two apart.
            status_ = 128 + SIGKILL;
            Reaped();
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Child::Signal(int sig) {
    // kill with a pid of -1 would signal every process the test is allowed to signal.
    if (pid_ > 0)
        ::kill(pid_, sig);
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so WaitForFirstLine can poll a path
    // before it exists.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::string s = ReadFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(out);
}

bool WriteText(const std::string& path, const std::string& text) {
    return WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Empty lines inside the text are kept, but a final line end adds none. A '\r' before the line end
// stays part of the line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::string WaitForFirstLine(const std::string& path, long budgetMs) {
    auto end = Clock::now() + std::chrono::milliseconds(budgetMs);
    while (Clock::now() < end) {
        std::string s = ReadFile(path);
        // A line counts only once its '\n' is there, so half-written output is not returned. An
        // empty first line gives the same result as expiry.
        auto nl = s.find('\n');
        if (nl != std::string::npos)
            return s.substr(0, nl);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
}

std::string Tail(const std::string& text, size_t lines) {
    if (lines == 0)
        return {};
    // `at` is where the part kept so far starts; the final line end does not start a line.
    size_t at = text.size();
    if (at > 0 && text[at - 1] == '\n')
        --at;
    // Each round moves `at` back to the previous line end. For "a\nb\nc\n" and 2 lines it goes
    // from 5 to 3 to 1, and the text from offset 2, "b\nc\n", is returned.
    for (size_t n = 0; n < lines; ++n) {
        size_t nl = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
        if (nl == std::string::npos)
            return text;
        at = nl;
    }
    return text.substr(at + 1);
}

std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    // A xorshift generator, so the same seed gives the same bytes on every run. The + 1 gives seed
    // 0 a nonzero state; from zero the shifts would yield only zeros.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = uint8_t(x);
    }
    return v;
}

// Looks the program up in PATH, unlike Child::Start. The directory change comes before the output
// file is opened, so a relative stdoutPath would be taken from workDir. Expiry and death by a
// signal both give -1, not 128 plus the signal.
int RunCommand(const std::vector<std::string>& argv, const std::string& workDir, long budgetMs,
               const std::string& stdoutPath) {
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
    if (!stdoutPath.empty())
        posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    auto end = Clock::now() + std::chrono::milliseconds(budgetMs);
    for (;;) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (Clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<uint8_t> BuildPit(const std::vector<PitRow>& rows) {
    // A 28-byte header and 132 bytes per row, zeroed first so that fields not written below and
    // the ends of short names are 0. Numbers are stored lowest byte first.
    std::vector<uint8_t> out(28 + 132 * rows.size(), 0);
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[off + size_t(i)] = uint8_t(v >> (8 * i));
    };
    auto name = [&](size_t off, const std::string& s) {
        // Names have 32 bytes each; copying at most 31 leaves a terminating zero.
        std::memcpy(out.data() + off, s.data(), std::min<size_t>(s.size(), 31));
    };
    put(4, uint32_t(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        // Row 1 starts at 160, with its partition name at 196 and its file name at 228.
        size_t e = 28 + 132 * i;
        put(e + 0, uint32_t(rows[i].kind));
        put(e + 4, uint32_t(rows[i].deviceType));
        put(e + 8, uint32_t(rows[i].identifier));
        put(e + 12, uint32_t(rows[i].attributes));
        put(e + 20, uint32_t(rows[i].pageSize));
        name(e + 36, rows[i].partition);
        name(e + 68, rows[i].file);
    }
    return out;
}

bool SimSummary::Load(const std::string& path) {
    values.clear();
    std::string text = ReadFile(path);
    for (const auto& line : SplitLines(text)) {
        // Only the first space separates, so "a b c" is stored as key "a" with value "b c".
        auto sp = line.find(' ');
        if (sp == std::string::npos)
            values.emplace(line, "");
        else
            values.emplace(line.substr(0, sp), line.substr(sp + 1));
    }
    // Succeeds only if there is exactly one exit-status line; the values read are kept either way.
    return values.count("exit-status") == 1;
}

std::string SimSummary::Get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string("<missing>") : it->second;
}

long SimSummary::Number(const std::string& key) const {
    auto it = values.find(key);
    // A missing key gives -1, while a value that does not start with a number gives 0.
    return it == values.end() ? -1 : std::strtol(it->second.c_str(), nullptr, 10);
}

std::vector<std::string> SimSummary::All(const std::string& key) const {
    std::vector<std::string> out;
    // Equal keys keep their insertion order in a multimap, so the values come back in file order.
    auto [a, b] = values.equal_range(key);
    for (auto it = a; it != b; ++it)
        out.push_back(it->second);
    return out;
}

} // namespace kvtest
