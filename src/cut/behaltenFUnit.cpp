#include "cut/behaltenFUnit.h"

#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QStyle>
#include <QVBoxLayout>
#include <cmath>

#include "app/Icons.h"
#include "core/Numeric.h"
#include "cut/KeepCandidates.h"

TBehaltenForm* BehaltenForm = nullptr;

namespace {

std::function<int(TBehaltenForm&)>& AnswerHook() {
    static std::function<int(TBehaltenForm&)> hook;
    return hook;
}

// A preview pane: draws through the drawing layer into its own screen-depth bitmap of the
// widget's size in device pixels, which it then shows as it is (the bitmap's rows are
// QImage::Format_RGB32).
class PreviewBox : public QWidget {
public:
    PreviewBox(QWidget* parent, std::function<void()> paint)
        : QWidget(parent), paint_(std::move(paint)), surface_(32) {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    // The bitmap at the widget's current size in device pixels (contents not kept when the size
    // changes).
    gdi::TBitmap& Surface() {
        const qreal ratio = devicePixelRatioF();
        const int w = int(std::lround(width() * ratio)), h = int(std::lround(height() * ratio));
        if (surface_.Width() != w || surface_.Height() != h) surface_.SetSize(w, h);
        return surface_;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        paint_();
        gdi::TBitmap& s = Surface();
        if (s.Width() <= 0 || s.Height() <= 0) return;
        QImage img(gdi::Bits(s.Handle()), s.Width(), s.Height(), gdi::Stride(s.Handle()),
                   QImage::Format_RGB32);
        img.setDevicePixelRatio(devicePixelRatioF()); // one bitmap pixel per device pixel
        QPainter(this).drawImage(0, 0, img);
    }

private:
    std::function<void()> paint_;
    gdi::TBitmap surface_;
};

// The preview of one candidate: the background, then the candidate fitted over it, in device
// pixels (the checkerboard's squares scaled with them).
void PaintPreview(QWidget* box, const cut::LoopCandidates* candidates, COLORREF background,
                  bool checkerboard, cut::Side side) {
    auto* pb = static_cast<PreviewBox*>(box);
    gdi::TBitmap& s = pb->Surface();
    if (s.Width() <= 0 || s.Height() <= 0) return;
    gdi::FillRect(s.Canvas(), {0, 0, s.Width(), s.Height()}, background);
    if (!candidates) return;
    if (checkerboard) {
        const cut::FittedSize f = candidates->PreviewSize(s.Width(), s.Height());
        const std::int32_t cell =
            numeric::RoundToInt32(gdi::kCheckerCell * pb->devicePixelRatioF());
        gdi::FillChecker(s.Canvas(), {0, 0, f.w, f.h}, background, cell, 0, 0);
    }
    candidates->DrawPreview(s.Canvas(), s.Width(), s.Height(), side);
}

QScrollArea* MakeScrollBox(const char* name, QWidget* content) {
    auto* box = new QScrollArea;
    box->setObjectName(name);
    box->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    box->setLineWidth(2);
    box->setWidgetResizable(true); // the paint box fills the box
    box->setWidget(content);
    box->setFocusPolicy(Qt::StrongFocus);
    return box;
}

} // namespace

TBehaltenForm::TBehaltenForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName("BehaltenForm");
    setWindowTitle(QStringLiteral("Welchen Bildteil behalten?"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11); // height -11: 8 point at 96 dots per inch
    setFont(font);
    setFixedSize(563, 413);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFixedHeight(73);
    layout->addWidget(Panel1);

    auto makeButton = [&](const char* name, const QString& caption, QRect geom, int result) {
        auto* b = new QPushButton(caption, Panel1);
        b->setObjectName(name);
        b->setGeometry(geom);
        b->setAutoDefault(true);
        connect(b, &QPushButton::clicked, this, [this, result] { done(result); });
        return b;
    };
    BitBtn1 = makeButton("BitBtn1", QStringLiteral("Linkes Bild behalten"), {8, 8, 273, 25},
                         keepanswer::kKeepLeft);
    BitBtn2 = makeButton("BitBtn2", QStringLiteral("Rechtes Bild behalten"), {280, 8, 273, 25},
                         keepanswer::kKeepRight);
    BitBtn3 = makeButton("BitBtn3", QStringLiteral("Letzten Schnitt rückgängig machen"),
                         {8, 40, 545, 25}, keepanswer::kUndoStep);
    BitBtn1->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
    BitBtn2->setIcon(MakeIcon(IconId::Keep));
    BitBtn3->setIcon(MakeIcon(IconId::Undo));
    BitBtn1->setDefault(true); // Enter outside the buttons keeps the left picture

    PaintBox1 = new PreviewBox(nullptr, [this] { PaintBox1Paint(); });
    PaintBox1->setObjectName("PaintBox1");
    PaintBox2 = new PreviewBox(nullptr, [this] { PaintBox2Paint(); });
    PaintBox2->setObjectName("PaintBox2");
    ScrollBox1 = MakeScrollBox("ScrollBox1", PaintBox1);
    ScrollBox2 = MakeScrollBox("ScrollBox2", PaintBox2);

    Splitter1 = new QSplitter(Qt::Horizontal, this);
    Splitter1->setObjectName("Splitter1");
    Splitter1->setHandleWidth(3);
    Splitter1->setChildrenCollapsible(false);
    Splitter1->addWidget(ScrollBox1);
    Splitter1->addWidget(ScrollBox2);
    Splitter1->setStretchFactor(0, 0); // the left pane keeps its width; the right takes the rest
    Splitter1->setStretchFactor(1, 1);
    Splitter1->setSizes({281, 279});
    layout->addWidget(Splitter1, 1);

    setTabOrder(BitBtn1, BitBtn2);
    setTabOrder(BitBtn2, BitBtn3);
    setTabOrder(BitBtn3, ScrollBox1);
    setTabOrder(ScrollBox1, ScrollBox2);

    // Lay the children out now, so that the hidden dialog already has its pane sizes.
    layout->activate();
}

TBehaltenForm::~TBehaltenForm() {
    if (BehaltenForm == this) BehaltenForm = nullptr;
}

TBehaltenForm& TBehaltenForm::Instance(QWidget* owner) {
    if (!BehaltenForm) {
        BehaltenForm = new TBehaltenForm(owner);
        BehaltenForm->hide();
    }
    return *BehaltenForm;
}

int TBehaltenForm::ShowModal() {
    if (AnswerHook()) {
        PaintBox1Paint();
        PaintBox2Paint();
        return AnswerHook()(*this);
    }
    QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        QRect r = frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        move(r.topLeft());
    }
    BitBtn1->setFocus();
    return exec();
}

void TBehaltenForm::reject() {
    done(keepanswer::kClosed);
}

void TBehaltenForm::keyPressEvent(QKeyEvent* e) {
    // QDialog would reject() on Escape, which is the frame's answer; Escape here means "not
    // this cut", so it answers like the undo button.
    if (e->matches(QKeySequence::Cancel)) {
        done(keepanswer::kUndoStep);
        return;
    }
    QDialog::keyPressEvent(e);
}

void TBehaltenForm::PaintBox1Paint() {
    PaintPreview(PaintBox1, candidates, background, checkerboard, cut::Side::Left);
}
void TBehaltenForm::PaintBox2Paint() {
    PaintPreview(PaintBox2, candidates, background, checkerboard, cut::Side::Right);
}

void TBehaltenForm::SetAnswerHook(std::function<int(TBehaltenForm&)> hook) {
    AnswerHook() = std::move(hook);
}
