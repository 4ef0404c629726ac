// Every picture of the test corpus gets the outcome a careful reader gives: the valid ones open
// at the right size (and with the right pixels where a reference exists), the corrupt and hostile
// ones are refused, and nothing leaks. Files of a format whose reader is not in this build are
// reported and skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <png.h>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "imaging/formats.h"
#include "platform/memory.h"
#include "support/corpus.h"
#include "support/readers.h"

namespace {

namespace fs = std::filesystem;

// A kOpens row can be skipped when no reader of the build claims the file. A kRefused row is tried
// in every build, because a missing reader has to end in a refusal as well.
enum Outcome { kOpens, kRefused };

// One row of kCorpus. The rows are aggregate initialisers without field names, so the order of the
// fields here is the order of the values in the table, and a new field belongs at the end unless
// every row is changed with it.
struct Expect {
    // Written with forward slashes, because it is compared with a generic path string. The part
    // before the first slash is the suite under which the file is counted:
    // "pillow/apng/mode_16bit.png" counts for pillow. Each path may stand in the table only once.
    const char* path; // below the corpus folder
    Outcome outcome;
    // Compared only for kOpens rows; refused rows carry 0, 0 and nothing reads the values.
    int width, height; // of the opened picture, after orientation
    // Must not be a null pointer: the test reads its first character without a check to decide
    // whether to add the text to the failure trace.
    const char* why;   // where it is not obvious
};

// clang-format off
const Expect kCorpus[] = {
    {"bmpsuite/b/badbitcount.bmp", kRefused, 0, 0, "bit count 64000 per pixel"},
    {"bmpsuite/b/badbitssize.bmp", kOpens, 127, 64, "wrong image size field; not needed for uncompressed rows"},
    {"bmpsuite/b/baddens1.bmp", kOpens, 127, 64, "odd density only"},
    {"bmpsuite/b/baddens2.bmp", kOpens, 127, 64, "odd density only"},
    {"bmpsuite/b/badfilesize.bmp", kOpens, 127, 64, "wrong file size field; the real length is checked"},
    {"bmpsuite/b/badheadersize.bmp", kRefused, 0, 0, "header size 66 is no known version"},
    {"bmpsuite/b/badpalettesize.bmp", kRefused, 0, 0, "colour count runs past the pixel offset"},
    {"bmpsuite/b/badplanes.bmp", kRefused, 0, 0, "planes must be 1"},
    {"bmpsuite/b/badrle.bmp", kRefused, 0, 0, "RLE codes try to run past the rows"},
    {"bmpsuite/b/badwidth.bmp", kRefused, 0, 0, "negative width"},
    {"bmpsuite/b/pal8badindex.bmp", kOpens, 127, 64, "indices past the colour table show black, as on the target platform"},
    {"bmpsuite/b/reallybig.bmp", kRefused, 0, 0, "over the size limit"},
    {"bmpsuite/b/rletopdown.bmp", kRefused, 0, 0, "RLE cannot be top-down"},
    {"bmpsuite/b/shortfile.bmp", kRefused, 0, 0, "pixel data cut short"},
    {"bmpsuite/g/pal1.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/pal1bg.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/pal1wb.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/pal4.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/pal4rle.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/pal8-0.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/pal8.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/pal8nonsquare.bmp", kOpens, 127, 32, ""},
    {"bmpsuite/g/pal8os2.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/pal8rle.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/pal8topdown.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/pal8v4.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/pal8v5.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/pal8w124.bmp", kOpens, 124, 61, ""},
    {"bmpsuite/g/pal8w125.bmp", kOpens, 125, 62, ""},
    {"bmpsuite/g/pal8w126.bmp", kOpens, 126, 63, ""},
    {"bmpsuite/g/rgb16-565.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/rgb16-565pal.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/rgb16.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/rgb24.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/rgb24pal.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/rgb32.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/g/rgb32bf.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/html/pal1.png", kOpens, 127, 64, ""},
    {"bmpsuite/html/pal1bg.png", kOpens, 127, 64, ""},
    {"bmpsuite/html/pal4.png", kOpens, 127, 64, ""},
    {"bmpsuite/html/pal8.png", kOpens, 127, 64, ""},
    {"bmpsuite/html/pal8nonsquare-e.png", kOpens, 127, 32, ""},
    {"bmpsuite/html/pal8w124.png", kOpens, 124, 61, ""},
    {"bmpsuite/html/pal8w125.png", kOpens, 125, 62, ""},
    {"bmpsuite/html/pal8w126.png", kOpens, 126, 63, ""},
    {"bmpsuite/html/rgb16-565.png", kOpens, 127, 64, ""},
    {"bmpsuite/html/rgb16.png", kOpens, 127, 64, ""},
    {"bmpsuite/html/rgb24.png", kOpens, 127, 64, ""},
    {"bmpsuite/q/pal1p1.bmp", kOpens, 127, 64, "one-colour table; index 1 shows black"},
    {"bmpsuite/q/pal2.bmp", kOpens, 127, 64, "2 bits per pixel, widened to 4"},
    {"bmpsuite/q/pal4rletrns.bmp", kOpens, 127, 64, "delta-skipped pixels get index 0"},
    {"bmpsuite/q/pal8offs.bmp", kOpens, 127, 64, "gap before the pixels is allowed"},
    {"bmpsuite/q/pal8os2sp.bmp", kOpens, 127, 64, "short colour table: only the stored entries are read"},
    {"bmpsuite/q/pal8os2v2-16.bmp", kOpens, 127, 64, "16-byte OS/2 2.x header"},
    {"bmpsuite/q/pal8os2v2.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/q/pal8oversizepal.bmp", kOpens, 127, 64, "300 colours: the first 256 are used"},
    {"bmpsuite/q/pal8rletrns.bmp", kOpens, 127, 64, "delta-skipped pixels get index 0"},
    {"bmpsuite/q/rgb16-231.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/q/rgb24jpeg.bmp", kRefused, 0, 0, "embedded JPEG (a printer format), not read"},
    {"bmpsuite/q/rgb24largepal.bmp", kOpens, 127, 64, "the unneeded colour table is skipped"},
    {"bmpsuite/q/rgb24lprof.bmp", kOpens, 127, 64, "linked colour profile is ignored"},
    {"bmpsuite/q/rgb24png.bmp", kRefused, 0, 0, "embedded PNG (a printer format), not read"},
    {"bmpsuite/q/rgb24prof.bmp", kOpens, 127, 64, "embedded colour profile is ignored"},
    {"bmpsuite/q/rgb32-111110.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/q/rgb32bf-xbgr.bmp", kOpens, 127, 64, ""},
    {"bmpsuite/q/rgb32fakealpha.bmp", kOpens, 127, 64, "unused bits ignored"},
    {"bmpsuite/q/rgb32h52.bmp", kOpens, 127, 64, "52-byte header with masks inside"},
    {"bmpsuite/q/rgba16-4444.bmp", kOpens, 127, 64, "alpha ignored"},
    {"bmpsuite/q/rgba32.bmp", kOpens, 127, 64, "alpha ignored"},
    {"bmpsuite/q/rgba32abf.bmp", kOpens, 127, 64, "alpha bit fields"},
    {"bmpsuite/q/rgba32h56.bmp", kOpens, 127, 64, "56-byte header with masks inside"},
    {"hostile/1x1-rgba-opaque.png", kOpens, 1, 1, ""},
    {"hostile/alpha-edges-rgba8.png", kOpens, 4, 1, ""},
    {"hostile/bad-crc-idat.png", kRefused, 0, 0, "critical chunk corrupt"},
    {"hostile/bad-crc-text.png", kOpens, 4, 4, "only an ancillary chunk is corrupt"},
    {"hostile/bomb-ihdr-100000x100000.png", kRefused, 0, 0, "header over the size limit"},
    {"hostile/bomb-zlib-10000x10000-rgba.png", kOpens, 10000, 10000, "valid and within 2^28 pixels"},
    {"hostile/empty.png", kRefused, 0, 0, "empty file"},
    {"hostile/grey-alpha8.png", kOpens, 4, 1, ""},
    {"hostile/ihdr-width0.png", kRefused, 0, 0, "width 0"},
    {"hostile/jpeg-named.png", kOpens, 227, 149, "content decides, not the name"},
    {"hostile/jpeg-sof-65500x65500.jpg", kRefused, 0, 0, "header over the size limit"},
    {"hostile/palette-trns.png", kOpens, 4, 1, ""},
    {"hostile/rgba16-alpha-edges.png", kOpens, 6, 1, ""},
    {"hostile/text-named.jpg", kRefused, 0, 0, "text, not a picture"},
    {"hostile/trailing-garbage.png", kOpens, 64, 64, "bytes after IEND are ignored"},
    {"hostile/truncated-half.jpg", kRefused, 0, 0, "file incomplete"},
    {"hostile/truncated-half.png", kRefused, 0, 0, "file incomplete"},
    {"hostile/ztxt-bomb-100MB.png", kOpens, 1, 1, "text chunk capped or dropped"},
    {"libjpeg-turbo/monkey12.jpg", kRefused, 0, 0, "12-bit samples: not decodable by this libjpeg"},
    {"libjpeg-turbo/testimgari.jpg", kOpens, 227, 149, "arithmetic coding"},
    {"libjpeg-turbo/testimgint.jpg", kOpens, 227, 149, ""},
    {"libjpeg-turbo/testorig.jpg", kOpens, 227, 149, ""},
    {"pillow/12bit.cropped.tif", kRefused, 0, 0, "12-bit JPEG in TIFF: not decodable by this libjpeg"},
    {"pillow/16bit.MM.deflate.tif", kOpens, 64, 64, ""},
    {"pillow/16bit.cropped.tif", kOpens, 64, 64, ""},
    {"pillow/1_trns.png", kOpens, 64, 64, ""},
    {"pillow/anim_frame1.webp", kOpens, 82, 82, "first frame of an animation"},
    {"pillow/apng/chunk_no_fdat.png", kOpens, 128, 64, ""},
    {"pillow/apng/mode_16bit.png", kOpens, 128, 64, ""},
    {"pillow/apng/mode_palette_alpha.png", kOpens, 128, 64, ""},
    {"pillow/apng/single_frame.png", kOpens, 128, 64, ""},
    {"pillow/apng/syntax_num_frames_zero.png", kRefused, 0, 0, "no image data at all"},
    {"pillow/app13-multiple.jpg", kOpens, 256, 160, ""},
    {"pillow/background_outside_palette.gif", kOpens, 1, 1, "background index past the table shows black"},
    {"pillow/broken.png", kRefused, 0, 0, "corrupt"},
    {"pillow/broken_data_stream.png", kRefused, 0, 0, "corrupt data stream"},
    {"pillow/comment_after_only_frame.gif", kOpens, 1, 1, ""},
    {"pillow/crash-0c7e0e8e11ce787078f00b5b0ca409a167f070e0.tif", kRefused, 0, 0, "fuzzer file; libtiff error"},
    {"pillow/crash-0da013a13571cc8eb457a39fee8db18f8a3c7127.tif", kRefused, 0, 0, "G4 data corrupt (bad code word); libtiff error"},
    {"pillow/crash-0e16d3bfb83be87356d026d66919deaefca44dac.tif", kRefused, 0, 0, "fuzzer file; libtiff error"},
    {"pillow/crash-1152ec2d1a1a71395b6f2ce6721c38924d025bf3.tif", kRefused, 0, 0, "fuzzer file; libtiff error"},
    {"pillow/crash-1185209cf7655b5aed8ae5e77784dfdd18ab59e9.tif", kRefused, 0, 0, "fuzzer file; libtiff error"},
    {"pillow/crash-2020-10-test.tif", kRefused, 0, 0, "fuzzer file; libtiff error"},
    {"pillow/crash-338516dbd2f0e83caddb8ce256c22db3bd6dc40f.tif", kRefused, 0, 0, "fuzzer file; libtiff error"},
    {"pillow/crash-4f085cc12ece8cde18758d42608bed6a2a2cfb1c.tif", kRefused, 0, 0, "fuzzer file; libtiff error"},
    {"pillow/crash-63b1dffefc8c075ddc606c0a2f5fdc15ece78863.tif", kRefused, 0, 0, "fuzzer file; libtiff error"},
    {"pillow/crash-74d2a78403a5a59db1fb0a2b8735ac068a75f6e3.tif", kRefused, 0, 0, "G4 data corrupt (bad code word); libtiff error"},
    {"pillow/crash-86214e58da443d2b80820cff9677a38a33dcbbca.tif", kRefused, 0, 0, "fuzzer file; libtiff error"},
    {"pillow/crash-f46f5b2f43c370fe65706c11449f567ecc345e74.tif", kRefused, 0, 0, "fuzzer file; libtiff error"},
    {"pillow/cross_scan_line.png", kOpens, 2, 2, ""},
    {"pillow/decompression_bomb.gif", kRefused, 0, 0, "first frame far outside the screen: over the size limit"},
    {"pillow/decompression_bomb.ico", kRefused, 0, 0, "icons are not read"},
    {"pillow/decompression_bomb_extents.gif", kOpens, 100, 100, "only the first frame is read; the second lies far off"},
    {"pillow/different_transparency.gif", kOpens, 100, 100, ""},
    {"pillow/dispose_bgnd.gif", kOpens, 100, 100, ""},
    {"pillow/empty_gps_ifd.jpg", kOpens, 10, 10, ""},
    {"pillow/exif-dpi-zerodivision.jpg", kOpens, 200, 200, ""},
    {"pillow/exif_imagemagick_orientation.png", kOpens, 512, 512, ""},
    {"pillow/first_frame_transparency.gif", kOpens, 75, 50, ""},
    {"pillow/flower.webp", kOpens, 480, 360, ""},
    {"pillow/g4_orientation_6.tif", kOpens, 590, 88, "orientation 6 turns 88x590 to 590x88"},
    {"pillow/hopper.gif", kOpens, 128, 128, ""},
    {"pillow/hopper.jpg", kOpens, 128, 128, ""},
    {"pillow/hopper.png", kOpens, 128, 128, ""},
    {"pillow/hopper.tif", kOpens, 128, 128, ""},
    {"pillow/hopper.webp", kOpens, 128, 128, ""},
    {"pillow/hopper_16bit_qtables.jpg", kOpens, 128, 128, ""},
    {"pillow/hopper_bad_exif.jpg", kRefused, 0, 0, "scan data corrupt: 1214 stray bytes before a restart marker"},
    {"pillow/hopper_bigtiff.tif", kOpens, 128, 128, ""},
    {"pillow/hopper_g4.tif", kOpens, 128, 128, ""},
    {"pillow/hopper_gray.jpg", kOpens, 128, 128, ""},
    {"pillow/hopper_jpg.tif", kOpens, 128, 128, ""},
    {"pillow/hopper_lzw.tif", kOpens, 128, 128, ""},
    {"pillow/hopper_orientation_2.jpg", kOpens, 128, 128, ""},
    {"pillow/hopper_orientation_3.jpg", kOpens, 128, 128, ""},
    {"pillow/hopper_orientation_4.jpg", kOpens, 128, 128, ""},
    {"pillow/hopper_orientation_5.jpg", kOpens, 128, 128, ""},
    {"pillow/hopper_orientation_6.jpg", kOpens, 128, 128, ""},
    {"pillow/hopper_orientation_6.webp", kOpens, 128, 128, ""},
    {"pillow/hopper_orientation_7.jpg", kOpens, 128, 128, ""},
    {"pillow/hopper_orientation_8.jpg", kOpens, 128, 128, ""},
    {"pillow/hopper_webp.tif", kOpens, 128, 128, ""},
    {"pillow/i_trns.png", kOpens, 64, 64, ""},
    {"pillow/icc-after-SOF.jpg", kOpens, 10, 10, ""},
    {"pillow/icc_profile.png", kOpens, 57, 57, ""},
    {"pillow/icc_profile_big.jpg", kOpens, 425, 250, ""},
    {"pillow/invalid-exif.jpg", kOpens, 200, 200, ""},
    {"pillow/jfif_unit_cm.jpg", kOpens, 1, 1, ""},
    {"pillow/jpeg_ff00_header.jpg", kOpens, 300, 225, ""},
    {"pillow/junk_jpeg_header.jpg", kOpens, 1024, 768, ""},
    {"pillow/l_trns.png", kOpens, 64, 64, ""},
    {"pillow/lab.tif", kOpens, 10, 10, "CIE Lab"},
    {"pillow/libtiff_segfault.tif", kRefused, 0, 0, "broken strip tags; libtiff error"},
    {"pillow/missing_background.gif", kOpens, 32, 32, ""},
    {"pillow/multipage.tiff", kOpens, 10, 10, ""},
    {"pillow/multiple_exif.jpg", kOpens, 1, 1, ""},
    {"pillow/no_palette.gif", kOpens, 1, 1, "no colour table: grey levels"},
    {"pillow/no_palette_with_transparency.gif", kOpens, 2, 2, ""},
    {"pillow/oom-225817ca0f8c663be7ab4b9e717b02c661e66834.tif", kRefused, 0, 0, "directory unreadable"},
    {"pillow/orientation_rectangle.jpg", kOpens, 1, 2, ""},
    {"pillow/p_16.png", kOpens, 128, 128, ""},
    {"pillow/p_trns_single.png", kOpens, 64, 64, ""},
    {"pillow/padded_idat.png", kOpens, 256, 10, ""},
    {"pillow/photoshop-200dpi-broken.jpg", kOpens, 200, 200, ""},
    {"pillow/pil_sample_cmyk.jpg", kOpens, 100, 100, ""},
    {"pillow/pil_sample_rgb.jpg", kOpens, 100, 100, ""},
    {"pillow/png_decompression_dos.png", kOpens, 1, 1, ""},
    {"pillow/pngtest_bad.png.bin", kRefused, 0, 0, "corrupt"},
    {"pillow/rgb_trns.png", kOpens, 64, 64, ""},
    {"pillow/seek_too_large.tif", kRefused, 0, 0, "directory offset past the end"},
    {"pillow/separate_planar_extra_samples.tiff", kOpens, 50, 50, ""},
    {"pillow/sugarshack_bad_mpo_header.jpg", kOpens, 640, 480, ""},
    {"pillow/tRNS_null_1x1.png", kOpens, 1, 1, ""},
    {"pillow/test_extents.gif", kOpens, 100, 100, ""},
    {"pillow/tiff_16bit_RGBa.tiff", kOpens, 100, 40, "premultiplied alpha ignored"},
    {"pillow/tiff_strip_cmyk_jpeg.tif", kOpens, 100, 100, "CMYK"},
    {"pillow/tiff_tiled_planar_16bit_RGBa.tiff", kOpens, 100, 40, "tiled, planar, 16 bits"},
    {"pillow/tiff_wrong_bits_per_sample.tiff", kOpens, 52, 53, ""},
    {"pillow/tiff_wrong_bits_per_sample_2.tiff", kOpens, 16, 16, ""},
    {"pillow/tiff_wrong_bits_per_sample_3.tiff", kOpens, 512, 256, ""},
    {"pillow/transparent.gif", kOpens, 200, 150, ""},
    {"pillow/transparent.png", kOpens, 200, 150, ""},
    {"pillow/transparent.webp", kOpens, 200, 150, ""},
    {"pillow/truncated_app14.jpg", kOpens, 100, 100, ""},
    {"pillow/truncated_end_chunk.png", kRefused, 0, 0, "file incomplete"},
    {"pillow/truncated_exif_dpi.jpg", kOpens, 480, 640, ""},
    {"pillow/truncated_image.png", kRefused, 0, 0, "file incomplete"},
    {"pillow/truncated_jpeg.jpg", kRefused, 0, 0, "truncated progressive JPEG"},
    {"pillow/unknown_compression_method.png", kOpens, 57, 57, ""},
    {"pillow/xmp_tags_orientation_exiftool.png", kOpens, 10, 10, ""},
    {"pillow/zero_width.gif", kRefused, 0, 0, "screen and frame width 0"},
    {"pngsuite/basi0g01.png", kOpens, 32, 32, ""},
    {"pngsuite/basi0g02.png", kOpens, 32, 32, ""},
    {"pngsuite/basi0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/basi0g08.png", kOpens, 32, 32, ""},
    {"pngsuite/basi0g16.png", kOpens, 32, 32, ""},
    {"pngsuite/basi2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/basi2c16.png", kOpens, 32, 32, ""},
    {"pngsuite/basi3p01.png", kOpens, 32, 32, ""},
    {"pngsuite/basi3p02.png", kOpens, 32, 32, ""},
    {"pngsuite/basi3p04.png", kOpens, 32, 32, ""},
    {"pngsuite/basi3p08.png", kOpens, 32, 32, ""},
    {"pngsuite/basi4a08.png", kOpens, 32, 32, ""},
    {"pngsuite/basi4a16.png", kOpens, 32, 32, ""},
    {"pngsuite/basi6a08.png", kOpens, 32, 32, ""},
    {"pngsuite/basi6a16.png", kOpens, 32, 32, ""},
    {"pngsuite/basn0g01.png", kOpens, 32, 32, ""},
    {"pngsuite/basn0g02.png", kOpens, 32, 32, ""},
    {"pngsuite/basn0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/basn0g08.png", kOpens, 32, 32, ""},
    {"pngsuite/basn0g16.png", kOpens, 32, 32, ""},
    {"pngsuite/basn2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/basn2c16.png", kOpens, 32, 32, ""},
    {"pngsuite/basn3p01.png", kOpens, 32, 32, ""},
    {"pngsuite/basn3p02.png", kOpens, 32, 32, ""},
    {"pngsuite/basn3p04.png", kOpens, 32, 32, ""},
    {"pngsuite/basn3p08.png", kOpens, 32, 32, ""},
    {"pngsuite/basn4a08.png", kOpens, 32, 32, ""},
    {"pngsuite/basn4a16.png", kOpens, 32, 32, ""},
    {"pngsuite/basn6a08.png", kOpens, 32, 32, ""},
    {"pngsuite/basn6a16.png", kOpens, 32, 32, ""},
    {"pngsuite/bgai4a08.png", kOpens, 32, 32, ""},
    {"pngsuite/bgai4a16.png", kOpens, 32, 32, ""},
    {"pngsuite/bgan6a08.png", kOpens, 32, 32, ""},
    {"pngsuite/bgan6a16.png", kOpens, 32, 32, ""},
    {"pngsuite/bgbn4a08.png", kOpens, 32, 32, ""},
    {"pngsuite/bggn4a16.png", kOpens, 32, 32, ""},
    {"pngsuite/bgwn6a08.png", kOpens, 32, 32, ""},
    {"pngsuite/bgyn6a16.png", kOpens, 32, 32, ""},
    {"pngsuite/ccwn2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/ccwn3p08.png", kOpens, 32, 32, ""},
    {"pngsuite/cdfn2c08.png", kOpens, 8, 32, ""},
    {"pngsuite/cdhn2c08.png", kOpens, 32, 8, ""},
    {"pngsuite/cdsn2c08.png", kOpens, 8, 8, ""},
    {"pngsuite/cdun2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/ch1n3p04.png", kOpens, 32, 32, ""},
    {"pngsuite/ch2n3p08.png", kOpens, 32, 32, ""},
    {"pngsuite/cm0n0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/cm7n0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/cm9n0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/cs3n2c16.png", kOpens, 32, 32, ""},
    {"pngsuite/cs3n3p08.png", kOpens, 32, 32, ""},
    {"pngsuite/cs5n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/cs5n3p08.png", kOpens, 32, 32, ""},
    {"pngsuite/cs8n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/cs8n3p08.png", kOpens, 32, 32, ""},
    {"pngsuite/ct0n0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/ct1n0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/cten0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/ctfn0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/ctgn0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/cthn0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/ctjn0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/ctzn0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/exif2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/f00n0g08.png", kOpens, 32, 32, ""},
    {"pngsuite/f00n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/f01n0g08.png", kOpens, 32, 32, ""},
    {"pngsuite/f01n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/f02n0g08.png", kOpens, 32, 32, ""},
    {"pngsuite/f02n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/f03n0g08.png", kOpens, 32, 32, ""},
    {"pngsuite/f03n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/f04n0g08.png", kOpens, 32, 32, ""},
    {"pngsuite/f04n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/f99n0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/g03n0g16.png", kOpens, 32, 32, ""},
    {"pngsuite/g03n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/g03n3p04.png", kOpens, 32, 32, ""},
    {"pngsuite/g04n0g16.png", kOpens, 32, 32, ""},
    {"pngsuite/g04n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/g04n3p04.png", kOpens, 32, 32, ""},
    {"pngsuite/g05n0g16.png", kOpens, 32, 32, ""},
    {"pngsuite/g05n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/g05n3p04.png", kOpens, 32, 32, ""},
    {"pngsuite/g07n0g16.png", kOpens, 32, 32, ""},
    {"pngsuite/g07n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/g07n3p04.png", kOpens, 32, 32, ""},
    {"pngsuite/g10n0g16.png", kOpens, 32, 32, ""},
    {"pngsuite/g10n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/g10n3p04.png", kOpens, 32, 32, ""},
    {"pngsuite/g25n0g16.png", kOpens, 32, 32, ""},
    {"pngsuite/g25n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/g25n3p04.png", kOpens, 32, 32, ""},
    {"pngsuite/oi1n0g16.png", kOpens, 32, 32, ""},
    {"pngsuite/oi1n2c16.png", kOpens, 32, 32, ""},
    {"pngsuite/oi2n0g16.png", kOpens, 32, 32, ""},
    {"pngsuite/oi2n2c16.png", kOpens, 32, 32, ""},
    {"pngsuite/oi4n0g16.png", kOpens, 32, 32, ""},
    {"pngsuite/oi4n2c16.png", kOpens, 32, 32, ""},
    {"pngsuite/oi9n0g16.png", kOpens, 32, 32, ""},
    {"pngsuite/oi9n2c16.png", kOpens, 32, 32, ""},
    {"pngsuite/pp0n2c16.png", kOpens, 32, 32, ""},
    {"pngsuite/pp0n6a08.png", kOpens, 32, 32, ""},
    {"pngsuite/ps1n0g08.png", kOpens, 32, 32, ""},
    {"pngsuite/ps1n2c16.png", kOpens, 32, 32, ""},
    {"pngsuite/ps2n0g08.png", kOpens, 32, 32, ""},
    {"pngsuite/ps2n2c16.png", kOpens, 32, 32, ""},
    {"pngsuite/s01i3p01.png", kOpens, 1, 1, ""},
    {"pngsuite/s01n3p01.png", kOpens, 1, 1, ""},
    {"pngsuite/s02i3p01.png", kOpens, 2, 2, ""},
    {"pngsuite/s02n3p01.png", kOpens, 2, 2, ""},
    {"pngsuite/s03i3p01.png", kOpens, 3, 3, ""},
    {"pngsuite/s03n3p01.png", kOpens, 3, 3, ""},
    {"pngsuite/s04i3p01.png", kOpens, 4, 4, ""},
    {"pngsuite/s04n3p01.png", kOpens, 4, 4, ""},
    {"pngsuite/s05i3p02.png", kOpens, 5, 5, ""},
    {"pngsuite/s05n3p02.png", kOpens, 5, 5, ""},
    {"pngsuite/s06i3p02.png", kOpens, 6, 6, ""},
    {"pngsuite/s06n3p02.png", kOpens, 6, 6, ""},
    {"pngsuite/s07i3p02.png", kOpens, 7, 7, ""},
    {"pngsuite/s07n3p02.png", kOpens, 7, 7, ""},
    {"pngsuite/s08i3p02.png", kOpens, 8, 8, ""},
    {"pngsuite/s08n3p02.png", kOpens, 8, 8, ""},
    {"pngsuite/s09i3p02.png", kOpens, 9, 9, ""},
    {"pngsuite/s09n3p02.png", kOpens, 9, 9, ""},
    {"pngsuite/s32i3p04.png", kOpens, 32, 32, ""},
    {"pngsuite/s32n3p04.png", kOpens, 32, 32, ""},
    {"pngsuite/s33i3p04.png", kOpens, 33, 33, ""},
    {"pngsuite/s33n3p04.png", kOpens, 33, 33, ""},
    {"pngsuite/s34i3p04.png", kOpens, 34, 34, ""},
    {"pngsuite/s34n3p04.png", kOpens, 34, 34, ""},
    {"pngsuite/s35i3p04.png", kOpens, 35, 35, ""},
    {"pngsuite/s35n3p04.png", kOpens, 35, 35, ""},
    {"pngsuite/s36i3p04.png", kOpens, 36, 36, ""},
    {"pngsuite/s36n3p04.png", kOpens, 36, 36, ""},
    {"pngsuite/s37i3p04.png", kOpens, 37, 37, ""},
    {"pngsuite/s37n3p04.png", kOpens, 37, 37, ""},
    {"pngsuite/s38i3p04.png", kOpens, 38, 38, ""},
    {"pngsuite/s38n3p04.png", kOpens, 38, 38, ""},
    {"pngsuite/s39i3p04.png", kOpens, 39, 39, ""},
    {"pngsuite/s39n3p04.png", kOpens, 39, 39, ""},
    {"pngsuite/s40i3p04.png", kOpens, 40, 40, ""},
    {"pngsuite/s40n3p04.png", kOpens, 40, 40, ""},
    {"pngsuite/tbbn0g04.png", kOpens, 32, 32, ""},
    {"pngsuite/tbbn2c16.png", kOpens, 32, 32, "16-bit RGB with tRNS"},
    {"pngsuite/tbbn3p08.png", kOpens, 32, 32, ""},
    {"pngsuite/tbgn2c16.png", kOpens, 32, 32, "16-bit RGB with tRNS"},
    {"pngsuite/tbgn3p08.png", kOpens, 32, 32, ""},
    {"pngsuite/tbrn2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/tbwn0g16.png", kOpens, 32, 32, ""},
    {"pngsuite/tbwn3p08.png", kOpens, 32, 32, ""},
    {"pngsuite/tbyn3p08.png", kOpens, 32, 32, ""},
    {"pngsuite/tm3n3p02.png", kOpens, 32, 32, ""},
    {"pngsuite/tp0n0g08.png", kOpens, 32, 32, ""},
    {"pngsuite/tp0n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/tp0n3p08.png", kOpens, 32, 32, ""},
    {"pngsuite/tp1n3p08.png", kOpens, 32, 32, ""},
    {"pngsuite/xc1n0g08.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/xc9n2c08.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/xcrn0g04.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/xcsn0g01.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/xd0n2c08.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/xd3n2c08.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/xd9n2c08.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/xdtn0g01.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/xhdn0g08.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/xlfn0g04.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/xs1n0g01.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/xs2n0g01.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/xs4n0g01.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/xs7n0g01.png", kRefused, 0, 0, "PngSuite: deliberately corrupt"},
    {"pngsuite/z00n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/z03n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/z06n2c08.png", kOpens, 32, 32, ""},
    {"pngsuite/z09n2c08.png", kOpens, 32, 32, ""},
    {"qtimageformats/tga/test-flag.tga", kRefused, 0, 0, "TGA is not read"},
    {"qtimageformats/tiff/16bpc.tiff", kOpens, 64, 46, ""},
    {"qtimageformats/tiff/big_16bpc.tiff", kOpens, 64, 46, ""},
    {"qtimageformats/tiff/corrupt-data.tif", kRefused, 0, 0, "corrupt strip data; libtiff error"},
    {"qtimageformats/tiff/gray16.tiff", kOpens, 64, 46, ""},
    {"qtimageformats/tiff/indexed_orientation_6.tiff", kOpens, 64, 64, ""},
    {"qtimageformats/tiff/mono_orientation_6.tiff", kOpens, 64, 64, ""},
    {"qtimageformats/tiff/multipage.tiff", kOpens, 640, 480, ""},
    {"qtimageformats/tiff/oddsize_mono.tiff", kOpens, 59, 71, ""},
    {"qtimageformats/tiff/original_rgb.tiff", kOpens, 64, 64, ""},
    {"qtimageformats/tiff/rgb_orientation_1.tiff", kOpens, 64, 64, ""},
    {"qtimageformats/tiff/rgb_orientation_2.tiff", kOpens, 64, 64, ""},
    {"qtimageformats/tiff/rgb_orientation_3.tiff", kOpens, 64, 64, ""},
    {"qtimageformats/tiff/rgb_orientation_4.tiff", kOpens, 64, 64, ""},
    {"qtimageformats/tiff/rgb_orientation_5.tiff", kOpens, 64, 64, ""},
    {"qtimageformats/tiff/rgb_orientation_6.tiff", kOpens, 64, 64, ""},
    {"qtimageformats/tiff/rgb_orientation_7.tiff", kOpens, 64, 64, ""},
    {"qtimageformats/tiff/rgb_orientation_8.tiff", kOpens, 64, 64, ""},
    {"qtimageformats/tiff/rgba_adobedeflate_littleendian.tif", kOpens, 200, 200, ""},
    {"qtimageformats/tiff/rgba_lzw_littleendian.tif", kOpens, 200, 200, ""},
    {"qtimageformats/tiff/teapot_cmyk.tiff", kOpens, 256, 256, "CMYK"},
    {"qtimageformats/tiff/tiled_oddsize_mono.tiff", kOpens, 59, 71, ""},
    {"qtimageformats/tiff/tiled_rgb.tiff", kOpens, 64, 64, "tiled"},
    {"qtimageformats/webp/kollada.png", kOpens, 436, 160, ""},
    {"qtimageformats/webp/kollada.webp", kOpens, 436, 160, ""},
    {"qtimageformats/webp/kollada_animation.webp", kOpens, 536, 260, "first frame of an animation"},
    {"qtimageformats/webp/kollada_lossless.webp", kOpens, 436, 160, ""},
    {"qtimageformats/webp/kollada_noalpha.webp", kOpens, 436, 160, ""},
};
// clang-format on

// RGB of pixel (x, y), y from the top, whatever the depth.
using testreaders::Rgb;

// A picture free of depth, palette and row order, so that a dib opened here and a PNG decoded by
// libpng can be compared directly. It owns its pixels and stays valid after the dib it came from
// has been freed. FromDib and DecodePng both fill it with width * height entries.
struct Picture {
    int width = 0, height = 0;
    // Pixel (x, y) is at y * width + x: in a picture 127 wide, pixel (3, 2) is entry 2 * 127 + 3 =
    // 257. Differences turns an index back into coordinates by the same rule.
    std::vector<std::uint32_t> rgb; // 0xRRGGBB, rows from the top
    bool operator==(const Picture&) const = default;
};

// Copies every pixel through Rgb, which looks up palette indices, so pictures of 1, 4, 8 and 24
// bits end in the same form. The caller keeps ownership of d and still has to free it.
Picture FromDib(const dib& d) {
    Picture p;
    p.width = DIBWidth(d);
    p.height = DIBHeight(d);
    // Rows outside, columns inside: push_back appends in visiting order, and that order alone
    // gives rgb its layout.
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) p.rgb.push_back(Rgb(d, x, y));
    return p;
}

// Empty when equal; otherwise what differs, for the failure message.
// tolerance: largest difference allowed per channel.
std::string Differences(const Picture& a, const Picture& b, int tolerance = 0) {
    // The sizes have to be settled first. The loop below runs over the entries of a and uses the
    // same index in b, so a smaller b would be read past its end, and two pictures of equal area
    // but different shape would be compared with their rows shifted.
    if (a.width != b.width || a.height != b.height)
        return "size " + std::to_string(a.width) + "x" + std::to_string(a.height) + " vs " +
               std::to_string(b.width) + "x" + std::to_string(b.height);
    // n counts the pixels that differ, and first is the index of the earliest one; first means
    // something only when n is above 0.
    std::size_t n = 0, first = 0;
    // Compares channel by channel, with shifts of 0, 8 and 16 for blue, green and red. The
    // channels become int before the subtraction, since an unsigned difference would wrap below
    // zero. With tolerance 1, 0x102030 and 0x112031 are close, as red and blue are each one level
    // apart, while 0x102030 and 0x122030 are not, as red is two apart. Subtracting the whole
    // numbers would not do: the first pair is 0x10001 apart.
    auto close = [tolerance](std::uint32_t p, std::uint32_t q) {
        for (int shift = 0; shift < 24; shift += 8)
            if (std::abs(int((p >> shift) & 0xff) - int((q >> shift) & 0xff)) > tolerance)
                return false;
        return true;
    };
    // n++ runs only for a pixel that is not close, so it counts every such pixel, while the
    // comparison with 0 holds only for the first. With differences at 5 and 9, n goes from 0 to 1
    // and first becomes 5; then n goes to 2 and first stays 5.
    for (std::size_t i = 0; i < a.rgb.size(); ++i)
        if (!close(a.rgb[i], b.rgb[i]) && n++ == 0) first = i;
    if (n == 0) return {};
    // Room for the longest message: about 35 fixed characters, three numbers of up to 20 digits
    // and two colours of up to 8 make 111. snprintf would cut a longer one instead of writing past
    // the end.
    char buf[160];
    // The remainder is the column and the quotient the row: index 257 at width 127 prints as (3,
    // 2). A differing pixel exists only in a picture with pixels, so the width is not 0 here. The
    // colour printed first belongs to a, the picture under test in the calls below, and %06x keeps
    // leading zeros so that the channels line up.
    std::snprintf(buf, sizeof buf, "%zu pixels differ, first at (%zu, %zu): %06x vs %06x", n,
                  first % std::size_t(a.width), first / std::size_t(a.width), a.rgb[first],
                  b.rgb[first]);
    return buf;
}

// Opens a file the way the program does and keeps only its pixels. Returns false and leaves out as
// it was when the file is refused, so callers have to check the result before they compare
// anything.
bool Open(const fs::path& file, Picture& out) {
    dib d{};
    // The outcome is read from d.poi, not from a return value. d starts zeroed, so the pointer is
    // null unless OpenDib sets it.
    OpenDib(d, file.string().c_str(), 0, nullptr);
    if (!d.poi) return false;
    // The pixels have to be copied before FreeDIB gives up the memory they are read from.
    out = FromDib(d);
    FreeDIB(d);
    return true;
}

// A reference PNG decoded by libpng itself.
bool DecodePng(const fs::path& file, Picture& out) {
    // The simplified libpng interface wants the structure zeroed and its version set before the
    // first call, and reports an error otherwise. It cleans up its own state when a call fails and
    // at the end of a finished read, so no path here needs png_image_free.
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, file.string().c_str())) return false;
    // Asking for RGBA makes libpng turn grey, palette and 16-bit files into four bytes per pixel,
    // so one loop serves them all. It has to stand after the header has been read, which sets the
    // format of the file, and before PNG_IMAGE_SIZE, which works out the buffer from the format:
    // 127 x 64 pixels take 127 * 64 * 4 = 32512 bytes.
    img.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> buf(PNG_IMAGE_SIZE(img));
    // A row stride of 0 means rows packed without gaps, from the top down. The loop below relies
    // on that when it walks the buffer four bytes at a time, and it matches the row order of
    // Picture.
    if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) return false;
    out.width = int(img.width);
    out.height = int(img.height);
    // The loop appends, so pixels left in a reused Picture would otherwise stay in front of the
    // new ones.
    out.rgb.clear();
    for (std::size_t i = 0; i < buf.size(); i += 4) {
        // The bytes 0x12, 0x34, 0x56, 0xFF become 0x123456. The fourth byte, alpha, is dropped
        // without blending, so only the stored colours take part in a comparison.
        out.rgb.push_back((std::uint32_t(buf[i]) << 16) | (std::uint32_t(buf[i + 1]) << 8) |
                          buf[i + 2]);
    }
    return true;
}

// Returns the whole file as bytes. A file that cannot be opened gives an empty vector and no
// error, the same as a file of length 0.
std::vector<std::uint8_t> ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // istreambuf_iterator hands over raw characters, where istream_iterator would skip bytes that
    // look like white space. The braces make the default iterator, which marks the end of the
    // stream. A negative char converts modulo 256, so a byte such as 0x89 arrives as 137 even
    // where char is signed.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The reader of this build that claims the bytes, or nullptr.
const pixmora::FormatReader* ReaderFor(const fs::path& file) {
    // The choice rests on content alone, since sniff gets the bytes and their count but no file
    // name. For an empty file the count is 0 and the pointer may be null, so each sniff has to
    // look at the count first.
    const std::vector<std::uint8_t> bytes = ReadBytes(file);
    std::size_t n = 0;
    const pixmora::FormatReader* const* readers = pixmora::Readers(&n);
    // The first reader that accepts the bytes wins, so the order of the list decides if two of
    // them would claim the same file.
    for (std::size_t i = 0; i < n; ++i)
        if (readers[i]->sniff(bytes.data(), bytes.size())) return readers[i];
    return nullptr;
}

// Tells the papers that come with the suites from the pictures, so that they need no row in
// kCorpus. The tests are case-sensitive. Whatever is accepted here is left out of the search for
// unlisted files, so an extension that pictures also use must not be added. A name like
// pngtest_bad.png.bin has the extension .bin, counts as a picture and needs its row.
bool IsDocument(const fs::path& p) {
    const std::string ext = p.extension().string();
    const std::string name = p.filename().string();
    // rfind with start 0 can only match at the beginning, so it is a prefix test: "LICENSE.old"
    // matches and "MY-LICENSE" does not. README may stand anywhere in the name.
    return ext == ".md" || ext == ".txt" || ext == ".html" || ext == ".py" ||
           name.rfind("LICENSE", 0) == 0 || name.find("README") != std::string::npos;
}

// Compares table and folder in both directions. The first loop finds rows that are doubled or have
// no file, and the second finds files without a row, which the other tests would pass over in
// silence. Only EXPECT is used in the loops, so one run names every gap.
TEST(Corpus, EveryPictureHasAnExpectation) {
    REQUIRE_CORPUS();
    const fs::path dir = testcorpus::Dir();
    std::set<std::string> listed;
    for (const Expect& e : kCorpus) {
        // insert reports false in second when the path is already in the set. The same set then
        // serves the second loop as the list of known files, so this loop has to finish first.
        EXPECT_TRUE(listed.insert(e.path).second) << "listed twice: " << e.path;
        EXPECT_TRUE(fs::is_regular_file(dir / e.path)) << "missing: " << e.path;
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Folders are passed over as entries, but the iterator still goes down into them, which is
        // how files such as those in pillow/apng are reached.
        if (!entry.is_regular_file() || IsDocument(entry.path())) continue;
        // generic_string writes forward slashes on every platform, as the table does. With the
        // native separators of Windows no path would be found in the set.
        const std::string rel = fs::relative(entry.path(), dir).generic_string();
        EXPECT_TRUE(listed.count(rel)) << "no expectation written for " << rel;
    }
}

// Runs every row through OpenDib and holds the result against the table: refused or opened, size,
// row order, depth, and memory given back. Most checks are EXPECT, so the loop goes on to the next
// file after a failure; only a picture that should open and does not ends the test at once, before
// the summary is printed.
TEST(Corpus, EachFileGetsItsOutcome) {
    REQUIRE_CORPUS();
    const fs::path dir = testcorpus::Dir();
    std::map<std::string, int> opened, refused, skipped; // by suite
    for (const Expect& e : kCorpus) {
        // Adds the path, and the reason if there is one, to each failure message of this round,
        // for example "hostile/empty.png (empty file)". It goes out of scope with the round, so it
        // never labels another file.
        SCOPED_TRACE(std::string(e.path) + (e.why[0] ? std::string(" (") + e.why + ")" : ""));
        const fs::path file = dir / e.path;
        const std::string suite = std::string(e.path).substr(0, std::string(e.path).find('/'));
        // Only a file that should open is skipped for want of a reader. A refused one goes on,
        // because the expected outcome is the same with or without a reader for it.
        if (e.outcome == kOpens && !ReaderFor(file)) {
            ++skipped[suite]; // format not read by this build (yet)
            continue;
        }
        // Counted anew for each file and before OpenDib, so that a block left behind is reported
        // under the file that caused it and does not upset the check of the next one.
        const long blocksBefore = platform::LiveGlobalBlocks();
        dib d{};
        OpenDib(d, file.string().c_str(), 0, nullptr);
        if (e.outcome == kOpens) {
            // ASSERT rather than EXPECT, because the lines below read the header through d.pmi,
            // which has nothing to point to when the file was refused.
            ASSERT_NE(d.poi, nullptr) << "refused, should open";
            EXPECT_EQ(DIBWidth(d), e.width);
            EXPECT_EQ(DIBHeight(d), e.height);
            // In a DIB header a positive height means that the bottom row is stored first and a
            // negative one that the top row is. A file stored top-down, such as pal8topdown.bmp,
            // therefore has to be turned while it is read.
            EXPECT_GT(d.pmi->bmiHeader.biHeight, 0) << "rows must be bottom-up";
            const int bpp = DIBBitCount(d);
            // These four are the depths a reader may hand over; a file with 2, 16 or 32 bits per
            // pixel has to be converted on the way in. Rgb depends on this too: it takes up to 8
            // bits as a palette index and anything above as the colour itself.
            EXPECT_TRUE(bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24) << "depth " << bpp;
            ++opened[suite];
        } else {
            // EXPECT is enough here, since nothing below reads the picture. A file opened by
            // mistake is still freed and its memory still checked.
            EXPECT_EQ(d.poi, nullptr) << "opened, should be refused";
            ++refused[suite];
        }
        // Runs for refused files as well, where d may still be all zero, so FreeDIB has to accept
        // a dib that holds nothing.
        FreeDIB(d);
        // For a refused file this checks the error paths: a reader that gives up halfway must
        // already have released whatever it had allocated.
        EXPECT_EQ(platform::LiveGlobalBlocks(), blocksBefore) << "memory blocks leaked";
    }
    // Skipped files are only reported. They do not fail the test, so this note is where a build
    // with fewer readers shows that it checked less.
    for (const auto& [suite, n] : skipped)
        std::printf("[ NOTE     ] %s: %d files of formats this build does not read were skipped\n",
                    suite.c_str(), n);
    // The names are gathered from all three maps, so that a suite whose files were all skipped or
    // all refused still gets its summary line. A set of its own is needed because the lookups
    // below can add entries to the maps.
    std::set<std::string> suites;
    for (const auto& m : {opened, refused, skipped})
        for (const auto& [s, n] : m) suites.insert(s);
    // operator[] gives 0 for a suite that a map does not hold, so the missing counts print as 0
    // without a test. It inserts that 0, which is why the maps are not const.
    for (const std::string& s : suites)
        std::printf("[ SUMMARY  ] %-15s opened %3d  refused %3d  skipped %3d\n", s.c_str(),
                    opened[s], refused[s], skipped[s]);
}

// bmpsuite ships reference renderings; ours must match them. The 8-bit reference was made from a
// palette rounded differently: some of its colours are one level off the file's own table.
TEST(Corpus, BmpSuiteMatchesReferenceRenderings) {
    // Decodes each BMP with the program's reader and its reference with libpng, then compares
    // pixel by pixel. Unlike the test of the whole table, this one skips nothing: a BMP that does
    // not open is a failure.
    REQUIRE_CORPUS();
    const fs::path dir = testcorpus::Dir() / "bmpsuite";
    // bmp is relative to the bmpsuite folder and png to its html folder. tolerance is the largest
    // difference per colour channel that still passes.
    struct Case {
        const char* bmp;
        const char* png;
        int tolerance;
    };
    // Several files share one reference because they hold the same picture in another encoding:
    // pal4rle.bmp is held to pal4.png like pal4.bmp, and the 32-bit files to rgb24.png. Every row
    // against an 8-bit reference has tolerance 1, the others 0. For the 16-bit files 0 means that
    // widening their 5- and 6-bit channels to 8 bits must agree with the reference to the last
    // level.
    const Case cases[] = {
        {"g/pal1.bmp", "pal1.png", 0},
        {"g/pal1bg.bmp", "pal1bg.png", 0},
        {"g/pal4.bmp", "pal4.png", 0},
        {"g/pal4rle.bmp", "pal4.png", 0},
        {"g/pal8.bmp", "pal8.png", 1},
        {"g/pal8-0.bmp", "pal8.png", 1},
        {"g/pal8rle.bmp", "pal8.png", 1},
        {"g/pal8os2.bmp", "pal8.png", 1},
        {"g/pal8topdown.bmp", "pal8.png", 1},
        {"g/pal8v4.bmp", "pal8.png", 1},
        {"g/pal8v5.bmp", "pal8.png", 1},
        {"q/pal8offs.bmp", "pal8.png", 1},
        {"q/pal8os2v2.bmp", "pal8.png", 1},
        {"q/pal8os2v2-16.bmp", "pal8.png", 1},
        {"q/pal8oversizepal.bmp", "pal8.png", 1},
        {"g/pal8nonsquare.bmp", "pal8nonsquare-e.png", 1},
        {"g/pal8w124.bmp", "pal8w124.png", 1},
        {"g/pal8w125.bmp", "pal8w125.png", 1},
        {"g/pal8w126.bmp", "pal8w126.png", 1},
        {"g/rgb16.bmp", "rgb16.png", 0},
        {"g/rgb16-565.bmp", "rgb16-565.png", 0},
        {"g/rgb16-565pal.bmp", "rgb16-565.png", 0},
        {"g/rgb24.bmp", "rgb24.png", 0},
        {"g/rgb24pal.bmp", "rgb24.png", 0},
        {"g/rgb32.bmp", "rgb24.png", 0},
        {"g/rgb32bf.bmp", "rgb24.png", 0},
        {"q/rgb32bf-xbgr.bmp", "rgb24.png", 0},
        {"q/rgb32fakealpha.bmp", "rgb24.png", 0},
        {"q/rgb32h52.bmp", "rgb24.png", 0},
        {"q/rgb24largepal.bmp", "rgb24.png", 0},
        {"q/rgb24prof.bmp", "rgb24.png", 0},
        {"q/rgb24lprof.bmp", "rgb24.png", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bmp);
        // Declared inside the loop, so each case starts with two empty pictures and nothing
        // carries over from the case before.
        Picture ours, ref;
        // Both steps are ASSERT because a failed one leaves its picture at 0 x 0. Two such
        // pictures would count as equal, and the comparison would pass without having looked at a
        // pixel.
        ASSERT_TRUE(Open(dir / c.bmp, ours));
        ASSERT_TRUE(DecodePng(dir / "html" / c.png, ref));
        // Differences returns its finding as text, so a failure prints the number of wrong pixels
        // and the place of the first one instead of a bare false.
        EXPECT_EQ(Differences(ours, ref, c.tolerance), "") << "against html/" << c.png;
    }
}

// Files that hold the same picture in another layout, orientation or compression must decode to
// the same pixels.
TEST(Corpus, SamePictureInOtherLayouts) {
    // Needs no outside reference: the files of a group check each other. An error shared by all
    // members of a group would not show here, so this adds to the comparison with reference
    // renderings and does not replace it.
    REQUIRE_CORPUS();
    const fs::path dir = testcorpus::Dir();
    // The first file of a group is the yardstick for the rest, so no group may be empty. The
    // comparison uses the default tolerance of 0, which means that a copy made with lossy
    // compression does not belong in a group. In the first group the eight orientation files must
    // all come out upright to match, so each way of turning and mirroring the rows is covered.
    const std::vector<std::vector<const char*>> groups = {
        {"qtimageformats/tiff/original_rgb.tiff", "qtimageformats/tiff/rgb_orientation_1.tiff",
         "qtimageformats/tiff/rgb_orientation_2.tiff", "qtimageformats/tiff/rgb_orientation_3.tiff",
         "qtimageformats/tiff/rgb_orientation_4.tiff", "qtimageformats/tiff/rgb_orientation_5.tiff",
         "qtimageformats/tiff/rgb_orientation_6.tiff", "qtimageformats/tiff/rgb_orientation_7.tiff",
         "qtimageformats/tiff/rgb_orientation_8.tiff"},
        {"pillow/hopper.tif", "pillow/hopper_lzw.tif", "pillow/hopper_bigtiff.tif"},
        {"qtimageformats/tiff/16bpc.tiff", "qtimageformats/tiff/big_16bpc.tiff"},
        {"qtimageformats/tiff/oddsize_mono.tiff", "qtimageformats/tiff/tiled_oddsize_mono.tiff"},
        {"qtimageformats/tiff/rgba_lzw_littleendian.tif",
         "qtimageformats/tiff/rgba_adobedeflate_littleendian.tif"},
        {"pillow/16bit.MM.deflate.tif", "pillow/16bit.cropped.tif"},
    };
    for (const auto& group : groups) {
        Picture first;
        // Without the yardstick there is nothing to compare, so a failure here ends the whole
        // test, later groups included. The group's first path is printed because no trace is set
        // in this loop.
        ASSERT_TRUE(Open(dir / group[0], first)) << group[0];
        // Starts at 1, as entry 0 is already open. Every file is held against that one and not
        // against its neighbour, so one bad file gives one failure and not two.
        for (std::size_t i = 1; i < group.size(); ++i) {
            Picture other;
            ASSERT_TRUE(Open(dir / group[i], other)) << group[i];
            // The variant is passed first, so in the message the colour before "vs" is the
            // variant's and the one after it the yardstick's.
            EXPECT_EQ(Differences(other, first), "") << group[i] << " against " << group[0];
        }
    }
}

// The filter offers the formats read here.
TEST(Corpus, FilterListsTheReaders) {
    // Looks for each pattern anywhere in the filter text, so labels, separators and the order of
    // the entries can change without breaking the test. EXPECT lets one run name every pattern
    // that is absent.
    const std::string filter = GetDIBOpenFilter();
    for (const char* pat : {"*.bmp", "*.gif", "*.tif", "*.tiff", "*.webp"})
        EXPECT_NE(filter.find(pat), std::string::npos) << pat;
}

} // namespace
