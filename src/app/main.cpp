#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "app/Icons.h"
#include "app/MainUnit.h"
#include "files/SafeReplace.h"
#include "app/MessageSink.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Trennwerk"));
    QApplication::setWindowIcon(MakeIcon(IconId::App));

    // Qt's own texts (standard buttons, file and colour dialogs) in German.
    QTranslator qtTexts;
    if (qtTexts.load(QStringLiteral("qtbase_de"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

    QtPlatformSink sink;
    platform::SetSink(&sink);

    // Saves cut short where the picture's folder may not be written keep their records here.
    std::error_code noTemp;
    if (const auto temp = std::filesystem::temp_directory_path(noTemp); !noTemp)
        fileio::FinishInterruptedSavesAndTell(temp);

    // Qt has taken its own options out of argv; the first remaining argument is the picture.
    // Its bytes go to the loader as the system gave them: on Linux a name need not be valid
    // UTF-8, and no conversion to text and back would keep such a name.
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);

    int rc = 0;
    {
        TMainForm mainForm(args);
        if (argc > 1) mainForm.startPicture = QByteArray(argv[1]);
        mainForm.show();
        rc = QApplication::exec();
    }
    platform::SetSink(nullptr);
    return rc;
}
