// The document: loading a picture, fitting the view to a new picture, copies of a dib, and the
// history of states behind undo and redo, shared by every tool.
//
// Mask meaning, for every part of the program: bit 1 (drawn white) is transparent, bit 0 (drawn
// black) is opaque; mask pixel (x, y) belongs to picture pixel (x, y). maskdi always has the
// width and height of di.
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QScrollBar>
#include <cmath>
#include <cstring>

#include "doc/DibCopy.h"
#include "app/LoadProgress.h"
#include "app/MainUnit.h"
#include "files/SafeReplace.h"
#include "app/WaitCursor.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "core/Messages.h"
#include "core/Numeric.h"
#include "platform/sink.h"
#include "view/WorkAreaPainter.h"
#include "imaging/pixmora3.h"

namespace {

void ShowMemoryMessage() {
    doc::ShowNotEnoughMemory();
}

} // namespace

void TMainForm::LadeBild(const QString& fname) {
    // The imaging library takes UTF-8 names, so every name the user can pick reaches it intact.
    LadeBildBytes(fname.toUtf8());
}

void TMainForm::LadeBildBytes(const QByteArray& name) {
    WaitCursor wait;
    // A save into this file that was cut short is finished first.
    std::error_code ec;
    if (const auto file = std::filesystem::absolute(name.constData(), ec); !ec)
        fileio::FinishInterruptedSavesAndTell(file.parent_path());
    dib loaded{};
    bool cancelled = false;
    {
        // An open that takes long shows a dialog whose cancel ends the decoder helper.
        doc::LoadProgress progress(this, QStringLiteral("Das Bild wird geladen …"),
                                   QStringLiteral("Bild laden"));
        OpenDib(loaded, name.constData(), 0, static_cast<void*>(this));
        cancelled = progress.Cancelled();
    }
    if (!loaded.poi) {
        FreeDIB(loaded);
        wait.End();
        // A cancelled open needs no message: the user asked for it, and nothing changed.
        if (!cancelled) platform::MessageBox("Konnte das Bild nicht laden.", "", platform::MB_OK);
        return;
    }

    // The new mask is made before anything is freed, so a shortage leaves the document whole.
    dib mask{};
    newdib(mask, DIBWidth(loaded), DIBHeight(loaded), 1, nullptr, 0);
    if (!mask.poi) {
        FreeDIB(mask);
        FreeDIB(loaded);
        wait.End();
        ShowMemoryMessage();
        return;
    }
    std::memset(mask.poi, 0, std::size_t(DIBHeight(mask)) * std::size_t(mask.bytew));
    TakeOverDocument(loaded, mask);
}

void TMainForm::TakeOverDocument(dib& picture, dib& mask) {
    doc::SharedPicture owner = doc::OwnPicture(picture);
    if (!owner) {
        FreeDIB(picture);
        FreeDIB(mask);
        ShowMemoryMessage();
        return;
    }
    if (!history.Record(diShared, maskdi)) ShowMemoryMessage();
    HistoryChanged();
    // The old picture lives on while an entry of the history needs it.
    diShared = std::move(owner);
    di = picture;
    picture = dib{};
    FreeDIB(maskdi);
    maskdi = mask;
    mask = dib{};
    MarkUnchanged();
    FitNewPicture();
}

void TMainForm::FitNewPicture() {
    if (!FitView()) return; // nothing to fit (never the case after a load)

    // The cut starts centred 50 pixels below the picture.
    const std::int32_t W = DIBWidth(di), H = DIBHeight(di);
    SetStartPoint(double(W / 2), double(std::int64_t(H) + 50));
    PaintBox1Paint(this);
}

bool TMainForm::FitView() {
    const std::int32_t W = DIBWidth(di), H = DIBHeight(di);
    if (W <= 0 || H <= 0) return false;
    const std::int32_t PW = PaintBox1 ? PaintBox1->width() : 0;
    const std::int32_t PH = PaintBox1 ? PaintBox1->height() : 0;

    // About two thirds of the largest zoom at which the picture fits; the field clamps and rounds
    // each write, and the comparison reads the value it shows.
    zoomed->SetValue(double((2 * ((PW * 100) / W)) / 3.0L));
    const long double fh = (2 * ((PH * 100) / H)) / 3.0L;
    if (static_cast<long double>(zoomed->Value()) > fh) zoomed->SetValue(double(fh));

    // Centre the scaled picture.
    const long double z = zoomed->Value();
    const std::int64_t sw = numeric::TruncToInt32(W * z / 100.0L);
    const std::int64_t sh = numeric::TruncToInt32(H * z / 100.0L);
    ScrollBar1->setValue(int((sw - PW) / 2));
    ScrollBar2->setValue(int((sh - PH) / 2));
    return true;
}

dib TMainForm::MakeDIBCopy(const dib& d) {
    return doc::CopyDIB(d);
}

void TMainForm::MakeUndoCopy() {
    if (!history.Record(diShared, maskdi)) ShowMemoryMessage();
    HistoryChanged();
    // Every tool records the state right before it changes the mask.
    NoteChange();
}

void TMainForm::StepHistory(doc::History::Step (doc::History::*step)(doc::SharedPicture&, dib&)) {
    // A gesture under way goes on with the mask it started on.
    if (inrect || incircle || inpinsel) return;
    const doc::History::Step done = (history.*step)(diShared, maskdi);
    if (done == doc::History::Step::Nothing) return;
    if (done != doc::History::Step::Done) ShowMemoryMessage();
    HistoryChanged();
    if (done == doc::History::Step::Refused) return;
    // The cut path, zoom and scroll positions stay as they are.
    di = diShared ? *diShared : dib{};
    NoteChange();
    PaintBox1Paint(this);
}

void TMainForm::RckgngigalleWerkzeuge1Click() {
    StepHistory(&doc::History::Undo);
}

void TMainForm::WiederholenalleWerkzeuge1Click() {
    StepHistory(&doc::History::Redo);
}

void TMainForm::HistoryChanged() {
    undomaked = history.CanUndo();
    if (RckgngigalleWerkzeuge1) RckgngigalleWerkzeuge1->setEnabled(history.CanUndo());
    if (WiederholenalleWerkzeuge1) WiederholenalleWerkzeuge1->setEnabled(history.CanRedo());
}

void TMainForm::Orignialbildwiederherstellen1Click() {
    MakeUndoCopy();
    if (maskdi.poi)
        std::memset(maskdi.poi, 0, std::size_t(DIBHeight(maskdi)) * std::size_t(maskdi.bytew));
    PaintBox1Paint(this);
}
