// TMainForm: the main window, which holds the whole state of the program (picture, mask, history,
// cut path, gesture flags, view controls). Declared here once; the handlers that belong
// to another subsystem are defined in that subsystem's folder (view/, cut/, tools/), the
// algorithms behind them are Qt-free functions beside them.
//
// Glossary of the names that do not explain themselves (German words in brackets):
//   di, maskdi          the picture and its one-bit mask (bit 1: transparent), bottom-up rows
//   undomaked           the history holds a state to go back to [undo made]
//   bit                 the off-screen bitmap the work area is drawn into, then shown at once
//   vek, avek           the cut path (TDynaArray of TVekPunkt) and its current point
//   sx, sy              the current cut point, in picture pixels with fractions
//   Schneiden           one cut step [cut] from (sx, sy) in the direction and length of the fields
//   PruefeAbschneiden   the separation test after each step [check cutting off]: a closed loop
//                       asks which part to keep (TBehaltenForm, cut/behaltenFUnit.h)
//   dopinsel            one dab of the transparency brush [do brush]; BrushLine joins dabs
//   LadeBild            load a picture [load picture]
//   inrect, incircle    a rectangle or ellipse selection is being dragged, from startx, starty
//                       to endx, endy (picture pixels)
//   infreihand          a freehand cut is under way [in freehand]
//   inpinsel            a brush stroke is under way, leftbutton: with the left button (makes
//                       transparent), pinselx, pinsely: its last dab
//   inhand              a hand drag is under way, from dragxx, dragyy (work-area pixels) with
//                       the scroll positions ooffx, ooffy at its start
//   freihandx, freihandy  the pointer in work-area pixels, for the brush outline
//   notimer             a cut step from CutBtn: no repetition
//   openfirst           the window has been shown once (the command-line picture is loaded then)
//   paintforexport      paint the picture at the zoom without scrolling, for saving
//   zoomed              zoom in percent; SchnittEd: cut length [cut], richtungEd: direction in
//                       degrees, 0 up, clockwise [direction]; PinselDickeEd: brush width
//   Label1..4           the captions of zoomed, richtungEd, SchnittEd and PinselDickeEd
//   Panel1              the top panel; ToolBar2: the tool bar on the left (app/ToolTable.h)
//   SchneidenBtn        cut-step tool; ZeigerBtn: start point [pointer]; HandBtn: move the view;
//                       LinieBtn: line [line]; FreihandBtn: freehand; PinselBtn: brush [brush];
//                       RectBtn, CircleBtn: rectangle and ellipse selection; MagnetBtn:
//                       magnetic cut along the picture's edges
//   CutBtn, UndoBtn     one cut step, take the last step back
//   PaintBox1           the work area, inside ScrollBox1
//   ScrollBar1          horizontal scroll position; ScrollBar2: vertical
//   Timer1              500 ms delay before a held cut step repeats; Timer2: 100 ms repeat
//   ColorDialog1..5     colours of the circle at the cut point, the path so far, the next cut,
//                       the direction line and the background
//   OpenDialog1         open a picture; OpenDialog2: open a PNG with transparency; SaveDialog1:
//                       save as PNG
//   saver               the saves running in the background (app/SaveRun.h)
//   FormStorage1        the stored placement and colours (app/Settings.cpp)
//   Datei1, Bearbeien1, Einstellungen1  the menus File, Edit, Settings; their entries are named
//                       after their captions without spaces or umlauts (Bildffnen1: "Bild
//                       öffnen...")
#pragma once
#include <QByteArray>
#include <QCursor>
#include <QMainWindow>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "doc/DibCopy.h"
#include "doc/History.h"
#include "app/Dialogs.h"
#include "core/Pixmora3.h"
#include "core/morvane.h"
#include "cut/Livewire.h"
#include "cut/PathPoint.h"
#include "platform/gdi/gdi.h"

class QAction;
class QWheelEvent;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QScrollBar;
class QTimer;
class QToolBar;
class QToolButton;
class QWidget;
class TPaintBox;
class TRxSpinEdit;
struct ToolRow;
namespace view {
class PathLayer;
}
namespace saving {
class BackgroundSaver;
}

enum TMouseButton { mbLeft = 0, mbRight = 1, mbMiddle = 2 };

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // args: the command-line arguments after the program name; the first is loaded at FormShow.
    explicit TMainForm(QStringList args = {}, QWidget* parent = nullptr);
    ~TMainForm() override;

    // ---- state, in declaration order ----
    dib maskdi{};
    dib di{};
    // Owns di's memory; shared with the history's entries, so a picture is never copied for them.
    doc::SharedPicture diShared;
    // The states before each change, to undo, and those an undo left, to redo.
    doc::History history;
    std::unique_ptr<gdi::TBitmap> bit;
    std::shared_ptr<view::PathLayer> pathLayer; // the cut path's pixels kept for `bit`
    bool undomaked = false;
    bool inrect = false, incircle = false, infreihand = false, leftbutton = false, inpinsel = false,
         inhand = false;
    bool notimer = false;
    bool openfirst = false;
    bool paintforexport = false;
    std::int32_t freihandx = 0, endx = 0, endy = 0, startx = 0, starty = 0, freihandy = 0,
                 pinselx = 0, pinsely = 0;
    std::int32_t ooffx = 0, ooffy = 0, dragxx = 0, dragyy = 0;
    double sx = 0.0, sy = 0.0;
    TVekPunkt* avek = nullptr;
    std::unique_ptr<TDynaArray> vek;

    // ---- controls (member name == objectName) ----
    QWidget* Panel1 = nullptr;
    QPushButton* OpenPicBtn = nullptr;
    QPushButton* SavePicBtn = nullptr;
    QLabel* Label1 = nullptr;
    TRxSpinEdit* zoomed = nullptr;
    QLabel* Label3 = nullptr;
    TRxSpinEdit* SchnittEd = nullptr;
    QLabel* Label2 = nullptr;
    TRxSpinEdit* richtungEd = nullptr;
    QLabel* Label4 = nullptr;
    TRxSpinEdit* PinselDickeEd = nullptr;
    QPushButton* CutBtn = nullptr;
    QPushButton* UndoBtn = nullptr;
    QToolBar* ToolBar2 = nullptr;
    QToolButton* SchneidenBtn = nullptr;
    QToolButton* ZeigerBtn = nullptr;
    QToolButton* HandBtn = nullptr;
    QToolButton* LinieBtn = nullptr;
    QToolButton* FreihandBtn = nullptr;
    QToolButton* MagnetBtn = nullptr;
    QToolButton* PinselBtn = nullptr;
    QToolButton* RectBtn = nullptr;
    QToolButton* CircleBtn = nullptr;
    QScrollArea* ScrollBox1 = nullptr;
    TPaintBox* PaintBox1 = nullptr;
    QScrollBar* ScrollBar2 = nullptr;
    QScrollBar* ScrollBar1 = nullptr;
    QTimer* Timer1 = nullptr;
    QTimer* Timer2 = nullptr;
    TOpenDialog OpenDialog1;
    TOpenDialog OpenDialog2;
    TSaveDialog SaveDialog1;
    TColorDialog ColorDialog1, ColorDialog2, ColorDialog3, ColorDialog4, ColorDialog5;
    // menu entries
    QMenu* Datei1 = nullptr;
    QAction* Bildffnen1 = nullptr;
    QAction* PNGBildmitTransparenzffnen1 = nullptr;
    QAction* Bildspeichernunter1 = nullptr;
    QAction* Exportieren1 = nullptr;
    QAction* Speichernabbrechen1 = nullptr; // shown while a save runs
    QAction* Beenden1 = nullptr;
    QMenu* Bearbeien1 = nullptr;
    QAction* RckgngigalleWerkzeuge1 = nullptr;
    QAction* WiederholenalleWerkzeuge1 = nullptr;
    QAction* RckgngigeinenSchrittbeimSchneiden1 = nullptr;
    QAction* Orignialbildwiederherstellen1 = nullptr;
    QMenu* Einstellungen1 = nullptr;
    QAction* LinienfarbeKreis1 = nullptr;
    QAction* LinienfarbeschongeschnitteneLinie1 = nullptr;
    QAction* LinienfarbenchsterSchnitt1 = nullptr;
    QAction* LinienfarbeSchnittrichtung1 = nullptr;
    QAction* Hintergrundfarbe1 = nullptr;
    QAction* TransparenzalsSchachbrettanzeigen1 = nullptr; // check entry, stored in the settings

    // ---- app/: start, window, forwards, colours, settings ----
    void FormCreate();
    void FormShow();
    void FormDestroy();
    void OpenPicBtnClick();
    void Bildffnen1Click();
    void Beenden1Click();
    void Bearbeien1Click();
    void LinienfarbeKreis1Click();
    void LinienfarbeschongeschnitteneLinie1Click();
    void LinienfarbenchsterSchnitt1Click();
    void LinienfarbeSchnittrichtung1Click();
    void Hintergrundfarbe1Click();
    void TransparenzalsSchachbrettanzeigen1Click();
    void SchneidenBtnClick();
    void ZeigerBtnClick();
    void HandBtnClick();
    void LinieBtnClick();
    void FreihandBtnClick();
    void MagnetBtnClick();
    void PinselBtnClick();
    void RectBtnClick();
    void CircleBtnClick();
    // Selects a row of the tool table (app/ToolTable.h), as its button's click does.
    void SelectTool(const ToolRow& tool);
    // The selected tool's row; none only while the tool bar is being built.
    const ToolRow* CheckedTool() const;
    void ReadFormStorage(); // FormStorage1: placement and colours
    // The name the per-user settings are kept under (the program's file name).
    static QString SettingsName();
    void WriteFormStorage();

    // ---- app/: document, loading, history (undo and redo) ----
    void LadeBild(const QString& fname);
    // The same with the name's bytes as the system gave them: a name on the command line need
    // not be valid UTF-8.
    void LadeBildBytes(const QByteArray& systemName);
    // The picture named on the command line, loaded at the first show (before args).
    QByteArray startPicture;
    void FitNewPicture();
    dib MakeDIBCopy(const dib& d);
    // A loaded picture and its mask become the document (both taken over, left empty): the state
    // before is recorded in the history, then the view fits the new picture.
    void TakeOverDocument(dib& picture, dib& mask);
    // Records the state before a change in the history; every tool calls it before the mask
    // changes.
    void MakeUndoCopy();
    void RckgngigalleWerkzeuge1Click();
    void WiederholenalleWerkzeuge1Click();
    void Orignialbildwiederherstellen1Click();

    // ---- app/: PNG files ----
    void PNGBildmitTransparenzffnen1Click();
    // OpenDialog2's extension and filter, set at the start and again before each open.
    void PreparePngOpenDialog();
    void SavePicBtnClick();
    void Bildspeichernunter1Click();
    // "Exportieren...": clean edges, PNG or WebP (app/ExportDialog.cpp).
    void Exportieren1Click();

    // ---- app/: saving in the background (SaveRun.h) ----
    std::unique_ptr<saving::BackgroundSaver> saver;
    // Cancels the running save and those waiting.
    void Speichernabbrechen1Click();
    // Returns when every save has ended (the events go on meanwhile).
    void WaitForSaving();
    // The window's title shows the saving's progress; "Speichern abbrechen" is there while it
    // runs.
    void SavingChanged();

    // ---- view/: viewport, painting ----
    void ScreenToImage(std::int32_t X, std::int32_t Y, std::int32_t& x, std::int32_t& y);
    void ImageToScreen(double x, double y, std::int32_t& X, std::int32_t& Y);
    void zoomedChange();
    void richtungEdChange();
    void SchnittEdChange();
    void ScrollBar1Change();
    void ScrollBar2Change();
    void HandMouseDown(std::int32_t X, std::int32_t Y);
    void HandMouseMove(std::int32_t X, std::int32_t Y);
    void HandMouseUp();
    void FormMouseWheelDown();
    void FormMouseWheelUp();
    // Draws the work area into `bit` and shows it at once.
    void PaintBox1Paint(QObject* Sender = nullptr);
    // Draws the work area into `bit` only (also used by the widget's own paint events).
    void RenderWorkArea();
    // Set while several changes make up one repaint: PaintBox1Paint waits for the last.
    bool holdPaint = false;

    // ---- cut/: cut path, cut step, separation test ----
    void Schneiden();
    void UndoBtnClick();
    void RckgngigeinenSchrittbeimSchneiden1Click();
    void CutBtnClick();
    void Timer1Timer();
    void Timer2Timer();
    void PruefeAbschneiden();
    // The cut path becomes the single point (x, y), truncated to whole pixels; (x, y) becomes the
    // current cut point.
    void SetStartPoint(double x, double y);

    // ---- tools/: pointer input, selection, brush ----
    void PaintBox1MouseDown(TMouseButton Button, std::int32_t X, std::int32_t Y);
    void PaintBox1MouseMove(std::int32_t X, std::int32_t Y);
    void PaintBox1MouseUp(TMouseButton Button, std::int32_t X, std::int32_t Y);
    void CutToPoint(std::int32_t x, std::int32_t y);
    enum class SelectionShape { Rectangle, Ellipse };
    void ApplySelection(SelectionShape shape);
    void dopinsel(std::int32_t nx, std::int32_t ny, std::int32_t col);
    void BrushLine(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
                   std::int32_t col);
    // True while a cut-step press's step has opened the keep-part dialog (no repetition then).
    bool stepOpenedDialog = false;

    // ---- tools/: magnetic cut ----
    // The edge search of the picture; its costs are kept until another picture is shown.
    cut::Livewire livewire;
    // The live path from the current cut point to the (snapped) pointer; empty: none shown.
    std::vector<cut::PathPoint> livePath;
    void MagnetMouseDown(TMouseButton Button, std::int32_t X, std::int32_t Y);
    void MagnetMouseMove(std::int32_t X, std::int32_t Y);
    // The snapped pointer the live path is for, and whether its search goes on in later turns
    // of the event loop (MagnetContinue).
    cut::PathPoint magnetTarget{};
    bool magnetPending = false;
    void MagnetContinue();
    void DropLivePath();

    // ---- unsaved work: every path that changes the picture or the mask counts a change; opening
    // and saving mark the count as kept. Closing asks while they differ. ----
    void NoteChange() { ++changeCount_; }
    void MarkUnchanged() { savedChangeCount_ = changeCount_; }
    bool HasUnsavedChanges() const { return changeCount_ != savedChangeCount_; }
    // The count names the document's state: a save records the one it writes and marks it kept
    // when complete; a save of an older state leaves the mark of a newer one (a later save, an
    // open) as it is.
    std::uint64_t ChangeState() const { return changeCount_; }
    void MarkSaved(std::uint64_t state) { savedChangeCount_ = std::max(savedChangeCount_, state); }
    // A save that has not ended writes the current state.
    bool SavingCoversState() const;
    // Cleared by trennwerk-script, whose windows end without a question.
    bool askBeforeClosing = true;

    // The work area's cursor for the selected tool (and for a hand drag under way).
    void UpdateWorkAreaCursor();

    // ---- app/: keys, and the work area's pointer events on their way to the tools ----
    void BuildShortcuts();
    // Space held: dragging with any button moves the view, whatever the tool.
    void SpaceKey(bool down);
    bool spaceHeld = false;
    // The work area's pointer events: Space's hand first, then the tools' handlers.
    void WorkAreaMouseDown(TMouseButton Button, std::int32_t X, std::int32_t Y);
    void WorkAreaMouseMove(std::int32_t X, std::int32_t Y);
    void WorkAreaMouseUp(TMouseButton Button, std::int32_t X, std::int32_t Y);
    // Zooms by steps of the zoom field, the picture point under work-area point anchor staying
    // where it is.
    void ZoomStep(int steps, QPoint anchor);
    // Zoom and scroll as for a newly loaded picture; the cut path stays. False without a picture.
    bool FitView();
    // The hand's drag of the view: starts at work-area point (X, Y), then follows the pointer.
    void BeginViewDrag(std::int32_t X, std::int32_t Y);
    void DragViewTo(std::int32_t X, std::int32_t Y);

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    bool eventFilter(QObject* obj, QEvent* ev) override;

private:
    void StepHistory(doc::History::Step (doc::History::*step)(doc::SharedPicture&, dib&));
    // undomaked and the enabled state of undo and redo follow the history (the menu's opening
    // sets them too, and shortcuts need them current).
    void HistoryChanged();
    void BuildLayout();
    void BuildMenus();
    void BuildToolBar();
    QStringList args_;
    std::uint64_t changeCount_ = 0, savedChangeCount_ = 0;
    QString titleBeforeSaving_; // the title without the progress, while saves run
    bool closing_ = false;      // closeEvent waits for a save
    // A command-line picture in a window stored as maximised is fitted again when the window
    // manager's final size arrives, until the user does something.
    bool refitOnResize_ = false;
    QCursor rectCursor_, ellipseCursor_, brushCursor_, magnetCursor_;
    qreal cursorRatio_ = 0;  // the device pixel ratio the four cursors were drawn at
    int wheelRemainder_ = 0; // wheel movement short of a whole notch
    int zoomWheelRemainder_ = 0;
    bool FilterKey(QObject* obj, QEvent* ev);
    bool WheelZoom(QWidget* over, QWheelEvent* we);
    unsigned heldButtons_ = 0, panButtons_ = 0; // bits 1 << TMouseButton
    bool spaceAnchored_ = false;                // the view's drag under Space has its start point
};

// The one main window of the run (set by its constructor).
extern TMainForm* MainForm;
