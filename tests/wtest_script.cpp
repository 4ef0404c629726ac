// End-to-end sessions through trennwerk-script's runner on the real main window.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <cerrno>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "app/ScriptRunner.h"
#include "view/Viewport.h"

namespace {

// What one script run leaves for the checks: how the runner ended, and the dumps as parsed
// objects, so nothing depends on the folder they were written to.
struct Outcome {
    script::RunResult result;
    QList<QJsonObject> dumps;
};

// Runs the script text; "dump" lines write into a temporary folder and are read back in order.
Outcome RunScript(const QString& text) {
    // The folder and what the script wrote there are deleted when this function returns. A test
    // that reads a picture or mask afterwards therefore makes a folder of its own and puts that
    // path into the script.
    QTemporaryDir dir;
    QString body = text;
    body.replace(QLatin1String("$DIR"), dir.path());
    QList<script::Line> lines;
    QString error;
    int errorLine = 0;
    // An ASSERT cannot be used in a function that returns a value, so a parse error is noted and
    // the run still goes ahead. Scripts that are meant to fail must get through Parse too; their
    // error has to come from Run.
    EXPECT_TRUE(script::Parse(body, &lines, &error, &errorLine)) << error.toStdString();
    Outcome o;
    o.result = script::Run(lines, QString());
    // Sorting by name gives the order of writing only while the numbers have one digit:
    // dump10.json would come before dump2.json. With names from dump0 up, o.dumps[i] is dump i.
    QStringList dumps =
        QDir(dir.path()).entryList({QStringLiteral("dump*.json")}, QDir::Files, QDir::Name);
    for (const QString& d : dumps) {
        QFile f(dir.filePath(d));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        // Text that is not a JSON object becomes an empty object here; its fields then read as 0,
        // false or empty in the tests.
        o.dumps.append(QJsonDocument::fromJson(f.readAll()).object());
    }
    return o;
}

// One point in the form the dumps use for the entries of "path", an array [x, y], so whole paths
// can be compared at once.
QJsonArray Pt(int x, int y) {
    return QJsonArray{x, y};
}

// Four cuts of length 50, each turned by 90 degrees, lead back to the start. The answer has to
// stand before the cut that closes the loop, because the question comes up during that click.
TEST(Script, CutStepsThatCloseALoopAskAndKeepTheOutside) {
    // At start: zoom 100, offsets 0, so work-area pixels are picture pixels.
    const Outcome o = RunScript(QStringLiteral(R"(
        menu restore            # whole picture opaque
        tool start
        press left 10 10
        release left 10 10
        length 50
        direction 90
        click cut
        direction 180
        click cut
        direction 270
        click cut
        answer left             # keep the left candidate: the inside of the loop cut away
        direction 0
        click cut
        dump $DIR/dump1.json
    )"));
    ASSERT_TRUE(o.result.ok) << o.result.line << ": " << o.result.message.toStdString();
    ASSERT_EQ(o.dumps.size(), 1);
    const QJsonObject d = o.dumps[0];
    EXPECT_EQ(d[QStringLiteral("path")].toArray(), QJsonArray{Pt(10, 10)});
    // The restore made every pixel opaque, so the transparent ones are just the inside of the
    // loop, a square of side 50: 2500 pixels.
    EXPECT_EQ(d[QStringLiteral("transparentPixels")].toDouble(), 50.0 * 50.0);
    EXPECT_TRUE(d[QStringLiteral("undomaked")].toBool());
    EXPECT_EQ(d[QStringLiteral("sx")].toDouble(), 10.0);
}

TEST(Script, KeysReplay) {
    // Space held moves the view in the middle of a freehand cut, which goes on after it; the
    // number keys choose tools; Ctrl+0 fits the view again; the checkerboard shows in paint.
    const Outcome o = RunScript(QStringLiteral(R"(
        tool freehand
        press left 100 100
        move 110 100
        key space down
        move 120 100
        move 150 130
        key space up
        move 160 130
        release left 160 130
        dump $DIR/dump1.json
        key 3
        key ctrl+0
        menu checkerboard
        paint $DIR/paint.png
        dump $DIR/dump2.json
    )"));
    ASSERT_TRUE(o.result.ok) << o.result.line << ": " << o.result.message.toStdString();
    ASSERT_EQ(o.dumps.size(), 2);
    const QJsonObject d = o.dumps[0];
    // The first move after the space key goes down only takes hold at (120, 100). The second, to
    // (150, 130), drags the picture 30 to the right and down, which lowers both offsets from 0 to
    // -30.
    EXPECT_EQ(d[QStringLiteral("scrollX")].toInt(), -30);
    EXPECT_EQ(d[QStringLiteral("scrollY")].toInt(), -30);
    // Cuts to the press point and toward (110, 100); none while the view moved by (30, 30);
    // then toward work-area point (160, 130), which is picture point (130, 100) now (each cut
    // step ends a pixel short of its aim, as it does without keys).
    const QJsonArray path = d[QStringLiteral("path")].toArray();
    EXPECT_EQ(path, QJsonArray({Pt(99, 99), Pt(109, 99), Pt(129, 99)}));
    // Key 3 chose the hand and ctrl+0 changed the zoom from 100. The path must come through both,
    // and through the checkerboard and the paint, unchanged.
    EXPECT_EQ(o.dumps[1][QStringLiteral("tool")].toString(), QStringLiteral("hand"));
    EXPECT_NE(o.dumps[1][QStringLiteral("zoom")].toDouble(), 100.0);
    EXPECT_EQ(o.dumps[1][QStringLiteral("path")].toArray(), path);

    // Names of keys are checked when the line runs, and lines count from 1.
    const Outcome bad = RunScript(QStringLiteral("key ctrl+nokey\n"));
    EXPECT_FALSE(bad.result.ok);
    EXPECT_EQ(bad.result.line, 1);
}

TEST(Script, ControlWheelZoomsAroundTheLastPointerPosition) {
    // Without a pointer position the work area's centre stays put; after a move, that point.
    const Outcome o = RunScript(QStringLiteral(R"(
        workarea 400 300
        dump $DIR/dump0.json
        wheel up ctrl
        dump $DIR/dump1.json
        move 230 170
        wheel up 3 ctrl
        dump $DIR/dump2.json
        wheel down ctrl
        dump $DIR/dump3.json
        wheel up 2
        dump $DIR/dump4.json
    )"));
    ASSERT_TRUE(o.result.ok) << o.result.line << ": " << o.result.message.toStdString();
    ASSERT_EQ(o.dumps.size(), 5);
    auto zoom = [&](int i) { return o.dumps[i][QStringLiteral("zoom")].toDouble(); };
    // The picture point under work-area point (x, y) in dump i.
    auto under = [&](int i, int x, int y) {
        const QJsonObject& d = o.dumps[i];
        // A pair lets one comparison cover both axes. Each dump is converted with its own zoom and
        // offsets, so equal pairs mean that the same picture point stayed under that pixel.
        return std::pair(
            viewport::ScreenToImageCoord(x, d[QStringLiteral("scrollX")].toInt(), zoom(i)),
            viewport::ScreenToImageCoord(y, d[QStringLiteral("scrollY")].toInt(), zoom(i)));
    };
    // One notch with ctrl is 10 percentage points, added rather than multiplied, so the three
    // notches further down make 30.
    EXPECT_EQ(zoom(1), zoom(0) + 10);
    // No move has come yet, so the zoom holds the centre: pixels run from 0 to 399 and 0 to 299,
    // and halving 399 and 299 as whole numbers gives 199 and 149.
    EXPECT_EQ(under(1, 199, 149), under(0, 199, 149)); // the centre of 400 x 300
    EXPECT_EQ(zoom(2), zoom(1) + 30);
    EXPECT_EQ(under(2, 230, 170), under(1, 230, 170));
    EXPECT_EQ(zoom(3), zoom(2) - 10);
    EXPECT_EQ(under(3, 230, 170), under(2, 230, 170));
    // Without ctrl the wheel turns the direction and leaves the view.
    EXPECT_EQ(zoom(4), zoom(3));
    EXPECT_NE(o.dumps[4][QStringLiteral("direction")], o.dumps[3][QStringLiteral("direction")]);
    // Dumps 0 to 3 span all the wheel lines with ctrl; an unchanged direction shows that those
    // zoomed without turning as well.
    EXPECT_EQ(o.dumps[3][QStringLiteral("direction")], o.dumps[0][QStringLiteral("direction")]);
}

// The restore between saving and opening makes the whole picture opaque again. The second dump can
// match the first only if the transparency really came back from the file.
TEST(Script, RectangleSelectionSavedAndOpenedAgain) {
    const Outcome o = RunScript(QStringLiteral(R"(
        menu restore
        tool rect
        press left 100 100
        move 200 150
        release left 200 150
        dump $DIR/dump1.json
        save $DIR/cut.png
        menu restore
        open-png $DIR/cut.png
        dump $DIR/dump2.json
    )"));
    ASSERT_TRUE(o.result.ok) << o.result.line << ": " << o.result.message.toStdString();
    ASSERT_EQ(o.dumps.size(), 2);
    // Dragging from (100, 100) to (200, 150) keeps 100 columns and 50 rows, so the release point's
    // own column and row are not counted in. Outside lie 102400 - 5000 = 97400 pixels.
    const double outside = 320.0 * 320.0 - 100.0 * 50.0;
    EXPECT_EQ(o.dumps[0][QStringLiteral("transparentPixels")].toDouble(), outside);
    EXPECT_EQ(o.dumps[1][QStringLiteral("transparentPixels")].toDouble(), outside);
    // Equal counts could hide a shifted rectangle; equal hashes of the mask rule that out.
    EXPECT_EQ(o.dumps[0][QStringLiteral("maskSha256")], o.dumps[1][QStringLiteral("maskSha256")]);
    EXPECT_EQ(o.dumps[1][QStringLiteral("width")].toInt(), 320);
}

TEST(Script, BrushStrokeUndoneAndRedone) {
    const Outcome o = RunScript(QStringLiteral(R"(
        menu restore
        tool brush
        brush 11
        press left 50 50
        move 80 50
        release left 80 50
        dump $DIR/dump1.json
        menu undo-all
        dump $DIR/dump2.json
        menu undo-all
        menu undo-all
        dump $DIR/dump3.json
        menu redo-all
        menu redo-all
        dump $DIR/dump4.json
    )"));
    ASSERT_TRUE(o.result.ok) << o.result.line << ": " << o.result.message.toStdString();
    ASSERT_EQ(o.dumps.size(), 4);
    // A width-11 dab is 81 pixels; 30 more columns of a disc 11 wide add 11 pixels each.
    const double stroke = 81.0 + 30.0 * 11.0;
    // Each "menu undo-all" goes back one step, and there are two: the restore and the stroke. One
    // undo takes the stroke's 411 pixels back to 0. Of the next two, the first returns to the
    // all-transparent start mask and the second finds nothing left, so the depths stay at 0 and 2.
    // Two redos bring the stroke back.
    const struct {
        double transparent;
        int undo, redo;
    } want[] = {{stroke, 2, 0}, {0, 1, 1}, {320.0 * 320.0, 0, 2}, {stroke, 2, 0}};
    for (int i = 0; i < 4; ++i) {
        const QJsonObject& d = o.dumps[i];
        EXPECT_EQ(d[QStringLiteral("transparentPixels")].toDouble(), want[i].transparent) << i;
        EXPECT_EQ(d[QStringLiteral("undoDepth")].toInt(), want[i].undo) << i;
        EXPECT_EQ(d[QStringLiteral("redoDepth")].toInt(), want[i].redo) << i;
        EXPECT_EQ(d[QStringLiteral("undomaked")].toBool(), want[i].undo > 0) << i;
        // The history takes up memory in the third dump as well, where the undo depth is 0,
        // because the two undone steps are kept for redo.
        EXPECT_GT(d[QStringLiteral("historyBytes")].toDouble(), 0.0) << i;
    }
}

TEST(Script, ErrorsStopTheRunWithTheLine) {
    struct Case {
        const char* name;
        const char* text;
        int line;
    } cases[] = {
        {"unknown action", "zoom 100\nfly away\n", 2},
        {"not a number", "zoom hundred\n", 1},
        {"missing file", "\nopen /nonexistent/bild.jpg\n", 2},
        {"dialog without answer",
         "menu restore\ntool start\npress left 0 0\nlength 20\ndirection 90\nclick cut\n"
         "direction 180\nclick cut\ndirection 270\nclick cut\ndirection 0\nclick cut\n",
         12},
    };
    for (const Case& c : cases) {
        const Outcome o = RunScript(QString::fromUtf8(c.text));
        EXPECT_FALSE(o.result.ok) << c.name;
        EXPECT_EQ(o.result.line, c.line) << c.name;
        EXPECT_FALSE(o.result.message.isEmpty()) << c.name;
    }
}

// The table also fixes which check comes first. "wheel up ctrl 2" has an allowed number of words,
// so its last word is blamed for not being ctrl; "wheel up 1 ctrl 2" has one word too many and
// fails on the count before the words are looked at.
TEST(Script, ErrorMessagesNameWhatIsWrong) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"fly away", "unbekannte Aktion „fly“"},
        {"zoom", "„zoom“ erwartet 1 Angabe(n)"},
        {"zoom 1 2", "„zoom“ erwartet 1 Angabe(n)"},
        {"scroll 5", "„scroll“ erwartet 2 Angabe(n)"},
        {"press left 1", "„press“ erwartet 3 Angabe(n)"},
        {"press left 1 2 ctrl extra", "„press“ erwartet 3 Angabe(n)"},
        {"press left 1 2 shift", "„press“ erwartet am Ende nur „ctrl“"},
        {"move 1 2 3 4", "„move“ erwartet 2 Angabe(n)"},
        {"wheel", "„wheel“ erwartet 1 Angabe(n)"},
        {"wheel sideways", "„wheel“ erwartet up oder down"},
        {"wheel up -1", "negative Anzahl von Rasten"},
        {"wheel up 2 shift", "„wheel“ erwartet am Ende nur „ctrl“"},
        {"wheel up ctrl 2", "„wheel“ erwartet am Ende nur „ctrl“"},
        {"wheel up 1 ctrl 2", "„wheel“ erwartet 1 Angabe(n)"},
        {"tool lasso", "unbekanntes Werkzeug „lasso“"},
        {"click ok", "unbekannte Schaltfläche „ok“"},
        {"menu redo", "unbekannter Menüeintrag „redo“"},
        {"timer 3", "„timer“ erwartet 1 oder 2"},
        {"answer maybe", "unbekannte Antwort „maybe“ (left, right, undo, close)"},
        {"press up 1 2", "unbekannte Maustaste „up“ (left, right oder middle)"},
        {"color 6 0 0 0", "Farbeinstellung 6 gibt es nicht (1 bis 5)"},
        {"color 1 0 256 0", "Farbwert 256 liegt nicht in 0 bis 255"},
        {"workarea 0 5", "Arbeitsfläche 0 × 5 ist nicht möglich"},
        {"length zehn", "„zehn“ ist keine Zahl"},
        {"scroll 1 x", "„x“ ist keine ganze Zahl"},
    };
    for (const Case& c : cases) {
        const Outcome o = RunScript(QString::fromUtf8(c.text));
        EXPECT_FALSE(o.result.ok) << c.text;
        // The whole message is compared, so a change of wording, quotation marks or the listed
        // choices in the runner has to be repeated in the table.
        EXPECT_EQ(o.result.message.toStdString(), c.message) << c.text;
    }
}

TEST(Script, EveryToolIsChosenAndReportedByItsName) {
    const char* const tools[] = {"cut",      "start", "hand", "line",   "freehand",
                                 "magnetic", "brush", "rect", "ellipse"};
    QString text;
    // The 9 is written out here, in the size check and in the last loop; a tool added to the array
    // is tested only when all three are raised.
    for (int i = 0; i < 9; ++i)
        text +=
            QStringLiteral("tool %1\ndump $DIR/dump%2.json\n").arg(QLatin1String(tools[i])).arg(i);
    const Outcome o = RunScript(text);
    ASSERT_TRUE(o.result.ok) << o.result.line << ": " << o.result.message.toStdString();
    ASSERT_EQ(o.dumps.size(), 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(o.dumps[i][QStringLiteral("tool")].toString().toStdString(), tools[i]);
}

// The magnetic tool round a disc: a pointer that strays up to 6 px off the edge, a click every
// 60 degrees and the last on the start point, where the loop closes; the left answer cuts the
// disc out along its outline.
TEST(Script, MagneticCutRoundADiscCutsAlongItsOutline) {
    // The picture must exist before the run and the mask is read after it, so both live in this
    // folder and not in the one behind $DIR.
    QTemporaryDir dir;
    const double cx = 100, cy = 100, r = 60;
    // Strictly less than the radius, so the start point (160, 100), at a distance of exactly 60,
    // is the first background pixel on its row. The picture and the final check share this rule.
    auto inside = [&](int x, int y) { return std::hypot(x - cx, y - cy) < r; };
    QImage picture(200, 200, QImage::Format_RGB32);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x)
            picture.setPixel(x, y, inside(x, y) ? qRgb(200, 180, 150) : qRgb(40, 60, 80));
    const QString file = dir.filePath(QStringLiteral("disc.png"));
    ASSERT_TRUE(picture.save(file));
    const QString maskFile = dir.filePath(QStringLiteral("mask.png"));

    // Work-area pixels are picture pixels at zoom 100 with the scroll bars at 0.
    QString text = QStringLiteral("open \"%1\"\nzoom 100\nscroll 0 0\ntool magnetic\n"
                                  "press right 160 100\nrelease right 160 100\n")
                       .arg(file);
    for (int a = 3; a < 360; a += 3) {
        // The angle is in degrees, and the factor 0.09 makes the pointer swing in and out about
        // five times on the way round. At a = 60 the offset is 6 · sin(5.4), about -4.6, so the
        // pointer is at radius 55.4 and the line reads "move 128 148".
        const double rad = a * 3.14159265358979 / 180, off = 6 * std::sin(a * 0.09);
        const int x = int(std::lround(cx + (r + off) * std::cos(rad)));
        const int y = int(std::lround(cy + (r + off) * std::sin(rad)));
        text += QStringLiteral("move %1 %2\n").arg(x).arg(y);
        // True at 60, 120, 180, 240 and 300; the loop ends before 360, where the click on the
        // exact start point follows instead. Each arg call fills every place with its number, so
        // press and release get the same point.
        if (a % 60 == 0)
            text += QStringLiteral("press left %1 %2\nrelease left %1 %2\n").arg(x).arg(y);
    }
    // The answer is given before the closing click, which raises the question about the two sides.
    text += QStringLiteral("answer left\nmove 160 100\npress left 160 100\nrelease left 160 100\n"
                           "dump $DIR/dump1.json\nmask \"%1\"\n")
                .arg(maskFile);
    const Outcome o = RunScript(text);
    ASSERT_TRUE(o.result.ok) << o.result.line << ": " << o.result.message.toStdString();
    ASSERT_EQ(o.dumps.size(), 1);
    // The loop closed: the path is its crossing point alone.
    EXPECT_EQ(o.dumps[0][QStringLiteral("path")].toArray().size(), 1);

    const QImage mask(maskFile);
    // A mask file that could not be read gives a null image of size 0 x 0; the test has to stop
    // here before pixels are read from it.
    ASSERT_EQ(mask.size(), QSize(200, 200));
    int transparent = 0, far = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x) {
            // Light pixels in the written mask are the ones cut away. As the disc is what goes,
            // cut and inside should agree.
            const bool cut = qGray(mask.pixel(x, y)) > 127;
            transparent += cut;
            // Pixels between radius 58.5 and 61.5 may fall on either side, since the cut runs
            // along pixel steps; beyond that band each disagreement counts.
            if (cut != inside(x, y) && std::abs(std::hypot(x - cx, y - cy) - r) > 1.5) ++far;
        }
    // The disc has about 11310 pixels, and about 10750 lie inside the tolerated band, so a proper
    // cut stays well above this floor.
    EXPECT_GT(transparent, 10000);
    EXPECT_EQ(far, 0) << "pixels cut or kept more than a pixel off the outline";
}

// Before the window's first repaint the off-screen bitmap had no pixels, and "paint" failed with
// "konnte ... nicht schreiben" although the file was writable.
TEST(Script, PaintBeforeTheFirstRepaintWritesTheWorkArea) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("first.png"));
    const Outcome o = RunScript(QStringLiteral("paint \"%1\"\n").arg(file));
    ASSERT_TRUE(o.result.ok) << o.result.line << ": " << o.result.message.toStdString();
    const QImage img(file);
    // The size of the work area in a window nobody has resized, not that of the 320 x 320 picture.
    EXPECT_EQ(img.size(), QSize(680, 418));
    // Only the background shows behind the all-transparent start picture (white by default).
    EXPECT_EQ(img.pixel(600, 400) & 0xFFFFFFu, 0xFFFFFFu);
}

} // namespace

namespace {

// What Main writes to stderr, and its exit status.
std::pair<int, std::string> MainWithStderr(const QStringList& args) {
    // Whatever is still buffered belongs to the real stderr and has to go out before descriptor 2
    // is turned to the file.
    std::fflush(stderr);
    char name[] = "/tmp/trennwerk-script-stderr-XXXXXX";
    // mkstemp writes the final name over the X's, so the name is a writable array; it is needed
    // again for unlink.
    const int out = ::mkstemp(name);
    const int saved = ::dup(2);
    ::dup2(out, 2);
    const int status = script::Main(args);
    // Flushed a second time while descriptor 2 still leads to the file; otherwise Main's last text
    // could appear on the real stderr and be missing from the result.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text(4096, '\0');
    // Descriptor 2 shared its file position with out, which now stands at the end, so pread reads
    // from offset 0 explicitly. At most 4096 bytes are returned, and a failed read, -1, becomes an
    // empty text.
    text.resize(std::size_t(std::max<ssize_t>(::pread(out, text.data(), text.size(), 0), 0)));
    ::close(out);
    ::unlink(name);
    return {status, text};
}

TEST(Script, AnUnreadableScriptIsRefusedWithAGermanReason) {
    QTemporaryDir dir;
    const struct {
        QString script;
        const char* reason;
    } cases[] = {
        {dir.filePath(QStringLiteral("fehlt.txt")), "existiert nicht"},
        {dir.path(), "Ordner"},
    };
    for (const auto& c : cases) {
        const auto [status, text] = MainWithStderr({c.script});
        // Both a missing path and a folder end with status 2, and the reason must tell the two
        // apart.
        EXPECT_EQ(status, 2) << c.script.toStdString();
        EXPECT_NE(text.find("Skript kann nicht gelesen werden"), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
}

} // namespace

namespace {

// Runs the script program on script and picture with its address space limited to limitMiB;
// the raw wait status and what it wrote to stderr.
std::pair<int, std::string> RunUnderLimit(const QString& script, const QString& picture,
                                          long long limitMiB) {
    const QByteArray program = TRENNWERK_SCRIPT_PROGRAM;
    // Named variables, because argv points into their bytes until execv. They are made before the
    // fork, so the child has nothing left to allocate.
    const QByteArray s = QFile::encodeName(script), p = QFile::encodeName(picture);
    char name[] = "/tmp/trennwerk-script-limit-XXXXXX";
    const int err = ::mkstemp(name);
    ::unlink(name);
    // Shifting by 20 turns MiB into bytes. Soft and hard limit are equal, so the program cannot
    // raise its limit again.
    const rlimit limit{rlim_t(limitMiB) << 20, rlim_t(limitMiB) << 20};
    const pid_t child = ::fork();
    // The limit is set in the child alone and carries over through execv, so the test process
    // keeps its own. Should execv fail, the child leaves with 127, which no caller accepts as a
    // proper end.
    if (child == 0) {
        ::dup2(err, 2);
        ::setrlimit(RLIMIT_AS, &limit);
        char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(s.constData()),
                        const_cast<char*>(p.constData()), nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    // Stays -1 when no child could be started, so that is not mistaken for the 0 of a clean exit.
    // The wait is repeated when a signal interrupts it.
    int status = -1;
    if (child > 0)
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    std::string text(8192, '\0');
    text.resize(std::size_t(std::max<ssize_t>(::pread(err, text.data(), text.size(), 0), 0)));
    ::close(err);
    return {status, text};
}

} // namespace

// With too little memory for the picture, whatever runs short is reported and the run ends with
// status 0 or 2; it never aborts. The limits start a little above what the program needs
// without a picture (below that the system's libraries fail on their own while the window is
// made) and rise until the whole session goes through.
TEST(Script, AShortageOfMemoryEndsTheRunWithAReasonNeverAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here";
#endif
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("big.bmp"));
    // 3000 x 3000 pixels of 3 bytes are 27 million bytes, large enough for each further copy to
    // matter against steps of 16 MiB.
    QImage img(3000, 3000, QImage::Format_RGB888);
    img.fill(Qt::darkGreen);
    ASSERT_TRUE(img.save(picture, "BMP"));
    const QString dump = dir.filePath(QStringLiteral("d.json"));
    auto writeScript = [&](const QString& name, const QString& text) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // Fills in the paths of the dump and the mask. $PICTURE is left in the text for the
        // program, which is handed the picture as its second argument.
        f.write(text.arg(dump, dir.filePath(QStringLiteral("m.png"))).toUtf8());
        return path;
    };
    const QString empty = writeScript(QStringLiteral("empty.txt"), QStringLiteral("dump %1\n"));
    const QString session = writeScript(
        QStringLiteral("session.txt"),
        QStringLiteral("open $PICTURE\ntool rect\npress left 10 10\nrelease left 200 150\n"
                       "dump %1\nmask %2\n"));
    // The picture's width in the dump, or 0 where the run ended before or without it.
    auto run = [&](const QString& script, long long mib) {
        // A dump left by the run before would otherwise be read as this run's and report its
        // width.
        QFile::remove(dump);
        const auto [status, text] = RunUnderLimit(script, picture, mib);
        QFile f(dump);
        const int width =
            f.open(QIODevice::ReadOnly)
                ? QJsonDocument::fromJson(f.readAll()).object()[QStringLiteral("width")].toInt()
                : 0;
        return std::make_tuple(status, text, width);
    };
    // The search keeps one limit that fails and one that passes and halves the gap until it is 8
    // MiB or less. The lower end is taken as failing without a try; the upper one is tried first.
    // From 16 and 1024 the first middle is 520, and seven runs are enough.
    long long fails = 16, passes = 1024;
    ASSERT_EQ(std::get<0>(run(empty, passes)), 0);
    while (passes - fails > 8) {
        const long long mid = (fails + passes) / 2;
        (std::get<0>(run(empty, mid)) == 0 ? passes : fails) = mid;
    }
    bool whole = false;
    // Starts 32 MiB above the passing limit and goes up in steps of 16 for at most 33 runs,
    // stopping at the first whole session.
    for (long long mib = passes + 32; !whole && mib <= passes + 32 + 512; mib += 16) {
        SCOPED_TRACE(std::to_string(mib) + " MiB, the program alone needing " +
                     std::to_string(passes));
        const auto [status, text, width] = run(session, mib);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << text;
        // The exit code has a meaning only after a normal exit; after a signal -1 stands in and
        // fails the next check too.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        EXPECT_TRUE(code == 0 || code == 2) << code << "\n" << text;
        if (code == 2) {
            EXPECT_NE(text.find("Speicher"), std::string::npos) << text;
        }
        // Status 0 alone is not enough: a run may report a shortage and still end with 0. Whole
        // means that the big picture was loaded, its width was dumped and memory was not
        // mentioned.
        whole = code == 0 && width == 3000 && text.find("Speicher") == std::string::npos;
    }
    EXPECT_TRUE(whole) << "the session never went through";
}

namespace {

TEST(Script, ExportWritesCleanEdgesTrimmed) {
    QTemporaryDir dir;
    // $DIR is replaced here with this test's folder before RunScript sees the text, so the
    // exported files outlast the run.
    const Outcome o = RunScript(QStringLiteral(R"(
        menu restore
        tool ellipse
        press left 100 100
        move 200 160
        release left 200 160
        export $DIR/soft.png feather=6 trim=4
        export $DIR/hard.webp aa=0 format=webp
    )")
                                    .replace(QLatin1String("$DIR"), dir.path()));
    ASSERT_TRUE(o.result.ok) << o.result.line << ": " << o.result.message.toStdString();
    const QImage soft(dir.filePath(QStringLiteral("soft.png")));
    // The ellipse's 100 x 60 pixels, the feather's reach and the margin on every side.
    EXPECT_GT(soft.width(), 100 + 2 * 4);
    // With the margin of 4 on both sides the width is more than 108; at most the full feather of 6
    // and 2 pixels of slack come on top, so it stays below 124.
    EXPECT_LT(soft.width(), 100 + 2 * (6 + 4 + 2));
    EXPECT_GT(soft.height(), 60 + 2 * 4);
    EXPECT_EQ(qAlpha(soft.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(soft.pixel(soft.width() / 2, soft.height() / 2)), 255);
    // Counts the half-transparent pixels on the middle row, where the feather is crossed once on
    // the left and once on the right; the 8 wanted are about 4 for each side.
    int partial = 0;
    for (int x = 0; x < soft.width(); ++x) {
        const int a = qAlpha(soft.pixel(x, soft.height() / 2));
        partial += a > 0 && a < 255;
    }
    EXPECT_GE(partial, 8);
    const QImage hard(dir.filePath(QStringLiteral("hard.webp")));
    // Without trim the export keeps the full width of the picture.
    EXPECT_EQ(hard.width(), 320);
}

// The values lie just past what is allowed, such as 51 for a feather of 0 to 50. A setting without
// "=" is refused for its form, although "trim" is a known name.
TEST(Script, ExportSettingsAreChecked) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"export x.png feather=51", "„feather“ erwartet eine ganze Zahl von 0 bis 50"},
        {"export x.png aa=yes", "„aa“ erwartet eine ganze Zahl von 0 bis 1"},
        {"export x.png format=gif", "unbekanntes Format „gif“ (png oder webp)"},
        {"export x.png glow=1", "unbekannte Angabe „glow“ für export"},
        {"export x.png trim", "„trim“ ist keine Angabe der Form name=wert"},
    };
    for (const Case& c : cases) {
        const Outcome o = RunScript(QString::fromUtf8(c.text));
        EXPECT_FALSE(o.result.ok) << c.text;
        EXPECT_EQ(o.result.message.toStdString(), c.message) << c.text;
    }
}

} // namespace
