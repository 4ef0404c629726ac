#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow w;
    w.setWindowTitle(QStringLiteral("Morvane Trennwerk 1.0"));
    w.resize(734, 512);
    w.show();
    return app.exec();
}
