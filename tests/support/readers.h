// The imaging library's format reader whose open-dialog patterns contain a given one ("*.gif"),
// for tests that read files of one format without the helper.
#pragma once
#include <cstddef>
#include <cstring>

#include "imaging/formats.h"

namespace testreaders {

inline const pixmora::FormatReader* ReaderWithPattern(const char* pattern) {
    std::size_t n = 0;
    const pixmora::FormatReader* const* readers = pixmora::Readers(&n);
    for (std::size_t i = 0; i < n; ++i)
        if (std::strstr(readers[i]->patterns, pattern)) return readers[i];
    return nullptr;
}

} // namespace testreaders
