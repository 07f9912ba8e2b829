// What every benchmark of the project prints: figures measured in rounds that interleave the
// program with its peer, summed up as min / median / max, and one line per ratio in the form
// that scripts/bench.sh gathers into its table:
//
//   ratio: <what is compared>; min <x> median <y> max <z> over <n> rounds[; <goal or note>]
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace benchrounds {

struct Spread {
    double min = 0, median = 0, max = 0;
};

// The median of an even count is the mean of the two middle values.
inline Spread SpreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

// One figure of one side (a throughput, a time, a CPU cost) over the rounds.
inline void PrintFigure(const std::string& what, const std::vector<double>& values,
                        const char* unit, const char* format = "%.3f") {
    const Spread s = SpreadOf(values);
    std::string f =
        std::string("  %-44s min ") + format + "  median " + format + "  max " + format + " %s\n";
    std::printf(f.c_str(), what.c_str(), s.min, s.median, s.max, unit);
}

// One ratio over the rounds, each round's ratio taken from the figures of that same round.
inline void PrintRatio(const std::string& what, const std::vector<double>& ratios,
                       const std::string& note = {}) {
    const Spread s = SpreadOf(ratios);
    std::printf("ratio: %s; min %.3f median %.3f max %.3f over %zu rounds%s%s\n", what.c_str(),
                s.min, s.median, s.max, ratios.size(), note.empty() ? "" : "; ", note.c_str());
}

// The order of the sides in round `round`: rotated by one each round, so that no side always
// runs first (on a cold cache, or right after another's clean-up).
inline std::vector<size_t> RoundOrder(size_t sides, int round) {
    std::vector<size_t> order(sides);
    for (size_t i = 0; i < sides; ++i)
        order[i] = (i + size_t(round)) % sides;
    return order;
}

// --rounds N from the command line (at least 1); `fallback` when absent.
inline int RoundsArgument(int argc, char** argv, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--rounds")
            return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

} // namespace benchrounds
