// Shared by the fuzz targets: a check that stays on in every build and stops
// the fuzzer with the failing condition, so the input is kept as a finding.
#ifndef VOU_FUZZ_CHECK_H
#define VOU_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

#endif
