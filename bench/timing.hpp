#pragma once
// Timing for the benchmarks: the median of a few calls after one untimed warm-up call.
#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

constexpr int ROUNDS = 5;

template <typename F>
double median_millis(F&& f) {
    f();
    std::vector<double> t;
    for (int i = 0; i < ROUNDS; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[ROUNDS / 2];
}

}  // namespace bench
