// The dialog of "Exportieren...": the options of the clean edges and of the file, with a live
// preview of the result. The computing is Qt-free (edge/EdgePreview.h, edge/ExportFile.h).
#pragma once
#include <QDialog>
#include <QImage>
#include <QWidget>
#include <functional>

#include "edge/ExportFile.h"
#include "files/PngWrite.h"
#include "edge/EdgeAlpha.h"
#include "edge/EdgePreview.h"
#include "platform/wintypes.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;

// The result over a checkerboard or the background colour, zoomable from fitting to 800 % and
// movable by dragging; it computes only the pixels it shows, on each change.
class TExportPreview : public QWidget {
    Q_OBJECT
public:
    TExportPreview(const dib& picture, const dib& mask, QWidget* parent = nullptr);
    void SetOptions(const edge::Options& options);
    // 0 fits the whole picture; else screen pixels per picture pixel.
    void SetZoom(double zoom);
    double Zoom() const { return zoom_; }
    // The picture point shown in the middle.
    void CentreOn(double x, double y);
    void SetBackground(bool checkerboard, COLORREF colour);
    // The view as it is drawn now (for tests and the benchmark).
    edge::View CurrentView() const;
    const QImage& Shown() const { return image_; }

signals:
    // The wheel asks for the next larger (+1) or smaller (-1) zoom.
    void ZoomStep(int direction);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void wheelEvent(QWheelEvent*) override;

private:
    void Recompute();
    const dib& picture_;
    pngio::RgbaRows rows_;
    edge::Source source_;
    edge::Options options_;
    edge::PreviewTiles tiles_; // the shown tiles of the current options, for panning
    double zoom_ = 0.0, cx_ = 0.0, cy_ = 0.0;
    bool checkerboard_ = true;
    COLORREF colour_ = 0xffffff;
    QImage image_;
    bool stale_ = true;
    QPoint dragFrom_;
};

class TExportForm : public QDialog {
    Q_OBJECT
public:
    TExportForm(const dib& picture, const dib& mask, COLORREF background, QWidget* parent);
    void SetSettings(const exportio::Settings& settings);
    exportio::Settings Settings() const;

    // Runs the dialog with settings; true with the chosen settings when "Exportieren" was
    // pressed. A hook (tests, trennwerk-script) may answer instead of the user.
    static bool Execute(QWidget* parent, const dib& picture, const dib& mask, COLORREF background,
                        exportio::Settings& settings);
    static void SetHook(std::function<bool(exportio::Settings&)> hook);

    // The settings remembered per user.
    static exportio::Settings Load();
    static void Store(const exportio::Settings& settings);

    QCheckBox* antialiasBox = nullptr;
    QSpinBox* featherSpin = nullptr;
    QCheckBox* insideBox = nullptr;
    QSpinBox* refineSpin = nullptr;
    QCheckBox* defringeBox = nullptr;
    QCheckBox* trimBox = nullptr;
    QSpinBox* marginSpin = nullptr;
    QCheckBox* clearBox = nullptr;
    QComboBox* formatCombo = nullptr;
    QSpinBox* qualitySpin = nullptr;
    QComboBox* backgroundCombo = nullptr;
    QComboBox* zoomCombo = nullptr;
    TExportPreview* preview = nullptr;
    QPushButton* exportButton = nullptr;

private:
    void OptionsChanged();
    void ZoomChanged();
    COLORREF background_;
};
