#include "app/PaintBox.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "platform/gdi/gdi.h"

namespace {
int ButtonIndex(Qt::MouseButton b) {
    switch (b) {
    case Qt::LeftButton:
        return 0;
    case Qt::RightButton:
        return 1;
    case Qt::MiddleButton:
        return 2;
    default:
        return -1;
    }
}
int Px(double v) {
    return static_cast<int>(std::floor(v));
}
} // namespace

TPaintBox::TPaintBox(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
    // Every pixel comes from the bitmap: no background fill before a paint.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TPaintBox::paintEvent(QPaintEvent*) {
    gdi::Bitmap* bmp = BitmapSource ? BitmapSource() : bmp_;
    const QSize device = DeviceSize();
    if (bmp && OnPaint &&
        (gdi::BitmapWidth(bmp) != device.width() || gdi::BitmapHeight(bmp) != device.height())) {
        OnPaint();
        if (BitmapSource) bmp = BitmapSource();
    }
    QPainter p(this);
    if (!bmp || gdi::BitmapBitsPerPixel(bmp) != 32 || gdi::BitmapWidth(bmp) <= 0 ||
        gdi::BitmapHeight(bmp) <= 0) {
        p.fillRect(rect(), palette().color(QPalette::Dark));
        return;
    }
    // Wraps the bitmap's own rows: no copy, no conversion; one bitmap pixel to a device pixel.
    QImage img(gdi::Bits(bmp), gdi::BitmapWidth(bmp), gdi::BitmapHeight(bmp), gdi::Stride(bmp),
               QImage::Format_RGB32);
    const qreal ratio = devicePixelRatioF();
    img.setDevicePixelRatio(ratio);
    p.drawImage(0, 0, img);
    // Where the bitmap is smaller than the widget, the rest shows the work space colour.
    const int iw = int(img.width() / ratio), ih = int(img.height() / ratio);
    if (iw < width()) p.fillRect(iw, 0, width() - iw, height(), palette().color(QPalette::Dark));
    if (ih < height())
        p.fillRect(0, ih, std::min(iw, width()), height() - ih, palette().color(QPalette::Dark));
}

QSize TPaintBox::DeviceSize() const {
    const qreal ratio = devicePixelRatioF();
    // Rounded as the painter rounds the work area's size: to the nearest, ties to even.
    return {int(std::nearbyint(width() * ratio)), int(std::nearbyint(height() * ratio))};
}

void TPaintBox::mousePressEvent(QMouseEvent* e) {
    const int b = ButtonIndex(e->button());
    if (b >= 0 && OnMouseDown) OnMouseDown(b, Px(e->position().x()), Px(e->position().y()));
}

void TPaintBox::mouseMoveEvent(QMouseEvent* e) {
    // While a button is held the widget keeps the mouse, so moves outside it arrive here too.
    if (OnMouseMove) OnMouseMove(Px(e->position().x()), Px(e->position().y()));
}

void TPaintBox::mouseReleaseEvent(QMouseEvent* e) {
    const int b = ButtonIndex(e->button());
    if (b >= 0 && OnMouseUp) OnMouseUp(b, Px(e->position().x()), Px(e->position().y()));
}
