// trennwerk-script SCRIPT [PICTURE...]: replays a session of user actions headless.
#include <QApplication>

#include "app/ScriptRunner.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("trennwerk"));
    return script::Main(QApplication::arguments().mid(1));
}
