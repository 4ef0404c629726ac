// Choosing and applying the PNG filter of one RGBA row, the part of writing a PNG where the time
// goes besides deflate: byte by byte as the reference, sixteen bytes at a time where SSE2 is there.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pngio {

// Chooses and applies the PNG filter of one RGBA row of n bytes, with percent 100 as libpng
// chooses by default (the smallest sum of magnitudes of the filtered bytes read as signed; the
// lower type on a tie); below 100, the sum of filter type favoured counts only that share. Writes
// the filter type (0 to 4) and then the n filtered bytes to out. cur and prev (the row above;
// zeros above the first row) each have 4 zero bytes before them; scratch holds 4 * n bytes.
void FilterRow(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* out,
               std::uint8_t* scratch, int favoured = 1, unsigned percent = 100);

} // namespace pngio
