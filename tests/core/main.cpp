#include <cstdio>
#include <cstring>

#include "check.hpp"

// Runs every registered case (or those whose name contains argv[1]) and ends
// with a "N passed, N failed" line.
int main(int argc, char** argv) {
    int passed = 0, failed = 0;
    for (const auto& c : zelk_test::registry()) {
        if (argc > 1 && !std::strstr(c.name, argv[1])) continue;
        int before = zelk_test::failures();
        c.body();
        if (zelk_test::failures() == before) {
            ++passed;
        } else {
            ++failed;
            std::fprintf(stderr, "FAILED: %s\n", c.name);
        }
    }
    std::printf("core: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
