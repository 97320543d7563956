#pragma once
// The checks of the tests without Qt: each failure is printed, and the test ends by printing
// "N passed, N failed" (report()) and failing if any failed.

#include <cstdio>
#include <cstdlib>

inline int passed = 0;
inline int failed = 0;

#define CHECK(condition)                                                                        \
    do {                                                                                        \
        if (condition) {                                                                        \
            ++passed;                                                                           \
        } else {                                                                                \
            ++failed;                                                                           \
            std::fprintf(stderr, "FAIL %s:%d: %s\n", __FILE__, __LINE__, #condition);           \
        }                                                                                       \
    } while (0)

inline int report()
{
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
