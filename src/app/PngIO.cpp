/*
 * Reads PNG files into blue-green-red rows plus a one-bit transparency mask, and writes such a
 * picture and mask back as an RGBA PNG. For reading, Open checks the header, sets up libpng and
 * chooses a row layout, and Read then decodes the rows once into the caller's buffers. For
 * writing, WritePng builds each RGBA row, streams it to a temporary file beside the target and
 * renames that file at the end. In both directions the libpng callbacks store the cause in a state
 * struct and jump back to the phase function, after which the caller turns the cause into a German
 * sentence.
 */
#include "app/PngIO.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

// libpng reports errors with longjmp. Every function that calls into libpng below therefore
// keeps only trivially destructible locals; buffers and other owners live in the callers.

namespace pngio {
namespace {

using std::int32_t;
using std::uint8_t;

std::FILE* OpenFile(const std::filesystem::path& p, const char* mode) {
#if defined(_WIN32)
    // Windows paths are wide strings, so the mode must be wide too; its characters are plain ASCII
    // and can be widened one by one.
    std::wstring wmode(mode, mode + std::strlen(mode));
    return _wfopen(p.c_str(), wmode.c_str());
#else
    return std::fopen(p.c_str(), mode);
#endif
}

// The German reason for a system error number.
std::string SystemReason(int err) {
    // Maps the platform's number to a portable condition, so that the comparisons below hold on
    // each system.
    const std::error_condition c = std::generic_category().default_error_condition(err);
    if (c == std::errc::no_space_on_device) return "Auf dem Datenträger ist kein Platz mehr frei.";
    if (c == std::errc::permission_denied || c == std::errc::operation_not_permitted)
        return "Keine Berechtigung für diesen Ordner oder diese Datei.";
    if (c == std::errc::read_only_file_system) return "Der Datenträger ist schreibgeschützt.";
    if (c == std::errc::no_such_file_or_directory)
        return "Der Ordner oder die Datei existiert nicht.";
    if (c == std::errc::not_a_directory) return "Ein Teil des Pfades ist kein Ordner.";
    if (c == std::errc::is_a_directory) return "Der Name bezeichnet einen Ordner.";
    if (c == std::errc::file_too_large) return "Die Datei wird zu groß für den Datenträger.";
    if (c == std::errc::filename_too_long) return "Der Name ist zu lang.";
    if (c == std::errc::invalid_argument || c == std::errc::illegal_byte_sequence)
        return "Der Name ist ungültig.";
    if (c == std::errc::io_error) return "Ein- oder Ausgabefehler des Datenträgers.";
    if (c == std::errc::not_enough_memory) return "Nicht genug Speicher.";
#if defined(EDQUOT)
    // Compared as a raw number because std::errc has no name for an exhausted quota.
    if (err == EDQUOT) return "Das Speicherkontingent auf dem Datenträger ist erschöpft.";
#endif
    return "Systemfehler: " + std::generic_category().message(err) + ".";
}

// ---------------------------------------------------------------------------------------------
// Reading

constexpr char kTruncatedTag[] = "trennwerk: unexpected end of file";
// These two tags go through png_error and come back in ReaderState::message, where ReadReason
// recognises them. Change the text only here, since both sides use the constant.
constexpr char kReadFailedTag[] = "trennwerk: read failed";

// PNG stores numbers with the highest byte first: 00 00 01 00 gives 256. Each byte is widened to
// unsigned before the shift, so a first byte of 128 or more does not reach a sign bit.
std::uint32_t BigEndian32(const uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// 16-bit sample to 8 bits, rounded (the same as libpng's scaling).
inline uint8_t To8(unsigned v16) {
    // Multiplies by 255/65535 with rounding but without a division: 128 gives 65535 >> 16 = 0, 129
    // gives 65790 >> 16 = 1, and 65535 gives 255. The largest intermediate value, 16744320, fits
    // easily in 32 bits.
    return uint8_t((v16 * 255u + 32895u) >> 16);
}
inline unsigned Load16(const uint8_t* p) {
    return (unsigned(p[0]) << 8) | p[1];
}

// The form of a decoded row, chosen once in Open and used by ConvertRow for each row. Lut means
// one byte a pixel, looked up in ReaderState::lut; the others name the channels and the bits per
// channel.
enum class Layout { Lut, Grey16, GreyAlpha8, GreyAlpha16, Rgb8, Rgb16, Rgba8, Rgba16 };

} // namespace

// What one reading needs between Open and Read. libpng holds its address as error and I/O pointer,
// so the object must not move while png exists.
struct ReaderState {
    std::FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[256] = {};
    char warning[256] = {};
    // errno at the moment fread failed, saved because later calls may change it before the message
    // is made.
    int readErrno = 0;
    bool truncated = false;
    // True only between a successful Open and the following Read.
    bool opened = false;

    Layout layout = Layout::Lut;
    int interlace = PNG_INTERLACE_NONE;
    int depth = 8; // as stored, before unpacking
    // Bytes of a full-width row after unpacking; the shorter rows of an interlaced pass fit into
    // it as well.
    std::size_t rowBytes = 0;
    bool hasTrns = false;
    png_color_16 trns{};   // tRNS colour of grey and true-colour files, at the file's depth
    uint8_t lut[256][4]{}; // palette and grey up to 8 bits: blue, green, red, transparent

    ~ReaderState() {
        if (png) png_destroy_read_struct(&png, &info, nullptr);
        if (file) std::fclose(file);
    }
};

namespace {

// Must not return to libpng. The text is copied before the jump, because libpng may have built it
// in a local buffer that the jump discards.
void ReadError(png_structp png, png_const_charp msg) {
    auto* s = static_cast<ReaderState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "");
    png_longjmp(png, 1);
}

void ReadWarning(png_structp png, png_const_charp msg) {
    // Kept: after "Invalid IHDR data" the warning before it names the field.
    auto* s = static_cast<ReaderState*>(png_get_error_ptr(png));
    // Each warning overwrites the one before, so ReadReason sees the latest.
    std::snprintf(s->warning, sizeof s->warning, "%s", msg ? msg : "");
}

// Delivers exactly n bytes or ends the read through png_error, which does not return. A short
// count without a stream error means the end of the file, which gets its own message.
void ReadBytes(png_structp png, png_bytep out, std::size_t n) {
    auto* s = static_cast<ReaderState*>(png_get_io_ptr(png));
    if (std::fread(out, 1, n, s->file) == n) return;
    if (std::ferror(s->file)) {
        s->readErrno = errno;
        png_error(png, kReadFailedTag);
    }
    s->truncated = true;
    png_error(png, kTruncatedTag);
}

bool Contains(const char* s, const char* part) {
    return std::strstr(s, part) != nullptr;
}

// A German reason for libpng's error text (English, sometimes "CHNK: text").
std::string ReadReason(const ReaderState& s) {
    // The order of the tests matters, since one text can match several of them. "IDAT: CRC error"
    // must be caught as a checksum error before the general IDAT test, and "Missing IDAT" before
    // it too.
    const char* m = s.message;
    if (s.truncated || Contains(m, kTruncatedTag))
        return "Die Datei ist unvollständig: sie endet, bevor das Bild zu Ende ist.";
    if (Contains(m, kReadFailedTag))
        return "Die Datei lässt sich nicht lesen. " + SystemReason(s.readErrno);
    if (Contains(m, "CRC error")) {
        // Takes the chunk name before the colon, at most four characters: "IDAT: CRC error" gives
        // "IDAT".
        std::string chunk(m, std::min<std::size_t>(std::strcspn(m, ":"), 4));
        return "Die Datei ist beschädigt: Prüfsummenfehler (CRC) im Block „" + chunk + "“.";
    }
    if (Contains(m, "IHDR")) {
        std::string detail = s.warning[0] ? std::string(" (") + s.warning + ")" : std::string();
        return "Die Datei ist beschädigt: der Bildkopf (IHDR) ist ungültig" + detail + ".";
    }
    if (Contains(m, "IEND: out of place") || Contains(m, "Missing IDAT"))
        return "Die Datei ist beschädigt: die Bilddaten (IDAT) fehlen.";
    if (Contains(m, "Not enough image data") || Contains(m, "IDAT"))
        return std::string("Die Datei ist beschädigt: die Bilddaten sind fehlerhaft oder "
                           "unvollständig (") +
               m + ").";
    if (Contains(m, "exceeds user limit") || Contains(m, "too large"))
        return std::string("Das Bild ist zu groß (") + m + ").";
    if (Contains(m, "Insufficient memory") || Contains(m, "Out of memory"))
        return "Nicht genug Speicher, um die Datei zu lesen.";
    return std::string("Die Datei ist beschädigt (") + m + ").";
}

// Reads the chunks before the image data and sets the row format: bit depths below 8 unpacked
// to one byte a sample, everything else as stored. Interlaced files are delivered pass by pass.
bool ReadInfoPhase(ReaderState* s) {
    // An error inside the calls below comes back here with a nonzero value, and the caller then
    // finds the cause in s.
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_read_info(s->png, s->info);
    // Read before png_read_update_info, after which libpng reports 8 for unpacked samples. Open
    // needs the stored depth to scale grey values and to compare the tRNS grey.
    s->depth = png_get_bit_depth(s->png, s->info);
    if (s->depth < 8) png_set_packing(s->png);
    png_read_update_info(s->png, s->info);
    return true;
}

// The leftmost pixel is the highest bit: x = 10 is bit 0x20 of byte 1. The bit is cleared as well
// as set, so the target's mask need not be zeroed beforehand.
void SetMaskBit(uint8_t* row, int32_t x, bool transparent) {
    const uint8_t bit = uint8_t(0x80u >> (x & 7));
    if (transparent)
        row[x >> 3] |= bit;
    else
        row[x >> 3] &= uint8_t(~bit);
}

// Converts count samples of one (sub-)row into target row y, pixel i going to column x0 + i * dx.
// pixel(src, i, bgr) writes the colour and says whether the pixel is transparent.
template <class Pixel>
void EmitRow(const uint8_t* src, int32_t count, uint8_t* bgrRow, uint8_t* maskRow, int32_t x0,
             int32_t dx, Pixel pixel) {
    // Rows without interlacing take this path, and so does the last Adam7 pass: it fills complete
    // odd rows that no other pass touches, so whole mask bytes may be overwritten.
    if (dx == 1 && x0 == 0) {
        // Whole rows: the mask a byte at a time.
        int32_t i = 0;
        // Pixel i ends up in bit 7 after eight shifts. With count = 10 one byte is written here,
        // and pixels 8 and 9 go through SetMaskBit below.
        for (; i + 8 <= count; i += 8) {
            unsigned bits = 0;
            for (int k = 0; k < 8; ++k)
                bits =
                    (bits << 1) | unsigned(pixel(src, i + k, bgrRow + 3 * std::ptrdiff_t(i + k)));
            maskRow[i >> 3] = uint8_t(bits);
        }
        for (; i < count; ++i)
            SetMaskBit(maskRow, i, pixel(src, i, bgrRow + 3 * std::ptrdiff_t(i)));
        return;
    }
    // Pixels of different passes share mask bytes here, so only single bits may be changed.
    for (int32_t i = 0; i < count; ++i) {
        const int32_t x = x0 + i * dx;
        SetMaskBit(maskRow, x, pixel(src, i, bgrRow + 3 * std::ptrdiff_t(x)));
    }
}

// Chooses the pixel conversion once per row, so that the loops in EmitRow carry no test of the
// layout. The mask has one bit a pixel, so a partly transparent pixel counts as transparent: with
// 8-bit alpha, 255 is opaque and 254 already is not.
void ConvertRow(const ReaderState& s, const uint8_t* src, int32_t count, uint8_t* bgrRow,
                uint8_t* maskRow, int32_t x0, int32_t dx) {
    const bool trns = s.hasTrns;
    const png_color_16 t = s.trns;
    switch (s.layout) {
    case Layout::Lut:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [&](const uint8_t* p, int32_t i, uint8_t* o) {
            const uint8_t* e = s.lut[p[i]];
            o[0] = e[0], o[1] = e[1], o[2] = e[2];
            return e[3] != 0;
        });
        break;
    case Layout::Grey16:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [&](const uint8_t* p, int32_t i, uint8_t* o) {
            // The tRNS comparison uses the full 16 bits, before rounding: 0 and 128 both become 0
            // in the picture, but only one of them can be the transparent grey.
            const unsigned v = Load16(p + 2 * i);
            o[0] = o[1] = o[2] = To8(v);
            return trns && v == t.gray;
        });
        break;
    case Layout::GreyAlpha8:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [](const uint8_t* p, int32_t i, uint8_t* o) {
            o[0] = o[1] = o[2] = p[2 * i];
            return p[2 * i + 1] != 255;
        });
        break;
    case Layout::GreyAlpha16:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [](const uint8_t* p, int32_t i, uint8_t* o) {
            o[0] = o[1] = o[2] = To8(Load16(p + 4 * i));
            return Load16(p + 4 * i + 2) != 65535;
        });
        break;
    case Layout::Rgb8:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [&](const uint8_t* p, int32_t i, uint8_t* o) {
            const uint8_t* q = p + 3 * i;
            // The file has red first, the target blue first.
            o[0] = q[2], o[1] = q[1], o[2] = q[0];
            return trns && q[0] == t.red && q[1] == t.green && q[2] == t.blue;
        });
        break;
    case Layout::Rgb16:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [&](const uint8_t* p, int32_t i, uint8_t* o) {
            const uint8_t* q = p + 6 * i;
            // All three samples are compared at 16 bits for the same reason as in Grey16.
            const unsigned r = Load16(q), g = Load16(q + 2), b = Load16(q + 4);
            o[0] = To8(b), o[1] = To8(g), o[2] = To8(r);
            return trns && r == t.red && g == t.green && b == t.blue;
        });
        break;
    case Layout::Rgba8:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [](const uint8_t* p, int32_t i, uint8_t* o) {
            const uint8_t* q = p + 4 * i;
            o[0] = q[2], o[1] = q[1], o[2] = q[0];
            return q[3] != 255;
        });
        break;
    case Layout::Rgba16:
        EmitRow(src, count, bgrRow, maskRow, x0, dx, [](const uint8_t* p, int32_t i, uint8_t* o) {
            const uint8_t* q = p + 8 * i;
            o[0] = To8(Load16(q + 4)), o[1] = To8(Load16(q + 2)), o[2] = To8(Load16(q));
            return Load16(q + 6) != 65535;
        });
        break;
    }
}

// Decodes all rows (Adam7 passes scattered to their pixels) and reads on to IEND.
bool ReadRowsPhase(ReaderState* s, const ReadTarget* t, uint8_t* row, int32_t width,
                   int32_t height) {
    // An error part way through leaves the rows decoded so far in the target; the caller must
    // discard them.
    if (setjmp(png_jmpbuf(s->png))) return false;
    if (s->interlace == PNG_INTERLACE_NONE) {
        for (int32_t y = 0; y < height; ++y) {
            png_read_row(s->png, row, nullptr);
            // Row 0 of the file is the top row, so t->bgr and t->mask must point at the top row of
            // the target, with the strides leading downwards.
            ConvertRow(*s, row, width, t->bgr + y * t->bgrStride, t->mask + y * t->maskStride, 0,
                       1);
        }
    } else {
        for (int pass = 0; pass < 7; ++pass) {
            // Size of this pass as a picture of its own. In a picture 20 wide, pass 1 starts at
            // column 4 with step 8 and has two columns, 4 and 12; in one 4 wide it has none.
            const auto cols = int32_t(PNG_PASS_COLS(std::uint32_t(width), pass));
            const auto rows = int32_t(PNG_PASS_ROWS(std::uint32_t(height), pass));
            if (cols == 0 || rows == 0) continue; // libpng skips empty passes too
            const int32_t x0 = PNG_PASS_START_COL(pass), dx = 1 << PNG_PASS_COL_SHIFT(pass);
            const int32_t y0 = PNG_PASS_START_ROW(pass), dy = 1 << PNG_PASS_ROW_SHIFT(pass);
            for (int32_t r = 0; r < rows; ++r) {
                // libpng's own interlace handling is not switched on, so each call delivers just
                // the pixels of this pass, packed together; ConvertRow spreads them out.
                png_read_row(s->png, row, nullptr);
                const std::ptrdiff_t y = y0 + std::ptrdiff_t(r) * dy;
                ConvertRow(*s, row, cols, t->bgr + y * t->bgrStride, t->mask + y * t->maskStride,
                           x0, dx);
            }
        }
    }
    // Damage after the last row, up to IEND, therefore still makes the read fail, although all
    // pixels have been delivered.
    png_read_end(s->png, nullptr);
    return true;
}

} // namespace

PngReader::PngReader() : s_(std::make_unique<ReaderState>()) {}
PngReader::~PngReader() = default;

// Returns false with the reason in error_. Whatever was opened or created by then stays in the
// state and is released by its destructor.
bool PngReader::Open(const std::filesystem::path& path) {
    ReaderState& s = *s_;
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        error_ = "Die Datei existiert nicht.";
        return false;
    }
    // Folders, pipes and devices are refused before opening: opening a pipe could block, and the
    // rewind below needs a file that can seek.
    if (!std::filesystem::is_regular_file(st)) {
        error_ = "Der Name bezeichnet keine gewöhnliche Datei.";
        return false;
    }
    s.file = OpenFile(path, "rb");
    if (!s.file) {
        error_ = "Die Datei lässt sich nicht öffnen. " + SystemReason(errno);
        return false;
    }
    // Signature and IHDR are checked here first, so that a picture beyond the limits is refused
    // with its size before libpng sets up anything for it.
    uint8_t head[33];
    // 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 length, 4 type, 13 data and 4
    // checksum.
    const std::size_t got = std::fread(head, 1, sizeof head, s.file);
    if (got == 0) {
        error_ = std::ferror(s.file) ? "Die Datei lässt sich nicht lesen. " + SystemReason(errno)
                                     : std::string("Die Datei ist leer.");
        return false;
    }
    // Tested before the length, so that a short file of another kind is reported as not being a
    // PNG instead of as incomplete.
    if (got < 8 || png_sig_cmp(head, 0, 8) != 0) {
        error_ = "Die Datei ist keine PNG-Datei (die PNG-Kennung am Anfang fehlt oder ist "
                 "beschädigt).";
        return false;
    }
    if (got < sizeof head) {
        error_ = "Die Datei ist unvollständig: sie endet, bevor das Bild zu Ende ist.";
        return false;
    }
    // The length field is at offset 8, the type at 12, the width at 16 and the height at 20.
    if (BigEndian32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0) {
        error_ = "Die Datei ist beschädigt: der Bildkopf (IHDR) fehlt.";
        return false;
    }
    const std::uint32_t w = BigEndian32(head + 16), h = BigEndian32(head + 20);
    if (w == 0 || h == 0) {
        error_ = "Die Datei ist beschädigt: Breite oder Höhe des Bildes ist 0.";
        return false;
    }
    // Compared unsigned, so that a width of 0x80000000 cannot pass as a negative number; the pixel
    // count is formed in 64 bits so that it cannot overflow.
    if (w > std::uint32_t(kMaxSide) || h > std::uint32_t(kMaxSide) ||
        std::int64_t(w) * std::int64_t(h) > kMaxPixels) {
        error_ = "Das Bild ist zu groß: " + std::to_string(w) + " × " + std::to_string(h) +
                 " Bildpunkte (höchstens " + std::to_string(kMaxSide) + " je Seite und " +
                 std::to_string(kMaxPixels) + " Bildpunkte).";
        return false;
    }
    // Back to the start, because libpng reads and checks the signature itself.
    if (std::fseek(s.file, 0, SEEK_SET) != 0) {
        error_ = "Die Datei lässt sich nicht lesen. " + SystemReason(errno);
        return false;
    }

    // Gives null when memory runs out, and also when the library does not match the header version
    // it was compiled with.
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, ReadError, ReadWarning);
    if (s.png) s.info = png_create_info_struct(s.png);
    if (!s.png || !s.info) {
        error_ = "Nicht genug Speicher, um die Datei zu lesen.";
        return false;
    }
    png_set_read_fn(s.png, &s, ReadBytes);
    // A broken critical chunk refuses the file; a broken ancillary one is skipped.
    png_set_crc_action(s.png, PNG_CRC_ERROR_QUIT, PNG_CRC_WARN_DISCARD);
    png_set_user_limits(s.png, std::uint32_t(kMaxSide), std::uint32_t(kMaxSide));
    // Only IHDR, PLTE, tRNS, IDAT and IEND matter. Everything else (text that may inflate to
    // any size, colour profiles, ...) is skipped without being decompressed; CRCs still count.
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    // libpng knows these chunks and would process them unless they are named. Each entry takes
    // five bytes, four letters and a zero, the last zero being the literal's own: 85 / 5 = 17
    // names. A new name must keep this form.
    static const png_byte kSkipped[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0"
                                       "pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, kSkipped, int(sizeof kSkipped / 5));

    if (!ReadInfoPhase(&s)) {
        error_ = ReadReason(s);
        return false;
    }
    const int colorType = png_get_color_type(s.png, s.info);
    const int depth = s.depth;
    s.interlace = png_get_interlace_type(s.png, s.info);
    s.rowBytes = png_get_rowbytes(s.png, s.info);
    width_ = int32_t(png_get_image_width(s.png, s.info));
    height_ = int32_t(png_get_image_height(s.png, s.info));

    png_bytep trnsAlpha = nullptr;
    int numTrns = 0;
    png_color_16p trnsColor = nullptr;
    // Palette files give a list of alpha values, grey and true-colour files one transparent
    // colour. The colour is copied into the state because the rows are compared with it later, in
    // Read.
    if (png_get_valid(s.png, s.info, PNG_INFO_tRNS) &&
        png_get_tRNS(s.png, s.info, &trnsAlpha, &numTrns, &trnsColor)) {
        s.hasTrns = true;
        if (trnsColor) s.trns = *trnsColor;
    }

    switch (colorType) {
    case PNG_COLOR_TYPE_PALETTE: {
        s.layout = Layout::Lut;
        png_colorp palette = nullptr;
        int numPalette = 0;
        png_get_PLTE(s.png, s.info, &palette, &numPalette);
        // Indexes beyond the palette show black, opaque.
        for (int i = 0; i < 256; ++i) {
            uint8_t* e = s.lut[i];
            if (palette && i < numPalette) {
                e[0] = palette[i].blue, e[1] = palette[i].green, e[2] = palette[i].red;
            }
            // The tRNS list may be shorter than the palette; entries past its end are opaque. Any
            // value below 255 marks the entry as transparent.
            e[3] = (s.hasTrns && trnsAlpha && i < numTrns && trnsAlpha[i] != 255) ? 1 : 0;
        }
        break;
    }
    case PNG_COLOR_TYPE_GRAY:
        if (depth == 16) {
            s.layout = Layout::Grey16;
        } else {
            s.layout = Layout::Lut;
            const int maxv = (1 << depth) - 1;
            for (int v = 0; v <= maxv; ++v) {
                // Spreads the stored levels over 0 to 255: at 2 bits maxv is 3, so the value 2
                // becomes 170. At 8 bits the value stays as it is.
                const auto g = uint8_t(v * 255 / maxv);
                uint8_t* e = s.lut[v];
                e[0] = e[1] = e[2] = g;
                // Compared with the unscaled value, because tRNS gives the grey at the file's own
                // depth.
                e[3] = (s.hasTrns && s.trns.gray == v) ? 1 : 0;
            }
        }
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        s.layout = depth == 16 ? Layout::GreyAlpha16 : Layout::GreyAlpha8;
        break;
    case PNG_COLOR_TYPE_RGB:
        s.layout = depth == 16 ? Layout::Rgb16 : Layout::Rgb8;
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        s.layout = depth == 16 ? Layout::Rgba16 : Layout::Rgba8;
        break;
    default:
        error_ = "Die Datei ist beschädigt: unbekannte Farbart.";
        return false;
    }
    s.opened = true;
    return true;
}

// Fills the target from the opened file. The target needs width * 3 bytes of colour and width bits
// of mask for each of the height rows. On failure its contents are incomplete.
bool PngReader::Read(const ReadTarget& target) {
    ReaderState& s = *s_;
    if (!s.opened) {
        // A reason left by a failed Open is kept, being more useful than this general one.
        if (error_.empty()) error_ = "Die Datei wurde nicht geöffnet.";
        return false;
    }
    s.opened = false; // one pass only
    std::vector<uint8_t> row;
    try {
        row.resize(s.rowBytes);
    } catch (const std::bad_alloc&) {
        error_ = "Nicht genug Speicher, um die Datei zu lesen.";
        return false;
    }
    if (!ReadRowsPhase(&s, &target, row.data(), width_, height_)) {
        error_ = ReadReason(s);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// What the write callbacks share with WritePng. The file is only borrowed here; TempFile closes
// it.
struct WriteState {
    std::FILE* file = nullptr;
    char message[256] = {};
    // Nonzero only after a failed fwrite, which is how WriteReason tells file errors from libpng's
    // own.
    int writeErrno = 0;
};

void WriteError(png_structp png, png_const_charp msg) {
    auto* s = static_cast<WriteState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "");
    png_longjmp(png, 1);
}

// Passed so that libpng does not print its warnings to stderr.
void WriteWarning(png_structp, png_const_charp) {}

void WriteBytes(png_structp png, png_bytep data, std::size_t n) {
    auto* s = static_cast<WriteState*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, n, s->file) != n) {
        // A failed fwrite need not set errno; EIO then stands in, so that the value is not zero.
        s->writeErrno = errno ? errno : EIO;
        png_error(png, "write failed");
    }
}

// Must be passed although it does nothing: with a null pointer libpng would install its default
// flush, which takes the I/O pointer for a FILE*, while here it is a WriteState. WritePng flushes
// the file itself.
void FlushNothing(png_structp) {}

// How one row of the picture becomes RGBA.
struct RowSource {
    // Both pictures are borrowed and must outlive this struct.
    const dib* picture;
    const dib* mask;
    int bpp;
    uint8_t palette[256][3]; // red, green, blue for 1, 4 and 8 bits
    // Bit fields of 16- and 32-bit pictures: mask, shift to the low end, width in bits.
    std::uint32_t fieldMask[3];
    int fieldShift[3];
    int fieldBits[3];
};

// Position of the lowest set bit: 0x03e0 gives 5. A mask of 0 gives 32, which is no valid shift,
// so PrepareSource refuses it.
int LowestBit(std::uint32_t m) {
    int n = 0;
    while (n < 32 && !(m & (1u << n))) ++n;
    return n;
}
int BitCount(std::uint32_t m) {
    int n = 0;
    // m & (m - 1) removes the lowest set bit, so the loop runs once per set bit.
    for (; m; m &= m - 1) ++n;
    return n;
}

// A field value of `bits` bits scaled to 0..255 by repeating its bits.
inline uint8_t ScaleField(std::uint32_t v, int bits) {
    // Wider fields keep their top 8 bits. Narrower ones are repeated until 8 bits are there: the
    // 5-bit value 10110 becomes 1011010110 and, cut to 8 bits, 10110101 = 181. The full value 31
    // thus gives 255. bits must be at least 1, or the loop would not end.
    if (bits >= 8) return uint8_t(v >> (bits - 8));
    std::uint32_t out = 0;
    int have = 0;
    while (have < 8) {
        out = (out << bits) | v;
        have += bits;
    }
    return uint8_t(out >> (have - 8));
}

// Collects what MakeRgbaRow needs and returns false for a format it cannot convert. It must
// succeed before any row is made.
bool PrepareSource(RowSource& src, const dib& picture, const dib& mask) {
    src.picture = &picture;
    src.mask = &mask;
    src.bpp = DIBBitCount(picture);
    const BITMAPINFOHEADER& h = picture.pmi->bmiHeader;
    switch (src.bpp) {
    case 1:
    case 4:
    case 8: {
        const int n = 1 << src.bpp;
        // Reads 2, 16 or 256 colours, so the picture's colour table must have that many; the rest
        // of the palette is set to black.
        for (int i = 0; i < 256; ++i) {
            const RGBQUAD q = i < n ? picture.pmi->bmiColors[i] : RGBQUAD{0, 0, 0, 0};
            src.palette[i][0] = q.rgbRed, src.palette[i][1] = q.rgbGreen,
            src.palette[i][2] = q.rgbBlue;
        }
        return true;
    }
    case 16:
    case 32: {
        std::uint32_t m[3];
        if (h.biCompression == BI_BITFIELDS) {
            // With BI_BITFIELDS the red, green and blue masks stand where a colour table would
            // begin.
            std::memcpy(m, picture.pmi->bmiColors, sizeof m);
        } else if (h.biCompression == BI_RGB) {
            // Without explicit masks 16-bit pixels have 5 bits per colour, and 32-bit pixels have
            // 8.
            if (src.bpp == 16)
                m[0] = 0x7c00, m[1] = 0x03e0, m[2] = 0x001f;
            else
                m[0] = 0xff0000, m[1] = 0xff00, m[2] = 0xff;
        } else {
            return false;
        }
        for (int c = 0; c < 3; ++c) {
            // A zero mask has no lowest bit to shift by and would keep ScaleField looping.
            if (m[c] == 0) return false;
            src.fieldMask[c] = m[c];
            src.fieldShift[c] = LowestBit(m[c]);
            src.fieldBits[c] = std::min(BitCount(m[c]), 16);
        }
        return true;
    }
    case 24:
        return h.biCompression == BI_RGB;
    default:
        return false;
    }
}

// Row y (0 = top) of the picture as RGBA into out.
void MakeRgbaRow(const RowSource& src, int32_t y, int32_t width, uint8_t* out) {
    // Colours are written first, then alpha in a second run over the row. out needs width * 4
    // bytes, and src must have passed PrepareSource.
    const uint8_t* p = DIBRow(*src.picture, y);
    const uint8_t* m = DIBRow(*src.mask, y);
    switch (src.bpp) {
    case 24:
        for (int32_t x = 0; x < width; ++x, p += 3, out += 4)
            out[0] = p[2], out[1] = p[1], out[2] = p[0];
        break;
    case 32:
        // The usual 32-bit order is a plain byte copy; other masks fall through to the general
        // code shared with 16 bits.
        if (src.fieldMask[0] == 0xff0000 && src.fieldMask[1] == 0xff00 &&
            src.fieldMask[2] == 0xff) {
            for (int32_t x = 0; x < width; ++x, p += 4, out += 4)
                out[0] = p[2], out[1] = p[1], out[2] = p[0];
            break;
        }
        [[fallthrough]];
    case 16: {
        const int step = src.bpp / 8;
        for (int32_t x = 0; x < width; ++x, p += step, out += 4) {
            // Put together byte by byte, lowest first, as the pixel is stored. With the default
            // 16-bit masks the bytes E0 03 give 0x03e0: green is 31 and becomes 255, red and blue
            // are 0.
            std::uint32_t v = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8);
            if (step == 4) v |= (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
            for (int c = 0; c < 3; ++c)
                out[c] = ScaleField((v & src.fieldMask[c]) >> src.fieldShift[c], src.fieldBits[c]);
        }
        break;
    }
    case 8:
        for (int32_t x = 0; x < width; ++x, out += 4) {
            const uint8_t* c = src.palette[p[x]];
            out[0] = c[0], out[1] = c[1], out[2] = c[2];
        }
        break;
    case 4:
        for (int32_t x = 0; x < width; ++x, out += 4) {
            // Two pixels share a byte, the left one in the high four bits.
            const uint8_t* c = src.palette[(x & 1) ? (p[x >> 1] & 0x0f) : (p[x >> 1] >> 4)];
            out[0] = c[0], out[1] = c[1], out[2] = c[2];
        }
        break;
    case 1:
        for (int32_t x = 0; x < width; ++x, out += 4) {
            // Highest bit first, as in the mask: x = 10 is byte 1, shifted right by 5.
            const uint8_t* c = src.palette[(p[x >> 3] >> (7 - (x & 7))) & 1];
            out[0] = c[0], out[1] = c[1], out[2] = c[2];
        }
        break;
    default:
        break;
    }
    // The loops above moved out past the end of the row; this goes back to its start for the alpha
    // bytes.
    out -= 4 * std::ptrdiff_t(width);
    // Alpha from the mask: bit 1 (transparent) gives 0, bit 0 gives 255.
    int32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const unsigned bits = m[x >> 3];
        // Alpha is the fourth byte of each pixel. Mask byte 0xC0 gives alpha 0 for the first two
        // pixels and 255 for the other six.
        uint8_t* a = out + 4 * std::ptrdiff_t(x) + 3;
        for (int k = 0; k < 8; ++k) a[4 * k] = (bits & (0x80u >> k)) ? 0 : 255;
    }
    for (; x < width; ++x)
        out[4 * std::ptrdiff_t(x) + 3] = ((m[x >> 3] >> (7 - (x & 7))) & 1) ? 0 : 255;
}

// Progress is reported, and a stop noticed, every 64 rows. A picture 100 rows high reports 0, 64
// and finally 100.
constexpr int32_t kProgressRows = 64;

// Writes the whole PNG stream. *cancelled is set when progress asked to stop.
bool WriteStreamPhase(png_structp png, png_infop info, const RowSource* src, uint8_t* row,
                      const SaveProgress* progress, bool* cancelled) {
    if (setjmp(png_jmpbuf(png))) return false;
    const int32_t width = DIBWidth(*src->picture), height = DIBHeight(*src->picture);
    png_set_IHDR(png, info, std::uint32_t(width), std::uint32_t(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t y = 0; y < height; ++y) {
        // An empty progress function is allowed and skips the report.
        if (*progress && y % kProgressRows == 0 && !(*progress)(y, height)) {
            *cancelled = true;
            // The stream is left unfinished; WritePng frees libpng's data and the temporary file
            // is deleted.
            return false;
        }
        MakeRgbaRow(*src, y, width, row);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    // The answer is ignored, since the stream is already complete.
    if (*progress) (*progress)(height, height);
    return true;
}

std::string WriteReason(const WriteState& ws) {
    // Asked first, because after a failed fwrite the message holds only "write failed" without the
    // cause.
    if (ws.writeErrno) return SystemReason(ws.writeErrno);
    if (Contains(ws.message, "memory")) return "Nicht genug Speicher.";
    return std::string("Fehler beim Schreiben der PNG-Daten (") + ws.message + ").";
}

// Reaches only data already handed to the system, so fflush must have been called before.
bool SyncFile(std::FILE* f) {
#if defined(_WIN32)
    return _commit(_fileno(f)) == 0;
#else
    return fsync(fileno(f)) == 0;
#endif
}

void SyncFolder(const std::filesystem::path& dir) {
#if !defined(_WIN32)
    // Makes the rename itself durable; a folder that cannot be opened or synced is no error.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    (void)dir;
#endif
}

// Owns the temporary file until it has been renamed over the target.
struct TempFile {
    std::filesystem::path path;
    std::FILE* file = nullptr;
    // Set after the rename; until then, leaving WritePng by any path deletes the file.
    bool keep = false;
    ~TempFile() {
        // Closed before it is removed, since Windows normally refuses to delete a file that is
        // still open.
        if (file) std::fclose(file);
        if (!path.empty() && !keep) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    }
};

// Creates a file with a random name in dir, which must be the target's own folder so that the
// later rename stays within one file system. For "bild.png" the name looks like
// ".bild.png.k3x9a0qz.tmp".
bool CreateTemp(const std::filesystem::path& dir, const std::filesystem::path& name, TempFile& t,
                int* err) {
    std::random_device rd;
    std::mt19937_64 gen((std::uint64_t(rd()) << 32) ^ rd());
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string suffix = ".";
        // The size includes the closing zero, hence the 1 taken off: 36 characters to choose from.
        for (int i = 0; i < 8; ++i) suffix += kDigits[gen() % (sizeof kDigits - 1)];
        std::filesystem::path fn = ".";
        fn += name;
        fn += suffix + ".tmp";
        const std::filesystem::path p = dir / fn;
        // Cleared so that an old value is not taken for the reason of this failure.
        errno = 0;
        // "x": exclusive creation, never an existing file.
        std::FILE* f = OpenFile(p, "wbx");
        if (f) {
            t.path = p;
            t.file = f;
            return true;
        }
        *err = errno ? errno : EIO;
        // Only a name already in use is worth another try; a missing folder or missing permission
        // would fail again. After 16 taken names *err is EEXIST.
        if (*err != EEXIST) return false;
    }
    return false;
}

} // namespace

// Writes the picture with the mask as alpha. Nothing touches the target before the rename, so a
// failure or cancel up to then leaves an existing file as it was. The reason goes to *error, which
// may be null, and only when the result is Failed.
SaveResult WritePng(const std::filesystem::path& targetIn, const dib& picture, const dib& mask,
                    std::string* error, const SaveProgress& progress) {
    namespace fs = std::filesystem;
    auto fail = [&](std::string reason) {
        if (error) *error = std::move(reason);
        return SaveResult::Failed;
    };
    const int32_t width = DIBWidth(picture), height = DIBHeight(picture);
    if (!picture.poi || !mask.poi || width <= 0 || height <= 0)
        return fail("Es ist kein Bild zum Speichern da.");
    // MakeRgbaRow reads the mask with the picture's width and row numbers, so the sizes must
    // agree.
    if (DIBBitCount(mask) != 1 || DIBWidth(mask) != width || DIBHeight(mask) != height)
        return fail("Die Maske passt nicht zum Bild.");
    auto src = std::make_unique<RowSource>();
    // Done before any file is created, so that an unsupported format leaves nothing behind on
    // disk.
    if (!PrepareSource(*src, picture, mask))
        return fail("Das Bild hat ein Format, das nicht als PNG gespeichert werden kann.");
    if (targetIn.empty() || !targetIn.has_filename()) return fail("Der Name ist ungültig.");

    // A link is followed, so that the file it points to is replaced, not the link.
    std::error_code ec;
    fs::path target = targetIn;
    if (fs::is_symlink(fs::symlink_status(targetIn, ec))) {
        target = fs::weakly_canonical(targetIn, ec);
        if (ec) return fail(SystemReason(ec.value()));
    }
    // Kept until the end, when the new file takes over these permissions.
    const fs::file_status st = fs::status(target, ec);
    const bool exists = fs::exists(st);
    // Devices, folders and pipes are never replaced by a file.
    if (exists && !fs::is_regular_file(st))
        return fail("Unter diesem Namen liegt keine gewöhnliche Datei (sondern z. B. ein Ordner "
                    "oder ein Gerät); sie wird nicht ersetzt.");
    fs::path dir = target.parent_path();
    // A bare file name has no parent path, but SyncFolder needs a folder it can open.
    if (dir.empty()) dir = ".";

    // From here on each early return closes and deletes the temporary file through this object.
    TempFile temp;
    int err = 0;
    if (!CreateTemp(dir, target.filename(), temp, &err)) return fail(SystemReason(err));
    // Must come before the first write to the stream. The 1 MiB buffer keeps the number of system
    // calls low.
    static_cast<void>(std::setvbuf(temp.file, nullptr, _IOFBF, 1 << 20));

    std::vector<uint8_t> row;
    try {
        // Widened before the multiplication, so that four bytes a pixel cannot overflow 32 bits.
        row.resize(std::size_t(width) * 4);
    } catch (const std::bad_alloc&) {
        return fail("Nicht genug Speicher.");
    }

    WriteState ws;
    ws.file = temp.file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ws, WriteError, WriteWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        if (png) png_destroy_write_struct(&png, nullptr);
        return fail("Nicht genug Speicher.");
    }
    png_set_write_fn(png, &ws, WriteBytes, FlushNothing);
    // Speed over the last few per cent of size: fast deflate, one cheap filter, run-length
    // matching (photos gain little from long-distance matches at level 1 anyway).
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    // Also sets how much compressed data goes into one IDAT chunk, here up to 256 KiB.
    png_set_compression_buffer_size(png, 1 << 18);

    bool cancelled = false;
    const bool written = WriteStreamPhase(png, info, src.get(), row.data(), &progress, &cancelled);
    // Freed on success, failure and cancel alike. ws is separate from it, so the message is still
    // there for WriteReason.
    png_destroy_write_struct(&png, &info);
    if (cancelled) return SaveResult::Cancelled;
    if (!written) return fail(WriteReason(ws));

    // Part of the data may still be in the stream's buffer, so a full disk can show up only now.
    // Flush, sync and close all come before the rename, so that the target's name does not pass to
    // a file whose data is not yet stored.
    if (std::fflush(temp.file) != 0 || std::ferror(temp.file)) return fail(SystemReason(errno));
    if (!SyncFile(temp.file)) return fail(SystemReason(errno));
    std::FILE* f = temp.file;
    // Cleared before fclose, because the stream is gone even if closing fails and the destructor
    // must not close it again.
    temp.file = nullptr;
    if (std::fclose(f) != 0) return fail(SystemReason(errno));

    // The new file gets the permissions of the one it replaces.
    if (exists) fs::permissions(temp.path, st.permissions(), ec);
    // Replaces an existing target. The call overwrites ec, so permissions that could not be set do
    // not make the save fail.
    fs::rename(temp.path, target, ec);
    if (ec) return fail(SystemReason(ec.value()));
    // The temporary name no longer exists, so the destructor has nothing left to delete.
    temp.keep = true;
    SyncFolder(dir);
    return SaveResult::Ok;
}

} // namespace pngio
