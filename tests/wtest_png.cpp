// PNG files through the main window: opening with the mask from alpha, what opening leaves
// alone, refused files, and saving.
#include <QApplication>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "app/MainUnit.h"
#include "files/PngRead.h"
#include "files/PngWrite.h"
#include "app/RxSpinEdit.h"
#include "support/grid.h"
#include "support/recording_sink.h"
#include "imaging/pixmora3.h"

namespace {

using testgrid::Grid;

// A 3 x 2 picture: the top middle pixel fully transparent, its colour kept in the file.
const Grid kMask = {".#.", "..."};
// Indexed [y][x] as 0x00RRGGBB, with all six values different, so that swapped axes or colour
// channels would show. [0][1] = 0x10c020 is the colour that lies under the mask.
const std::uint32_t kColours[2][3] = {{0x203040, 0x10c020, 0x805030},
                                      {0x0000ff, 0x00ff00, 0xff0000}};

// Gives an empty vector when the file cannot be opened, so a missing file never compares equal to
// a written one.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void WriteFile(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Each test gets its own directory, window and good.png. Hooks answer the file dialogs and the
// sink collects the messages, so a test acts through the window's handlers and then reads the
// window's state.
class PngWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        form = std::make_unique<TMainForm>();
        form->show();
        QCoreApplication::processEvents();
        // The recorder is made once the window is up, so its messages start empty and a test can
        // count exactly what its own action reported.
        sink = std::make_unique<RecordingSink>();
        good = Path("good.png");
        dib pic{};
        newdib(pic, 3, 2, 24, nullptr, 0);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) setpixel(pic, x, y, kColours[y][x]);
        dib mask = testgrid::MaskFromGrid(kMask);
        std::string error;
        // This file is also the reference for saving: a picture that was opened and saved again
        // must give the same bytes.
        ASSERT_EQ(pngio::WritePng(good, pic, mask, &error), pngio::SaveResult::Ok) << error;
        FreeDIB(pic);
        FreeDIB(mask);
    }
    void TearDown() override {
        // The hooks are static and would outlive the test, while the one set by Open captures this
        // fixture. They are cleared before the window goes.
        TOpenDialog::SetHook(nullptr);
        TSaveDialog::SetHook(nullptr);
        sink.reset();
        form.reset();
    }
    std::filesystem::path Path(const char* name) const {
        return std::filesystem::path(dir.path().toStdString()) / name;
    }
    // "PNG Bild mit Transparenz öffnen..." with the file chosen in the dialog.
    void Open(const std::filesystem::path& file) {
        // Returning true stands for confirming the dialog, false for cancelling it. The path is
        // captured by value because the hook stays set after Open has returned.
        TOpenDialog::SetHook([this, file](TOpenDialog& d) {
            openExt = d.DefaultExt;
            openFilter = d.Filter;
            d.FileName = QString::fromStdString(file.string());
            return true;
        });
        form->PNGBildmitTransparenzffnen1Click();
    }
    // The work area's pixel over the centre of picture pixel (x, y), as 0x00RRGGBB.
    std::uint32_t Shown(int x, int y) {
        std::int32_t X = 0, Y = 0;
        // The added 0.5 aims at the middle of the picture pixel, so rounding cannot slip to a
        // neighbour.
        form->ImageToScreen(x + 0.5, y + 0.5, X, Y);
        gdi::HBITMAP b = form->bit->Handle();
        EXPECT_TRUE(X >= 0 && Y >= 0 && X < gdi::BitmapWidth(b) && Y < gdi::BitmapHeight(b));
        std::uint32_t v = 0;
        // The bitmap has 4 bytes per pixel and Stride bytes per row. Copying the bytes avoids
        // reading through a cast pointer, and the mask on return drops the top byte, which is no
        // colour.
        std::memcpy(&v, gdi::Bits(b) + std::ptrdiff_t(Y) * gdi::Stride(b) + 4 * X, 4);
        return v & 0xffffff;
    }

    QTemporaryDir dir;
    std::unique_ptr<TMainForm> form;
    std::unique_ptr<RecordingSink> sink;
    std::filesystem::path good;
    QString openExt, openFilter;
};

TEST_F(PngWindowTest, TransparentPixelKeepsItsColourAndShowsAfterTheOriginalIsRestored) {
    Open(good);
    EXPECT_EQ(openExt, QStringLiteral(".png"));
    EXPECT_EQ(openFilter, QStringLiteral("PNG-Bild (*.png)|*.png"));
    EXPECT_TRUE(sink->messages.empty());
    ASSERT_EQ(DIBBitCount(form->di), 24);
    ASSERT_EQ(DIBWidth(form->di), 3);
    ASSERT_EQ(DIBHeight(form->di), 2);
    EXPECT_EQ(testgrid::GridFromMask(form->maskdi), kMask);
    // The transparent pixel is compared too: its colour must be in the picture although the window
    // shows the background there.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(getpixel(form->di, x, y), kColours[y][x]);

    const std::uint32_t background = form->ColorDialog5.Color; // white: same in both orders
    EXPECT_EQ(Shown(1, 0), background & 0xffffff);
    EXPECT_EQ(Shown(0, 0), kColours[0][0]);

    // With the original restored the mask no longer covers (1, 0), so the same spot now shows
    // 0x10c020 instead of the background.
    form->Orignialbildwiederherstellen1Click();
    EXPECT_EQ(Shown(1, 0), kColours[0][1]);
}

// Opening is a change of its own: undo brings back the previous picture as it was, redo the PNG.
TEST_F(PngWindowTest, OpeningIsAnEntryOfTheHistory) {
    // The start picture: 320 x 320, all transparent.
    Open(good);
    ASSERT_EQ(DIBWidth(form->di), 3);
    // Kept for the redo below, which must bring back the mask as well as the size.
    const Grid opened = testgrid::GridFromMask(form->maskdi);
    EXPECT_TRUE(form->undomaked);

    form->RckgngigalleWerkzeuge1Click();
    EXPECT_EQ(DIBWidth(form->di), 320);
    EXPECT_EQ(DIBHeight(form->di), 320);
    // (5, 5) lies outside the 3 x 2 PNG, so this can only be the mask of the start picture, where
    // 1 means transparent.
    EXPECT_EQ(getpixel(form->maskdi, 5, 5), 1u);
    EXPECT_FALSE(form->undomaked);
    form->WiederholenalleWerkzeuge1Click();
    EXPECT_EQ(DIBWidth(form->di), 3);
    EXPECT_EQ(testgrid::GridFromMask(form->maskdi), opened);
}

TEST_F(PngWindowTest, ARefusedFileChangesNothingAndSaysWhy) {
    const std::vector<std::uint8_t> bytes = ReadFile(good);
    std::vector<std::uint8_t> corrupt = bytes;
    // A PNG ends with a 12-byte IEND chunk, and the 4 bytes before it are the CRC of the chunk in
    // front. 20 bytes from the end is ahead of both, so the signature and the length stay right
    // and only the checksum no longer fits.
    corrupt[bytes.size() - 20] ^= 0x01; // in the data or its checksum
    WriteFile(Path("corrupt.png"), corrupt);
    // Half the file still has the 8-byte signature, so it is recognised as a PNG and fails for its
    // missing end, not for its type.
    WriteFile(Path("truncated.png"),
              {bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() / 2)});
    WriteFile(Path("text.png"), {'k', 'e', 'i', 'n', ' ', 'B', 'i', 'l', 'd'});

    Open(good);
    // Zoom and offsets are moved away from their starting values, otherwise a refused file that
    // reset them would go unnoticed.
    form->zoomed->SetValue(250);
    form->ScrollBar1->setValue(-40);
    form->ScrollBar2->setValue(-30);
    // The addresses are kept only for comparison: the window must still hold the very same
    // buffers, not equal copies.
    const void* pixels = form->di.poi;
    const void* mask = form->maskdi.poi;
    const double sx = form->sx, sy = form->sy;

    struct Case {
        const char* file;
        const char* reason;
    };
    // Each file has its own reason, so one general error text would not pass. missing.png is
    // deliberately never written.
    for (const Case c :
         {Case{"corrupt.png", "beschädigt"}, Case{"truncated.png", "unvollständig"},
          Case{"text.png", "keine PNG-Datei"}, Case{"missing.png", "existiert nicht"}}) {
        SCOPED_TRACE(c.file);
        // Cleared per case, so the count of 1 below means one message for this file alone.
        sink->messages.clear();
        Open(Path(c.file));
        ASSERT_EQ(sink->messages.size(), 1u);
        const RecordedMessage& m = sink->messages[0];
        EXPECT_NE(m.text.find("konnte nicht geöffnet werden"), std::string::npos) << m.text;
        EXPECT_NE(m.text.find(c.file), std::string::npos) << m.text;
        EXPECT_NE(m.text.find(c.reason), std::string::npos) << m.text;
        EXPECT_EQ(m.flags, platform::MB_OK | platform::MB_ICONERROR);
        EXPECT_EQ(form->di.poi, pixels);
        EXPECT_EQ(form->maskdi.poi, mask);
        // The same address does not prove the same content, so the mask is compared pixel by pixel
        // as well.
        EXPECT_EQ(testgrid::GridFromMask(form->maskdi), kMask);
        EXPECT_EQ(form->zoomed->Value(), 250);
        EXPECT_EQ(form->ScrollBar1->value(), -40);
        EXPECT_EQ(form->ScrollBar2->value(), -30);
        EXPECT_EQ(form->sx, sx);
        EXPECT_EQ(form->sy, sy);
    }
}

// The new picture is made before the old one is freed: no memory for it loses nothing. Here the
// program itself is short (the helper's own shortage: wtest_isolation).
TEST_F(PngWindowTest, NoMemoryForTheNewPictureKeepsTheOldOne) {
    const void* pixels = form->di.poi; // the start picture
    {
        // The block ends the guard's life right after the opening, before the checks run.
        platform::ScopedAllocationFailure guard;
        platform::FailAllocationAfter(1);
        Open(good);
    }
    ASSERT_EQ(sink->messages.size(), 1u);
    EXPECT_NE(sink->messages[0].text.find("Speicher"), std::string::npos);
    EXPECT_EQ(form->di.poi, pixels);
    EXPECT_EQ(DIBWidth(form->di), 320);
}

TEST_F(PngWindowTest, CancelledOpenChangesNothing) {
    const void* pixels = form->di.poi;
    // Set directly, because the hook in Open always confirms.
    TOpenDialog::SetHook([](TOpenDialog&) { return false; });
    form->PNGBildmitTransparenzffnen1Click();
    EXPECT_EQ(form->di.poi, pixels);
    EXPECT_TRUE(sink->messages.empty());
}

TEST_F(PngWindowTest, SavingWritesThePictureAtItsOwnSizeWithItsMask) {
    Open(good);
    form->zoomed->SetValue(333); // the zoom does not matter for the file
    const auto saved = Path("saved.png");
    QString ext, filter;
    bool overwritePrompt = false;
    TSaveDialog::SetHook([&](TSaveDialog& d) {
        ext = d.DefaultExt;
        filter = d.Filter;
        overwritePrompt = d.OverwritePrompt;
        d.FileName = QString::fromStdString(saved.string());
        return true;
    });
    // The button and the menu command must behave alike, so both go through the same checks.
    for (const auto& save : {&TMainForm::SavePicBtnClick, &TMainForm::Bildspeichernunter1Click}) {
        // Without this the second round could pass on the file left by the first.
        std::filesystem::remove(saved);
        (form.get()->*save)();
        // The file and any error message are only looked at once the saving has finished.
        form->WaitForSaving();
        EXPECT_EQ(ext, QStringLiteral(".png"));
        EXPECT_EQ(filter, QStringLiteral("PNG-Dateien (*.png)|*.png"));
        EXPECT_TRUE(overwritePrompt);
        EXPECT_TRUE(sink->messages.empty());
        EXPECT_EQ(ReadFile(saved), ReadFile(good)); // the same picture and mask, the same bytes
    }
}

TEST_F(PngWindowTest, AFailedSaveSaysWhyAndKeepsTheOldFile) {
    Open(good);
    // A plain file used as a folder makes the save fail for any user, which missing write
    // permission would not do for root.
    WriteFile(Path("file"), {'x'});
    TSaveDialog::SetHook([&](TSaveDialog& d) {
        d.FileName = QString::fromStdString((Path("file") / "below.png").string());
        return true;
    });
    form->SavePicBtnClick();
    form->WaitForSaving();
    ASSERT_EQ(sink->messages.size(), 1u);
    EXPECT_NE(sink->messages[0].text.find("konnte nicht als"), std::string::npos);
    EXPECT_NE(sink->messages[0].text.find("kein Ordner"), std::string::npos)
        << sink->messages[0].text;
    EXPECT_EQ(ReadFile(Path("file")), std::vector<std::uint8_t>{'x'});

    sink->messages.clear();
    // Cancelling is not a failure, so it must stay silent.
    TSaveDialog::SetHook([](TSaveDialog&) { return false; });
    form->SavePicBtnClick();
    EXPECT_TRUE(sink->messages.empty());
}

// Linux allows any bytes in a name: one that is not valid UTF-8, given on the command line,
// reaches the loader as the system gave it (text would turn the bytes into U+FFFD).
TEST(PngStartPicture, ANameThatIsNotUtf8Opens) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The dot after them also ends the hex
    // escape.
    const std::string name = dir.path().toStdString() + "/bild-\xff\xfe.png";
    dib pic{};
    newdib(pic, 5, 4, 24, nullptr, 0);
    dib mask = testgrid::MaskFromGrid({".....", ".....", ".....", "....."});
    std::string error;
    ASSERT_EQ(pngio::WritePng(name, pic, mask, &error), pngio::SaveResult::Ok) << error;
    FreeDIB(pic);
    FreeDIB(mask);

    // Unlike in the fixture, the recorder comes before the window, so that a message from loading
    // the start picture is caught.
    RecordingSink sink;
    TMainForm form({QString::fromLocal8Bit(name.c_str())});
    // The QString above has already lost the two odd bytes, so the raw name is handed over
    // separately, before the window is shown.
    form.startPicture = QByteArray(name.c_str());
    form.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(sink.messages.empty());
    // 5 x 4 cannot be confused with the 320 x 320 start picture, which would remain if loading
    // failed.
    EXPECT_EQ(DIBWidth(form.di), 5);
    EXPECT_EQ(DIBHeight(form.di), 4);
}

} // namespace
