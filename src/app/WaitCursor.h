// The wait cursor for everything that can take noticeable time on a large photo. One object per
// wait; nested waits stack (Qt keeps a stack of override cursors). End() gives the arrow back
// early, before a message box, so the user is not shown a wait cursor over a question.
// Without a QApplication (logic tests, scripts without a GUI) it does nothing.
#pragma once
#include <QApplication>
#include <QCursor>

class WaitCursor {
public:
    WaitCursor() {
        if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
            QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
            active_ = true;
        }
    }
    ~WaitCursor() { End(); }
    void End() {
        if (active_) QApplication::restoreOverrideCursor();
        active_ = false;
    }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    bool active_ = false;
};
