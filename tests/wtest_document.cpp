// The document on the real main window: loading, fitting a new picture, the history's undo and
// redo, and making the picture opaque again, with failures forced through the memory stand-in.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QImage>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "core/morvane.h"
#include "platform/memory.h"
#include "support/grid.h"
#include "support/recording_sink.h"
#include "imaging/pixmora3.h"

namespace {

using testgrid::Grid;

constexpr const char* kMemoryMessage = "Fehler: nicht genug Speicher für diese Operation!";
constexpr const char* kLoadMessage = "Konnte das Bild nicht laden.";

// A PNG file of RGB pixels; colour(x, y) gives 0x00RRGGBB, rows counted from the top.
bool WritePicture(const QString& path, int w, int h,
                  const std::function<std::uint32_t(int, int)>& colour) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.setPixel(x, y, 0xff000000u | colour(x, y));
    return img.save(path, "PNG");
}

// Red and green are the low bytes of x and y, blue their high nibbles: distinct up to 4096 x 4096.
std::uint32_t Colour(int x, int y) {
    return std::uint32_t((x & 0xff) << 16 | (y & 0xff) << 8 | (x >> 8 & 0xf) << 4 | (y >> 8 & 0xf));
}

// Everything that loading, undo and fitting may change, to compare before and after.
struct State {
    void* di;
    void* maskdi;
    std::size_t undoDepth, redoDepth;
    bool undomaked;
    double zoom;
    int sb1, sb2;
    double sx, sy;
    std::vector<std::pair<int, int>> path;
    Grid mask;
    bool operator==(const State&) const = default;
};

class DocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        w = std::make_unique<TMainForm>();
        w->PaintBox1->resize(680, 418);
    }

    QString Picture(const QString& name, int width, int height,
                    const std::function<std::uint32_t(int, int)>& colour = Colour) {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(WritePicture(path, width, height, colour));
        return path;
    }

    // Replaces the picture by a new one of the given size, as a reader would deliver it.
    void SetPicture(int width, int height) {
        dib picture{};
        newdib(picture, width, height, 24, nullptr, 0);
        ASSERT_NE(picture.poi, nullptr);
        w->diShared = doc::OwnPicture(picture);
        w->di = picture;
        FreeDIB(w->maskdi);
        newdib(w->maskdi, width, height, 1, nullptr, 0);
    }

    std::vector<std::pair<int, int>> Path() {
        std::vector<std::pair<int, int>> out;
        for (std::uint32_t i = 0; i < w->vek->Count(); ++i) {
            const auto* p = static_cast<const TVekPunkt*>(w->vek->At(i));
            out.emplace_back(p->x, p->y);
        }
        return out;
    }

    State Snapshot() {
        return {w->di.poi,
                w->maskdi.poi,
                w->history.UndoDepth(),
                w->history.RedoDepth(),
                w->undomaked,
                w->zoomed->Value(),
                w->ScrollBar1->value(),
                w->ScrollBar2->value(),
                w->sx,
                w->sy,
                Path(),
                testgrid::GridFromMask(w->maskdi)};
    }

    void SetMask(const Grid& g) {
        ASSERT_EQ(DIBWidth(w->maskdi), int(g[0].size()));
        ASSERT_EQ(DIBHeight(w->maskdi), int(g.size()));
        for (int y = 0; y < int(g.size()); ++y)
            for (int x = 0; x < int(g[0].size()); ++x)
                setpixel(w->maskdi, x, y, g[y][x] == '#' ? 1 : 0);
    }
    Grid Mask() { return testgrid::GridFromMask(w->maskdi); }

    RecordingSink sink;
    QTemporaryDir dir;
    std::unique_ptr<TMainForm> w;
};

TEST_F(DocumentTest, FitNewPictureExamples) {
    struct Case {
        const char* name;
        int areaW, areaH, picW, picH;
        double zoom;
        int sb1, sb2;
        std::pair<int, int> start;
    } const cases[] = {
        {"320 x 320 in 680 x 418", 680, 418, 320, 320, 87, -201, -70, {160, 370}},
        // 45333.33 is held at 30000; fh 27866.67 is smaller.
        {"1 x 1 pixel", 680, 418, 1, 1, 27867, -201, -70, {0, 51}},
        // 3.33 and then 4 are raised to the minimum of 10.
        {"small work area, large picture", 100, 100, 2000, 1500, 10, 50, 25, {1000, 1550}},
        {"wide picture", 680, 418, 1000, 100, 45, -115, -186, {500, 150}},
    };
    for (const Case& c : cases) {
        w->PaintBox1->resize(c.areaW, c.areaH);
        SetPicture(c.picW, c.picH);
        w->FitNewPicture();
        EXPECT_EQ(w->zoomed->Value(), c.zoom) << c.name;
        EXPECT_EQ(w->ScrollBar1->value(), c.sb1) << c.name;
        EXPECT_EQ(w->ScrollBar2->value(), c.sb2) << c.name;
        EXPECT_EQ(Path(), (std::vector<std::pair<int, int>>{c.start})) << c.name;
        EXPECT_EQ(w->sx, double(c.picW / 2)) << c.name;
        EXPECT_EQ(w->sy, double(c.picH + 50)) << c.name;
    }
}

TEST_F(DocumentTest, LoadingShowsTheWholePictureFittedAndCentred) {
    // At start the mask is all transparent; a loaded picture is all opaque.
    const QString file = Picture("bild.png", 320, 320);
    // The zoom field's change handler runs inside the load: the wait cursor is up then.
    std::vector<int> cursors;
    const auto handler = w->zoomed->OnChange;
    w->zoomed->OnChange = [&] {
        const QCursor* c = QApplication::overrideCursor();
        cursors.push_back(c ? int(c->shape()) : -1);
        if (handler) handler();
    };
    w->LadeBild(file);
    w->zoomed->OnChange = handler;
    ASSERT_TRUE(sink.messages.empty()) << sink.messages[0].text;
    ASSERT_FALSE(cursors.empty());
    EXPECT_EQ(cursors.front(), int(Qt::WaitCursor));
    ASSERT_EQ(DIBWidth(w->di), 320);
    ASSERT_EQ(DIBHeight(w->di), 320);
    EXPECT_EQ(getpixel(w->di, 7, 3), Colour(7, 3));
    EXPECT_EQ(Mask(), testgrid::Filled(320, 320, '.'));
    EXPECT_EQ(w->zoomed->Value(), 87);
    EXPECT_EQ(w->ScrollBar1->value(), -201);
    EXPECT_EQ(w->ScrollBar2->value(), -70);
    EXPECT_EQ(Path(), (std::vector<std::pair<int, int>>{{160, 370}}));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr); // the wait cursor is gone again

    // The work area shows it: 278 x 278 pixels from (201, 70); work-area pixel (201 + i, 70 + j)
    // shows picture pixel (320 i div 278, 320 j div 278).
    ASSERT_NE(w->bit, nullptr);
    ASSERT_EQ(w->bit->Width(), 680);
    ASSERT_EQ(w->bit->Height(), 418);
    auto at = [&](int x, int y) {
        std::uint32_t v;
        std::memcpy(&v, gdi::Bits(w->bit->Handle()) + y * gdi::Stride(w->bit->Handle()) + 4 * x, 4);
        return v & 0xffffff;
    };
    const std::uint32_t bg = (GetRValue(w->ColorDialog5.Color) << 16) |
                             (GetGValue(w->ColorDialog5.Color) << 8) |
                             GetBValue(w->ColorDialog5.Color);
    EXPECT_EQ(at(340, 209), Colour(160, 160));
    EXPECT_EQ(at(201, 70), Colour(0, 0));
    EXPECT_EQ(at(200, 70), bg);
    EXPECT_EQ(at(478, 347), Colour(318, 318));
    EXPECT_EQ(at(479, 348), bg);
}

TEST_F(DocumentTest, NamesOutsideAnyEightBitCodePageOpen) {
    const QString file = Picture(QString::fromUtf8("Bild äöü ß 日本語 😀.png"), 4, 3);
    w->LadeBild(file);
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_EQ(DIBWidth(w->di), 4);
    EXPECT_EQ(DIBHeight(w->di), 3);
}

TEST_F(DocumentTest, FailedLoadChangesNothing) {
    w->LadeBild(Picture("a.png", 20, 10));
    SetMask(testgrid::Filled(20, 10, '#'));
    w->MakeUndoCopy();
    w->zoomed->SetValue(150);
    w->ScrollBar1->setValue(-5);
    auto* p = static_cast<TVekPunkt*>(w->vek->Add());
    p->x = 3;
    p->y = -4;
    w->sx = 3.5;
    const State before = Snapshot();

    QFile bad(dir.filePath("kaputt.png"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("\x89PNG\r\n\x1a\n this is no picture");
    bad.close();
    for (const QString& name : {dir.filePath("fehlt.png"), bad.fileName(), QString()}) {
        sink.messages.clear();
        w->LadeBild(name);
        ASSERT_EQ(sink.messages.size(), 1u) << name.toStdString();
        EXPECT_EQ(sink.messages[0].text, kLoadMessage);
        EXPECT_EQ(sink.messages[0].caption, "");
        EXPECT_EQ(sink.messages[0].flags, platform::MB_OK);
        EXPECT_TRUE(Snapshot() == before) << name.toStdString();
    }
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// The fresh mask is made before anything is freed: when it cannot be made, the loaded picture is
// released and the document stays as it was.
TEST_F(DocumentTest, ShortMemoryForTheNewMaskKeepsTheDocument) {
    w->LadeBild(Picture("a.png", 20, 10));
    SetMask({"#...................", "....................", "....................",
             "....................", "....................", "....................",
             "....................", "....................", "....................",
             "...................#"});
    const QString other = Picture("b.png", 30, 40);
    const State before = Snapshot();
    const long blocks = platform::LiveGlobalBlocks();
    int maskFailures = 0;
    // Fail the first, second, ... allocation of the load in turn.
    for (int n = 1; n <= 8; ++n) {
        sink.messages.clear();
        {
            platform::ScopedAllocationFailure reset;
            platform::FailAllocationAfter(n);
            w->LadeBild(other);
        }
        if (DIBWidth(w->di) == 30) break; // no allocation of the load failed any more
        ASSERT_EQ(sink.messages.size(), 1u) << n;
        if (sink.messages[0].text == kMemoryMessage) {
            ++maskFailures;
            EXPECT_EQ(sink.messages[0].flags, platform::MB_OK | platform::MB_ICONERROR);
        } else {
            EXPECT_EQ(sink.messages[0].text, kLoadMessage) << n;
        }
        EXPECT_TRUE(Snapshot() == before) << n;
        EXPECT_EQ(platform::LiveGlobalBlocks(), blocks) << n;
    }
    EXPECT_GE(maskFailures, 1);
    EXPECT_EQ(DIBWidth(w->di), 30);
    EXPECT_EQ(Mask(), testgrid::Filled(30, 40, '.'));
}

TEST_F(DocumentTest, UndoAndRedoWalkTheHistory) {
    w->LadeBild(Picture("a.png", 4, 2));
    const Grid A = {"#...", "...."}, B = {".#..", "...."}, C = {"..#.", "...#"};
    const Grid opaque = testgrid::Filled(4, 2, '.');

    SetMask(A);
    w->MakeUndoCopy();
    SetMask(B);
    w->MakeUndoCopy();
    SetMask(C);
    // The first undo gives what one level of undo gives: the state before the last action.
    w->RckgngigalleWerkzeuge1Click();
    EXPECT_EQ(Mask(), B);
    w->RckgngigalleWerkzeuge1Click();
    EXPECT_EQ(Mask(), A);
    w->WiederholenalleWerkzeuge1Click();
    EXPECT_EQ(Mask(), B);
    w->WiederholenalleWerkzeuge1Click();
    EXPECT_EQ(Mask(), C);
    const State latest = Snapshot();
    w->WiederholenalleWerkzeuge1Click(); // nothing left to redo
    EXPECT_TRUE(Snapshot() == latest);

    // "Orignialbild wiederherstellen" is a change of its own, and drops what could be redone.
    w->RckgngigalleWerkzeuge1Click();
    void* picture = w->di.poi;
    w->Orignialbildwiederherstellen1Click();
    EXPECT_EQ(Mask(), opaque);
    EXPECT_EQ(w->di.poi, picture);
    EXPECT_EQ(w->history.RedoDepth(), 0u);
    w->RckgngigalleWerkzeuge1Click();
    EXPECT_EQ(Mask(), B);
    w->RckgngigalleWerkzeuge1Click();
    EXPECT_EQ(Mask(), A);
    // The load itself: the start picture, all transparent.
    w->RckgngigalleWerkzeuge1Click();
    EXPECT_EQ(DIBWidth(w->di), 320);
    EXPECT_EQ(Mask(), testgrid::Filled(320, 320, '#'));
    EXPECT_FALSE(w->undomaked);
    const State first = Snapshot();
    w->RckgngigalleWerkzeuge1Click();
    EXPECT_TRUE(Snapshot() == first);
    EXPECT_TRUE(sink.messages.empty());
}

// Undo across a load brings back the previous picture with its mask as it was just before the
// load, and the next undo the state before its last tool action; the view stays as it is.
TEST_F(DocumentTest, UndoAcrossALoad) {
    w->LadeBild(Picture("a.png", 6, 2));
    void* first = w->di.poi;
    const Grid A = {"##....", "....##"};
    SetMask(A);
    w->MakeUndoCopy();
    SetMask(testgrid::Filled(6, 2, '#'));

    w->LadeBild(Picture("b.png", 9, 7, [](int, int) { return 0x00ff00u; }));
    ASSERT_EQ(DIBWidth(w->di), 9);
    void* second = w->di.poi;
    const double zoom = w->zoomed->Value();
    const int sb1 = w->ScrollBar1->value(), sb2 = w->ScrollBar2->value();
    const auto path = Path();

    w->RckgngigalleWerkzeuge1Click();
    EXPECT_EQ(w->di.poi, first); // the same picture, not a copy
    EXPECT_EQ(getpixel(w->di, 5, 1), Colour(5, 1));
    EXPECT_EQ(Mask(), testgrid::Filled(6, 2, '#'));
    EXPECT_EQ(w->zoomed->Value(), zoom);
    EXPECT_EQ(w->ScrollBar1->value(), sb1);
    EXPECT_EQ(w->ScrollBar2->value(), sb2);
    EXPECT_EQ(Path(), path);
    w->RckgngigalleWerkzeuge1Click();
    EXPECT_EQ(Mask(), A);

    w->WiederholenalleWerkzeuge1Click();
    w->WiederholenalleWerkzeuge1Click();
    EXPECT_EQ(w->di.poi, second);
    EXPECT_EQ(getpixel(w->di, 8, 6), 0x00ff00u);
    EXPECT_EQ(Mask(), testgrid::Filled(9, 7, '.'));
    EXPECT_TRUE(sink.messages.empty());
}

// A press records the state without copying the picture: no block of the picture's size is asked
// for. When even the small entry cannot be stored, the message comes once, the history is
// emptied and the change goes ahead; the document is never touched by it.
TEST_F(DocumentTest, PressCopiesNoPictureAndShortMemoryEmptiesTheHistory) {
    w->LadeBild(Picture("a.png", 400, 300));
    const Grid M = testgrid::Filled(400, 300, '#');
    SetMask(M);
    {
        platform::ScopedAllocationFailure reset;
        platform::FailAllocationsFrom(std::size_t(DIBHeight(w->maskdi)) * w->maskdi.bytew / 2);
        w->MakeUndoCopy();
        w->MakeUndoCopy();
    }
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_EQ(w->history.UndoDepth(), 3u);

    void* picture = w->di.poi;
    {
        platform::ScopedAllocationFailure reset;
        platform::FailAllocationsFrom(1);
        SetMask(testgrid::Filled(400, 300, '.'));
        w->MakeUndoCopy();
    }
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, kMemoryMessage);
    EXPECT_EQ(sink.messages[0].flags, platform::MB_OK | platform::MB_ICONERROR);
    EXPECT_FALSE(w->undomaked);
    EXPECT_EQ(w->history.UndoDepth(), 0u);
    EXPECT_EQ(w->di.poi, picture);
    EXPECT_EQ(Mask(), testgrid::Filled(400, 300, '.'));
    // The next change is recorded again.
    w->MakeUndoCopy();
    EXPECT_TRUE(w->undomaked);
    EXPECT_EQ(sink.messages.size(), 1u);
}

// Pictures live while the document or an entry needs them; a closed window leaves nothing.
TEST_F(DocumentTest, HistoryLeaksNothing) {
    const QString a = Picture("a.png", 50, 40), b = Picture("b.png", 30, 20);
    const long before = platform::LiveGlobalBlocks();
    {
        TMainForm other;
        for (int i = 0; i < 3; ++i) {
            other.LadeBild(i % 2 ? b : a);
            other.MakeUndoCopy();
            other.Orignialbildwiederherstellen1Click();
        }
        other.RckgngigalleWerkzeuge1Click();
        other.RckgngigalleWerkzeuge1Click();
        other.RckgngigalleWerkzeuge1Click();
        other.history.SetBudget(0); // the oldest entries and the start picture go
        EXPECT_EQ(other.history.UndoDepth() + other.history.RedoDepth(), doc::History::kKeepAlways);
    }
    EXPECT_EQ(platform::LiveGlobalBlocks(), before);
    EXPECT_TRUE(sink.messages.empty());
}

} // namespace
