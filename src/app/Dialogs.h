// The main window's dialogs as small components with the properties the program sets and an
// Execute() that runs the real Qt dialog modally. A hook (tests, trennwerk-script) may answer
// instead of the user: it receives the component, may set FileName / Color, and returns whether
// the dialog was confirmed.
#pragma once
#include <QColor>
#include <QString>
#include <functional>

#include "platform/wintypes.h"

class QAbstractProxyModel;
class QFileDialog;
class QFileIconProvider;
class QObject;
class QWidget;

class TOpenDialog {
public:
    QString Filter;     // "Beschreibung|*.a;*.b|..." as the program keeps it
    QString DefaultExt; // ".png" or empty
    QString FileName;   // the chosen file after a confirmed Execute()
    bool Execute(QWidget* parent);
    static void SetHook(std::function<bool(TOpenDialog&)> hook);
};

class TSaveDialog {
public:
    QString Filter;
    QString DefaultExt;
    QString FileName;
    bool OverwritePrompt = true;
    bool Execute(QWidget* parent);
    static void SetHook(std::function<bool(TSaveDialog&)> hook);
};

class TColorDialog {
public:
    COLORREF Color = 0; // the setting: red in the low byte
    bool Execute(QWidget* parent);
    static void SetHook(std::function<bool(TColorDialog&)> hook);
};

// "Beschreibung|*.a;*.b|Other|*.c" -> "Beschreibung (*.a *.b);;Other (*.c)" for Qt's dialogs.
QString ToQtFilter(const QString& filter);

// What every file dialog of the program gets: German dates and sizes, columns fitted to their
// content, and types and icons decided by the file name alone, so browsing reads no file (a
// special file such as one under /proc could block a read for ever).
void ConfigureFileDialog(QFileDialog& dialog);
// The shared icon provider of the file dialogs: type and icon by name, never by content.
QFileIconProvider* NameOnlyIconProvider();
// A view on a QFileSystemModel that shows sizes and modification times the German way.
QAbstractProxyModel* MakeGermanFileModel(QObject* parent);
