// The installed desktop entry offers the program for every file type its open dialog reads.
#include <QFile>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>

#include "core/Pixmora3.h"

namespace {

// Returns the entries of the first MimeType= line; mid(9) skips that key. The list customarily
// ends in a semicolon, hence SkipEmptyParts. An unreadable file gives an empty list, which the
// test reports.
QStringList DesktopMimeTypes() {
    QFile f(QStringLiteral(TRENNWERK_BUILD_DATA_DIR "/de.morvane.trennwerk.desktop"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("MimeType=")))
            return line.mid(9).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    return {};
}

TEST(DesktopFile, NamesTheMimeTypeOfEveryPatternOfTheOpenFilter) {
    const QStringList listed = DesktopMimeTypes();
    ASSERT_FALSE(listed.isEmpty()) << "no MimeType= line in the configured desktop file";
    const QMimeDatabase db;
    // "Alle Bilddateien (...)|*.jpg;*.png;...|JPEG-Bilder (...)|..." : every second field.
    const QStringList fields = QString::fromUtf8(GetDIBOpenFilter()).split(QLatin1Char('|'));
    int patterns = 0;
    // Labels sit at even positions and their patterns at odd ones.
    for (qsizetype i = 1; i < fields.size(); i += 2)
        for (const QString& pattern : fields[i].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            ++patterns;
            // mid(1) drops the asterisk, so "*.jpg" becomes "bild.jpg". Matching by extension
            // alone means no such file has to exist.
            const QMimeType type = db.mimeTypeForFile(QStringLiteral("bild") + pattern.mid(1),
                                                      QMimeDatabase::MatchExtension);
            ASSERT_TRUE(type.isValid()) << pattern.toStdString();
            bool found = listed.contains(type.name());
            // The desktop entry may use an older name for the same type, so an alias counts too.
            for (const QString& alias : type.aliases()) found = found || listed.contains(alias);
            EXPECT_TRUE(found) << pattern.toStdString() << " -> " << type.name().toStdString();
        }
    // Keeps an empty or wrongly split filter from passing without a single check.
    EXPECT_GT(patterns, 5);
    // Nothing listed that the program cannot open.
    for (const QString& name : listed) {
        const QMimeType type = db.mimeTypeForName(name);
        ASSERT_TRUE(type.isValid()) << name.toStdString();
        bool offered = false;
        // The opposite direction: one glob of the type found in the filter text, in either letter
        // case, is enough.
        for (const QString& glob : type.globPatterns())
            offered = offered || fields.join(QLatin1Char(';')).contains(glob, Qt::CaseInsensitive);
        EXPECT_TRUE(offered) << name.toStdString() << " is not in the open filter";
    }
}

} // namespace
