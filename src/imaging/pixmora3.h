// The imaging library pixmora3: its eight functions on the dib record (core/Pixmora3.h).
#pragma once
#include <cstdint>

#include "core/Pixmora3.h"

#if defined(_WIN32)
#define PIXMORA3_API __declspec(dllimport)
#else
#define PIXMORA3_API __attribute__((visibility("default")))
#endif

// Open-dialog filter, "Beschreibung|*.a;*.b|..." in UTF-8; the library keeps the memory.
PIXMORA3_API const char* GetDIBOpenFilter();
// Reads the picture file fname (UTF-8) into d, ignoring d's previous content. Success exactly
// when d.poi is not nullptr afterwards. flags must be 0; hwnd is not used.
PIXMORA3_API void OpenDib(dib& d, const char* fname, std::int32_t flags, void* hwnd);
// A new bottom-up dib, all pixel bytes 0. colorsrc: header whose first ncolors colour entries are
// copied (nullptr: none; a 1-bit dib then gets black at 0 and white at 1, an 8-bit one a grey
// ramp). d.poi is nullptr when memory is short or the size is out of range; never throws.
PIXMORA3_API void newdib(dib& d, std::int32_t width, std::int32_t height, std::int32_t bpp,
                         const BITMAPINFO* colorsrc, std::int32_t ncolors);
// Releases a dib made by newdib, OpenDib or the halftoning calls (the caller's record keeps
// its now dangling fields, as with a by-value argument).
PIXMORA3_API void deldib(dib d);
// Pixel (x, y), rows counted from the top, for 1, 4, 8, 24 (0x00RRGGBB) and 32 bits per pixel.
// Coordinates must lie inside the picture.
PIXMORA3_API std::uint32_t getpixel(const dib& d, std::int32_t x, std::int32_t y);
PIXMORA3_API void setpixel(const dib& d, std::int32_t x, std::int32_t y, std::uint32_t value);
// An 8-bit copy on a fixed 256-colour halftone palette with ordered dithering; the XY form
// scales nearest-neighbour to width x height.
PIXMORA3_API void DIBHalftoneDIB(dib& out, const dib& src);
PIXMORA3_API void DIBHalftoneDIBXY(dib& out, const dib& src, std::int32_t width,
                                   std::int32_t height);
