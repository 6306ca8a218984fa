/*
 * Cases sit in a function-local static vector, so each static Register object built before main
 * finds it constructed, whatever the order in which translation units initialise. The failure
 * count is another function-local static that CHECK and CHECK_EQ raise. A runner tells whether a
 * case failed by comparing that count before and after calling the case's body, so a failing CHECK
 * never stops the case.
 */
#pragma once
// A minimal test harness for the core library: CHECK records a failure and
// goes on; each TEST registers itself; main runs them all.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zelk_test {

struct Case {
    const char* name;
    std::function<void()> body;
};

inline std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}
inline int& failures() {
    static int n = 0;
    return n;
}

struct Register {
    Register(const char* name, std::function<void()> body) { registry().push_back({name, std::move(body)}); }
};

}  // namespace zelk_test

// Two levels of pasting, so that an argument that is itself a macro is expanded before ## joins
// it.
#define ZT_CAT2(a, b) a##b
#define ZT_CAT(a, b) ZT_CAT2(a, b)
// The forward declaration lets the static Register take the function before its body appears. The
// macro ends on the function's header, so the braces written after TEST(name) become the body. The
// name must be unique in its translation unit, since it names both the function and its
// registration object.
#define TEST(name)                                                                        \
    static void name();                                                                   \
    static zelk_test::Register ZT_CAT(zt_reg_, name)(#name, name);                        \
    static void name()

// The do/while(0) wrapper makes the macro one statement, so it sits safely in an unbraced if/else.
#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);  \
            ++zelk_test::failures();                                                      \
        }                                                                                 \
    } while (0)

// Each argument is evaluated once, into a reference that keeps a temporary alive for the block.
// Only the expression text is printed, never the values.
#define CHECK_EQ(a, b)                                                                    \
    do {                                                                                  \
        auto&& zt_a = (a);                                                                \
        auto&& zt_b = (b);                                                                \
        if (!(zt_a == zt_b)) {                                                            \
            std::fprintf(stderr, "%s:%d: CHECK_EQ failed: %s == %s\n", __FILE__, __LINE__, #a, #b); \
            ++zelk_test::failures();                                                      \
        }                                                                                 \
    } while (0)
