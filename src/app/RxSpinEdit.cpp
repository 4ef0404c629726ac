#include "app/RxSpinEdit.h"

#include <QDoubleSpinBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/Numeric.h"

namespace {

// A field without limits takes any finite value.
constexpr double kUnlimited = std::numeric_limits<double>::max();

// Eats wheel events: the wheel turns the cut direction (the main window's filter), never a
// field.
class WheelBlocker : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* ev) override { return ev->type() == QEvent::Wheel; }
};

} // namespace

struct TRxSpinEdit::Impl {
    Kind kind;
    QDoubleSpinBox* box = nullptr;
    double minValue = 0, maxValue = 0;
    int decimals = 0;
    double last = 0; // the value the last change was reported for

    bool HasLimits() const { return !(minValue == 0 && maxValue == 0); }

    double Clamp(double v) const {
        if (HasLimits()) return std::clamp(v, minValue, maxValue);
        return std::clamp(v, -kUnlimited, kUnlimited);
    }

    // Limits first, then the field's precision (ties to even). The scaling is done in long
    // double, where v * 10^decimals is exact for every double: a huge value keeps its digits
    // and comes back unchanged when it has no finer fraction to lose.
    double Normalize(double v) const {
        if (std::isnan(v)) v = minValue;
        v = Clamp(v);
        if (kind == Kind::Integer) return std::nearbyint(v);
        const long double scale = std::pow(10.0L, decimals);
        return static_cast<double>(std::nearbyint(static_cast<long double>(v) * scale) / scale);
    }

    void ApplyRange() {
        if (HasLimits())
            box->setRange(minValue, maxValue);
        else
            box->setRange(-kUnlimited, kUnlimited);
    }
};

TRxSpinEdit::TRxSpinEdit(Kind kind, QWidget* parent) : QWidget(parent), d(new Impl) {
    d->kind = kind;
    d->box = new QDoubleSpinBox(this);
    d->box->setObjectName(QStringLiteral("editor"));
    // The program is German; decimals show with a comma, no thousands separators.
    QLocale german(QLocale::German, QLocale::Germany);
    german.setNumberOptions(QLocale::OmitGroupSeparator);
    d->box->setLocale(german);
    d->box->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    d->box->setDecimals(0);
    d->box->setKeyboardTracking(true);
    d->box->setAccelerated(false); // a held spin button repeats at one pace
    d->ApplyRange();
    d->box->setValue(0);
    auto* blocker = new WheelBlocker(this);
    d->box->installEventFilter(blocker);
    d->box->findChild<QLineEdit*>()->installEventFilter(blocker);
    setFocusProxy(d->box);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(d->box);

    // Typing, the spin buttons and SetValue all change the editor's text; real changes of the
    // value read from it are reported. The spin box signals only changes of its own valid value,
    // and it rewrites the line edit with that edit's signals blocked, so both are watched (and
    // the end of an edit, which may put back the last valid text): a zoom typed as "1" or cleared
    // reads as 10, and that change is reported like any other, so painting and mapping agree.
    connect(d->box, &QDoubleSpinBox::textChanged, this, [this] { ReportChange(); });
    connect(d->box->findChild<QLineEdit*>(), &QLineEdit::textChanged, this,
            [this] { ReportChange(); });
    connect(d->box, &QAbstractSpinBox::editingFinished, this, [this] { ReportChange(); });
}

void TRxSpinEdit::ReportChange() {
    const double v = Value();
    if (v == d->last) return;
    d->last = v;
    if (OnChange) OnChange();
}

TRxSpinEdit::~TRxSpinEdit() {
    delete d;
}

void TRxSpinEdit::SetLimits(double minValue, double maxValue) {
    d->minValue = minValue;
    d->maxValue = maxValue;
    d->ApplyRange();
    d->last = Value();
}

void TRxSpinEdit::SetIncrement(double step) {
    d->box->setSingleStep(step);
}

void TRxSpinEdit::SetDecimals(int decimals) {
    if (d->kind == Kind::Integer) return;
    d->decimals = std::clamp(decimals, 0, 6);
    d->box->setDecimals(d->decimals);
    d->last = Value();
}

double TRxSpinEdit::Value() const {
    const QString text = d->box->cleanText();
    bool ok = false;
    double v = d->box->locale().toDouble(text, &ok);
    if (!ok) v = QLocale::c().toDouble(text, &ok);
    if (!ok || std::isnan(v)) return d->minValue;
    // A value being typed may lie outside the limits (below the minimum); it reads as the
    // nearest limit, so every reader sees a value the field can hold.
    return d->Clamp(v);
}

std::int32_t TRxSpinEdit::AsInteger() const {
    return numeric::TruncToInt32(Value());
}

void TRxSpinEdit::SetValue(double v) {
    // The editor also rewrites unfinished typed text when the value stays the same.
    d->box->setValue(d->Normalize(v));
    ReportChange(); // the text may have changed without the spin box's value
}

QAbstractSpinBox* TRxSpinEdit::Editor() const {
    return d->box;
}
