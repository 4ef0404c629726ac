// HEIC and AVIF grid pictures built for the tests and the open benchmarks: each tile is coded by
// libheif's own encoder (x265 or aom, where this libheif has one) and the tiles are put together
// into a 'grid' item by hand, since this libheif writes no grids itself. The grid may carry 'irot'
// and 'imir' in either order, be smaller than its tiles (partial last tiles), name one coded tile
// several times (a large picture from a small file) or break the rules on purpose (hostile
// layouts). No test framework in here.
#pragma once
#include <libheif/heif.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace heifgrid {

using Bytes = std::vector<std::uint8_t>;

inline void PutBe(Bytes& b, std::uint64_t v, int len) {
    for (int i = len - 1; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}
inline void Append(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}
inline Bytes Box(const char* type, const Bytes& payload, int version = -1,
                 std::uint32_t flags = 0) {
    Bytes b;
    PutBe(b, payload.size() + 8 + (version >= 0 ? 4 : 0), 4);
    b.insert(b.end(), type, type + 4);
    if (version >= 0) PutBe(b, (std::uint32_t(version) << 24) | flags, 4);
    Append(b, payload);
    return b;
}

inline std::uint32_t Be(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// One coded tile: its properties other than its size (the decoder configuration, colour, pixel
// depth), each a whole box, and its coded data.
struct Tile {
    std::vector<Bytes> properties;
    Bytes data;
    int w = 0, h = 0;
};

// The child boxes of [pos, end) in b (header offset, type, body offset, end).
struct Child {
    std::size_t at, body, end;
    std::string type;
};
inline std::vector<Child> Children(const Bytes& b, std::size_t pos, std::size_t end) {
    std::vector<Child> out;
    while (end - pos >= 8) {
        const std::size_t size = Be(&b[pos], 4);
        if (size < 8 || size > end - pos) break;
        out.push_back({pos, pos + 8, pos + size,
                       std::string(b.begin() + long(pos) + 4, b.begin() + long(pos) + 8)});
        pos += size;
    }
    return out;
}

// The primary item of a file libheif wrote (one coded image, version 0 boxes as this libheif
// writes them): its properties other than 'ispe' and its data.
inline bool TileFromFile(const Bytes& file, Tile& t) {
    std::size_t metaBody = 0, metaEnd = 0;
    for (const Child& c : Children(file, 0, file.size()))
        if (c.type == "meta") metaBody = c.body + 4, metaEnd = c.end;
    if (!metaEnd) return false;
    std::uint32_t primary = 0;
    std::vector<Bytes> ipco;
    std::vector<int> props;
    for (const Child& c : Children(file, metaBody, metaEnd)) {
        const std::uint8_t* p = &file[c.body];
        if (c.type == "pitm") primary = Be(p + 4, 2);
        if (c.type == "iloc") {
            const int offSize = p[4] >> 4, lenSize = p[4] & 15, baseSize = p[5] >> 4;
            const int version = p[0];
            std::size_t q = c.body + 6;
            const std::uint32_t count = Be(&file[q], 2);
            q += 2;
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t id = Be(&file[q], 2);
                q += 2 + (version >= 1 ? 2 : 0) + 2;
                const std::uint64_t base = baseSize ? Be(&file[q], baseSize) : 0;
                q += std::size_t(baseSize);
                const std::uint32_t extents = Be(&file[q], 2);
                q += 2;
                for (std::uint32_t e = 0; e < extents; ++e) {
                    const std::uint64_t off = base + Be(&file[q], offSize);
                    const std::uint64_t len = Be(&file[q + std::size_t(offSize)], lenSize);
                    q += std::size_t(offSize + lenSize);
                    if (id == primary || primary == 0)
                        t.data.insert(t.data.end(), file.begin() + long(off),
                                      file.begin() + long(off + len));
                }
            }
        }
        if (c.type == "iprp") {
            for (const Child& k : Children(file, c.body, c.end)) {
                if (k.type == "ipco")
                    for (const Child& pc : Children(file, k.body, k.end))
                        ipco.emplace_back(file.begin() + long(pc.at), file.begin() + long(pc.end));
                if (k.type == "ipma") {
                    const std::uint8_t* m = &file[k.body];
                    const bool wide = m[3] & 1;
                    std::size_t q = k.body + 8;
                    for (std::uint32_t i = 0, n = Be(m + 4, 4); i < n; ++i) {
                        const std::uint32_t id = Be(&file[q], 2);
                        const int assoc = file[q + 2];
                        q += 3;
                        for (int a = 0; a < assoc; ++a, q += wide ? 2 : 1) {
                            const int index = wide ? int(Be(&file[q], 2) & 0x7fff) : file[q] & 0x7f;
                            if (id == primary) props.push_back(index);
                        }
                    }
                }
            }
        }
    }
    for (int i : props) {
        if (i < 1 || std::size_t(i) > ipco.size()) return false;
        const Bytes& box = ipco[std::size_t(i) - 1];
        const std::string type(box.begin() + 4, box.begin() + 8);
        if (type != "ispe") t.properties.push_back(box);
    }
    return !t.data.empty() && !t.properties.empty();
}

struct TileSpec {
    heif_compression_format format = heif_compression_HEVC;
    int w = 64, h = 64;
    int bitDepth = 8; // 8, or 10 for a high-bit-depth tile
    int quality = 90;
    // Whole files only: grey (red as the level, 8 bits), or with an alpha plane (8 bits).
    bool grey = false, alpha = false;
    // The colour of pixel (x, y) as red, green and blue in 0..(1 << bitDepth) - 1.
    std::function<void(int x, int y, int rgb[3])> pixel;
};

inline heif_error Collect(heif_context*, const void* data, size_t size, void* out) {
    auto* b = static_cast<Bytes*>(out);
    const auto* p = static_cast<const std::uint8_t*>(data);
    b->assign(p, p + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

// A whole file of one coded image, written by libheif; false where this libheif cannot encode
// the format.
inline bool EncodeFile(const TileSpec& s, Bytes& bytes) {
    bytes.clear();
    heif_context* ctx = heif_context_alloc();
    heif_encoder* enc = nullptr;
    bool ok = false;
    if (heif_context_get_encoder_for_format(ctx, s.format, &enc).code == heif_error_Ok) {
        heif_encoder_set_lossy_quality(enc, s.quality);
        heif_encoder_set_parameter(enc, "speed", "8");
        heif_image* img = nullptr;
        const bool hdr = s.bitDepth > 8 && !s.grey && !s.alpha;
        const int channels = s.grey ? 1 : s.alpha ? 4 : 3;
        heif_image_create(s.w, s.h, s.grey ? heif_colorspace_monochrome : heif_colorspace_RGB,
                          s.grey    ? heif_chroma_monochrome
                          : s.alpha ? heif_chroma_interleaved_RGBA
                          : hdr     ? heif_chroma_interleaved_RRGGBB_LE
                                    : heif_chroma_interleaved_RGB,
                          &img);
        const heif_channel ch = s.grey ? heif_channel_Y : heif_channel_interleaved;
        heif_image_add_plane(img, ch, s.w, s.h, hdr ? s.bitDepth : 8);
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(img, ch, &stride);
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                int rgb[4];
                s.pixel(x, y, rgb);
                rgb[3] = (x * 7 + y * 3) & 255;
                for (int c = 0; c < channels; ++c) {
                    if (!hdr) {
                        plane[std::ptrdiff_t(y) * stride + x * channels + c] = std::uint8_t(rgb[c]);
                    } else {
                        std::uint8_t* q = plane + std::ptrdiff_t(y) * stride + (x * 3 + c) * 2;
                        q[0] = std::uint8_t(rgb[c]);
                        q[1] = std::uint8_t(rgb[c] >> 8);
                    }
                }
            }
        heif_image_handle* handle = nullptr;
        heif_writer writer{1, &Collect};
        ok = heif_context_encode_image(ctx, img, enc, nullptr, &handle).code == heif_error_Ok &&
             heif_context_write(ctx, &writer, &bytes).code == heif_error_Ok;
        heif_image_handle_release(handle);
        heif_image_release(img);
        heif_encoder_release(enc);
    }
    heif_context_free(ctx);
    return ok;
}

// One tile coded by libheif; false where this libheif cannot encode the format.
inline bool EncodeTile(const TileSpec& s, Tile& t) {
    t = Tile{};
    t.w = s.w;
    t.h = s.h;
    Bytes bytes;
    return EncodeFile(s, bytes) && TileFromFile(bytes, t);
}

// A grid picture: `tiles` (each coded once into the file) placed by `layout` (rows x columns
// indices into tiles, row by row), output size w x h, then the grid item's transformations in
// the order given: "irot1".."irot3" (quarter turns anticlockwise), "imir0", "imir1" (the axis).
struct GridSpec {
    heif_compression_format format = heif_compression_HEVC;
    int rows = 1, columns = 1;
    std::uint32_t w = 0, h = 0;
    std::vector<int> layout; // empty: tile i at place i
    std::vector<std::string> transforms;
    // Hostile variants: more references than places, a grid whose tile is another grid.
    int extraReferences = 0;
    bool tileIsGrid = false;
    bool tilesHidden = true;
};

inline Bytes GridFile(const GridSpec& g, const std::vector<Tile>& tiles) {
    const bool avif = g.format == heif_compression_AV1;
    const int places = g.rows * g.columns;
    std::vector<int> layout = g.layout;
    if (layout.empty())
        for (int i = 0; i < places; ++i) layout.push_back(i % int(tiles.size()));
    // Items: 1 is the grid, 2.. the places (one item per place, as writers do), each pointing at
    // the data of its tile; an optional inner grid last.
    const std::uint32_t gridId = 1;
    const std::uint32_t firstTile = 2;
    const std::uint32_t refs = std::uint32_t(places + g.extraReferences);
    const std::uint32_t innerGrid = firstTile + refs;
    const char* codedType = avif ? "av01" : "hvc1";

    Bytes gridData;
    const bool wide = g.w > 65535 || g.h > 65535;
    PutBe(gridData, 0, 1);
    PutBe(gridData, wide ? 1 : 0, 1);
    PutBe(gridData, std::uint32_t(g.rows - 1), 1);
    PutBe(gridData, std::uint32_t(g.columns - 1), 1);
    PutBe(gridData, g.w, wide ? 4 : 2);
    PutBe(gridData, g.h, wide ? 4 : 2);

    // Properties: each tile's own, then one 'ispe' per tile size, the grid's 'ispe' and its
    // transformations.
    std::vector<Bytes> ipco;
    std::vector<std::vector<int>> tileProps(tiles.size());
    std::map<std::pair<int, int>, int> ispeOf;
    auto ispe = [&](std::uint32_t w, std::uint32_t h) {
        Bytes p;
        PutBe(p, w, 4);
        PutBe(p, h, 4);
        ipco.push_back(Box("ispe", p, 0));
        return int(ipco.size());
    };
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        for (const Bytes& p : tiles[i].properties) {
            ipco.push_back(p);
            tileProps[i].push_back(int(ipco.size()));
        }
        const auto key = std::make_pair(tiles[i].w, tiles[i].h);
        if (!ispeOf.count(key))
            ispeOf[key] = ispe(std::uint32_t(tiles[i].w), std::uint32_t(tiles[i].h));
        tileProps[i].push_back(ispeOf[key]);
    }
    std::vector<int> gridProps = {ispe(g.w, g.h)};
    for (const std::string& t : g.transforms) {
        const std::uint8_t v = std::uint8_t(t.back() - '0');
        ipco.push_back(Box(t.substr(0, 4).c_str(), Bytes{v}));
        gridProps.push_back(int(ipco.size()) | 0x8000); // essential
    }

    Bytes iinf;
    const std::uint32_t items = 1 + refs + (g.tileIsGrid ? 1 : 0);
    PutBe(iinf, items, 2);
    auto infe = [&](std::uint32_t id, const char* type, bool hidden) {
        Bytes e;
        PutBe(e, id, 2);
        PutBe(e, 0, 2);
        e.insert(e.end(), type, type + 4);
        e.push_back(0);
        Append(iinf, Box("infe", e, 2, hidden ? 1 : 0));
    };
    infe(gridId, "grid", false);
    for (std::uint32_t r = 0; r < refs; ++r) infe(firstTile + r, codedType, g.tilesHidden);
    if (g.tileIsGrid) infe(innerGrid, "grid", true);

    Bytes dimg;
    PutBe(dimg, gridId, 2);
    PutBe(dimg, refs, 2);
    for (std::uint32_t r = 0; r < refs; ++r)
        PutBe(dimg, g.tileIsGrid && r == 0 ? innerGrid : firstTile + r, 2);
    Bytes irefBody = Box("dimg", dimg);
    if (g.tileIsGrid) {
        Bytes inner;
        PutBe(inner, innerGrid, 2);
        PutBe(inner, 1, 2);
        PutBe(inner, firstTile, 2);
        Append(irefBody, Box("dimg", inner));
    }

    Bytes ipma;
    PutBe(ipma, items, 4);
    auto assoc = [&](std::uint32_t id, const std::vector<int>& props) {
        PutBe(ipma, id, 2);
        PutBe(ipma, props.size(), 1);
        for (int p : props) PutBe(ipma, std::uint32_t(p), 2);
    };
    assoc(gridId, gridProps);
    for (std::uint32_t r = 0; r < refs; ++r)
        assoc(firstTile + r, tileProps[std::size_t(layout[r % std::uint32_t(places)])]);
    if (g.tileIsGrid) {
        assoc(innerGrid, {tileProps[std::size_t(layout[0])].back()});
    }
    Bytes ipcoBox;
    for (const Bytes& p : ipco) Append(ipcoBox, p);
    Bytes iprp = Box("ipco", ipcoBox);
    Append(iprp, Box("ipma", ipma, 0, 1));

    // Data: the grid's in 'idat' (and the inner grid's, 1 x 1 of one tile's size), each tile's
    // coded data once in 'mdat'.
    Bytes idat = gridData;
    Bytes innerData;
    if (g.tileIsGrid) {
        const Tile& t = tiles[std::size_t(layout[0])];
        PutBe(innerData, 0, 2);
        PutBe(innerData, 0, 2);
        PutBe(innerData, std::uint32_t(t.w), 2);
        PutBe(innerData, std::uint32_t(t.h), 2);
        Append(idat, innerData);
    }
    std::vector<std::size_t> tileOffset;
    Bytes mdatBody;
    for (const Tile& t : tiles) {
        tileOffset.push_back(mdatBody.size());
        Append(mdatBody, t.data);
    }

    Bytes ftyp;
    const char* brands = avif ? "avifavifmif1miafMA1B" : "heicheicmif1";
    ftyp.insert(ftyp.end(), brands, brands + 4);
    PutBe(ftyp, 0, 4);
    ftyp.insert(ftyp.end(), brands + 4, brands + std::strlen(brands));
    const Bytes ftypBox = Box("ftyp", ftyp);

    auto meta = [&](std::uint64_t mdatStart) {
        Bytes iloc;
        iloc.push_back(0x44); // offsets and lengths of 4 bytes
        iloc.push_back(0x00); // no base offset, no index
        PutBe(iloc, items, 2);
        auto loc = [&](std::uint32_t id, int method, std::uint64_t off, std::uint64_t len) {
            PutBe(iloc, id, 2);
            PutBe(iloc, std::uint32_t(method), 2);
            PutBe(iloc, 0, 2);
            PutBe(iloc, 1, 2);
            PutBe(iloc, off, 4);
            PutBe(iloc, len, 4);
        };
        loc(gridId, 1, 0, gridData.size());
        for (std::uint32_t r = 0; r < refs; ++r) {
            const std::size_t t = std::size_t(layout[r % std::uint32_t(places)]);
            loc(firstTile + r, 0, mdatStart + tileOffset[t], tiles[t].data.size());
        }
        if (g.tileIsGrid) loc(innerGrid, 1, gridData.size(), innerData.size());

        Bytes hdlr(4, 0);
        hdlr.insert(hdlr.end(), {'p', 'i', 'c', 't'});
        hdlr.resize(hdlr.size() + 13, 0);
        Bytes pitm;
        PutBe(pitm, gridId, 2);
        Bytes body = Box("hdlr", hdlr, 0);
        Append(body, Box("pitm", pitm, 0));
        Append(body, Box("iinf", iinf, 0));
        Append(body, Box("iref", irefBody, 0));
        Append(body, Box("iprp", iprp));
        Append(body, Box("iloc", iloc, 1));
        Append(body, Box("idat", idat));
        return Box("meta", body, 0);
    };
    const std::size_t metaSize = meta(0).size();
    Bytes file = ftypBox;
    Append(file, meta(ftypBox.size() + metaSize + 8));
    Append(file, Box("mdat", mdatBody));
    return file;
}

} // namespace heifgrid
