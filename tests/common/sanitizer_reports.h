// What the sanitizers leave in a program's output and exit status, for the tests that start
// programs: a report in a child is a failure of the test, whatever the child's exit status says
// (a child killed at the end of a test never gets to change it).
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// The lines of `text` that belong to a sanitizer report (AddressSanitizer, LeakSanitizer,
// ThreadSanitizer, UndefinedBehaviorSanitizer), each with its line feed; "" when none.
inline std::string SanitizerLines(std::string_view text) {
    static const char* const marks[] = {
        "ERROR: AddressSanitizer",   "ERROR: LeakSanitizer",
        "WARNING: ThreadSanitizer",  "ERROR: ThreadSanitizer",
        "SUMMARY: AddressSanitizer", "SUMMARY: UndefinedBehaviorSanitizer",
        "SUMMARY: ThreadSanitizer",  "SUMMARY: LeakSanitizer",
        ": runtime error: "};
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        for (const char* m : marks)
            if (line.find(m) != std::string_view::npos) {
                out.append(line);
                out += '\n';
                break;
            }
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    return out;
}

// True for an exit status that only a sanitizer gives.
inline bool IsSanitizerStatus(int status) {
    return status == 66; // ThreadSanitizer's; the others print their report, found above
}

} // namespace testsupport
