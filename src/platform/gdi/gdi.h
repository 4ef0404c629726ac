// The drawing layer: bitmaps, device contexts, paths, regions and raster transfers with the
// effects that the program's drawing code expects of the graphics platform it was written for.
// Pure C++, no Qt. Every object has an RAII owner (BitmapOwner, DCOwner, RegionOwner).
//
// Bitmap storage (what other code may rely on):
//  - rows top-down, Stride(bmp) bytes apart, each row padded to a multiple of 4 bytes;
//  - 32 bits: one uint32 0xffRRGGBB per pixel (QImage::Format_RGB32), so the screen bitmap can
//    be shown without a copy;
//  - 24 bits: blue, green, red per pixel;
//  - 1 bit: 8 pixels a byte, leftmost pixel in the most significant bit, the bit indexes a
//    two-entry colour table (black at 0, white at 1 unless changed). A new 1-bit bitmap is all 1.
// Coordinates: x to the right, y down, rectangles with exclusive right and bottom edges.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/wintypes.h"

namespace gdi {

struct Bitmap;
struct DC;
struct Region;
using HBITMAP = Bitmap*;
using HDC = DC*;
using HRGN = Region*;

struct RECT {
    std::int32_t left, top, right, bottom;
};

// Raster operations (the documented codes).
constexpr std::uint32_t SRCCOPY = 0x00CC0020;
constexpr std::uint32_t SRCINVERT = 0x00660046;
constexpr std::uint32_t SRCAND = 0x008800C6;

constexpr int COLORONCOLOR = 3;
constexpr unsigned DIB_RGB_COLORS = 0;
constexpr int GDI_ERROR = -1;

// GetDeviceCaps
constexpr int TECHNOLOGY = 2;
constexpr int RASTERCAPS = 38;
constexpr int BITSPIXEL = 12;
constexpr int DT_RASDISPLAY = 1;
constexpr int DT_RASPRINTER = 2;
constexpr int RC_BITBLT = 0x0001;
constexpr int RC_DIBTODEV = 0x0200;
constexpr int RC_STRETCHBLT = 0x0800;
constexpr int RC_STRETCHDIB = 0x2000;

// CombineRgn
constexpr int RGN_AND = 1;
constexpr int RGN_OR = 2;
constexpr int RGN_XOR = 3;
constexpr int RGN_DIFF = 4;
constexpr int RGN_COPY = 5;
constexpr int NULLREGION = 1;
constexpr int SIMPLEREGION = 2;
constexpr int COMPLEXREGION = 3;
constexpr int RGN_ERROR = 0;

enum class PenMode { Copy, Not }; // Not inverts every pixel under the pen
enum class BrushStyle { Solid, Clear };

// What kind of device a context draws to; tests use the others to reach every drawing path.
enum class DeviceKind {
    Display,          // raster display with every capability
    Printer,          // TECHNOLOGY answers DT_RASPRINTER
    DisplayNoDibToDev // RASTERCAPS without RC_DIBTODEV
};

// ---- bitmaps ----
// bpp 1, 24 or 32. nullptr when the size is out of range (negative, > 65535 a side) or memory
// is short. A 0 x 0 bitmap is valid and holds nothing.
HBITMAP CreateBitmap(std::int32_t width, std::int32_t height, int bpp);
// A bitmap of the depth of the bitmap selected into dc (the screen's depth where none is).
HBITMAP CreateCompatibleBitmap(HDC dc, std::int32_t width, std::int32_t height);
void DeleteObject(HBITMAP bmp);
std::int32_t BitmapWidth(HBITMAP bmp);
std::int32_t BitmapHeight(HBITMAP bmp);
int BitmapBitsPerPixel(HBITMAP bmp);
std::int32_t Stride(HBITMAP bmp);
std::uint8_t* Bits(HBITMAP bmp);
const RGBQUAD* ColorTable(HBITMAP bmp); // two entries for 1-bit bitmaps, nullptr otherwise

// ---- device contexts ----
// A memory device context; compatible with dc (its device kind is copied), or with the screen.
HDC CreateCompatibleDC(HDC dc);
void DeleteDC(HDC dc);
// Selects bmp into dc and returns the bitmap selected before (nullptr: none).
HBITMAP SelectObject(HDC dc, HBITMAP bmp);
HBITMAP CurrentBitmap(HDC dc);
void SetDeviceKind(HDC dc, DeviceKind kind);
// Test hook: makes StretchDIBits on this dc return GDI_ERROR without drawing.
void SetFailStretchDIBits(HDC dc, bool fail);
// Test hook for every failure a device can report: an OR of the flags below. Contexts made
// compatible with dc inherit them.
constexpr unsigned kFailStretchDIBits = 1;          // StretchDIBits returns GDI_ERROR
constexpr unsigned kFailSetDIBitsToDevice = 2;      // SetDIBitsToDevice returns 0
constexpr unsigned kFailCreateCompatibleBitmap = 4; // CreateCompatibleBitmap returns nullptr
constexpr unsigned kFailSetDIBits = 8;              // SetDIBits with this reference dc returns 0
constexpr unsigned kFailStretchBlt = 16;            // StretchBlt onto this dc returns false
void SetFailOperations(HDC dc, unsigned ops);
int GetDeviceCaps(HDC dc, int index);
int SetStretchBltMode(HDC dc, int mode); // returns the previous mode

void SetPen(HDC dc, COLORREF color, PenMode mode = PenMode::Copy);
void SetBrush(HDC dc, COLORREF color, BrushStyle style = BrushStyle::Solid);
void SetBrushStyle(HDC dc, BrushStyle style);
void SetPenMode(HDC dc, PenMode mode);

// ---- drawing (clipped to the bitmap and to the clip region) ----
void FillRect(HDC dc, const RECT& r, COLORREF color);
// The two shades of the checkerboard that shows transparency over `background`: the background
// itself and one a fifth of the way towards black (towards white on a dark background).
void CheckerShades(COLORREF background, COLORREF shades[2]);
// The side of the checkerboard's squares on a screen of one device pixel per logical pixel.
constexpr std::int32_t kCheckerCell = 8;
// Fills r with squares of cell x cell pixels in the shades of `background`; the square whose
// top left corner is (originX, originY) takes the first shade.
void FillChecker(HDC dc, const RECT& r, COLORREF background, std::int32_t cell,
                 std::int32_t originX, std::int32_t originY);
void MoveTo(HDC dc, std::int32_t x, std::int32_t y);
// From the current position up to, not including, (x, y); (x, y) becomes the current position.
void LineTo(HDC dc, std::int32_t x, std::int32_t y);
// Outline with the pen, inside filled with the brush unless it is clear. Inside a path
// (BeginPath...EndPath) these only add the figure to the path.
void Rectangle(HDC dc, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b);
void Ellipse(HDC dc, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b);
void SetPixel(HDC dc, std::int32_t x, std::int32_t y, COLORREF color);

// ---- paths and regions ----
void BeginPath(HDC dc);
void CloseFigure(HDC dc);
void EndPath(HDC dc);
// Draws the outline of the recorded path with the pen and discards the path.
void StrokePath(HDC dc);
// The region of the recorded path, alternate (even-odd) rule, a pixel inside when its centre is;
// discards the path. nullptr when there is no path.
HRGN PathToRegion(HDC dc);
// The same region cut to the rectangle `within`, and built only for its rows: a figure far
// larger than the bitmap costs only the rows that can matter.
HRGN PathToRegion(HDC dc, const RECT& within);
HRGN CreateRectRgn(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b);
HRGN CreateEmptyRgn();
int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode);
// Selects a copy of rgn as the clip region (nullptr lifts the clipping).
int SelectClipRgn(HDC dc, HRGN rgn);
void DeleteObject(HRGN rgn);
bool PtInRegion(HRGN rgn, std::int32_t x, std::int32_t y);
int GetRgnBox(HRGN rgn, RECT* box);
// One band of a region: the rows [y0, y1) all hold the spans [x[0], x[1]), [x[2], x[3]), ...
// (n boundaries, increasing). Valid while the region lives unchanged.
struct RegionBand {
    std::int32_t y0, y1;
    const std::int32_t* x;
    std::size_t n;
};
// The bands of rgn from top to bottom; rows in no band hold nothing of it.
std::vector<RegionBand> GetRegionBands(HRGN rgn);
// The band of rgn that holds row y; false, with band untouched, when no band does.
bool GetRegionBandAt(HRGN rgn, std::int32_t y, RegionBand& band);

// ---- raster transfers ----
// Source rectangles of the DIB calls count y up from the bottom row of the DIB (bottom-up rows).
// bmi: header plus colour table; bits: the DIB's rows, bottom-up, 4-byte padded.
int StretchDIBits(HDC dc, std::int32_t xd, std::int32_t yd, std::int32_t wd, std::int32_t hd,
                  std::int32_t xs, std::int32_t ys, std::int32_t ws, std::int32_t hs,
                  const void* bits, const BITMAPINFO* bmi, unsigned usage, std::uint32_t rop);
int SetDIBitsToDevice(HDC dc, std::int32_t xd, std::int32_t yd, std::uint32_t w, std::uint32_t h,
                      std::int32_t xs, std::int32_t ys, std::uint32_t startScan,
                      std::uint32_t lines, const void* bits, const BITMAPINFO* bmi, unsigned usage);
bool StretchBlt(HDC dst, std::int32_t xd, std::int32_t yd, std::int32_t wd, std::int32_t hd,
                HDC src, std::int32_t xs, std::int32_t ys, std::int32_t ws, std::int32_t hs,
                std::uint32_t rop);
bool BitBlt(HDC dst, std::int32_t xd, std::int32_t yd, std::int32_t w, std::int32_t h, HDC src,
            std::int32_t xs, std::int32_t ys, std::uint32_t rop);
// Bitmap rows to the DIB layout described by bmi (its bit count decides the format; 1-bit also
// writes the colour table into bmi). Returns the number of rows copied, 0 on failure.
int GetDIBits(HDC ref, HBITMAP bmp, std::uint32_t start, std::uint32_t lines, void* bits,
              BITMAPINFO* bmi, unsigned usage);
int SetDIBits(HDC ref, HBITMAP bmp, std::uint32_t start, std::uint32_t lines, const void* bits,
              const BITMAPINFO* bmi, unsigned usage);

// The work area's composite in one pass: onto the bitmap of dc, within (xd, yd, wd, hd), the
// picture stretched with SRCINVERT, the 1-bit mask with SRCAND, the picture again with
// SRCINVERT, each source the whole DIB. Gives exactly the pixels of those three StretchDIBits.
void CompositeMaskedDIB(HDC dc, std::int32_t xd, std::int32_t yd, std::int32_t wd, std::int32_t hd,
                        const void* pictureBits, const BITMAPINFO* pictureInfo,
                        const void* maskBits, const BITMAPINFO* maskInfo);

// What transparent pixels of the composite show when it is drawn onto a backdrop: the
// background colour, or the checkerboard of its shades (FillChecker's squares of `cell` pixels,
// the first shade in the square at originX, originY).
struct Backdrop {
    COLORREF background = RGB(255, 255, 255);
    bool checker = false;
    std::int32_t cell = kCheckerCell;
    std::int32_t originX = 0, originY = 0;
};
// The composite onto a backdrop: exactly the pixels of filling (xd, yd, wd, hd) with the backdrop
// (FillRect, or FillChecker) and then CompositeMaskedDIB, but where the fused rows take the
// picture, each destination pixel is written once.
void CompositeMaskedDIBOnBackdrop(HDC dc, std::int32_t xd, std::int32_t yd, std::int32_t wd,
                                  std::int32_t hd, const void* pictureBits,
                                  const BITMAPINFO* pictureInfo, const void* maskBits,
                                  const BITMAPINFO* maskInfo, const Backdrop& backdrop);

// ---- RAII owners ----
struct BitmapDeleter {
    void operator()(Bitmap* b) const { DeleteObject(b); }
};
struct DCDeleter {
    void operator()(DC* d) const { DeleteDC(d); }
};
struct RegionDeleter {
    void operator()(Region* r) const { DeleteObject(r); }
};
using BitmapOwner = std::unique_ptr<Bitmap, BitmapDeleter>;
using DCOwner = std::unique_ptr<DC, DCDeleter>;
using RegionOwner = std::unique_ptr<Region, RegionDeleter>;

// A bitmap with its own device context, like a framework bitmap with a canvas.
class TBitmap {
public:
    TBitmap();                 // empty 0 x 0 bitmap of the screen's depth
    explicit TBitmap(int bpp); // 1, 24 or 32
    ~TBitmap();
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;
    // New size (contents not kept). False when memory is short; the bitmap is then 0 x 0.
    bool SetSize(std::int32_t width, std::int32_t height);
    std::int32_t Width() const;
    std::int32_t Height() const;
    int BitsPerPixel() const;
    HBITMAP Handle() const { return bmp_.get(); }
    HDC Canvas() const { return dc_.get(); }

private:
    BitmapOwner bmp_;
    DCOwner dc_;
};

} // namespace gdi
