/*
 * Turns the properties of the three dialog components into modal Qt dialogs and writes the user's
 * choice back only when it is confirmed. Each Execute first asks its hook; without one, the open
 * and save dialogs share RunFileDialog and the colour dialog runs QColorDialog directly.
 * RunFileDialog configures the dialog before it applies mode, filter, suffix and file name. The
 * hooks are process-wide, one per component class, so a hook answers for all instances of its
 * class.
 */
#include "app/Dialogs.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QStringList>
#include <QTreeView>

namespace {
// The function-local static is built on first use, so a hook can be set even during static
// initialisation elsewhere. An empty function means the real dialog runs.
std::function<bool(TOpenDialog&)>& OpenHook() {
    static std::function<bool(TOpenDialog&)> hook;
    return hook;
}
std::function<bool(TSaveDialog&)>& SaveHook() {
    static std::function<bool(TSaveDialog&)> hook;
    return hook;
}
std::function<bool(TColorDialog&)>& ColorHook() {
    static std::function<bool(TColorDialog&)> hook;
    return hook;
}

class NameOnlyProvider final : public QFileIconProvider {
public:
    using QFileIconProvider::icon;
    // The first two cases settle folders and anything that is not a regular file before a name
    // lookup. A regular file then tries its type's own theme icon, next the generic one of its
    // family, and last the plain file icon, so a sparse icon theme still yields an icon.
    QIcon icon(const QFileInfo& info) const override {
        if (info.isDir()) return icon(QAbstractFileIconProvider::Folder);
        if (!info.isFile()) return icon(QAbstractFileIconProvider::File);
        const QMimeType type = ByName(info);
        QIcon themed = QIcon::fromTheme(type.iconName());
        if (themed.isNull()) themed = QIcon::fromTheme(type.genericIconName());
        return themed.isNull() ? icon(QAbstractFileIconProvider::File) : themed;
    }
    QString type(const QFileInfo& info) const override {
        // Folders, drives and links are told apart from the file's entry alone.
        if (!info.isFile()) return QFileIconProvider::type(info);
        const QMimeType type = ByName(info);
        return type.comment().isEmpty() ? type.name() : type.comment();
    }

private:
    // MatchExtension keeps the database from opening the file to sniff it. An unknown extension
    // gives the default binary type rather than an invalid one, so callers need no check.
    static QMimeType ByName(const QFileInfo& info) {
        return QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
    }
};

// The size and date columns of QFileSystemModel follow the system locale, which may not be
// German; these two are formatted here.
class GermanFileModel final : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    // Columns 1 and 3 are size and modification time in QFileSystemModel. Other columns and roles,
    // or a source of another class, fall through unchanged.
    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || (index.column() != 1 && index.column() != 3))
            return QIdentityProxyModel::data(index, role);
        // The file model accepts only its own indexes, so the proxy's index has to be mapped
        // before the queries below.
        const QModelIndex source = mapToSource(index);
        const QLocale german(QLocale::German, QLocale::Germany);
        if (index.column() == 3)
            return german.toString(files->lastModified(source), QStringLiteral("dd.MM.yyyy HH:mm"));
        if (files->isDir(source)) return QString();
        // The traditional format divides by 1024 but keeps the kB and MB units: 1536 bytes show as
        // 1,5 kB.
        return german.formattedDataSize(files->size(source), 1, QLocale::DataSizeTraditionalFormat);
    }
};

QString Suffix(const QString& defaultExt) {
    QString s = defaultExt;
    while (s.startsWith(QLatin1Char('.'))) s.remove(0, 1);
    return s;
}

// Runs a file dialog set up from the component's properties; the chosen file or empty.
QString RunFileDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QString& filter,
                      const QString& defaultExt, const QString& fileName, bool overwritePrompt) {
    QFileDialog dlg(parent);
    // This comes first because it switches to Qt's own widgets, which the later settings then act
    // on.
    ConfigureFileDialog(dlg);
    dlg.setAcceptMode(mode);
    dlg.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile
                                                    : QFileDialog::AnyFile);
    const QString qtFilter = ToQtFilter(filter);
    // Splitting at ";;" undoes the join in ToQtFilter, giving one entry per filter. An empty
    // filter leaves Qt's default in place.
    if (!qtFilter.isEmpty()) dlg.setNameFilters(qtFilter.split(QStringLiteral(";;")));
    if (!defaultExt.isEmpty()) dlg.setDefaultSuffix(Suffix(defaultExt));
    if (!overwritePrompt) dlg.setOption(QFileDialog::DontConfirmOverwrite);
    if (!fileName.isEmpty()) dlg.selectFile(fileName);
    // Room for the German column titles and long file names.
    dlg.resize(dlg.sizeHint().expandedTo(QSize(780, 480)));
    if (dlg.exec() != QDialog::Accepted) return {};
    const QStringList files = dlg.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}
} // namespace

// The dialog does not take ownership of an icon provider, so one static object serves them all and
// outlives each dialog.
QFileIconProvider* NameOnlyIconProvider() {
    static NameOnlyProvider provider;
    return &provider;
}

QAbstractProxyModel* MakeGermanFileModel(QObject* parent) {
    return new GermanFileModel(parent);
}

void ConfigureFileDialog(QFileDialog& dialog) {
    // Qt's own dialog, so that the settings below apply on every desktop.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::DontUseCustomDirectoryIcons);
    dialog.setIconProvider(NameOnlyIconProvider());
    // The dialog is the parent and so deletes the proxy; it also sets its own file model as the
    // proxy's source.
    dialog.setProxyModel(MakeGermanFileModel(&dialog));
    dialog.setViewMode(QFileDialog::Detail);
    // The view is looked up by Qt's internal object name. If it is not found, the dialog still
    // works with default column widths.
    if (auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = view->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::ResizeToContents);
        // Must follow the call for all sections, which would otherwise overwrite it: the name
        // column takes the space the others leave.
        header->setSectionResizeMode(0, QHeaderView::Stretch);
    }
}

QString ToQtFilter(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList out;
    static const QRegularExpression trailingPatterns(QStringLiteral("\\s*\\([^()]*\\)\\s*$"));
    // Parts are read in pairs, and a leftover last part is ignored. "Bilder (*.png)|*.png; *.jpg|"
    // splits into three parts, of which the first two become "Bilder (*.png *.jpg)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i].trimmed();
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& p : patterns) p = p.trimmed();
        if (patterns.isEmpty()) continue;
        // Qt shows the pattern list itself; a description that repeats it would show it twice.
        description.remove(trailingPatterns);
        if (description.isEmpty()) description = patterns.join(QLatin1Char(' '));
        out << description + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                   QLatin1Char(')');
    }
    return out.join(QStringLiteral(";;"));
}

// On cancel FileName keeps its old value. The last argument, false, only turns off the overwrite
// question, which has no role when opening.
bool TOpenDialog::Execute(QWidget* parent) {
    if (OpenHook()) return OpenHook()(*this);
    const QString chosen =
        RunFileDialog(parent, QFileDialog::AcceptOpen, Filter, DefaultExt, FileName, false);
    if (chosen.isEmpty()) return false;
    FileName = chosen;
    return true;
}

// Passing an empty function removes the hook and brings the real dialog back.
void TOpenDialog::SetHook(std::function<bool(TOpenDialog&)> hook) {
    OpenHook() = std::move(hook);
}

bool TSaveDialog::Execute(QWidget* parent) {
    if (SaveHook()) return SaveHook()(*this);
    const QString chosen = RunFileDialog(parent, QFileDialog::AcceptSave, Filter, DefaultExt,
                                         FileName, OverwritePrompt);
    if (chosen.isEmpty()) return false;
    FileName = chosen;
    return true;
}

void TSaveDialog::SetHook(std::function<bool(TSaveDialog&)> hook) {
    SaveHook() = std::move(hook);
}

// Color is both the preselected colour and the result; it is unpacked into red, green and blue and
// packed again only after a confirmed, valid choice.
bool TColorDialog::Execute(QWidget* parent) {
    if (ColorHook()) return ColorHook()(*this);
    QColorDialog dlg(QColor(GetRValue(Color), GetGValue(Color), GetBValue(Color)), parent);
    if (dlg.exec() != QDialog::Accepted) return false;
    const QColor c = dlg.selectedColor();
    if (!c.isValid()) return false;
    Color = RGB(std::uint8_t(c.red()), std::uint8_t(c.green()), std::uint8_t(c.blue()));
    return true;
}

void TColorDialog::SetHook(std::function<bool(TColorDialog&)> hook) {
    ColorHook() = std::move(hook);
}
