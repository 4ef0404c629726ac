// The magnetic cut tool: a live path from the current cut point to the pointer, snapped to the
// nearest strong edge, which a left click appends to the cut path cut by cut through CutToPoint,
// so that every cut passes the separation test like the line and freehand tools' cuts.
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cmath>

#include "app/MainUnit.h"
#include "app/RxSpinEdit.h"
#include "cut/CutStep.h"

namespace {

// The search's costs belong to one picture; another picture (a load, an undo back to an earlier
// one) starts them afresh. A quarter of the picture's memory is what the search may hold.
void MatchPicture(TMainForm& f) {
    if (f.livewire.HasPicture(f.di)) return;
    const std::size_t bytes =
        f.di.poi ? std::size_t(DIBHeight(f.di)) * std::size_t(f.di.bytew) : std::size_t(0);
    f.livewire.SetPicture(&f.di, bytes / 4);
}

// The tree grows from the current cut point, wherever another tool or a taken-back step has
// put it.
void MatchSeed(TMainForm& f) {
    MatchPicture(f);
    const cut::PathPoint cutPoint{cutstep::PathCoord(f.sx), cutstep::PathCoord(f.sy)};
    const cut::PathPoint seed = f.livewire.Seed();
    if (!f.livewire.HasSeed() || seed.x != cutPoint.x || seed.y != cutPoint.y)
        f.livewire.SetSeed(cutPoint);
}

// The live path to the work-area point (X, Y): snapped within the same few screen pixels at
// every zoom. A move grows the search by a turn's work and leaves the rest to the following
// turns; a click takes at most a click's work more, and where the pointer is still out of reach
// its path ends at the settled pixel nearest the pointer, so that the click never keeps the
// window waiting for the whole window's search.
void Aim(TMainForm& f, std::int32_t X, std::int32_t Y, bool click) {
    MatchSeed(f);
    std::int32_t x = 0, y = 0;
    f.ScreenToImage(X, Y, x, y);
    const double zoom = std::max(f.zoomed->Value(), 1.0);
    const auto radius = std::int32_t(std::lround(cut::Livewire::kSnapScreenPixels * 100.0 / zoom));
    f.magnetTarget = f.livewire.Snap({x, y}, radius);
    if (click) {
        f.livePath = f.livewire.PathToward(f.magnetTarget, cut::Livewire::kWorkPerClick);
        f.magnetPending = false;
    } else if (f.livewire.Grow(f.magnetTarget, cut::Livewire::kWorkPerTurn)) {
        f.livePath = f.livewire.PathTo(f.magnetTarget);
        f.magnetPending = false;
    } else if (!f.magnetPending) {
        f.magnetPending = true;
        QTimer::singleShot(0, &f, [&f] { f.MagnetContinue(); });
    }
}

} // namespace

void TMainForm::MagnetMouseDown(TMouseButton Button, std::int32_t X, std::int32_t Y) {
    if (Button == mbRight) {
        // A new start point, as the freehand tool sets it; shown at once with its live path.
        std::int32_t x = 0, y = 0;
        ScreenToImage(X, Y, x, y);
        SetStartPoint(x, y);
    } else if (Button == mbMiddle) {
        UndoBtnClick();
    } else {
        // The path as shown, or toward the click's pointer where no move's path is there yet.
        if (livePath.empty() || magnetPending) Aim(*this, X, Y, true);
        const std::vector<cut::PathPoint> chain = std::move(livePath);
        livePath.clear();
        stepOpenedDialog = false;
        for (const cut::PathPoint t : cut::PlanCuts(sx, sy, chain)) {
            CutToPoint(t.x, t.y);
            // A closed loop has been answered in the keep-part dialog: the rest is dropped.
            if (stepOpenedDialog) break;
        }
    }
    // Ready for the next move: the tree from the new cut point and the path to the pointer.
    Aim(*this, X, Y, false);
    PaintBox1Paint();
}

void TMainForm::MagnetMouseMove(std::int32_t X, std::int32_t Y) {
    Aim(*this, X, Y, false);
    PaintBox1Paint();
}

void TMainForm::MagnetContinue() {
    magnetPending = false;
    if (!MagnetBtn->isChecked() || !livewire.HasSeed()) return;
    MatchSeed(*this);
    if (livewire.Grow(magnetTarget, cut::Livewire::kWorkPerTurn)) {
        livePath = livewire.PathTo(magnetTarget);
        PaintBox1Paint();
    } else {
        magnetPending = true;
        QTimer::singleShot(0, this, [this] { MagnetContinue(); });
    }
}

void TMainForm::DropLivePath() {
    if (livePath.empty()) return;
    livePath.clear();
    livewire.ClearSeed();
    PaintBox1Paint();
}
