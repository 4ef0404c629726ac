// Where the third-party test pictures are (read in place, never copied into the repository).
#pragma once
#include <filesystem>
#include <string>

namespace testcorpus {
// The corpus folder, or an empty path when it is not there.
std::filesystem::path Dir();
// True in CI (CI=true), where the corpus must be there.
bool Required();
// Skips the calling test with a clear message when the corpus is absent; fails it in CI.
#define REQUIRE_CORPUS()                                                                           \
    do {                                                                                           \
        if (testcorpus::Dir().empty()) {                                                           \
            if (testcorpus::Required())                                                            \
                GTEST_FAIL() << "test pictures not found (expected ../shared/corpus beside the "   \
                                "checkout); CI=true needs them";                                   \
            GTEST_SKIP() << "test pictures not found (expected ../shared/corpus beside the "       \
                            "checkout); skipping";                                                 \
        }                                                                                          \
    } while (0)
} // namespace testcorpus
