// What a decoder hands on while it decodes, recorded in-process for the band tests: every noted
// row and every block handed on from the decoder's own buffer, as they were when they came. No
// test framework in here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Pixmora3.h"

namespace bandnotes {

using Bytes = std::vector<std::uint8_t>;

// Every noted row, as it was when it was noted.
struct Notes {
    std::vector<int> times;  // per picture row: how often it was noted
    std::vector<Bytes> rows; // its bytes at its (last) note
    static inline Notes* current = nullptr;
    static void Record(const dib& d, std::int32_t first, std::int32_t n) {
        Notes& s = *current;
        if (s.times.empty())
            s.times.assign(std::size_t(DIBHeight(d)), 0), s.rows.resize(s.times.size());
        for (std::int32_t y = first; y < first + n; ++y) {
            if (y < 0 || y >= DIBHeight(d)) {
                s.outside = true;
                continue;
            }
            ++s.times[std::size_t(y)];
            const std::uint8_t* r = DIBRow(d, y);
            s.rows[std::size_t(y)].assign(r, r + d.bytew);
        }
    }
    // Blocks handed on from the decoder's own buffer (rows, or a turned picture's columns): how
    // often each pixel came, and its bytes as the buffer held them then.
    std::vector<int> pixelTimes;
    Bytes blocks;
    static bool RecordBlock(const dib& d, std::int32_t row, std::int32_t rows, std::int32_t col,
                            std::int32_t cols, const std::uint8_t* pixels, std::size_t stride) {
        Notes& s = *current;
        const int w = DIBWidth(d), h = DIBHeight(d), pixel = DIBBitCount(d) / 8;
        if (s.pixelTimes.empty())
            s.pixelTimes.assign(std::size_t(w) * std::size_t(h), 0),
                s.blocks.assign(std::size_t(d.bytew) * std::size_t(h), 0);
        if (row < 0 || rows <= 0 || row + rows > h || col < 0 || cols <= 0 || col + cols > w) {
            s.outside = true;
            return true;
        }
        for (int y = row; y < row + rows; ++y) {
            for (int x = col; x < col + cols; ++x) ++s.pixelTimes[std::size_t(y) * w + x];
            std::memcpy(&s.blocks[std::size_t(y) * d.bytew + std::size_t(col) * pixel],
                        pixels + std::size_t(y - row) * stride, std::size_t(cols) * pixel);
        }
        return true;
    }
    // The handed-on blocks put into d, where a helper's program would have them.
    void PasteBlocks(const dib& d) const {
        const int w = DIBWidth(d), pixel = DIBBitCount(d) / 8;
        for (int y = 0; y < DIBHeight(d) && !pixelTimes.empty(); ++y)
            for (int x = 0; x < w; ++x)
                if (pixelTimes[std::size_t(y) * w + x] > 0)
                    std::memcpy(DIBRow(d, y) + x * pixel,
                                &blocks[std::size_t(y) * d.bytew + std::size_t(x) * pixel],
                                std::size_t(pixel));
    }
    // How often pixel (x, y) was handed on, in a row or a block.
    int Times(int x, int y, int w) const {
        return (times.empty() ? 0 : times[std::size_t(y)]) +
               (pixelTimes.empty() ? 0 : pixelTimes[std::size_t(y) * w + x]);
    }
    bool outside = false;
};

} // namespace bandnotes
