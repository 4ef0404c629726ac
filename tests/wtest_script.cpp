// End-to-end sessions through trennwerk-script's runner on the real main window.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "app/ScriptRunner.h"

namespace {

struct Outcome {
    script::RunResult result;
    QList<QJsonObject> dumps;
};

// Runs the script text; "dump" lines write into a temporary folder and are read back in order.
Outcome RunScript(const QString& text) {
    QTemporaryDir dir;
    QString body = text;
    body.replace(QLatin1String("$DIR"), dir.path());
    QList<script::Line> lines;
    QString error;
    int errorLine = 0;
    EXPECT_TRUE(script::Parse(body, &lines, &error, &errorLine)) << error.toStdString();
    Outcome o;
    o.result = script::Run(lines, QString());
    QStringList dumps =
        QDir(dir.path()).entryList({QStringLiteral("dump*.json")}, QDir::Files, QDir::Name);
    for (const QString& d : dumps) {
        QFile f(dir.filePath(d));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        o.dumps.append(QJsonDocument::fromJson(f.readAll()).object());
    }
    return o;
}

QJsonArray Pt(int x, int y) {
    return QJsonArray{x, y};
}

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
    EXPECT_EQ(d[QStringLiteral("transparentPixels")].toDouble(), 50.0 * 50.0);
    EXPECT_TRUE(d[QStringLiteral("undomaked")].toBool());
    EXPECT_EQ(d[QStringLiteral("sx")].toDouble(), 10.0);
}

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
    const double outside = 320.0 * 320.0 - 100.0 * 50.0;
    EXPECT_EQ(o.dumps[0][QStringLiteral("transparentPixels")].toDouble(), outside);
    EXPECT_EQ(o.dumps[1][QStringLiteral("transparentPixels")].toDouble(), outside);
    EXPECT_EQ(o.dumps[0][QStringLiteral("maskSha256")], o.dumps[1][QStringLiteral("maskSha256")]);
    EXPECT_EQ(o.dumps[1][QStringLiteral("width")].toInt(), 320);
}

TEST(Script, BrushStrokeUndoneWithTheWholeImageUndo) {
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
    )"));
    ASSERT_TRUE(o.result.ok) << o.result.line << ": " << o.result.message.toStdString();
    ASSERT_EQ(o.dumps.size(), 2);
    // A width-11 dab is 81 pixels; 30 more columns of a disc 11 wide add 11 pixels each.
    EXPECT_EQ(o.dumps[0][QStringLiteral("transparentPixels")].toDouble(), 81.0 + 30.0 * 11.0);
    EXPECT_EQ(o.dumps[1][QStringLiteral("transparentPixels")].toDouble(), 0.0);
    EXPECT_FALSE(o.dumps[1][QStringLiteral("undomaked")].toBool());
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

} // namespace
