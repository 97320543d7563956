#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

// The fastest of `runs` runs of `once`, in seconds; -1 when a run fails.
inline double best(int runs, const std::function<bool()>& once)
{
    double fastest = 1e99;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!once())
            return -1;
        fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return fastest;
}
