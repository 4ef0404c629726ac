// The main window as a desktop program: tool cursors, the question before unsaved work is closed
// away, pictures dropped from a file manager, menus from the keyboard, a maximised start, and the
// file dialogs' German columns and name-only file types; the desktop entry's file types.
#include <QAbstractProxyModel>
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFileIconProvider>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "app/Icons.h"
#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "app/ScriptRunner.h"
#include "support/recording_sink.h"
#include "imaging/pixmora3.h"

namespace {

// Drives a real main window through Qt events, handler calls and stored settings, then checks
// cursors, message boxes, window state, menus and dialog columns. The fixture erases the stored
// window settings before it builds the window, and recorded messages collect in its sink, where
// the tests also place the answers to coming questions. Save dialogs are replaced by a static
// hook, which has to be taken out again after a test. Tests that need another start state replace
// the fixture's window by a new one. The desktop entry tests stand apart and compare a configured
// file with the open filter and the MIME database.
constexpr const char* kCloseQuestion = "Änderungen am Bild speichern?";

// An opaque PNG of w x h pixels (or with alpha 0 everywhere when `transparent`).
bool WritePng(const QString& path, int w, int h, bool transparent = false) {
    QImage img(w, h, QImage::Format_ARGB32);
    // ARGB32 is not premultiplied, so the colour bytes stay the same with alpha 0 and the two
    // variants differ in their alpha alone.
    img.fill(transparent ? qRgba(10, 200, 30, 0) : qRgba(10, 200, 30, 255));
    return img.save(path, "PNG");
}

// Counts the set pixels of a mask. A set pixel means transparent, so an all-opaque mask gives 0.
int Transparent(const dib& mask) {
    int n = 0;
    for (int y = 0; y < DIBHeight(mask); ++y)
        for (int x = 0; x < DIBWidth(mask); ++x) n += getpixel(mask, x, y) ? 1 : 0;
    return n;
}

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Has to run before the window is built: a placement left by an earlier test, such as the
        // maximised state one of them stores, would otherwise shape this window too.
        ClearStored();
        form = std::make_unique<TMainForm>();
    }
    void TearDown() override {
        // The hook is static and outlives the test, while the lambdas put into it capture the
        // test's locals by reference, so it must not stay set.
        TSaveDialog::SetHook(nullptr);
        form.reset();
    }
    static QSettings* Stored() {
        // Built on the first call, because the application path needs a running application
        // object. The settings are named after the executable without its last suffix and must be
        // the ones the main window reads, or the values planted by a test would have no effect.
        static QSettings s(QSettings::NativeFormat, QSettings::UserScope,
                           QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
        return &s;
    }
    static void ClearStored() {
        // Removing the group name removes the keys below it as well. The sync that follows writes
        // the removal out, so other QSettings objects can see it.
        Stored()->remove(QStringLiteral("TMainForm"));
        Stored()->sync();
    }
    QString File(const QString& name) const { return dir.filePath(name); }
    // Counts over the messages gathered so far, so the number grows through a test unless the test
    // empties the list itself.
    int Questions() const {
        int n = 0;
        for (const RecordedMessage& m : sink.messages) n += m.text == kCloseQuestion ? 1 : 0;
        return n;
    }
    // Plays a drag as a file manager would: enter first, then the drop, which is sent only if the
    // enter event was accepted. `accepted` therefore reports the answer to the enter event and is
    // set before the early return. The mime data lives on the stack and must outlast both events,
    // which only hold a pointer to it.
    void Drop(const QList<QUrl>& urls, bool* accepted = nullptr) {
        QMimeData data;
        data.setUrls(urls);
        // The events go to the window and not to the paint box, so the point is converted to
        // window coordinates.
        const QPoint at = form->PaintBox1->mapTo(form.get(), QPoint(20, 20));
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &enter);
        if (accepted) *accepted = enter.isAccepted();
        if (!enter.isAccepted()) return;
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &drop);
        // Runs events that the drop may have posted, so callers can check the result at once.
        QCoreApplication::processEvents();
    }
    QTemporaryDir dir;
    RecordingSink sink;
    std::unique_ptr<TMainForm> form;
};

// ---- cursors ----

TEST_F(DesktopTest, EveryToolShowsItsCursorOverTheWorkArea) {
    form->show();
    TMainForm& f = *form;
    const struct {
        QToolButton* button;
        Qt::CursorShape shape;
    } standard[] = {{f.SchneidenBtn, Qt::CrossCursor},
                    {f.ZeigerBtn, Qt::CrossCursor},
                    {f.LinieBtn, Qt::CrossCursor},
                    {f.FreihandBtn, Qt::CrossCursor},
                    {f.HandBtn, Qt::OpenHandCursor}};
    EXPECT_EQ(f.PaintBox1->cursor().shape(), Qt::CrossCursor); // the cut step tool at start
    for (const auto& c : standard) {
        c.button->click();
        EXPECT_EQ(f.PaintBox1->cursor().shape(), c.shape) << c.button->objectName().toStdString();
    }
    // Rectangle, ellipse, brush and magnet have drawn cursors, each its own.
    std::set<qint64> drawn;
    for (QToolButton* b : {f.RectBtn, f.CircleBtn, f.PinselBtn, f.MagnetBtn}) {
        b->click();
        const QCursor c = f.PaintBox1->cursor();
        // Must stop here on failure: a standard shape carries no pixmap, and its key would say
        // nothing about the drawing.
        ASSERT_EQ(c.shape(), Qt::BitmapCursor) << b->objectName().toStdString();
        // Copies of a pixmap share one cache key, so two tools given the same pixmap would fall
        // together and leave three entries instead of four.
        drawn.insert(c.pixmap().cacheKey());
    }
    EXPECT_EQ(drawn.size(), 4u);
}

TEST_F(DesktopTest, HandClosesWhileDraggingAndOpensAgain) {
    form->show();
    form->HandBtn->click();
    QTest::mousePress(form->PaintBox1, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    EXPECT_TRUE(form->inhand);
    EXPECT_EQ(form->PaintBox1->cursor().shape(), Qt::ClosedHandCursor);
    // Released 30 pixels right of and 10 below the press, with no move event sent in between, so
    // the release alone has to bring the open hand back.
    QTest::mouseRelease(form->PaintBox1, Qt::LeftButton, Qt::NoModifier, QPoint(80, 60));
    EXPECT_EQ(form->PaintBox1->cursor().shape(), Qt::OpenHandCursor);
}

TEST_F(DesktopTest, BrushCursorStaysInsideTheSmallestBrushOutline) {
    // The brush outline is drawn around the pointer; the cursor must leave it visible, so its
    // picture keeps close to the hot spot.
    const QCursor c = MakeToolCursor(ToolCursorId::Brush);
    const QImage img = c.pixmap().toImage();
    const QPoint hot = c.hotSpot();
    int painted = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) > 0) {
                ++painted;
                // The limit is the same on both axes and includes its end: with the hot spot at 16
                // and a reach of 4, columns 12 to 20 could be painted.
                EXPECT_LE(std::abs(x - hot.x()), kBrushCursorReach) << x << "," << y;
                EXPECT_LE(std::abs(y - hot.y()), kBrushCursorReach) << x << "," << y;
            }
    // A blank picture would pass the reach checks without testing anything, so at least nine
    // painted pixels are required.
    EXPECT_GT(painted, 8);
    // The hot spot itself stays clear: the pixel under it is seen.
    EXPECT_EQ(qAlpha(img.pixel(hot)), 0);
}

// ---- the close question ----

TEST_F(DesktopTest, NoQuestionWhenNothingChanged) {
    form->show();
    // Cut steps and view changes are not changes of the picture or the mask.
    form->CutBtn->click();
    form->zoomed->SetValue(200);
    EXPECT_TRUE(form->close());
    EXPECT_EQ(Questions(), 0);
    ASSERT_TRUE(WritePng(File("a.png"), 30, 20));
    form = std::make_unique<TMainForm>();
    form->show();
    // Makes the work count as changed first. The silent close below then shows that loading clears
    // that state; from an untouched start it would prove nothing.
    form->Orignialbildwiederherstellen1->trigger();
    form->LadeBild(File("a.png")); // a freshly opened picture has nothing unsaved
    EXPECT_TRUE(form->close());
    EXPECT_EQ(Questions(), 0);
}

TEST_F(DesktopTest, EveryChangeOfPictureOrMaskAsksOnClose) {
    const struct {
        const char* name;
        std::function<void(TMainForm&)> change;
    } changes[] = {
        {"restore", [](TMainForm& f) { f.Orignialbildwiederherstellen1->trigger(); }},
        {"brush",
         [](TMainForm& f) {
             f.PinselBtn->click();
             f.PaintBox1MouseDown(mbLeft, 300, 200);
             f.PaintBox1MouseUp(mbLeft, 300, 200);
         }},
        {"rectangle",
         [](TMainForm& f) {
             f.RectBtn->click();
             f.PaintBox1MouseDown(mbLeft, 100, 100);
             f.PaintBox1MouseMove(200, 150);
             f.PaintBox1MouseUp(mbLeft, 200, 150);
         }},
        {"whole-image undo",
         [](TMainForm& f) {
             f.MakeUndoCopy();
             // Clears the changed state after the undo copy, so that only the undo on the next
             // line can cause the question.
             f.MarkUnchanged();
             f.RckgngigalleWerkzeuge1Click();
         }},
    };
    for (const auto& c : changes) {
        // The new window is built before the assignment destroys the old one, which is still open
        // after its refused close. The messages are emptied only after that and after the change,
        // so the single message expected below belongs to this close.
        form = std::make_unique<TMainForm>();
        form->show();
        c.change(*form);
        sink.messages.clear();
        sink.answers = {platform::IDCANCEL};
        EXPECT_FALSE(form->close()) << c.name;
        ASSERT_EQ(sink.messages.size(), 1u) << c.name;
        EXPECT_EQ(sink.messages[0].text, kCloseQuestion);
        // The low four bits hold the button set, as in Win32, so an icon flag does not disturb the
        // comparison: 0x23 & 0xF gives 3.
        EXPECT_EQ(sink.messages[0].flags & 0xF, platform::MB_YESNOCANCEL);
        EXPECT_TRUE(form->isVisible()) << c.name;
    }
}

TEST_F(DesktopTest, TheThreeAnswers) {
    form->show();
    form->Orignialbildwiederherstellen1->trigger();

    // Abbrechen: the window stays with its work.
    sink.answers = {platform::IDCANCEL};
    EXPECT_FALSE(form->close());
    EXPECT_TRUE(form->isVisible());

    // Ja, but the save dialog is cancelled: still nothing lost.
    int saves = 0;
    // Returning false stands for a cancelled dialog. The counter proves that the answer Ja really
    // reached the dialog, since a refused close alone would look the same as Abbrechen.
    TSaveDialog::SetHook([&](TSaveDialog&) {
        ++saves;
        return false;
    });
    sink.answers = {platform::IDYES};
    EXPECT_FALSE(form->close());
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(form->isVisible());

    // Ja, saved: the window closes and the file is there.
    const QString target = File("ergebnis.png");
    TSaveDialog::SetHook([&](TSaveDialog& d) {
        d.FileName = target;
        return true;
    });
    sink.answers = {platform::IDYES};
    EXPECT_TRUE(form->close());
    // Nothing waits for the save here, so the file must already exist when close() returns.
    EXPECT_TRUE(QFileInfo(target).isFile());
    // The messages are not emptied in this test: one question for Abbrechen, one for the cancelled
    // save and one for the finished save make 3, and Nein below makes it 4.
    EXPECT_EQ(Questions(), 3);

    // Nein: closes without saving.
    form = std::make_unique<TMainForm>();
    form->show();
    form->Orignialbildwiederherstellen1->trigger();
    TSaveDialog::SetHook([&](TSaveDialog&) {
        // The hook returns a bool, so a fatal ASSERT, which needs a void function, could not be
        // used inside it.
        ADD_FAILURE() << "no save after Nein";
        return false;
    });
    sink.answers = {platform::IDNO};
    EXPECT_TRUE(form->close());
    EXPECT_EQ(Questions(), 4);
}

TEST_F(DesktopTest, SavingKeepsTheWorkAndTheNextChangeAsksAgain) {
    form->show();
    form->Orignialbildwiederherstellen1->trigger();
    TSaveDialog::SetHook([&](TSaveDialog& d) {
        d.FileName = File("zwischen.png");
        return true;
    });
    form->SavePicBtnClick();
    // The outcome of a save is read only after this wait; asking earlier could still find the
    // state from before the save.
    form->WaitForSaving();
    EXPECT_FALSE(form->HasUnsavedChanges());
    // The same command has already run, so the mask is opaque before and after. It still has to
    // count as a change, and it also sets up the unsaved state that the failing save below must
    // keep.
    form->Orignialbildwiederherstellen1->trigger();
    EXPECT_TRUE(form->HasUnsavedChanges());
    // A save that fails leaves the work unsaved.
    TSaveDialog::SetHook([&](TSaveDialog& d) {
        // These folders are not created in the temporary directory, so the file cannot be written.
        d.FileName = File("kein/ordner/da.png");
        return true;
    });
    form->SavePicBtnClick();
    form->WaitForSaving();
    EXPECT_TRUE(form->HasUnsavedChanges());
}

TEST_F(DesktopTest, ScriptsEndWithoutTheQuestion) {
    QList<script::Line> lines;
    QString error;
    int errorLine = 0;
    ASSERT_TRUE(script::Parse(QStringLiteral("menu restore\n"), &lines, &error, &errorLine));
    QStringList seen;
    // Messages of the run are gathered through the callback, so `seen` is searched and not the
    // fixture's sink. The script restores the picture, a change that makes an ordinary close ask.
    const script::RunResult r =
        script::Run(lines, QString(), [&](const QString& m) { seen.append(m); });
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_FALSE(seen.contains(QString::fromUtf8(kCloseQuestion)));
}

// ---- drag and drop ----

TEST_F(DesktopTest, DroppedFileOpensLikeTheCommandLine) {
    form->show();
    // If the alpha of this PNG were taken over, the mask check below would count 1200 transparent
    // pixels instead of 0. The second file has another size, so the dimensions tell which of the
    // two was opened.
    ASSERT_TRUE(WritePng(File("erste.png"), 40, 30, /*transparent=*/true));
    ASSERT_TRUE(WritePng(File("zweite.png"), 50, 60));
    bool accepted = false;
    Drop({QUrl::fromLocalFile(File("erste.png")), QUrl::fromLocalFile(File("zweite.png"))},
         &accepted);
    EXPECT_TRUE(accepted);
    // The first file, through the picture reader: a fresh all-opaque mask, not the PNG's alpha.
    EXPECT_EQ(DIBWidth(form->di), 40);
    EXPECT_EQ(DIBHeight(form->di), 30);
    EXPECT_EQ(Transparent(form->maskdi), 0);
    // Fitted as a new picture: the cut starts 50 pixels below it.
    EXPECT_EQ(form->sx, 20.0);
    // The start point is half the width and the height plus 50: 40 x 30 gives 20 and 80, while the
    // second file, 50 x 60, would give 25 and 110.
    EXPECT_EQ(form->sy, 80.0);
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(DesktopTest, DropsThatAreNoPictureFile) {
    form->show();
    // Starts as true, so the false expected below can only come from the enter event.
    bool accepted = true;
    Drop({QUrl(QStringLiteral("https://example.org/bild.png"))}, &accepted);
    EXPECT_FALSE(accepted);
    // A file the reader refuses: the load message, the picture stays.
    QFile bad(File("kaputt.jpg"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("kein Bild");
    bad.close();
    Drop({QUrl::fromLocalFile(File("kaputt.jpg"))}, &accepted);
    // The drag is accepted before the content is known; the bad bytes show up only at the drop, as
    // a message.
    EXPECT_TRUE(accepted);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, "Konnte das Bild nicht laden.");
    // 320 is the width of the start picture, which must survive the failed load.
    EXPECT_EQ(DIBWidth(form->di), 320);
}

// ---- keyboard ----

TEST_F(DesktopTest, EveryMenuAndEntryHasItsOwnMnemonic) {
    std::set<QString> bar;
    for (QAction* menu : form->menuBar()->actions()) {
        const QKeySequence key = QKeySequence::mnemonic(menu->text());
        ASSERT_FALSE(key.isEmpty()) << menu->text().toStdString();
        // A text such as "&Datei" yields Alt+D, and insert() reports false when that key is
        // already in the set.
        EXPECT_TRUE(bar.insert(key.toString()).second) << menu->text().toStdString();
        // Made anew for each menu, since a letter may return in another menu but not twice in the
        // same one.
        std::set<QString> entries;
        for (QAction* a : menu->menu()->actions()) {
            if (a->isSeparator()) continue;
            const QKeySequence k = QKeySequence::mnemonic(a->text());
            ASSERT_FALSE(k.isEmpty()) << a->text().toStdString();
            EXPECT_TRUE(entries.insert(k.toString()).second) << a->text().toStdString();
        }
    }
}

TEST_F(DesktopTest, AltLetterAndF10OpenTheMenus) {
    form->show();
    QApplication::setActiveWindow(form.get());
    // Menu keys depend on the window being active, and activation arrives through the event loop,
    // so the test cannot go on before it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        QMenu* menu;
    } cases[] = {{"F10", Qt::Key_F10, Qt::NoModifier, form->Datei1},
                 {"Alt+D", Qt::Key_D, Qt::AltModifier, form->Datei1},
                 {"Alt+B", Qt::Key_B, Qt::AltModifier, form->Bearbeien1},
                 {"Alt+E", Qt::Key_E, Qt::AltModifier, form->Einstellungen1}};
    for (const auto& c : cases) {
        QTest::keyClick(form.get(), c.key, c.mods);
        QTRY_VERIFY_WITH_TIMEOUT(c.menu->isVisible(), 2000);
        EXPECT_TRUE(c.menu->isVisible()) << c.name;
        c.menu->close();
        // The menu must be seen closed before the next key: F10 and Alt+D open the same one, so a
        // menu left open would let the second case pass without its key working.
        QTRY_VERIFY_WITH_TIMEOUT(!c.menu->isVisible(), 2000);
        QApplication::setActiveWindow(form.get());
    }
}

// ---- start maximised ----

TEST_F(DesktopTest, CommandLinePictureIsFittedToTheMaximisedWindow) {
    ASSERT_TRUE(WritePng(File("gross.png"), 1200, 800));
    QSettings* s = Stored();
    s->beginGroup(QStringLiteral("TMainForm"));
    s->setValue(QStringLiteral("Left"), 40);
    s->setValue(QStringLiteral("Top"), 40);
    s->setValue(QStringLiteral("Width"), 734);
    s->setValue(QStringLiteral("Height"), 560);
    s->setValue(QStringLiteral("WindowState"), 2);
    s->endGroup();
    // Written out before the window is built, which reads the placement through its own settings
    // object.
    s->sync();
    form = std::make_unique<TMainForm>(QStringList{File("gross.png")});
    form->show();
    // Maximising may finish only after show() returns, so the state is polled, and the work area
    // is measured after the pending events have run.
    QTRY_VERIFY_WITH_TIMEOUT(form->isMaximized(), 2000);
    QCoreApplication::processEvents();
    const int PW = form->PaintBox1->width(), PH = form->PaintBox1->height();
    // A work area that had not grown could not tell a fit to the final size from one made too
    // early.
    ASSERT_GT(PW, 680) << "the window did not grow when maximised";
    // The fit of the final work area: about two thirds of the zoom that fits, centred.
    const double zw = std::nearbyint((2 * ((PW * 100) / 1200)) / 3.0);
    const double zh = (2 * ((PH * 100) / 800)) / 3.0;
    const double zoom = zw > zh ? std::nearbyint(zh) : zw;
    EXPECT_EQ(form->zoomed->Value(), zoom);
    // A negative scroll value centres a picture smaller than the work area: at zoom 75 the 1200
    // pixels become 900, and in a width of 1900 that gives -500.
    EXPECT_EQ(form->ScrollBar1->value(), (int(1200 * zoom / 100) - PW) / 2);
    EXPECT_EQ(form->ScrollBar2->value(), (int(800 * zoom / 100) - PH) / 2);
    form->showNormal();
    // Removes the planted placement at once; SetUp would do it only if another test of this
    // fixture followed.
    ClearStored();
}

// ---- the installed desktop entry ----

QStringList DesktopMimeTypes() {
    QFile f(QStringLiteral(TRENNWERK_BUILD_DATA_DIR "/de.morvane.trennwerk.desktop"));
    // An unreadable file gives the same empty list as one without a MimeType line, and the caller
    // stops on it. In a found line the nine characters of the key are cut off, and empty parts are
    // skipped, so a closing semicolon adds no entry.
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("MimeType=")))
            return line.mid(9).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    return {};
}

TEST(DesktopEntry, NamesTheMimeTypeOfEveryPatternOfTheOpenFilter) {
    const QStringList listed = DesktopMimeTypes();
    ASSERT_FALSE(listed.isEmpty()) << "no MimeType= line in the configured desktop file";
    const QMimeDatabase db;
    // "Alle Bilddateien (...)|*.jpg;*.png;...|JPEG-Bilder (...)|..." : every second field.
    const QStringList fields = QString::fromUtf8(GetDIBOpenFilter()).split(QLatin1Char('|'));
    int patterns = 0;
    for (qsizetype i = 1; i < fields.size(); i += 2)
        for (const QString& pattern : fields[i].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            ++patterns;
            // Dropping the star turns "*.jpg" into "bild.jpg". Matching by extension looks at the
            // name alone, so no such file has to exist.
            const QMimeType type = db.mimeTypeForFile(QStringLiteral("bild") + pattern.mid(1),
                                                      QMimeDatabase::MatchExtension);
            ASSERT_TRUE(type.isValid()) << pattern.toStdString();
            // An extension the MIME database does not know (".jfif" here) has no type to list.
            if (type.isDefault()) continue;
            bool found = listed.contains(type.name());
            // The desktop file may name a type by an alias while the database answers with its
            // main name, so either one counts.
            for (const QString& alias : type.aliases()) found = found || listed.contains(alias);
            EXPECT_TRUE(found) << pattern.toStdString() << " -> " << type.name().toStdString();
        }
    // Guards against a filter that was empty or split wrongly, for which the loop would check
    // nothing and still pass.
    EXPECT_GT(patterns, 5);
    // Nothing listed that the program cannot open.
    for (const QString& name : listed) {
        const QMimeType type = db.mimeTypeForName(name);
        ASSERT_TRUE(type.isValid()) << name.toStdString();
        // One common pattern is enough, because the database may list more suffixes for a type
        // than the filter offers.
        bool offered = false;
        for (const QString& glob : type.globPatterns())
            offered = offered || fields.join(QLatin1Char(';')).contains(glob, Qt::CaseInsensitive);
        EXPECT_TRUE(offered) << name.toStdString() << " is not in the open filter";
    }
}

// ---- file dialogs ----

TEST_F(DesktopTest, FileTypesAreDecidedByNameOnly) {
    // A file whose bytes are a PNG but whose name says text: reading it would say PNG.
    ASSERT_TRUE(WritePng(File("notiz.txt"), 4, 4));
    const QFileInfo info(File("notiz.txt"));
    const QMimeDatabase db;
    // Makes sure the trap works: by content the file is a PNG, so a provider that read it would
    // give itself away below.
    ASSERT_EQ(db.mimeTypeForFile(info, QMimeDatabase::MatchContent).name(),
              QStringLiteral("image/png"));
    // The expected text comes from the MIME database, because its descriptions depend on the
    // system language.
    const QString byName = db.mimeTypeForName(QStringLiteral("text/plain")).comment();
    QFileIconProvider* provider = NameOnlyIconProvider();
    EXPECT_EQ(provider->type(info), byName);
    EXPECT_FALSE(provider->icon(info).isNull());
    EXPECT_FALSE(provider->type(QFileInfo(dir.path())).isEmpty());
}

TEST_F(DesktopTest, FileListShowsGermanSizesAndDates) {
    QFile f(File("anderthalb.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // 1536 bytes are 1.5 times 1024, so the expected "1,5 kB" shows both the divisor and the
    // German decimal comma.
    f.write(QByteArray(1536, 'x'));
    f.close();
    // Day and month are different single digits, so swapped fields or missing leading zeros would
    // show up in "04.03.2026 05:06".
    const QDateTime when(QDate(2026, 3, 4), QTime(5, 6));
    // The time is set on a reopened file after the content was written and closed, since a later
    // write would replace it. setFileTime needs the file to be open.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
    f.close();
    QDir().mkdir(File("ordner"));

    QFileSystemModel files;
    // The spy must exist before setRootPath, which starts the loading. The model fills itself in
    // the background, so its rows are used only after this signal.
    QSignalSpy loaded(&files, &QFileSystemModel::directoryLoaded);
    files.setIconProvider(NameOnlyIconProvider());
    const QModelIndex root = files.setRootPath(dir.path());
    ASSERT_TRUE(loaded.wait(5000));
    // Declared after the source model, so it is destroyed first and does not outlive the model it
    // reads from.
    std::unique_ptr<QAbstractProxyModel> german(MakeGermanFileModel(nullptr));
    german->setSourceModel(&files);
    const QModelIndex file = german->mapFromSource(files.index(File("anderthalb.bin")));
    const QModelIndex folder = german->mapFromSource(files.index(File("ordner")));
    ASSERT_TRUE(file.isValid() && folder.isValid() && root.isValid());
    // In QFileSystemModel column 0 is the name, 1 the size and 3 the modification date; the proxy
    // has to keep that order.
    EXPECT_EQ(file.siblingAtColumn(1).data().toString(), QStringLiteral("1,5 kB"));
    EXPECT_EQ(file.siblingAtColumn(3).data().toString(), QStringLiteral("04.03.2026 05:06"));
    EXPECT_EQ(folder.siblingAtColumn(1).data().toString(), QString());
    // The name column is the model's own.
    EXPECT_EQ(file.data().toString(), QStringLiteral("anderthalb.bin"));
}

} // namespace
