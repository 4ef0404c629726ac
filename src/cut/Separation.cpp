// The separation test at the end of every cut step, in three steps: find the loop that the
// newest segment closes, ask which part to keep (the keep-part dialog shows both candidates), and
// apply the answer to the mask and the path (or take the step back).
#include <QTimer>
#include <optional>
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

void ReplacePath(TDynaArray& vek, const std::vector<TVekPunkt>& pts) {
    vek.Clear();
    for (const TVekPunkt& pt : pts) {
        auto* p = static_cast<TVekPunkt*>(vek.Add());
        if (!p) return; // reported by the array; the path keeps what fitted
        *p = pt;
    }
}

// A loop closed by the newest segment, and the path and current point as they were before.
struct ClosedLoop {
    cut::Crossing crossing;
    std::vector<TVekPunkt> loop; // C, points k+1 .. n-2, C
    std::vector<TVekPunkt> path; // for the undo answer
    double sx, sy;
};

std::optional<ClosedLoop> FindClosedLoop(const TMainForm& f) {
    const std::size_t n = f.vek->Count();
    const auto* pts = static_cast<const TVekPunkt*>(f.vek->Block());
    const cut::Crossing crossing = cut::FindCrossing(pts, n);
    if (!crossing.found) return std::nullopt;
    return ClosedLoop{crossing, cut::LoopOf(pts, n, crossing), {pts, pts + n}, f.sx, f.sy};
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

// The keep-part dialog's answer for the loop's candidates. Without the previews there is nothing
// to choose from: the answer is to take the step back, so that the user can try again.
int AskKeepPart(TMainForm& f, cut::LoopCandidates& candidates, const std::vector<TVekPunkt>& loop) {
    bool ready = false;
    {
        WaitCursor wait;
        ready = candidates.Prepare(f.di, f.maskdi, loop);
    }
    int answer = kUndoStep;
    if (ready) {
        TBehaltenForm& dialog = TBehaltenForm::Instance(&f);
        DialogCandidates shown(dialog, candidates, f.ColorDialog5.Color);
        answer = dialog.ShowModal();
    } else {
        platform::MessageBox(messages::kNotEnoughMemory, "",
                             platform::MB_OK | platform::MB_ICONERROR);
    }
    // The dialog or the message box has taken the button's release: the gesture ends here.
    f.stepOpenedDialog = true;
    f.infreihand = false;
    return answer;
}

// Keeps the chosen part in the mask, then ends the path at the crossing, or restores the path
// and takes the step back.
void ApplyKeepAnswer(TMainForm& f, int answer, const cut::LoopCandidates& candidates,
                     const ClosedLoop& found) {
    if (answer == kKeepLeft || answer == kKeepRight) {
        WaitCursor wait;
        f.MakeUndoCopy();
        // Only the mask changes: the picture a candidate shows is di itself.
        candidates.Keep(answer == kKeepLeft ? cut::Side::Left : cut::Side::Right, f.maskdi);
    }
    if (answer == kUndoStep) {
        f.sx = found.sx;
        f.sy = found.sy;
        ReplacePath(*f.vek, found.path);
        f.UndoBtnClick();
    } else {
        f.SetStartPoint(found.crossing.c.x, found.crossing.c.y);
    }
}

} // namespace

void TMainForm::PruefeAbschneiden() {
    const std::optional<ClosedLoop> found = FindClosedLoop(*this);
    if (!found) return;
    Timer2->stop();
    Timer1->stop();
    // While the dialog is open the path is the loop, from the crossing round to it.
    ReplacePath(*vek, found->loop);
    sx = found->crossing.c.x;
    sy = found->crossing.c.y;

    cut::LoopCandidates candidates;
    const int answer = AskKeepPart(*this, candidates, found->loop);
    ApplyKeepAnswer(*this, answer, candidates, *found);
    PaintBox1Paint();
}
