// The work area widget: shows the main window's off-screen bitmap `bit` as it is (no copy, no
// conversion) and reports the mouse in work-area pixels. It tracks the mouse without a button
// held, and keeps reporting moves while a button is held outside it.
#pragma once
#include <QWidget>
#include <functional>

namespace gdi {
struct Bitmap;
}

class TPaintBox : public QWidget {
    Q_OBJECT
public:
    explicit TPaintBox(QWidget* parent = nullptr);

    // The bitmap shown; owned by the main window. When its size differs from the widget's at a
    // paint event, OnPaint is called first so that it can be drawn again at the new size.
    void SetBitmap(gdi::Bitmap* bmp) { bmp_ = bmp; }
    // Where set, asked for the bitmap at every paint instead (follows a bitmap whose handle
    // changes).
    std::function<gdi::Bitmap*()> BitmapSource;

    // button: 0 left, 1 right, 2 middle.
    std::function<void(int button, int x, int y)> OnMouseDown;
    std::function<void(int x, int y)> OnMouseMove;
    std::function<void(int button, int x, int y)> OnMouseUp;
    std::function<void()> OnPaint;

    // The widget's size in the screen's device pixels, the bitmap's size it expects.
    QSize DeviceSize() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    gdi::Bitmap* bmp_ = nullptr;
};
