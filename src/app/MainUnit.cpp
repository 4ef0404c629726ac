// TMainForm: construction of the window (layout, menus, tool bar), start and end, the forwards of
// the menu entries, the colour settings and the routing of the mouse wheel.
#include "app/MainUnit.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>
#include <cstring>

#include "app/Icons.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "app/SaveRun.h"
#include "app/ToolTable.h"
#include "cut/behaltenFUnit.h"
#include "platform/sink.h"
#include "imaging/pixmora3.h"

// Set by the constructor; the destructor clears it only while it still points to the window that
// goes.
TMainForm* MainForm = nullptr;

namespace {

// Size of the client area below the menu bar and the fixed sizes of the docked controls.
constexpr int kClientWidth = 734;
// With 734 x 512 the scroll box gets 734 - 33 - 17 = 684 by 512 - 73 - 17 = 422 pixels, its border
// included.
constexpr int kClientHeight = 512;
constexpr int kPanelHeight = 73;
constexpr int kToolBarWidth = 33;
constexpr int kScrollBarSize = 17;
// Placed at x = 1 in the 33 pixel bar, a button leaves one pixel free on either side.
constexpr int kToolButtonSize = 31;

// The window's client area: places the docked controls the way the layout has them (top panel
// across, bottom scroll bar across, tool bar left, vertical scroll bar right, the scroll box in
// the rest) whenever its size changes.
class ClientArea : public QWidget {
public:
    using QWidget::QWidget;
    // Empty until the end of BuildLayout, as the handler uses the docked controls without asking
    // whether they exist. Resizes before that place nothing.
    std::function<void()> onResize;

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (onResize) onResize();
    }
};

// Qt tries the families in order, so the later ones serve systems without Tahoma.
QFont WindowFont() {
    QFont f;
    f.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"),
                   QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    f.setPointSize(8);
    return f;
}

// The picture a drop brings: the first local file among the dropped ones.
QString DroppedPicture(const QMimeData* data) {
    // An empty result means there is nothing to load: the drag is then not accepted and a drop
    // does nothing. The kind of file is not looked at here.
    if (!data || !data->hasUrls()) return {};
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) return url.toLocalFile();
    return {};
}

} // namespace

// The build steps depend on their order: BuildShortcuts needs the menu entries, CutBtn and the
// tool buttons that the three steps before it make. FormCreate only makes an empty picture; a file
// given at the start is loaded when the window is first shown.
TMainForm::TMainForm(QStringList args, QWidget* parent)
    : QMainWindow(parent), args_(std::move(args)) {
    MainForm = this;
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Morvane Trennwerk 1.0"));
    setFont(WindowFont());
    BuildLayout();
    BuildMenus();
    BuildToolBar();
    BuildShortcuts();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(500);
    // Coarse timers may fire up to 5 % early; the repetition's pace is part of the tool.
    Timer1->setTimerType(Qt::PreciseTimer);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(100);
    Timer2->setTimerType(Qt::PreciseTimer);
    connect(Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });

    PreparePngOpenDialog();
    // Defaults until the stored colours are read before the first show. In order they are the
    // circle, the line already cut, the next cut, the cutting direction and the background.
    ColorDialog1.Color = RGB(255, 0, 0);
    ColorDialog2.Color = RGB(255, 0, 0);
    ColorDialog3.Color = RGB(0, 0, 255);
    ColorDialog4.Color = RGB(0, 128, 0);
    ColorDialog5.Color = RGB(255, 255, 255);

    // The client area is 734 x 512 below the menu bar; the window opens centred.
    resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect avail = screen->availableGeometry();
        // In an available area 1920 pixels wide starting at 0, the centre is 959, and a window 734
        // wide gets its left edge at 959 - 367 = 592.
        move(avail.center() - QPoint(width() / 2, height() / 2));
    }

    UpdateWorkAreaCursor();
    setAcceptDrops(true);

    saver = std::make_unique<saving::BackgroundSaver>();
    connect(saver.get(), &saving::BackgroundSaver::changed, this, [this] { SavingChanged(); });

    // Installed on the application, so that the wheel and Space come here before the widget they
    // are meant for sees them. eventFilter has to sort out what belongs to other windows.
    qApp->installEventFilter(this);
    FormCreate();
    TBehaltenForm::Instance(this); // the keep-part dialog, hidden, owned by this window
}

TMainForm::~TMainForm() {
    // A save still running (the window went without closing) is cancelled before anything goes.
    saver.reset();
    // Taken out before FormDestroy, so that no event is handled with the picture already gone.
    qApp->removeEventFilter(this);
    FormDestroy();
    if (MainForm == this) MainForm = nullptr;
}

// Positions inside the panel are fixed, while the docked parts get theirs from client->onResize at
// the end. Handlers are attached after the starting values of their controls, and that order
// should stay: they may count on controls that are made further down.
void TMainForm::BuildLayout() {
    auto* client = new ClientArea(this);
    client->setObjectName(QStringLiteral("ClientArea"));
    setCentralWidget(client);

    Panel1 = new QWidget(client);
    Panel1->setObjectName(QStringLiteral("Panel1"));

    auto makeButton = [&](QPushButton*& btn, const char* name, const QString& text, IconId icon,
                          QRect geometry) {
        btn = new QPushButton(MakeIcon(icon), text, Panel1);
        btn->setObjectName(QLatin1String(name));
        btn->setIconSize(QSize(24, 24));
        btn->setGeometry(geometry);
        // A click leaves the keyboard focus where it was, for instance in a spin field; Tab still
        // reaches the button.
        btn->setFocusPolicy(Qt::TabFocus);
    };
    makeButton(OpenPicBtn, "OpenPicBtn", QStringLiteral("Bild öffnen..."), IconId::Open,
               QRect(8, 8, 129, 33));
    makeButton(SavePicBtn, "SavePicBtn", QStringLiteral("Speichern unter..."), IconId::Save,
               QRect(8, 40, 129, 33));
    makeButton(CutBtn, "CutBtn", QStringLiteral("Schneiden"), IconId::Cut, QRect(488, 8, 121, 49));
    makeButton(UndoBtn, "UndoBtn", QStringLiteral("Rückgängig"), IconId::Undo,
               QRect(608, 8, 113, 49));
    connect(OpenPicBtn, &QPushButton::clicked, this, [this] { OpenPicBtnClick(); });
    connect(SavePicBtn, &QPushButton::clicked, this, [this] { SavePicBtnClick(); });
    connect(CutBtn, &QPushButton::clicked, this, [this] { CutBtnClick(); });
    connect(UndoBtn, &QPushButton::clicked, this, [this] { UndoBtnClick(); });

    // Labels sit beside their fields, their text centred on the field's height.
    auto makeLabel = [&](QLabel*& label, const char* name, const QString& text, QWidget* parent,
                         QPoint pos) {
        label = new QLabel(text, parent);
        label->setObjectName(QLatin1String(name));
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->move(pos);
        // The width follows the text in the font in use. The height of 21 is that of the spin
        // fields, which start at the same y as their labels.
        label->resize(label->sizeHint().width(), 21);
    };
    makeLabel(Label1, "Label1", QStringLiteral("Zoom:"), Panel1, QPoint(151, 8));
    makeLabel(Label2, "Label2", QStringLiteral("Richtung in °:"), Panel1, QPoint(319, 8));
    makeLabel(Label4, "Label4", QStringLiteral("Pinselbreite:"), Panel1, QPoint(319, 32));
    // Label3 belongs to the window itself, in the area of the panel; it is raised above the
    // panel so that it is seen.
    makeLabel(Label3, "Label3", QStringLiteral("Schnittlänge:"), client, QPoint(151, 32));

    auto makeSpin = [&](TRxSpinEdit*& field, const char* name, TRxSpinEdit::Kind kind, QPoint pos) {
        field = new TRxSpinEdit(kind, Panel1);
        field->setObjectName(QLatin1String(name));
        field->setGeometry(QRect(pos, QSize(84, 21)));
    };
    makeSpin(zoomed, "zoomed", TRxSpinEdit::Kind::Integer, QPoint(229, 8));
    zoomed->SetLimits(10, 30000);
    zoomed->SetIncrement(10);
    zoomed->SetValue(100);
    makeSpin(SchnittEd, "SchnittEd", TRxSpinEdit::Kind::Integer, QPoint(229, 32));
    SchnittEd->SetLimits(2, 10000);
    SchnittEd->SetIncrement(1);
    SchnittEd->SetValue(10);
    makeSpin(richtungEd, "richtungEd", TRxSpinEdit::Kind::Float, QPoint(397, 8));
    richtungEd->SetLimits(0, 0);
    richtungEd->SetDecimals(2);
    richtungEd->SetIncrement(10);
    richtungEd->SetValue(0);
    makeSpin(PinselDickeEd, "PinselDickeEd", TRxSpinEdit::Kind::Integer, QPoint(397, 32));
    PinselDickeEd->SetLimits(1, 100);
    PinselDickeEd->SetIncrement(1);
    PinselDickeEd->SetValue(10);
    // Set only now, so that the starting values above cannot call a handler while PaintBox1 and
    // the scroll bars do not exist yet. The brush width shares the handler of the zoom.
    zoomed->OnChange = [this] { zoomedChange(); };
    SchnittEd->OnChange = [this] { SchnittEdChange(); };
    richtungEd->OnChange = [this] { richtungEdChange(); };
    PinselDickeEd->OnChange = [this] { zoomedChange(); };

    ToolBar2 = new QToolBar(client);
    ToolBar2->setObjectName(QStringLiteral("ToolBar2"));
    ToolBar2->setOrientation(Qt::Vertical);
    ToolBar2->setMovable(false);
    ToolBar2->setFloatable(false);
    ToolBar2->setIconSize(QSize(24, 24));

    ScrollBox1 = new QScrollArea(client);
    ScrollBox1->setObjectName(QStringLiteral("ScrollBox1"));
    // A sunken border of two pixels; the work area fills the rest, so the box never scrolls.
    ScrollBox1->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    ScrollBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ScrollBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ScrollBox1->setWidgetResizable(true);
    ScrollBox1->setBackgroundRole(QPalette::Dark);
    PaintBox1 = new TPaintBox;
    PaintBox1->setObjectName(QStringLiteral("PaintBox1"));
    PaintBox1->setBackgroundRole(QPalette::Dark);
    // The scroll area takes ownership of the work area, which was made without a parent, and keeps
    // it at the size of its viewport.
    ScrollBox1->setWidget(PaintBox1);
    // Asked for afresh instead of stored: bit is made in FormCreate and released in FormDestroy,
    // and the work area exists before the one and after the other. It gets null in those times.
    PaintBox1->BitmapSource = [this]() -> gdi::Bitmap* { return bit ? bit->Handle() : nullptr; };
    // The pointer goes through the WorkArea methods and not straight to the tool's handlers,
    // because they first decide whether Space has turned the gesture into moving the view.
    PaintBox1->OnMouseDown = [this](int b, int x, int y) {
        WorkAreaMouseDown(static_cast<TMouseButton>(b), x, y);
    };
    PaintBox1->OnMouseMove = [this](int x, int y) { WorkAreaMouseMove(x, y); };
    PaintBox1->OnMouseUp = [this](int b, int x, int y) {
        WorkAreaMouseUp(static_cast<TMouseButton>(b), x, y);
    };
    PaintBox1->OnPaint = [this] { RenderWorkArea(); };

    auto makeScrollBar = [&](QScrollBar*& bar, const char* name, Qt::Orientation o) {
        bar = new QScrollBar(o, client);
        bar->setObjectName(QLatin1String(name));
        bar->setRange(-10000, 10000);
        bar->setSingleStep(10);
        bar->setPageStep(50);
        bar->setValue(0);
    };
    makeScrollBar(ScrollBar2, "ScrollBar2", Qt::Vertical);
    makeScrollBar(ScrollBar1, "ScrollBar1", Qt::Horizontal);
    // Connected once range and value are set, so that setting up the bars does not reach the
    // handlers.
    connect(ScrollBar1, &QScrollBar::valueChanged, this, [this] { ScrollBar1Change(); });
    connect(ScrollBar2, &QScrollBar::valueChanged, this, [this] { ScrollBar2Change(); });

    client->onResize = [this, client] {
        const int w = client->width(), h = client->height();
        Panel1->setGeometry(0, 0, w, kPanelHeight);
        ScrollBar1->setGeometry(0, h - kScrollBarSize, w, kScrollBarSize);
        // A client area less than 73 + 17 = 90 pixels high would otherwise give a negative height.
        const int middle = std::max(0, h - kPanelHeight - kScrollBarSize);
        ToolBar2->setGeometry(0, kPanelHeight, kToolBarWidth, middle);
        ScrollBar2->setGeometry(w - kScrollBarSize, kPanelHeight, kScrollBarSize, middle);
        ScrollBox1->setGeometry(kToolBarWidth, kPanelHeight,
                                std::max(0, w - kToolBarWidth - kScrollBarSize), middle);
        // Its position of (151, 32) needs no offset, since the panel starts at (0, 0) of the same
        // client area.
        Label3->raise();
        // A picture loaded at the start is fitted again while the maximised window still changes
        // its size. FormShow sets the flag; the first press or key in the window, or leaving the
        // maximised state, clears it.
        if (refitOnResize_ && isMaximized()) FitNewPicture();
    };
}

void TMainForm::BuildMenus() {
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu1"));
    auto entry = [this](QMenu* menu, QAction*& action, const char* name, const QString& text,
                        void (TMainForm::*handler)()) {
        action = menu->addAction(text);
        action->setObjectName(QLatin1String(name));
        // The signal's checked argument is dropped, because the handlers take none.
        connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    };

    Datei1 = bar->addMenu(QStringLiteral("&Datei"));
    Datei1->setObjectName(QStringLiteral("Datei1"));
    entry(Datei1, Bildffnen1, "Bildffnen1", QStringLiteral("Bild ö&ffnen..."),
          &TMainForm::Bildffnen1Click);
    entry(Datei1, PNGBildmitTransparenzffnen1, "PNGBildmitTransparenzffnen1",
          QStringLiteral("&PNG Bild mit Transparenz öffnen..."),
          &TMainForm::PNGBildmitTransparenzffnen1Click);
    entry(Datei1, Bildspeichernunter1, "Bildspeichernunter1",
          QStringLiteral("Bild &speichern unter..."), &TMainForm::Bildspeichernunter1Click);
    entry(Datei1, Exportieren1, "Exportieren1", QStringLiteral("&Exportieren..."),
          &TMainForm::Exportieren1Click);
    // Not all shortcuts of the menu entries are in BuildShortcuts: this one and those for undo and
    // redo over all tools are set in this method. A new key has to be compared with both places,
    // since Qt triggers neither of two enabled actions that share a key in the same window.
    Exportieren1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    entry(Datei1, Speichernabbrechen1, "Speichernabbrechen1",
          QStringLiteral("Speichern &abbrechen"), &TMainForm::Speichernabbrechen1Click);
    Speichernabbrechen1->setVisible(false);
    // Decided anew each time the menu opens. The test of the pointer is needed because the menus
    // are built before the constructor makes saver.
    connect(Datei1, &QMenu::aboutToShow, this,
            [this] { Speichernabbrechen1->setVisible(saver && saver->Busy()); });
    Datei1->addSeparator();
    entry(Datei1, Beenden1, "Beenden1", QStringLiteral("&Beenden"), &TMainForm::Beenden1Click);

    Bearbeien1 = bar->addMenu(QStringLiteral("&Bearbeiten"));
    Bearbeien1->setObjectName(QStringLiteral("Bearbeien1"));
    connect(Bearbeien1, &QMenu::aboutToShow, this, [this] { Bearbeien1Click(); });
    entry(Bearbeien1, RckgngigalleWerkzeuge1, "RckgngigalleWerkzeuge1",
          QStringLiteral("&Rückgängig (alle Werkzeuge)..."),
          &TMainForm::RckgngigalleWerkzeuge1Click);
    entry(Bearbeien1, WiederholenalleWerkzeuge1, "WiederholenalleWerkzeuge1",
          QStringLiteral("&Wiederholen (alle Werkzeuge)..."),
          &TMainForm::WiederholenalleWerkzeuge1Click);
    RckgngigalleWerkzeuge1->setShortcut(QKeySequence(QStringLiteral("Ctrl+Z")));
    WiederholenalleWerkzeuge1->setShortcuts(
        {QKeySequence(QStringLiteral("Ctrl+Shift+Z")), QKeySequence(QStringLiteral("Ctrl+Y"))});
    HistoryChanged();
    entry(Bearbeien1, RckgngigeinenSchrittbeimSchneiden1, "RckgngigeinenSchrittbeimSchneiden1",
          QStringLiteral("Rückgängig (einen &Schritt beim Schneiden)..."),
          &TMainForm::RckgngigeinenSchrittbeimSchneiden1Click);
    entry(Bearbeien1, Orignialbildwiederherstellen1, "Orignialbildwiederherstellen1",
          QStringLiteral("&Orignialbild wiederherstellen"),
          &TMainForm::Orignialbildwiederherstellen1Click);

    Einstellungen1 = bar->addMenu(QStringLiteral("&Einstellungen"));
    Einstellungen1->setObjectName(QStringLiteral("Einstellungen1"));
    entry(Einstellungen1, LinienfarbeKreis1, "LinienfarbeKreis1",
          QStringLiteral("Linienfarbe &Kreis..."), &TMainForm::LinienfarbeKreis1Click);
    entry(Einstellungen1, LinienfarbeschongeschnitteneLinie1, "LinienfarbeschongeschnitteneLinie1",
          QStringLiteral("Linienfarbe schon &geschnittene Linie..."),
          &TMainForm::LinienfarbeschongeschnitteneLinie1Click);
    entry(Einstellungen1, LinienfarbenchsterSchnitt1, "LinienfarbenchsterSchnitt1",
          QStringLiteral("Linienfarbe &nächster Schnitt..."),
          &TMainForm::LinienfarbenchsterSchnitt1Click);
    entry(Einstellungen1, LinienfarbeSchnittrichtung1, "LinienfarbeSchnittrichtung1",
          QStringLiteral("Linienfarbe Schnitt&richtung..."),
          &TMainForm::LinienfarbeSchnittrichtung1Click);
    entry(Einstellungen1, Hintergrundfarbe1, "Hintergrundfarbe1",
          QStringLiteral("&Hintergrundfarbe..."), &TMainForm::Hintergrundfarbe1Click);
    entry(Einstellungen1, TransparenzalsSchachbrettanzeigen1, "TransparenzalsSchachbrettanzeigen1",
          QStringLiteral("&Transparenz als Schachbrett anzeigen"),
          &TMainForm::TransparenzalsSchachbrettanzeigen1Click);
    TransparenzalsSchachbrettanzeigen1->setCheckable(true);

    // F10 opens the first menu, as on every desktop; Alt with the underlined letters opens each.
    auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), this);
    f10->setObjectName(QStringLiteral("MenuBarKey"));
    connect(f10, &QShortcut::activated, this, [this] {
        menuBar()->setFocus(Qt::MenuBarFocusReason);
        menuBar()->setActiveAction(Datei1->menuAction());
    });
}

// Makes one checkable button for each row of the tool table, in the table's order; the third, with
// row = 2, sits at y = 2 + 2 * 31 = 64. The group keeps at most one of them checked, and
// CheckedTool reads the selected tool back from that state.
void TMainForm::BuildToolBar() {
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    int row = 0;
    for (const ToolRow& t : ToolRows()) {
        auto* b = new QToolButton(ToolBar2);
        b->setObjectName(QLatin1String(t.objectName));
        b->setIcon(MakeIcon(t.icon));
        b->setIconSize(QSize(24, 24));
        b->setToolTip(ToolHint(t));
        b->setCheckable(true);
        b->setAutoRaise(true);
        // Choosing a tool with the mouse does not take the keyboard away from a spin field.
        b->setFocusPolicy(Qt::NoFocus);
        // Each on its own row, one button height apart.
        b->setGeometry(1, 2 + row * kToolButtonSize, kToolButtonSize, kToolButtonSize);
        group->addButton(b);
        // The lambda keeps a reference to the table's row, not a copy, so the rows that ToolRows
        // gives must live at least as long as the buttons.
        connect(b, &QToolButton::clicked, this, [this, &t] { SelectTool(t); });
        // The row names the member to fill. SchneidenBtn and MagnetBtn, used after the loop, get
        // their values only through this line, so their rows must stay in the table.
        this->*(t.button) = b;
        ++row;
    }
    // Checking by code emits toggled but not clicked, so SelectTool does not run; the constructor
    // sets the cursor itself later on.
    SchneidenBtn->setChecked(true);
    // Leaving the magnetic tool, by any button, drops its live path.
    connect(MagnetBtn, &QToolButton::toggled, this, [this](bool on) {
        // The toggled signal also comes when the group unchecks this button because another was
        // chosen, which clicked would not report.
        if (!on) DropLivePath();
    });
}

// Gives the window a picture, a mask, a bitmap and a vector array before anything is loaded, so
// that painting and the tools have something to work on. FormDestroy is its counterpart and must
// release whatever is added here.
void TMainForm::FormCreate() {
    OpenDialog1.Filter = QString::fromUtf8(GetDIBOpenFilter());

    // A white picture with a mask that makes all of it transparent.
    newdib(di, 320, 320, 24, nullptr, 0);
    // Both factors are widened before they are multiplied, so the product is not formed in int.
    // Every byte at 255 makes each 24 bit pixel white.
    if (di.poi) std::memset(di.poi, 255, std::size_t(DIBHeight(di)) * std::size_t(di.bytew));
    // From here on diShared owns the pixel memory and di merely refers to it. The memory must then
    // be released through diShared; FormDestroy calls FreeDIB on di only when there is no shared
    // owner.
    diShared = doc::OwnPicture(di);
    newdib(maskdi, 320, 320, 1, nullptr, 0);
    if (maskdi.poi)
        std::memset(maskdi.poi, 255, std::size_t(DIBHeight(maskdi)) * std::size_t(maskdi.bytew));

    bit = std::make_unique<gdi::TBitmap>(32);
    vek = std::make_unique<TDynaArray>(12, &avek);
}

// Does its work once. The flag is set before loading, so a start picture that fails to load is not
// tried again at the next show. Bytes in startPicture go before a file name, and of the arguments
// only the first is opened.
void TMainForm::FormShow() {
    if (openfirst) return;
    openfirst = true;
    if (startPicture.isEmpty() && args_.isEmpty()) return;
    // A successful load replaces the picture's memory (the new block is taken before the old one
    // is freed, so the address differs).
    const void* before = di.poi;
    if (!startPicture.isEmpty())
        LadeBildBytes(startPicture);
    else
        LadeBild(args_.first());
    // An unchanged address means that no new picture came in, and then there is nothing to fit
    // again when the window changes its size.
    refitOnResize_ = di.poi != before && isMaximized();
}

void TMainForm::FormDestroy() {
    // The history's pictures are the window's too; they would outlive it otherwise.
    history.Clear();
    if (diShared)
        diShared.reset();
    else
        FreeDIB(di);
    // The structure would otherwise still hold the address of memory that has just been given up.
    di = dib{};
    FreeDIB(maskdi);
    bit.reset();
    vek.reset();
    // vek was given the address of this pointer when it was made; with vek gone, the pointer is
    // cleared so that nobody follows it.
    avek = nullptr;
}

void TMainForm::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored, and are no reason to load anything.
    if (e->spontaneous()) return;
    // The stored placement and colours apply once, before the first FormShow.
    if (!openfirst) ReadFormStorage();
    FormShow();
}

// Settles three things in turn: whether to save, whether the saves under way have ended, and
// whether a wanted save really reached the disk. Wherever the answer is against closing, the event
// is ignored and the window stays.
void TMainForm::closeEvent(QCloseEvent* e) {
    // A second close while the first waits for a save changes nothing.
    if (closing_) {
        e->ignore();
        return;
    }
    // Needed because the message and the dialogs below run their own event loops, through which
    // another close can arrive. The guard falls back on every return, so a refused close can be
    // tried again.
    const QScopedValueRollback<bool> guard(closing_, true);
    // Set when the window may go only once the current state is on disk.
    bool onlyWhenSaved = false;
    if (askBeforeClosing && HasUnsavedChanges()) {
        // A save of the current state under way answers the question already.
        onlyWhenSaved = SavingCoversState();
        const int answer =
            onlyWhenSaved
                ? platform::IDYES
                : platform::MessageBox("Änderungen am Bild speichern?", "",
                                       platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION);
        if (answer == platform::IDCANCEL) {
            e->ignore();
            return;
        }
        // The answer No passes by here with onlyWhenSaved still false, so the last check does not
        // hold the window back because of the changes. Saves already under way are waited for all
        // the same.
        if (answer == platform::IDYES && !onlyWhenSaved) {
            SavePicBtnClick();
            // The save dialog cancelled: the window stays with the work.
            if (!SavingCoversState()) {
                e->ignore();
                return;
            }
            onlyWhenSaved = true;
        }
    }
    // Saves under way end first; their cancel keeps the window.
    if (!saver->WaitWithDialog(this, QStringLiteral("Das Bild wird noch gespeichert …"))) {
        e->ignore();
        return;
    }
    // A failed save has said why; the work stays.
    if (onlyWhenSaved && HasUnsavedChanges()) {
        e->ignore();
        return;
    }
    // Written only once nothing can keep the window open any more, so a refused close leaves the
    // stored settings alone.
    WriteFormStorage();
    QMainWindow::closeEvent(e);
}

void TMainForm::changeEvent(QEvent* e) {
    QMainWindow::changeEvent(e);
    // A later maximising does not bring the flag back; from here on the view stays as the user has
    // it.
    if (e->type() == QEvent::WindowStateChange && !isMaximized()) refitOnResize_ = false;
    // Space's release goes to the window that has the keyboard then.
    if (e->type() == QEvent::ActivationChange && !isActiveWindow()) SpaceKey(false);
}

void TMainForm::dragEnterEvent(QDragEnterEvent* e) {
    if (!DroppedPicture(e->mimeData()).isEmpty()) e->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* e) {
    // Copied out of the event now, because its data may not be used after the drop has returned
    // and the loading runs later.
    const QString file = DroppedPicture(e->mimeData());
    if (file.isEmpty()) return;
    e->acceptProposedAction();
    // Loaded once the drop has returned, so the file manager is not kept waiting meanwhile.
    QMetaObject::invokeMethod(
        this, [this, file] { LadeBild(file); }, Qt::QueuedConnection);
}

// Returns a pointer into the tool table, or null when no button is checked. The test of b allows
// calls before BuildToolBar has filled the members; UpdateWorkAreaCursor shows the cross in that
// case.
const ToolRow* TMainForm::CheckedTool() const {
    for (const ToolRow& t : ToolRows()) {
        const QToolButton* b = this->*(t.button);
        if (b && b->isChecked()) return &t;
    }
    return nullptr;
}

void TMainForm::UpdateWorkAreaCursor() {
    if (!PaintBox1) return;
    // The drawn cursors at the screen's device pixel ratio, made again when it changes.
    const qreal ratio = PaintBox1->devicePixelRatioF();
    // This method runs at every press and release in the work area, so the drawn cursors are kept.
    // Moving the window from a screen with ratio 1 to one with 1.5 makes all four again, once.
    if (ratio != cursorRatio_) {
        rectCursor_ = MakeToolCursor(ToolCursorId::Rectangle, ratio);
        ellipseCursor_ = MakeToolCursor(ToolCursorId::Ellipse, ratio);
        brushCursor_ = MakeToolCursor(ToolCursorId::Brush, ratio);
        magnetCursor_ = MakeToolCursor(ToolCursorId::Magnet, ratio);
        cursorRatio_ = ratio;
    }
    // panButtons_ keeps the hand when Space is let go before the mouse button. SpaceKey has
    // cleared spaceAnchored_ by then, so the hand shows open, which fits: WorkAreaMouseMove no
    // longer moves the view.
    if (spaceHeld || panButtons_) { // Space's hand, whatever the tool
        PaintBox1->setCursor(spaceAnchored_ ? Qt::ClosedHandCursor : Qt::OpenHandCursor);
        return;
    }
    const ToolRow* tool = CheckedTool();
    switch (tool ? tool->cursor : ToolCursor::Cross) {
    case ToolCursor::Cross:
        PaintBox1->setCursor(Qt::CrossCursor);
        break;
    case ToolCursor::Hand:
        PaintBox1->setCursor(inhand ? Qt::ClosedHandCursor : Qt::OpenHandCursor);
        break;
    case ToolCursor::Rectangle:
        PaintBox1->setCursor(rectCursor_);
        break;
    case ToolCursor::Ellipse:
        PaintBox1->setCursor(ellipseCursor_);
        break;
    case ToolCursor::Brush:
        PaintBox1->setCursor(brushCursor_);
        break;
    case ToolCursor::Magnet:
        PaintBox1->setCursor(magnetCursor_);
        break;
    }
}

// Gets the events of all objects in the application's main thread. True ends an event here and
// false lets it go on to its receiver. Objects that are not widgets pass at once, and widgets of
// other windows, such as dialogs, keep their keys and their wheel.
bool TMainForm::eventFilter(QObject* obj, QEvent* ev) {
    if (!obj->isWidgetType()) return false;
    // The first press or key in this window means that the user has taken over the view, so a
    // later resize must not fit the picture again. The event itself goes on as usual.
    if (refitOnResize_ &&
        (ev->type() == QEvent::MouseButtonPress || ev->type() == QEvent::KeyPress) &&
        static_cast<QWidget*>(obj)->window() == this)
        refitOnResize_ = false;
    auto* w = static_cast<QWidget*>(obj);
    if (ev->type() != QEvent::Wheel) return w->window() == this && FilterKey(obj, ev);
    if (w->window() != this) return false;
    auto* we = static_cast<QWheelEvent*>(ev);
    // With Ctrl held the event is used up by zooming even if it does not complete a step, so it
    // never turns the direction as well.
    if (WheelZoom(w, we)) return true;
    // A notch anywhere over the window turns the direction; nothing else moves with the wheel.
    wheelRemainder_ += we->angleDelta().y();
    // A notch counts 120, and finer devices send less. Three events of 50 add up to 150: one step
    // is made and 30 stays for the next event. A single event of 240 makes two steps.
    while (wheelRemainder_ >= 120) {
        wheelRemainder_ -= 120;
        FormMouseWheelUp();
    }
    // After both loops the remainder lies between -119 and 119, so turning the wheel back first
    // uses up what was left from the other direction.
    while (wheelRemainder_ <= -120) {
        wheelRemainder_ += 120;
        FormMouseWheelDown();
    }
    return true;
}

void TMainForm::OpenPicBtnClick() {
    if (OpenDialog1.Execute(this)) LadeBild(OpenDialog1.FileName);
}

void TMainForm::Bildffnen1Click() {
    OpenPicBtnClick();
}

void TMainForm::Beenden1Click() {
    // Goes through closeEvent, so ending from the menu asks about unsaved changes just as the
    // window's close button does.
    close();
}

void TMainForm::Bearbeien1Click() {
    HistoryChanged();
}

void TMainForm::LinienfarbeKreis1Click() {
    // The result is not looked at: the work area is painted again whether or not a colour was
    // chosen. The four handlers that follow do the same.
    ColorDialog1.Execute(this);
    PaintBox1Paint(this);
}

void TMainForm::LinienfarbeschongeschnitteneLinie1Click() {
    ColorDialog2.Execute(this);
    PaintBox1Paint(this);
}

void TMainForm::LinienfarbenchsterSchnitt1Click() {
    ColorDialog3.Execute(this);
    PaintBox1Paint(this);
}

void TMainForm::LinienfarbeSchnittrichtung1Click() {
    ColorDialog4.Execute(this);
    PaintBox1Paint(this);
}

void TMainForm::Hintergrundfarbe1Click() {
    ColorDialog5.Execute(this);
    PaintBox1Paint(this);
}

// Reached by a click and from the methods at the end. After a click the button is already checked
// and setChecked changes nothing; from code it makes the switch, and the group unchecks the former
// button. It does not emit clicked, so this method does not call itself again.
void TMainForm::SelectTool(const ToolRow& tool) {
    (this->*(tool.button))->setChecked(true);
    // The row decides whether choosing the tool ends a brush stroke under way; for the others
    // inpinsel stays as it is.
    if (tool.endsBrushStroke) inpinsel = false;
    UpdateWorkAreaCursor();
}

// The entry has toggled itself; the previews of the keep-part dialog follow it too.
void TMainForm::TransparenzalsSchachbrettanzeigen1Click() {
    TBehaltenForm::Instance(this).checkerboard = TransparenzalsSchachbrettanzeigen1->isChecked();
    PaintBox1Paint(this);
}

// This method and the eight after it select a tool without a click. ToolRowOf finds the row by the
// button's member, so SelectTool does the same work as for a click.
void TMainForm::SchneidenBtnClick() {
    SelectTool(ToolRowOf(&TMainForm::SchneidenBtn));
}
void TMainForm::ZeigerBtnClick() {
    SelectTool(ToolRowOf(&TMainForm::ZeigerBtn));
}
void TMainForm::HandBtnClick() {
    SelectTool(ToolRowOf(&TMainForm::HandBtn));
}
void TMainForm::LinieBtnClick() {
    SelectTool(ToolRowOf(&TMainForm::LinieBtn));
}
void TMainForm::FreihandBtnClick() {
    SelectTool(ToolRowOf(&TMainForm::FreihandBtn));
}
// Selecting another tool later, also through one of these methods, unchecks MagnetBtn, and the
// handler set in BuildToolBar then drops the live path. Nothing need be done for it here.
void TMainForm::MagnetBtnClick() {
    SelectTool(ToolRowOf(&TMainForm::MagnetBtn));
}
void TMainForm::PinselBtnClick() {
    SelectTool(ToolRowOf(&TMainForm::PinselBtn));
}
void TMainForm::RectBtnClick() {
    SelectTool(ToolRowOf(&TMainForm::RectBtn));
}
void TMainForm::CircleBtnClick() {
    SelectTool(ToolRowOf(&TMainForm::CircleBtn));
}
