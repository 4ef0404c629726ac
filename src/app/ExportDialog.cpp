/*
 * Lets the user choose export options beside a live preview, remembers them per user and starts
 * the save. The widgets hold the current choice: a change in one of them is read back into a
 * settings value, whose edge part goes to the preview. The preview only marks itself stale and
 * computes when it is painted. Wheel and double click do not set the zoom themselves but ask the
 * dialog, whose zoom box sets it. Picture and mask are referred to, not copied, so they must
 * outlive the dialog.
 */
#include "app/ExportDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/MainUnit.h"
#include "app/SaveRun.h"
#include "edge/EdgePreview.h"

namespace {

// The zoom steps of the preview; 0 fits the picture.
constexpr double kZooms[] = {0.0, 0.25, 0.5, 1.0, 2.0, 4.0, 8.0};
// Upper limit for the fitted zoom, so that a tiny picture is not blown up to fill the view: 20 x
// 20 in 320 x 260 would fit at 13 and is shown at 8.
constexpr int kFitMostZoom = 8;
constexpr int kChecker = 8; // side of a checkerboard square in screen pixels

// Holds the function that answers instead of the user. Being a local static it is made on first
// use, whatever the start-up order of other code. While it is empty, as at the start, the real
// dialog runs.
std::function<bool(exportio::Settings&)>& Hook() {
    static std::function<bool(exportio::Settings&)> hook;
    return hook;
}

} // namespace

// ---- preview ----

TExportPreview::TExportPreview(const dib& picture, const dib& mask, QWidget* parent)
    : QWidget(parent), picture_(picture) {
    setObjectName(QStringLiteral("preview"));
    setMinimumSize(320, 260);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setCursor(Qt::OpenHandCursor);
    // When Prepare fails the source is left unfilled; Recompute tests its mask pointer before it
    // renders. The lambda reads through rows_ of this widget, and source_.mask points at the
    // caller's mask.
    if (rows_.Prepare(picture, mask)) {
        source_.mask = &mask;
        source_.width = DIBWidth(picture);
        source_.height = DIBHeight(picture);
        source_.rgba = [this](std::int32_t y, std::int32_t x0, std::int32_t n, std::uint8_t* out) {
            rows_.Row(y, x0, n, out);
        };
    }
    cx_ = source_.width / 2.0;
    cy_ = source_.height / 2.0;
}

// Like the other setters this one renders nothing: it sets stale_ and asks for a repaint. Qt
// merges several update() calls into one paintEvent, so a burst of changes costs one Recompute.
void TExportPreview::SetOptions(const edge::Options& options) {
    options_ = options;
    stale_ = true;
    update();
}

void TExportPreview::SetZoom(double zoom) {
    zoom_ = zoom;
    // Fitting shows the whole picture only when it is centred, so an earlier drag is dropped here.
    // At any other zoom the centre stays, and the point in the middle of the view does not move.
    if (zoom_ <= 0) cx_ = source_.width / 2.0, cy_ = source_.height / 2.0;
    stale_ = true;
    update();
}

// The centre is held within the picture, so a drag brings a border or corner as far as the middle
// of the view and no further.
void TExportPreview::CentreOn(double x, double y) {
    cx_ = std::clamp(x, 0.0, double(source_.width));
    cy_ = std::clamp(y, 0.0, double(source_.height));
    stale_ = true;
    update();
}

void TExportPreview::SetBackground(bool checkerboard, COLORREF colour) {
    checkerboard_ = checkerboard;
    colour_ = colour;
    stale_ = true;
    update();
}

// Turns centre and zoom into the view's top left corner in picture pixels. An 800 x 600 picture
// fitted into 400 x 400 gets zoom min(0.5, 0.667, 8) = 0.5, left = 400 - 400 / 1 = 0 and top = 300
// - 400 / 1 = -100; the negative top means 50 screen pixels of ground above the picture. A picture
// without size returns early, before anything is divided by that size.
edge::View TExportPreview::CurrentView() const {
    edge::View v;
    v.w = width();
    v.h = height();
    if (source_.width <= 0 || source_.height <= 0) return v;
    double z = zoom_;
    if (z <= 0)
        z = std::min(
            {double(v.w) / source_.width, double(v.h) / source_.height, double(kFitMostZoom)});
    v.zoom = z;
    v.left = cx_ - v.w / (2 * z);
    v.top = cy_ - v.h / (2 * z);
    return v;
}

void TExportPreview::Recompute() {
    // Cleared before the early return below, so that a preview without a picture is not computed
    // again at each paint.
    stale_ = false;
    const edge::View v = CurrentView();
    // At least 1 x 1, since a QImage without size is null and has no pixels to fill.
    image_ = QImage(std::max(v.w, 1), std::max(v.h, 1), QImage::Format_RGB32);
    image_.fill(palette().color(QPalette::Dark));
    if (!source_.mask || v.w <= 0 || v.h <= 0) return;
    std::vector<std::uint8_t> rgba(std::size_t(v.w) * std::size_t(v.h) * 4);
    edge::RenderView(source_, options_, v, rgba.data(), std::ptrdiff_t(v.w) * 4, &tiles_);
    // The picture's place on the screen; around it the dialog's dark colour.
    const double x0 = std::ceil((0 - v.left) * v.zoom), y0 = std::ceil((0 - v.top) * v.zoom);
    // A screen pixel belongs to the picture when its left and top edges lie in it, so all four
    // borders are rounded up, and right and bottom are exclusive. For the 800 x 600 picture at
    // zoom 0.5 with top -100, y0 = ceil(100 * 0.5) = 50 and y1 = ceil(700 * 0.5) = 350, which
    // draws rows 50 to 349.
    const double x1 = std::ceil((source_.width - v.left) * v.zoom);
    const double y1 = std::ceil((source_.height - v.top) * v.zoom);
    const int left = int(std::max(0.0, x0)), top = int(std::max(0.0, y0));
    const int right = int(std::min(double(v.w), x1)), bottom = int(std::min(double(v.h), y1));
    for (int j = top; j < bottom; ++j) {
        auto* line = reinterpret_cast<QRgb*>(image_.scanLine(j));
        const std::uint8_t* p = rgba.data() + (std::size_t(j) * v.w + std::size_t(left)) * 4;
        for (int i = left; i < right; ++i, p += 4) {
            int br, bg, bb;
            if (checkerboard_) {
                // Squares are counted from the first visible picture pixel and keep their screen
                // size at any zoom: in the first row columns 0 to 7 are white and 8 to 15 grey,
                // and eight rows further down it is the other way round.
                const int g = ((i - left) / kChecker + (j - top) / kChecker) % 2 ? 204 : 255;
                br = bg = bb = g;
            } else {
                br = GetRValue(colour_), bg = GetGValue(colour_), bb = GetBValue(colour_);
            }
            const int a = p[3];
            // Weights the colour by its alpha here, with + 127 to round to the nearest value.
            // Black over white at a = 128 gives (0 + 255 * 127 + 127) / 255 = 127; a = 0 returns
            // the background exactly and a = 255 the colour.
            auto mix = [a](int f, int b) { return (f * a + b * (255 - a) + 127) / 255; };
            line[i] = qRgb(mix(p[0], br), mix(p[1], bg), mix(p[2], bb));
        }
    }
}

void TExportPreview::paintEvent(QPaintEvent*) {
    if (stale_ || image_.size() != size()) Recompute();
    QPainter painter(this);
    painter.drawImage(0, 0, image_);
}

void TExportPreview::resizeEvent(QResizeEvent*) {
    stale_ = true;
}

void TExportPreview::mousePressEvent(QMouseEvent* e) {
    dragFrom_ = e->position().toPoint();
}

// Moves the centre against the pointer so that the picture follows it: 30 screen pixels to the
// right at zoom 2 move the centre 15 picture pixels to the left. A fitted picture cannot be
// dragged.
void TExportPreview::mouseMoveEvent(QMouseEvent* e) {
    if (!(e->buttons() & Qt::LeftButton) || zoom_ <= 0) return;
    const QPoint now = e->position().toPoint();
    const edge::View v = CurrentView();
    CentreOn(cx_ - (now.x() - dragFrom_.x()) / v.zoom, cy_ - (now.y() - dragFrom_.y()) / v.zoom);
    // The next move counts from here, even when CentreOn stopped at a border, so turning back
    // moves the picture at once.
    dragFrom_ = now;
}

void TExportPreview::mouseDoubleClickEvent(QMouseEvent* e) {
    // From the whole picture to 100 % at the place double-clicked.
    const edge::View v = CurrentView();
    // The point is worked out from the view before the zoom changes: ZoomStep reaches the dialog,
    // which calls SetZoom before emit returns, and the same screen place would then mean another
    // picture point. When already zoomed in, a double click only recentres.
    const QPointF p = e->position();
    const double x = v.left + p.x() / v.zoom, y = v.top + p.y() / v.zoom;
    if (zoom_ <= 0) emit ZoomStep(0);
    CentreOn(x, y);
}

void TExportPreview::wheelEvent(QWheelEvent* e) {
    // Only the sign counts, so one event is one zoom step however far the wheel turned. Sideways
    // turning has dy 0 and changes nothing.
    const int dy = e->angleDelta().y();
    if (dy != 0) emit ZoomStep(dy > 0 ? 1 : -1);
    e->accept();
}

// ---- dialog ----

TExportForm::TExportForm(const dib& picture, const dib& mask, COLORREF background, QWidget* parent)
    : QDialog(parent), background_(background) {
    setObjectName(QStringLiteral("TExportForm"));
    setWindowTitle(QStringLiteral("Exportieren"));

    // Every widget gets a Qt parent that deletes it, so the public pointers are valid just as long
    // as the dialog.
    auto* options = new QWidget(this);
    auto* form = new QFormLayout(options);
    antialiasBox = new QCheckBox(QStringLiteral("&Kantenglättung"), options);
    antialiasBox->setToolTip(QStringLiteral("Treppenstufen der Kante werden geglättet"));
    form->addRow(antialiasBox);
    featherSpin = new QSpinBox(options);
    featherSpin->setRange(0, edge::kMaxFeather);
    featherSpin->setSuffix(QStringLiteral(" px"));
    form->addRow(QStringLiteral("&Weiche Kante:"), featherSpin);
    insideBox = new QCheckBox(QStringLiteral("nur nach &innen"), options);
    form->addRow(insideBox);
    refineSpin = new QSpinBox(options);
    refineSpin->setRange(0, edge::kMaxRefine);
    refineSpin->setSuffix(QStringLiteral(" px"));
    refineSpin->setToolTip(QStringLiteral("Haare, Fell und unscharfe Kanten erhalten ihre "
                                          "Transparenz aus dem Bild"));
    form->addRow(QStringLiteral("Kante &verfeinern:"), refineSpin);
    defringeBox = new QCheckBox(QStringLiteral("&Farbsaum entfernen"), options);
    form->addRow(defringeBox);
    trimBox = new QCheckBox(QStringLiteral("Auf Inhalt &zuschneiden"), options);
    form->addRow(trimBox);
    marginSpin = new QSpinBox(options);
    marginSpin->setRange(0, edge::kMaxTrimMargin);
    marginSpin->setSuffix(QStringLiteral(" px"));
    form->addRow(QStringLiteral("&Rand:"), marginSpin);
    clearBox = new QCheckBox(QStringLiteral("Farben unter transparenten Pixeln &löschen"), options);
    form->addRow(clearBox);
    formatCombo = new QComboBox(options);
    // The order matters: 0 is PNG, 1 lossless WebP and 2 lossy WebP, and SetSettings, Settings and
    // OptionsChanged go by these numbers.
    formatCombo->addItems({QStringLiteral("PNG (8 Bit RGBA)"), QStringLiteral("WebP verlustfrei"),
                           QStringLiteral("WebP verlustbehaftet")});
    form->addRow(QStringLiteral("F&ormat:"), formatCombo);
    qualitySpin = new QSpinBox(options);
    qualitySpin->setRange(0, 100);
    form->addRow(QStringLiteral("&Qualität:"), qualitySpin);

    preview = new TExportPreview(picture, mask, this);
    backgroundCombo = new QComboBox(this);
    backgroundCombo->addItems({QStringLiteral("Schachbrett"), QStringLiteral("Hintergrundfarbe")});
    zoomCombo = new QComboBox(this);
    // One entry per table value in the same order, so that an entry's index is also the index into
    // kZooms used by ZoomChanged.
    for (double z : kZooms)
        zoomCombo->addItem(z <= 0 ? QStringLiteral("Einpassen")
                                  : QStringLiteral("%1 %").arg(int(std::lround(z * 100))));
    auto* viewRow = new QHBoxLayout;
    auto* backgroundLabel = new QLabel(QStringLiteral("&Hintergrund:"), this);
    // Rows of the form layout tie a label to its field themselves. Outside it the buddy is set by
    // hand, or the label's Alt key would not reach the box.
    backgroundLabel->setBuddy(backgroundCombo);
    auto* zoomLabel = new QLabel(QStringLiteral("&Ansicht:"), this);
    zoomLabel->setBuddy(zoomCombo);
    viewRow->addWidget(backgroundLabel);
    viewRow->addWidget(backgroundCombo);
    viewRow->addStretch();
    viewRow->addWidget(zoomLabel);
    viewRow->addWidget(zoomCombo);
    auto* right = new QVBoxLayout;
    right->addWidget(preview, 1);
    right->addLayout(viewRow);

    auto* buttons = new QDialogButtonBox(this);
    exportButton =
        buttons->addButton(QStringLiteral("&Exportieren..."), QDialogButtonBox::AcceptRole);
    exportButton->setObjectName(QStringLiteral("exportButton"));
    buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* top = new QHBoxLayout;
    top->addWidget(options);
    top->addLayout(right, 1);
    auto* all = new QVBoxLayout(this);
    all->addLayout(top, 1);
    all->addWidget(buttons);
    resize(900, 560);

    // Connected after the boxes are filled, so building the dialog triggers no handler;
    // SetSettings at the end brings the first consistent state.
    for (QCheckBox* b : {antialiasBox, insideBox, defringeBox, trimBox, clearBox})
        connect(b, &QCheckBox::toggled, this, [this] { OptionsChanged(); });
    for (QSpinBox* s : {featherSpin, refineSpin, marginSpin, qualitySpin})
        connect(s, &QSpinBox::valueChanged, this, [this] { OptionsChanged(); });
    connect(formatCombo, &QComboBox::currentIndexChanged, this, [this] { OptionsChanged(); });
    connect(backgroundCombo, &QComboBox::currentIndexChanged, this,
            [this] { preview->SetBackground(backgroundCombo->currentIndex() == 0, background_); });
    connect(zoomCombo, &QComboBox::currentIndexChanged, this, [this] { ZoomChanged(); });
    // The 3 below is the index of 1.0 in kZooms and has to move if steps are added before it.
    connect(preview, &TExportPreview::ZoomStep, this, [this](int direction) {
        // A double click on the whole picture asks for 100 %.
        const int index = direction == 0 ? 3 : zoomCombo->currentIndex() + direction;
        // Steps past either end stay put: at 800 %, index 6, one more gives 7 and is clamped to 6.
        // An unchanged index emits no signal, so nothing is recomputed.
        zoomCombo->setCurrentIndex(std::clamp(index, 0, zoomCombo->count() - 1));
    });
    SetSettings(exportio::Settings{});
}

void TExportForm::SetSettings(const exportio::Settings& s) {
    // Blocked until the method returns, or each setter would run OptionsChanged on a half-filled
    // dialog. The one call at the end does it for the whole set.
    const QSignalBlocker blockers[] = {QSignalBlocker(antialiasBox), QSignalBlocker(featherSpin),
                                       QSignalBlocker(insideBox),    QSignalBlocker(refineSpin),
                                       QSignalBlocker(defringeBox),  QSignalBlocker(trimBox),
                                       QSignalBlocker(marginSpin),   QSignalBlocker(clearBox),
                                       QSignalBlocker(formatCombo),  QSignalBlocker(qualitySpin)};
    antialiasBox->setChecked(s.edges.antialias);
    featherSpin->setValue(s.edges.feather);
    insideBox->setChecked(s.edges.featherInside);
    refineSpin->setValue(s.edges.refine);
    defringeBox->setChecked(s.edges.defringe);
    trimBox->setChecked(s.trim);
    marginSpin->setValue(s.margin);
    clearBox->setChecked(s.clear);
    formatCombo->setCurrentIndex(s.format == exportio::Format::Png ? 0 : (s.lossless ? 1 : 2));
    qualitySpin->setValue(s.quality);
    OptionsChanged();
}

// Reads the widgets back, the reverse of SetSettings. Fields greyed out by OptionsChanged still
// give their value, so a quality survives a switch to PNG and back. For PNG lossless comes out
// true, whatever was set before.
exportio::Settings TExportForm::Settings() const {
    exportio::Settings s;
    s.edges.antialias = antialiasBox->isChecked();
    s.edges.feather = featherSpin->value();
    s.edges.featherInside = insideBox->isChecked();
    s.edges.refine = refineSpin->value();
    s.edges.defringe = defringeBox->isChecked();
    s.trim = trimBox->isChecked();
    s.margin = marginSpin->value();
    s.clear = clearBox->isChecked();
    s.format = formatCombo->currentIndex() == 0 ? exportio::Format::Png : exportio::Format::Webp;
    s.lossless = formatCombo->currentIndex() != 2;
    s.quality = qualitySpin->value();
    return s;
}

// Greys out fields that depend on another one and passes on the edge options. Trim, margin, colour
// clearing, format and quality do not alter what the preview shows.
void TExportForm::OptionsChanged() {
    insideBox->setEnabled(featherSpin->value() > 0);
    marginSpin->setEnabled(trimBox->isChecked());
    qualitySpin->setEnabled(formatCombo->currentIndex() == 2);
    preview->SetOptions(Settings().edges);
}

void TExportForm::ZoomChanged() {
    // A combo box without a selection reports -1, which the clamp turns into the fitted view.
    const int i = std::clamp(zoomCombo->currentIndex(), 0, int(std::size(kZooms)) - 1);
    preview->SetZoom(kZooms[i]);
    preview->setCursor(kZooms[i] > 0 ? Qt::OpenHandCursor : Qt::ArrowCursor);
}

bool TExportForm::Execute(QWidget* parent, const dib& picture, const dib& mask, COLORREF background,
                          exportio::Settings& settings) {
    // A hook gets the caller's settings directly, and its return value stands for the pressed
    // button. With the dialog, settings is written on acceptance only, so cancelling leaves it as
    // it was.
    if (Hook()) return Hook()(settings);
    TExportForm dialog(picture, mask, background, parent);
    dialog.SetSettings(settings);
    if (dialog.exec() != QDialog::Accepted) return false;
    settings = dialog.Settings();
    return true;
}

void TExportForm::SetHook(std::function<bool(exportio::Settings&)> hook) {
    Hook() = std::move(hook);
}

exportio::Settings TExportForm::Load() {
    QSettings q{QSettings::NativeFormat, QSettings::UserScope, TMainForm::SettingsName()};
    q.beginGroup(QStringLiteral("Export"));
    exportio::Settings s;
    auto flag = [&](const char* key, bool fallback) {
        return q.value(QLatin1String(key), fallback).toBool();
    };
    // Text that is no number gives the fallback, and a number out of range is clamped: a stored
    // Quality of 250 becomes 100, one of "abc" becomes 90.
    auto number = [&](const char* key, int fallback, int lo, int hi) {
        bool ok = false;
        const int v = q.value(QLatin1String(key), fallback).toInt(&ok);
        return ok ? std::clamp(v, lo, hi) : fallback;
    };
    s.edges.antialias = flag("Antialias", true);
    s.edges.feather = number("Feather", 0, 0, edge::kMaxFeather);
    s.edges.featherInside = flag("FeatherInside", false);
    s.edges.refine = number("Refine", 0, 0, edge::kMaxRefine);
    s.edges.defringe = flag("Defringe", false);
    s.trim = flag("Trim", false);
    s.margin = number("Margin", 0, 0, edge::kMaxTrimMargin);
    s.clear = flag("Clear", false);
    // One text stands for two fields: "webp" means WebP with lossless, "webp-lossy" WebP without
    // it. A missing or unknown entry gives PNG.
    const QString format = q.value(QStringLiteral("Format")).toString();
    s.format =
        format.startsWith(QLatin1String("webp")) ? exportio::Format::Webp : exportio::Format::Png;
    s.lossless = format != QLatin1String("webp-lossy");
    s.quality = number("Quality", 90, 0, 100);
    return s;
}

// Group, keys and the three format words must stay the ones Load reads, or the entry silently
// falls back to its default next time.
void TExportForm::Store(const exportio::Settings& s) {
    QSettings q{QSettings::NativeFormat, QSettings::UserScope, TMainForm::SettingsName()};
    q.beginGroup(QStringLiteral("Export"));
    q.setValue(QStringLiteral("Antialias"), s.edges.antialias);
    q.setValue(QStringLiteral("Feather"), s.edges.feather);
    q.setValue(QStringLiteral("FeatherInside"), s.edges.featherInside);
    q.setValue(QStringLiteral("Refine"), s.edges.refine);
    q.setValue(QStringLiteral("Defringe"), s.edges.defringe);
    q.setValue(QStringLiteral("Trim"), s.trim);
    q.setValue(QStringLiteral("Margin"), s.margin);
    q.setValue(QStringLiteral("Clear"), s.clear);
    q.setValue(QStringLiteral("Format"),
               s.format == exportio::Format::Png
                   ? QStringLiteral("png")
                   : (s.lossless ? QStringLiteral("webp") : QStringLiteral("webp-lossy")));
    q.setValue(QStringLiteral("Quality"), s.quality);
    q.sync();
}

// ---- the menu entry ----

void TMainForm::Exportieren1Click() {
    exportio::Settings settings = TExportForm::Load();
    if (!TExportForm::Execute(this, di, maskdi, ColorDialog5.Color, settings)) return;
    // Stored before a file name is asked for, so the chosen options are kept even when the file
    // dialog is cancelled.
    TExportForm::Store(settings);
    const bool webp = settings.format == exportio::Format::Webp;
    TSaveDialog dialog;
    dialog.DefaultExt = webp ? QStringLiteral(".webp") : QStringLiteral(".png");
    dialog.Filter = webp ? QStringLiteral("WebP-Dateien (*.webp)|*.webp")
                         : QStringLiteral("PNG-Dateien (*.png)|*.png");
    dialog.OverwritePrompt = true;
    if (!dialog.Execute(this)) return;
    const QString name = dialog.FileName;
    const std::filesystem::path target = ToPath(name);
    // The work is handed over as a function with its own copies of target and settings, so it
    // refers to no local of this method. The picture and mask to write arrive as its parameters.
    RunSaving(*this, saving::Kind::Export, name,
              [target, settings](const dib& picture, const dib& mask,
                                 const pngio::SaveProgress& progress, std::string* error) {
                  return exportio::Export(target, picture, mask, settings, error, progress);
              });
}
