// The separation test at the end of every cut step: when the newest segment runs into an older
// part of the path, the path is cut back to the closed loop, the keep-part dialog shows both
// candidates, and the answer is applied to the mask (or the step is taken back).
#include <QTimer>
#include <vector>

#include "app/MainUnit.h"
#include "core/Messages.h"
#include "cut/KeepCandidates.h"
#include "cut/behaltenFUnit.h"
#include "platform/sink.h"

namespace {

// Modal results of the keep-part dialog.
constexpr int kKeepLeft = 1;
constexpr int kKeepRight = 6;
constexpr int kUndoStep = 4;

void ReplacePath(TDynaArray& vek, const TVekPunkt* pts, std::size_t n) {
    vek.Clear();
    for (std::size_t i = 0; i < n; ++i) {
        auto* p = static_cast<TVekPunkt*>(vek.Add());
        if (!p) return; // reported by the array; the path keeps what fitted
        *p = pts[i];
    }
}

// Clears the dialog's references when the candidates go, so that it never holds dangling ones.
struct DialogCandidates {
    TBehaltenForm& form;
    DialogCandidates(TBehaltenForm& f, const cut::Candidates& c) : form(f) {
        form.bi1 = c.leftPicture.get();
        form.bi2 = c.rightPicture.get();
        form.tbi1 = c.leftMask.get();
        form.tbi2 = c.rightMask.get();
    }
    ~DialogCandidates() { form.bi1 = form.bi2 = form.tbi1 = form.tbi2 = nullptr; }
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

    int answer = 2;
    {
        cut::Candidates candidates;
        if (cut::BuildCandidates(di, maskdi, loop, candidates)) {
            if (!BehaltenForm) new TBehaltenForm(this); // registers itself as the one instance
            {
                DialogCandidates shown(*BehaltenForm, candidates);
                answer = BehaltenForm->ShowModal();
            }
            stepOpenedDialog = true;
            infreihand = false;
            if (answer == kKeepLeft || answer == kKeepRight) {
                MakeUndoCopy();
                // The candidate pictures are copies of di, so only the mask is written back;
                // reading a 24-bit copy back into a picture of another depth could only lose
                // colours.
                const gdi::TBitmap& chosen =
                    answer == kKeepLeft ? *candidates.leftMask : *candidates.rightMask;
                cut::ReadMaskBack(bit ? bit->Canvas() : nullptr, chosen, maskdi);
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
    } // the four bitmaps go here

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
