// The separation test at the end of every cut step: when the newest segment runs into an older
// part of the path, the path is cut back to the closed loop, the keep-part dialog shows both
// candidates, and the answer is applied to the mask (or the step is taken back).
#include <QTimer>
#include <vector>

#include "app/MainUnit.h"
#include "app/WaitCursor.h"
#include "core/Messages.h"
#include "cut/KeepCandidates.h"
#include "cut/behaltenFUnit.h"
#include "platform/sink.h"

namespace {

using keepanswer::kKeepLeft;
using keepanswer::kKeepRight;
using keepanswer::kUndoStep;

void ReplacePath(TDynaArray& vek, const TVekPunkt* pts, std::size_t n) {
    vek.Clear();
    for (std::size_t i = 0; i < n; ++i) {
        auto* p = static_cast<TVekPunkt*>(vek.Add());
        if (!p) return; // reported by the array; the path keeps what fitted
        *p = pts[i];
    }
}

// Clears the dialog's reference when the candidates go, so that it never holds a dangling one.
struct DialogCandidates {
    TBehaltenForm& form;
    DialogCandidates(TBehaltenForm& f, const cut::LoopCandidates& c, COLORREF background)
        : form(f) {
        form.candidates = &c;
        form.background = background;
    }
    ~DialogCandidates() { form.candidates = nullptr; }
};

} // namespace

bool TMainForm::PruefeAbschneiden() {
    const std::size_t n = vek->Count();
    if (n <= 3) return false;
    const auto* pts = static_cast<const TVekPunkt*>(vek->Block());
    const cut::Crossing crossing = cut::FindCrossing(pts, n);
    if (!crossing.found) return false;

    // The path and the current point as on entry, for the undo answer.
    const std::vector<TVekPunkt> saved(pts, pts + n);
    const double savedSx = sx, savedSy = sy;

    Timer2->stop();
    Timer1->stop();

    // Cut the path back to the loop: C, points k+1 .. n-2, C.
    std::vector<TVekPunkt> loopPts(saved.begin() + crossing.k, saved.end());
    loopPts.front().x = loopPts.back().x = crossing.c.x;
    loopPts.front().y = loopPts.back().y = crossing.c.y;
    ReplacePath(*vek, loopPts.data(), loopPts.size());
    sx = crossing.c.x;
    sy = crossing.c.y;

    std::vector<cut::PathPoint> loop;
    loop.reserve(loopPts.size());
    for (const TVekPunkt& p : loopPts) loop.push_back({p.x, p.y});

    int answer = keepanswer::kClosed;
    {
        cut::LoopCandidates candidates;
        bool ready = false;
        {
            WaitCursor wait;
            ready = candidates.Prepare(di, maskdi, loop);
        }
        if (ready) {
            TBehaltenForm& dialog = TBehaltenForm::Instance(this);
            {
                DialogCandidates shown(dialog, candidates, ColorDialog5.Color);
                answer = dialog.ShowModal();
            }
            stepOpenedDialog = true;
            infreihand = false;
            if (answer == kKeepLeft || answer == kKeepRight) {
                WaitCursor wait;
                MakeUndoCopy();
                // Only the mask changes: the picture a candidate shows is di itself.
                candidates.Keep(answer == kKeepLeft ? cut::Side::Left : cut::Side::Right, maskdi);
            }
        } else {
            // Without the previews there is nothing to choose from: the step is taken back so
            // that the user can try again, and the picture stays as it is.
            platform::MessageBox(messages::kNotEnoughMemory, "",
                                 platform::MB_OK | platform::MB_ICONERROR);
            answer = kUndoStep;
            stepOpenedDialog = true; // the message box takes the release like the dialog would
            infreihand = false;
        }
    }

    if (answer == kUndoStep) {
        sx = savedSx;
        sy = savedSy;
        ReplacePath(*vek, saved.data(), saved.size());
        UndoBtnClick();
    } else {
        TVekPunkt c{};
        c.x = std::int32_t(sx);
        c.y = std::int32_t(sy);
        ReplacePath(*vek, &c, 1);
    }
    PaintBox1Paint();
    return false;
}
