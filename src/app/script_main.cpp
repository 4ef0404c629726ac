// trennwerk-script SCRIPT [PICTURE...]: replays a session of user actions headless.
#include <QApplication>
#include <cstdio>

#include "app/ScriptRunner.h"

namespace {
// Qt's own chatter of the offscreen platform is no use to someone running a batch; fatal
// messages still go through.
void QuietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (type == QtFatalMsg || type == QtCriticalMsg)
        std::fprintf(stderr, "%s\n", msg.toLocal8Bit().constData());
}
} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("TRENNWERK_SCRIPT_VERBOSE"))
        qInstallMessageHandler(QuietQtMessages);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("trennwerk"));
    return script::Main(QApplication::arguments().mid(1));
}
