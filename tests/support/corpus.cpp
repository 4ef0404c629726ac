/*
 * Finds the corpus folder on each call, from the environment first and then from the path compiled
 * in.
 */
#include "support/corpus.h"

#include <cstdlib>

namespace testcorpus {
std::filesystem::path Dir() {
    if (const char* env = std::getenv("TRENNWERK_CORPUS_DIR")) {
        std::filesystem::path p(env);
        // A value that names no folder falls through to the compiled-in path.
        if (std::filesystem::is_directory(p)) return p;
    }
    std::filesystem::path p(TRENNWERK_CORPUS_DIR);
    return std::filesystem::is_directory(p) ? p : std::filesystem::path();
}

bool Required() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}
} // namespace testcorpus
