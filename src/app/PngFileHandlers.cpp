// PNG files with transparency: "PNG Bild mit Transparenz öffnen...", "Speichern unter..." and
// "Bild speichern unter...". The file work is in PngRead and PngWrite (Qt-free); these handlers run
// the dialogs, swap the document only when everything has succeeded, and report failures.
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <cstring>
#include <filesystem>

#include "doc/DibCopy.h"
#include "app/MainUnit.h"
#include "app/WaitCursor.h"
#include "app/LoadProgress.h"
#include "files/PngOpen.h"
#include "files/PngWrite.h"
#include "app/SaveRun.h"
#include "platform/gdi/gdi.h"
#include "platform/sink.h"

std::filesystem::path ToPath(const QString& name) {
#if defined(_WIN32)
    return std::filesystem::path(name.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(name).toStdString());
#endif
}

namespace {

std::string Shown(const QString& name) {
    return QDir::toNativeSeparators(name).toStdString();
}

void ErrorBox(const std::string& text) {
    platform::MessageBox(text, "", platform::MB_OK | platform::MB_ICONERROR);
}

} // namespace

void TMainForm::PreparePngOpenDialog() {
    OpenDialog2.DefaultExt = QStringLiteral(".png");
    OpenDialog2.Filter = QStringLiteral("PNG-Bild (*.png)|*.png");
}

void TMainForm::PNGBildmitTransparenzffnen1Click() {
    PreparePngOpenDialog();
    if (!OpenDialog2.Execute(this)) return;
    const QString name = OpenDialog2.FileName;

    WaitCursor busy;
    // Decoded by a helper program; an open that takes long shows a dialog whose cancel ends it.
    dib got[2] = {};
    std::string reason;
    pngio::OpenResult result;
    {
        doc::LoadProgress progress(this, QStringLiteral("Das Bild wird geladen …"),
                                   QStringLiteral("PNG-Bild laden"));
        result = pngio::OpenTransparencyPng(ToPath(name), got, &reason);
    }
    busy.End();
    // A cancelled open needs no message: the user asked for it, and nothing changed.
    if (result == pngio::OpenResult::Cancelled) return;
    if (result == pngio::OpenResult::Refused) {
        ErrorBox("Die PNG-Datei „" + Shown(name) + "“ konnte nicht geöffnet werden.\n" + reason);
        return;
    }

    // The new picture and mask were made before the old ones go: a shortage or a damaged file
    // leaves the document as it was.
    TakeOverDocument(got[0], got[1]);
}

bool RunSaving(TMainForm& form, saving::Kind kind, const QString& name, saving::Work work,
               std::function<void(pngio::SaveResult)> done) {
    auto job = std::make_unique<saving::Job>();
    job->kind = kind;
    job->name = name;
    job->work = std::move(work);
    job->state = form.ChangeState();
    job->picture = form.diShared;
    // The mask goes on changing in the window; the save has a copy of its own.
    if (!job->picture || !doc::TryCopyDIB(form.maskdi, job->mask)) {
        doc::ShowNotEnoughMemory();
        return false;
    }
    job->done = [done = std::move(done)](const saving::Job& j) {
        if (done) done(j.result);
        if (j.result == pngio::SaveResult::Failed)
            ErrorBox("Das Bild konnte nicht als „" + Shown(j.name) + "“ gespeichert werden.\n" +
                     j.error + "\nEine vorhandene Datei dieses Namens ist unverändert.");
        else if (j.result == pngio::SaveResult::PartlyWritten)
            ErrorBox("Das Bild konnte nicht als „" + Shown(j.name) + "“ gespeichert werden.\n" +
                     j.error);
    };
    form.saver->Add(std::move(job));
    return true;
}

void TMainForm::SavePicBtnClick() {
    SaveDialog1.DefaultExt = QStringLiteral(".png");
    SaveDialog1.Filter = QStringLiteral("PNG-Dateien (*.png)|*.png");
    SaveDialog1.OverwritePrompt = true;
    if (!SaveDialog1.Execute(this)) return;
    const QString name = SaveDialog1.FileName;
    const std::filesystem::path target = ToPath(name);
    const std::uint64_t state = ChangeState();
    RunSaving(
        *this, saving::Kind::Save, name,
        [target](const dib& picture, const dib& mask, const pngio::SaveProgress& progress,
                 std::string* error) {
            return pngio::WritePng(target, picture, mask, error, progress);
        },
        [this, state](pngio::SaveResult result) {
            if (result == pngio::SaveResult::Ok) MarkSaved(state);
        });
}

void TMainForm::Bildspeichernunter1Click() {
    SavePicBtnClick();
}
