// PNG files with transparency: "PNG Bild mit Transparenz öffnen...", "Speichern unter..." and
// "Bild speichern unter...". The file work is in PngRead and PngWrite (Qt-free); these handlers run
// the dialogs, swap the document only when everything has succeeded, and report failures.
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QProgressDialog>
#include <cstring>
#include <filesystem>

#include "app/MainUnit.h"
#include "app/WaitCursor.h"
#include "app/PngRead.h"
#include "app/PngWrite.h"
#include "platform/gdi/gdi.h"
#include "platform/sink.h"

namespace {

std::filesystem::path ToPath(const QString& name) {
#if defined(_WIN32)
    return std::filesystem::path(name.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(name).toStdString());
#endif
}

std::string Shown(const QString& name) {
    return QDir::toNativeSeparators(name).toStdString();
}

void ErrorBox(const std::string& text) {
    platform::MessageBox(text, "", platform::MB_OK | platform::MB_ICONERROR);
}

} // namespace

void TMainForm::PNGBildmitTransparenzffnen1Click() {
    OpenDialog2.DefaultExt = QStringLiteral(".png");
    OpenDialog2.Filter = QStringLiteral("PNG-Bild (*.png)|*.png");
    if (!OpenDialog2.Execute(this)) return;
    const QString name = OpenDialog2.FileName;

    WaitCursor busy;
    auto refuse = [&](const std::string& reason) {
        busy.End();
        ErrorBox("Die PNG-Datei „" + Shown(name) + "“ konnte nicht geöffnet werden.\n" + reason);
    };
    pngio::PngReader reader;
    if (!reader.Open(ToPath(name))) return refuse(reader.Error());
    const std::int32_t W = reader.Width(), H = reader.Height();

    // The new picture and mask are made before the old ones are freed: a shortage or a damaged
    // file leaves the document as it was.
    dib newdi{}, newmask{};
    newdib(newdi, W, H, 24, nullptr, 0);
    newdib(newmask, W, H, 1, nullptr, 0);
    gdi::TBitmap colours(24);
    if (!newdi.poi || !newmask.poi || !colours.SetSize(W, H)) {
        FreeDIB(newdi);
        FreeDIB(newmask);
        return refuse("Nicht genug Speicher für ein Bild von " + std::to_string(W) + " × " +
                      std::to_string(H) + " Bildpunkten.");
    }
    // Every mask bit is written: 0 where alpha is at its maximum, else 1.
    std::memset(newmask.poi, 0, std::size_t(H) * std::size_t(newmask.bytew));

    // Colours are decoded into a 24-bit bitmap of the drawing layer and taken from it with
    // GetDIBits into the dib's bottom-up rows; the mask goes straight into its rows.
    pngio::ReadTarget target;
    target.bgr = gdi::Bits(colours.Handle());
    target.bgrStride = gdi::Stride(colours.Handle());
    target.mask = DIBRow(newmask, 0);
    target.maskStride = -std::ptrdiff_t(newmask.bytew);
    const bool decoded = reader.Read(target);
    const bool copied =
        decoded && gdi::GetDIBits(bit ? bit->Canvas() : nullptr, colours.Handle(), 0,
                                  std::uint32_t(H), newdi.poi, newdi.pmi, gdi::DIB_RGB_COLORS) == H;
    if (!copied) {
        FreeDIB(newdi);
        FreeDIB(newmask);
        return refuse(decoded ? std::string("Die Farben ließen sich nicht übernehmen.")
                              : reader.Error());
    }

    FreeDIB(di);
    FreeDIB(maskdi);
    di = newdi;
    maskdi = newmask;
    MarkUnchanged();
    // The undo snapshot stays: the whole-image undo can still bring back the previous picture.
    busy.End();
    FitNewPicture();
}

void TMainForm::SavePicBtnClick() {
    SaveDialog1.DefaultExt = QStringLiteral(".png");
    SaveDialog1.Filter = QStringLiteral("PNG-Dateien (*.png)|*.png");
    SaveDialog1.OverwritePrompt = true;
    if (!SaveDialog1.Execute(this)) return;
    const QString name = SaveDialog1.FileName;

    WaitCursor busy;
    // Shown only when saving takes longer than a moment; it can cancel, which keeps an existing
    // file of that name.
    QProgressDialog progress(QStringLiteral("Das Bild wird gespeichert …"),
                             QStringLiteral("Abbrechen"), 0, std::max(DIBHeight(di), 1), this);
    progress.setWindowTitle(QStringLiteral("Bild speichern"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(700);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    std::string error;
    const pngio::SaveResult result =
        pngio::WritePng(ToPath(name), di, maskdi, &error, [&](std::int32_t done, std::int32_t) {
            progress.setValue(done);
            return !progress.wasCanceled();
        });
    progress.close();
    busy.End();
    if (result == pngio::SaveResult::Ok) MarkUnchanged();
    if (result == pngio::SaveResult::Failed)
        ErrorBox("Das Bild konnte nicht als „" + Shown(name) + "“ gespeichert werden.\n" + error +
                 "\nEine vorhandene Datei dieses Namens ist unverändert.");
    else if (result == pngio::SaveResult::PartlyWritten)
        ErrorBox("Das Bild konnte nicht als „" + Shown(name) + "“ gespeichert werden.\n" + error);
}

void TMainForm::Bildspeichernunter1Click() {
    SavePicBtnClick();
}
