#pragma once

#include <cstdlib>

// A broken expectation ends the run the way the fuzzer reports as a crash, with its input saved.
inline void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}
