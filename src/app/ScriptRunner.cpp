/*
 * Drives the real main window from a text script, without a user. Main() reads the script once,
 * Parse() cuts it into numbered lines, and Run() plays them for one picture in a fresh Session,
 * whose Do() looks up the action in a table and calls its handler. Handlers call the form's own
 * methods and answer its dialogs beforehand through hooks. An error in a handler is thrown as a
 * Failure and ends the run of that picture, while the next one is still played. Between actions
 * the Session keeps queued answers, the last pointer position and the messages since the last
 * dump.
 */
#include "app/ScriptRunner.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <deque>
#include <memory>

#include "app/ExportDialog.h"
#include "app/LoadProgress.h"
#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "files/SystemFile.h"
#include "app/ToolTable.h"
#include "core/Messages.h"
#include "cut/behaltenFUnit.h"
#include "platform/sink.h"
#include "platform/maskbits.h"

namespace script {
namespace {

// Message boxes never block a script: they are recorded, printed and answered with OK.
class ScriptSink final : public platform::PlatformSink {
public:
    int MessageBox(const std::string& text, const std::string&, unsigned) override {
        const QString t = QString::fromStdString(text);
        pending.append(t);
        if (onMessage) onMessage(t);
        return platform::IDOK;
    }
    bool ControlKeyDown() override { return control; }
    int ScreenBitsPerPixel() override { return 32; }

    QStringList pending; // since the last dump
    // What the form sees as the Control key. Handlers of mouse actions set it for the length of
    // one call.
    bool control = false;
    std::function<void(const QString&)> onMessage;
};

// Thrown by the handlers with the reason only; Run() catches it and adds the number of the script
// line.
struct Failure {
    QString message;
};

// value(i) rather than args[i]: an index past the end then ends in the Failure below instead of an
// invalid access. "1.5" is refused too.
int ParseInt(const Line& l, int i) {
    bool ok = false;
    const int v = l.args.value(i).toInt(&ok);
    if (!ok) throw Failure{QStringLiteral("„%1“ ist keine ganze Zahl").arg(l.args.value(i))};
    return v;
}

double ParseReal(const Line& l, int i) {
    bool ok = false;
    const double v = l.args.value(i).toDouble(&ok);
    if (!ok) throw Failure{QStringLiteral("„%1“ ist keine Zahl").arg(l.args.value(i))};
    return v;
}

TMouseButton ParseButton(const QString& s) {
    if (s == QLatin1String("left")) return mbLeft;
    if (s == QLatin1String("right")) return mbRight;
    if (s == QLatin1String("middle")) return mbMiddle;
    throw Failure{QStringLiteral("unbekannte Maustaste „%1“ (left, right oder middle)").arg(s)};
}

// The names come from the same table Tool() searches, so a name found in a dump can be used in a
// script. Without a checked tool the name is empty.
QString ToolName(const TMainForm& f) {
    const ToolRow* tool = f.CheckedTool();
    return tool ? QString::fromLatin1(tool->scriptName) : QString();
}

// Calls each(y, row) for every row of the mask with its pixels one byte each (1: transparent),
// from one row's buffer: a large picture's mask costs no copy of its own. Returns the count of
// transparent pixels.
long long ForEachMaskRow(const dib& mask, const std::function<void(int, const char*)>& each) {
    // The buffer is overwritten by the next row, so each must not keep the pointer. A row of
    // transparent, opaque, transparent is handed over as 1, 0, 1 and adds 2 to the count. An empty
    // mask leads to no call and the count 0.
    const int w = DIBWidth(mask), h = DIBHeight(mask);
    std::vector<char> out(std::size_t(std::max(w, 0)));
    long long n = 0;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = DIBRow(mask, y);
        for (int x = 0; x < w; ++x) {
            const bool t = maskbits::GetBit(row, x);
            out[std::size_t(x)] = t ? 1 : 0;
            n += t;
        }
        each(y, out.data());
    }
    return n;
}

// One script run on one window. The hooks and the sink it installs are global, so only one Session
// may exist at a time; the destructor takes them out again.
class Session {
public:
    Session(const QString& picture, const std::function<void(const QString&)>& messages)
        : picture_(picture) {
        sink_.onMessage = [messages](const QString& m) {
            std::fprintf(stderr, "Meldung: %s\n", m.toLocal8Bit().constData());
            if (messages) messages(m);
        };
        // Installed before the form is made, so that messages from its construction are recorded
        // as well.
        previousSink_ = platform::SetSink(&sink_);
        doc::LoadProgress::EnableDialog(false);
        // The form's code is running when this is called, so a missing answer is only noted here
        // and the dialog counts as closed. Do() raises the failure when the action has returned.
        TBehaltenForm::SetAnswerHook([this](TBehaltenForm&) {
            if (answers_.empty()) {
                unanswered_ = true;
                return keepanswer::kClosed;
            }
            const int a = answers_.front();
            answers_.pop_front();
            return a;
        });
        // Made with no arguments: a script opens its picture itself with an open action. Sending
        // the posted events after show() settles the layout before the first action measures or
        // paints.
        form_ = std::make_unique<TMainForm>(QStringList{});
        form_->askBeforeClosing = false;
        form_->show();
        QCoreApplication::sendPostedEvents();
    }
    // A handler left by an exception skips its own reset, so the dialog hooks are cleared here
    // too. The form is closed and destroyed while sink_ is still installed, so what it says at the
    // end is still recorded; only then does the former sink return, before sink_ itself is gone.
    ~Session() {
        TOpenDialog::SetHook({});
        TSaveDialog::SetHook({});
        TColorDialog::SetHook({});
        TExportForm::SetHook({});
        TBehaltenForm::SetAnswerHook({});
        form_->close();
        form_.reset();
        platform::SetSink(previousSink_);
        doc::LoadProgress::EnableDialog(true);
    }

    // One script action: its name, how many arguments it takes (args, plus up to `optional`
    // more) and the member that carries it out.
    struct Action {
        const char* name;
        int args;
        int optional;
        void (Session::*run)(const Line&);
    };

    void Do(const Line& l) {
        static constexpr Action kActions[] = {
            {"open", 1, 0, &Session::Open},
            {"open-png", 1, 0, &Session::Open},
            {"save", 1, 0, &Session::Save},
            {"export", 1, 9, &Session::Export},
            {"tool", 1, 0, &Session::Tool},
            {"zoom", 1, 0, &Session::Field},
            {"length", 1, 0, &Session::Field},
            {"direction", 1, 0, &Session::Field},
            {"brush", 1, 0, &Session::Field},
            {"scroll", 2, 0, &Session::Scroll},
            {"wheel", 1, 2, &Session::Wheel},
            {"press", 3, 1, &Session::PressOrRelease},
            {"release", 3, 1, &Session::PressOrRelease},
            {"move", 2, 1, &Session::Move},
            {"click", 1, 0, &Session::Click},
            {"menu", 1, 0, &Session::Menu},
            {"timer", 1, 0, &Session::Timer},
            {"answer", 1, 0, &Session::Answer},
            {"color", 4, 0, &Session::Color},
            {"workarea", 2, 0, &Session::WorkArea},
            {"dump", 1, 0, &Session::DumpState},
            {"mask", 1, 0, &Session::Mask},
            {"paint", 1, 0, &Session::Paint},
            {"key", 1, 1, &Session::Key},
        };
        const Action* action = nullptr;
        for (const Action& a : kActions)
            if (l.action == QLatin1String(a.name)) action = &a;
        if (!action) throw Failure{QStringLiteral("unbekannte Aktion „%1“").arg(l.action)};
        // Handlers rely on this check and use their required arguments without looking at the
        // size. "wheel" takes 1 to 3: "wheel up 3 ctrl" passes here, a bare "wheel" doesn't. The 9
        // optional ones of "export" are one for each setting it knows.
        const qsizetype n = l.args.size();
        if (n < action->args || n > action->args + action->optional)
            throw Failure{
                QStringLiteral("„%1“ erwartet %2 Angabe(n)").arg(l.action).arg(action->args)};
        (this->*(action->run))(l);
        // The action has run to its end by now, with the dialog taken as closed. The flag isn't
        // cleared, as this failure ends the Session's script.
        if (unanswered_)
            throw Failure{QStringLiteral("der Dialog „Welchen Bildteil behalten?“ öffnete ohne "
                                         "vorher gegebene Antwort (answer)")};
    }

private:
    void Open(const Line& l) {
        const QString file = Subst(l.args[0]);
        // Checked before the form is touched, so a wrong name ends the script with a clear reason
        // instead of depending on what the form does with it.
        if (!QFileInfo(file).isFile())
            throw Failure{QStringLiteral("Datei nicht gefunden: %1").arg(file)};
        // Stands in for the user: the dialog gets the name and reports that it was accepted. It is
        // taken out after the click, so a later dialog doesn't silently get the same file.
        TOpenDialog::SetHook([file](TOpenDialog& d) {
            d.FileName = file;
            return true;
        });
        if (l.action == QLatin1String("open"))
            form_->OpenPicBtnClick();
        else
            form_->PNGBildmitTransparenzffnen1Click();
        TOpenDialog::SetHook({});
    }

    void Save(const Line& l) {
        const QString file = Subst(l.args[0]);
        TSaveDialog::SetHook([file](TSaveDialog& d) {
            d.FileName = file;
            return true;
        });
        // The click only starts the save in the background. The hook can go before the wait, since
        // the name has been taken by then.
        form_->SavePicBtnClick();
        TSaveDialog::SetHook({});
        // Scripts go on with the complete file.
        form_->WaitForSaving();
    }

    // export FILE [aa=0|1] [feather=R] [inside=0|1] [refine=R] [defringe=0|1] [trim=M]
    // [clear=0|1] [format=png|webp] [quality=Q]: through "Exportieren..." with these settings
    // (anti-aliasing on, everything else off, PNG unless given; WebP is lossless without a
    // quality).
    void Export(const Line& l) {
        // The settings are read in full before a hook is set or the form is called, so a mistake
        // in the last one starts no export. A setting given twice counts as given last.
        const QString file = Subst(l.args[0]);
        exportio::Settings settings;
        settings.edges.antialias = true;
        // Both ends belong to the range. Text that is no whole number gets the same message as a
        // number outside it.
        auto number = [](const QString& key, const QString& value, int lo, int hi) {
            bool ok = false;
            const int v = value.toInt(&ok);
            if (!ok || v < lo || v > hi)
                throw Failure{QStringLiteral("„%1“ erwartet eine ganze Zahl von %2 bis %3")
                                  .arg(key)
                                  .arg(lo)
                                  .arg(hi)};
            return v;
        };
        auto flag = [&](const QString& key, const QString& value) {
            return number(key, value, 0, 1) == 1;
        };
        for (qsizetype i = 1; i < l.args.size(); ++i) {
            // Cut at the first "=" only: "feather=3" gives "feather" and "3", and "a=b=c" would
            // give "a" and "b=c".
            const QString key = l.args[i].section(QLatin1Char('='), 0, 0);
            const QString value = l.args[i].section(QLatin1Char('='), 1);
            if (!l.args[i].contains(QLatin1Char('=')))
                throw Failure{
                    QStringLiteral("„%1“ ist keine Angabe der Form name=wert").arg(l.args[i])};
            // "trim=0" still turns trimming on, with a margin of 0; leaving it out keeps it off. A
            // quality turns lossless off, even "quality=100". The plain "format" test must stay
            // behind the two with a value, as it catches what they leave.
            if (key == QLatin1String("aa"))
                settings.edges.antialias = flag(key, value);
            else if (key == QLatin1String("feather"))
                settings.edges.feather = number(key, value, 0, edge::kMaxFeather);
            else if (key == QLatin1String("inside"))
                settings.edges.featherInside = flag(key, value);
            else if (key == QLatin1String("refine"))
                settings.edges.refine = number(key, value, 0, edge::kMaxRefine);
            else if (key == QLatin1String("defringe"))
                settings.edges.defringe = flag(key, value);
            else if (key == QLatin1String("trim"))
                settings.trim = true, settings.margin = number(key, value, 0, edge::kMaxTrimMargin);
            else if (key == QLatin1String("clear"))
                settings.clear = flag(key, value);
            else if (key == QLatin1String("quality"))
                settings.quality = number(key, value, 0, 100), settings.lossless = false;
            else if (key == QLatin1String("format") && value == QLatin1String("png"))
                settings.format = exportio::Format::Png;
            else if (key == QLatin1String("format") && value == QLatin1String("webp"))
                settings.format = exportio::Format::Webp;
            else if (key == QLatin1String("format"))
                throw Failure{QStringLiteral("unbekanntes Format „%1“ (png oder webp)").arg(value)};
            else
                throw Failure{QStringLiteral("unbekannte Angabe „%1“ für export").arg(key)};
        }
        // Two dialogs open one after the other, the settings and then the file name, so both hooks
        // must stand before the call. The settings are captured as a copy.
        TExportForm::SetHook([settings](exportio::Settings& s) {
            s = settings;
            return true;
        });
        TSaveDialog::SetHook([file](TSaveDialog& d) {
            d.FileName = file;
            return true;
        });
        form_->Exportieren1Click();
        TSaveDialog::SetHook({});
        TExportForm::SetHook({});
        form_->WaitForSaving();
    }

    void Tool(const Line& l) {
        // The button is clicked rather than the tool set directly, so the form reacts as to a
        // user. Qt ignores click() on a disabled button, and the script then goes on without a
        // failure.
        for (const ToolRow& t : ToolRows())
            if (l.args[0] == QLatin1String(t.scriptName)) {
                ((*form_).*(t.button))->click();
                return;
            }
        throw Failure{QStringLiteral("unbekanntes Werkzeug „%1“").arg(l.args[0])};
    }

    // zoom, length, direction and brush: a value written into the field, as the program does.
    void Field(const Line& l) {
        // The action's own name picks the field. No failure is needed for an unknown one, since
        // the table in Do() sends only these four names here. The argument is parsed only for the
        // field that matches.
        const std::pair<const char*, TRxSpinEdit * TMainForm::*> fields[] = {
            {"zoom", &TMainForm::zoomed},
            {"length", &TMainForm::SchnittEd},
            {"direction", &TMainForm::richtungEd},
            {"brush", &TMainForm::PinselDickeEd}};
        for (const auto& [name, field] : fields)
            if (l.action == QLatin1String(name)) ((*form_).*field)->SetValue(ParseReal(l, 0));
    }

    void Scroll(const Line& l) {
        // First the bar a dump calls scrollX, then the one it calls scrollY.
        form_->ScrollBar1->setValue(ParseInt(l, 0));
        form_->ScrollBar2->setValue(ParseInt(l, 1));
    }

    // wheel up|down [N] [ctrl]: N notches; with ctrl they zoom around the pointer's last
    // position given to press, move or release (the work area's centre before any), as the
    // wheel does over the work area with Control held.
    void Wheel(const Line& l) {
        // next is the index where "ctrl" may stand. For "wheel up 3 ctrl" the 3 is read and next
        // becomes 2; for "wheel up ctrl" it stays 1 and n stays 1. "wheel up ctrl 3" has something
        // left behind "ctrl" and fails below. A count of 0 is allowed and does nothing.
        int next = 1, n = 1;
        if (l.args.size() > next && l.args[next] != QLatin1String("ctrl")) n = ParseInt(l, next++);
        if (n < 0) throw Failure{QStringLiteral("negative Anzahl von Rasten")};
        const bool ctrl = Ctrl(l, next);
        if (l.args.size() > next + 1)
            throw Failure{QStringLiteral("„wheel“ erwartet am Ende nur „ctrl“")};
        const bool up = l.args[0] == QLatin1String("up");
        if (!up && l.args[0] != QLatin1String("down"))
            throw Failure{QStringLiteral("„wheel“ erwartet up oder down")};
        // Plain notches go straight to the form's handlers, which need no position. Zooming
        // depends on the pointer, so a real wheel event is sent to the work area instead.
        if (!ctrl) {
            for (int i = 0; i < n; ++i)
                up ? form_->FormMouseWheelUp() : form_->FormMouseWheelDown();
            return;
        }
        QWidget* area = form_->PaintBox1;
        // In a work area of 800 × 600 the centre is 399, 299, as QRect rounds down.
        const QPointF at = pointer_ ? QPointF(*pointer_) : QPointF(area->rect().center());
        for (int i = 0; i < n; ++i) {
            // Qt counts one notch of a common wheel as 120, positive when turned away from the
            // user.
            QWheelEvent e(at, area->mapToGlobal(at), QPoint(), QPoint(0, up ? 120 : -120),
                          Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(area, &e);
        }
    }

    void PressOrRelease(const Line& l) {
        const TMouseButton b = ParseButton(l.args[0]);
        const int x = ParseInt(l, 1), y = ParseInt(l, 2);
        // Kept for a later "wheel" with ctrl, which zooms around this point.
        pointer_ = QPoint(x, y);
        // The form asks the sink for the Control key while it handles the click, so the flag must
        // be set before the call and cleared after it. A word other than "ctrl" throws before
        // anything is pressed.
        sink_.control = Ctrl(l, 3);
        if (l.action == QLatin1String("press"))
            form_->WorkAreaMouseDown(b, x, y);
        else
            form_->WorkAreaMouseUp(b, x, y);
        sink_.control = false;
    }

    void Move(const Line& l) {
        const int x = ParseInt(l, 0), y = ParseInt(l, 1);
        pointer_ = QPoint(x, y);
        // As for press and release: the key counts as held for this one move only, so a drag with
        // Control needs "ctrl" on each of its lines.
        sink_.control = Ctrl(l, 2);
        form_->WorkAreaMouseMove(x, y);
        sink_.control = false;
    }

    // Goes through the real buttons; Qt ignores the click while a button is disabled, which isn't
    // a failure here.
    void Click(const Line& l) {
        if (l.args[0] == QLatin1String("cut"))
            form_->CutBtn->click();
        else if (l.args[0] == QLatin1String("undo"))
            form_->UndoBtn->click();
        else
            throw Failure{QStringLiteral("unbekannte Schaltfläche „%1“").arg(l.args[0])};
    }

    void Menu(const Line& l) {
        TMainForm& f = *form_;
        // As a user does: the "Bearbeiten" menu is opened first, which sets what is enabled.
        f.Bearbeien1Click();
        const std::pair<const char*, QAction*> entries[] = {
            {"undo-all", f.RckgngigalleWerkzeuge1},
            {"redo-all", f.WiederholenalleWerkzeuge1},
            {"restore", f.Orignialbildwiederherstellen1},
            {"undo-step", f.RckgngigeinenSchrittbeimSchneiden1},
            {"checkerboard", f.TransparenzalsSchachbrettanzeigen1}};
        for (const auto& [name, act] : entries)
            if (l.args[0] == QLatin1String(name)) {
                // A disabled entry is passed over without a failure, as a user couldn't choose it
                // either. A script sees in the next dump whether something changed.
                if (act->isEnabled()) act->trigger();
                return;
            }
        throw Failure{QStringLiteral("unbekannter Menüeintrag „%1“").arg(l.args[0])};
    }

    // Calls the handler directly, so a script gets its tick at a fixed place without waiting for
    // the clock.
    void Timer(const Line& l) {
        if (l.args[0] == QLatin1String("1"))
            form_->Timer1Timer();
        else if (l.args[0] == QLatin1String("2"))
            form_->Timer2Timer();
        else
            throw Failure{QStringLiteral("„timer“ erwartet 1 oder 2")};
    }

    void Answer(const Line& l) {
        // Answers are queued and used up in order, so they must come before the action that opens
        // the dialog: "answer left", "answer right" and then a cut that asks twice gives left,
        // then right. Answers not needed stay for later actions. "close" returns the same value as
        // a missing answer but is no failure.
        const std::pair<const char*, int> answers[] = {{"left", keepanswer::kKeepLeft},
                                                       {"right", keepanswer::kKeepRight},
                                                       {"undo", keepanswer::kUndoStep},
                                                       {"close", keepanswer::kClosed}};
        for (const auto& an : answers)
            if (l.args[0] == QLatin1String(an.first)) {
                answers_.push_back(an.second);
                return;
            }
        throw Failure{
            QStringLiteral("unbekannte Antwort „%1“ (left, right, undo, close)").arg(l.args[0])};
    }

    void Color(const Line& l) {
        TMainForm& f = *form_;
        const int n = ParseInt(l, 0);
        const int r = ParseInt(l, 1), g = ParseInt(l, 2), b = ParseInt(l, 3);
        if (n < 1 || n > 5)
            throw Failure{QStringLiteral("Farbeinstellung %1 gibt es nicht (1 bis 5)").arg(n)};
        // Checked before the cast below, which would turn 256 into 0 without a word.
        for (int c : {r, g, b})
            if (c < 0 || c > 255)
                throw Failure{QStringLiteral("Farbwert %1 liegt nicht in 0 bis 255").arg(c)};
        const COLORREF col = RGB(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b));
        TColorDialog::SetHook([col](TColorDialog& d) {
            d.Color = col;
            return true;
        });
        // The script's numbers 1 to 5 are the places in this list, hence n - 1; changing the order
        // changes what existing scripts do.
        void (TMainForm::*const entries[])() = {
            &TMainForm::LinienfarbeKreis1Click, &TMainForm::LinienfarbeschongeschnitteneLinie1Click,
            &TMainForm::LinienfarbenchsterSchnitt1Click,
            &TMainForm::LinienfarbeSchnittrichtung1Click, &TMainForm::Hintergrundfarbe1Click};
        (f.*entries[n - 1])();
        TColorDialog::SetHook({});
    }

    // The bounds catch a slip such as a zero or an extra digit before the window is resized.
    void WorkArea(const Line& l) {
        const int w = ParseInt(l, 0), h = ParseInt(l, 1);
        if (w < 1 || h < 1 || w > 10000 || h > 10000)
            throw Failure{QStringLiteral("Arbeitsfläche %1 × %2 ist nicht möglich").arg(w).arg(h)};
        SetWorkArea(w, h);
    }

    // Dump() also empties the list of messages, so each dump tells only what came after the one
    // before it.
    void DumpState(const Line& l) {
        WriteFile(Subst(l.args[0]), QJsonDocument(Dump()).toJson(QJsonDocument::Indented));
    }

    // Transparent pixels are written white (255), the others black (0).
    void Mask(const Line& l) { SaveImage(Subst(l.args[0]), MaskImage()); }

    void Paint(const Line& l) {
        TMainForm& f = *form_;
        // Before the window's first paint the off-screen bitmap has no pixels yet.
        gdi::HBITMAP b = f.bit->Handle();
        // Painting may give the bitmap a new handle, so it is fetched again afterwards.
        if (!b || gdi::BitmapWidth(b) <= 0 || gdi::BitmapHeight(b) <= 0) {
            f.PaintBox1Paint(&f);
            b = f.bit->Handle();
        }
        // Only a view on the bitmap's own memory, with its stride because rows may be longer than
        // their pixels. copy() gives the image pixels of its own.
        const QImage view(gdi::Bits(b), gdi::BitmapWidth(b), gdi::BitmapHeight(b), gdi::Stride(b),
                          QImage::Format_RGB32);
        SaveImage(Subst(l.args[0]), view.copy());
    }

    // key KEYS: a press and release as the keyboard gives them: the focused widget may claim
    // the key first (a spin field its digits), then a shortcut of the window, else the focused
    // widget gets the key. key space down / key space up: the press or the release alone.
    void Key(const Line& l) {
        // PortableText reads the English key names whatever the system's language. A sequence of
        // several keys, such as "Ctrl+K, Ctrl+C", has a count of 2 and is refused.
        const QKeySequence seq = QKeySequence::fromString(l.args[0], QKeySequence::PortableText);
        if (seq.count() != 1 || seq[0].key() == Qt::Key_unknown)
            throw Failure{QStringLiteral("unbekannte Taste „%1“").arg(l.args[0])};
        const QKeyCombination combo = seq[0];
        bool press = true, release = true;
        // Without a second word both halves are sent; "down" leaves only the press and "up" only
        // the release, so other actions can run while the key is held.
        if (l.args.size() > 1) {
            press = l.args[1] == QLatin1String("down");
            release = l.args[1] == QLatin1String("up");
            if (!press && !release)
                throw Failure{QStringLiteral("„key“ erwartet am Ende down oder up")};
        }
        TMainForm& f = *form_;
        // The focus may be nowhere or in another window; the main window gets the key then.
        QWidget* target = QApplication::focusWidget();
        if (!target || target->window() != &f) target = &f;
        // The text a plain printable key types, as the keyboard gives it with the event.
        const int k = int(combo.key());
        // "5" types "5" and "A" types "a", while "Ctrl+Z" or "F5" types nothing. The bounds are
        // those of printable ASCII; codes of other keys lie outside them.
        const QString text =
            !(combo.keyboardModifiers() & ~Qt::ShiftModifier) && k >= 0x20 && k < 0x7f
                ? QString(QChar(k)).toLower()
                : QString();
        if (press) {
            QKeyEvent over(QEvent::ShortcutOverride, combo.key(), combo.keyboardModifiers(), text);
            // Set to ignored first, so that an accepted event afterwards can only mean that a
            // widget claimed the key for itself.
            over.ignore();
            QApplication::sendEvent(target, &over);
            bool done = false;
            if (!over.isAccepted())
                for (QAction* a : f.findChildren<QAction*>())
                    if (a->isEnabled() && a->shortcuts().contains(QKeySequence(combo))) {
                        a->trigger();
                        done = true;
                        break;
                    }
            if (!done) {
                QKeyEvent e(QEvent::KeyPress, combo.key(), combo.keyboardModifiers(), text);
                QApplication::sendEvent(target, &e);
            }
        }
        // Sent also when the press set off a shortcut, as a real key comes up in either case.
        if (release) {
            QKeyEvent e(QEvent::KeyRelease, combo.key(), combo.keyboardModifiers(), text);
            QApplication::sendEvent(target, &e);
        }
    }

    // Reads the optional "ctrl" at index i. A missing one means not held; another word there is a
    // Failure rather than being ignored.
    static bool Ctrl(const Line& l, int i) {
        if (l.args.size() <= i) return false;
        if (l.args[i] == QLatin1String("ctrl")) return true;
        throw Failure{QStringLiteral("„%1“ erwartet am Ende nur „ctrl“").arg(l.action)};
    }

    QString Subst(QString s) const {
        // For /a/photo.v2.png, "$PICTURE" becomes the whole path and "$STEM" becomes "photo.v2",
        // as only the last suffix is cut off. In a run without a picture both stay in the text as
        // written.
        if (!picture_.isEmpty()) {
            s.replace(QLatin1String("$PICTURE"), picture_);
            s.replace(QLatin1String("$STEM"), QFileInfo(picture_).completeBaseName());
        }
        return s;
    }

    void SetWorkArea(int w, int h) {
        TMainForm& f = *form_;
        for (int tries = 0; tries < 3; ++tries) {
            // The window can be sized, the work area only follows. If 800 × 600 is wanted and the
            // area has 780 × 560, the window grows by 20 and 40. The posted events then carry out
            // the layout, and the area is measured again, at most three times in all.
            const int dw = w - f.PaintBox1->width(), dh = h - f.PaintBox1->height();
            if (dw == 0 && dh == 0) break;
            f.resize(f.width() + dw, f.height() + dh);
            QCoreApplication::sendPostedEvents();
        }
        // The layout may not give way, for instance at the window's smallest size. The script ends
        // then, as its coordinates and pictures would not fit what it expects.
        if (f.PaintBox1->width() != w || f.PaintBox1->height() != h)
            throw Failure{
                QStringLiteral("Arbeitsfläche ließ sich nicht auf %1 × %2 setzen").arg(w).arg(h)};
        f.PaintBox1Paint(&f);
    }

    QJsonObject Dump() {
        TMainForm& f = *form_;
        QJsonObject o;
        o[QStringLiteral("width")] = DIBWidth(f.di);
        o[QStringLiteral("height")] = DIBHeight(f.di);
        o[QStringLiteral("bitDepth")] = int(DIBBitCount(f.di));
        o[QStringLiteral("zoom")] = f.zoomed->Value();
        o[QStringLiteral("scrollX")] = f.ScrollBar1->value();
        o[QStringLiteral("scrollY")] = f.ScrollBar2->value();
        o[QStringLiteral("direction")] = f.richtungEd->Value();
        o[QStringLiteral("length")] = f.SchnittEd->Value();
        o[QStringLiteral("brushWidth")] = f.PinselDickeEd->Value();
        o[QStringLiteral("sx")] = f.sx;
        o[QStringLiteral("sy")] = f.sy;
        QJsonArray path;
        for (std::uint32_t i = 0; i < f.vek->Count(); ++i) {
            const auto* p = static_cast<const TVekPunkt*>(f.vek->At(i));
            path.append(QJsonArray{p->x, p->y});
        }
        o[QStringLiteral("path")] = path;
        o[QStringLiteral("undomaked")] = f.undomaked;
        // Counts become doubles because that is how JSON values hold numbers here; whole numbers
        // stay exact up to 2^53.
        o[QStringLiteral("undoDepth")] = double(f.history.UndoDepth());
        o[QStringLiteral("redoDepth")] = double(f.history.RedoDepth());
        o[QStringLiteral("historyBytes")] = double(f.history.MemoryBytes());
        o[QStringLiteral("tool")] = ToolName(f);
        QJsonObject flags;
        flags[QStringLiteral("inrect")] = f.inrect;
        flags[QStringLiteral("incircle")] = f.incircle;
        flags[QStringLiteral("infreihand")] = f.infreihand;
        flags[QStringLiteral("inpinsel")] = f.inpinsel;
        flags[QStringLiteral("inhand")] = f.inhand;
        flags[QStringLiteral("leftbutton")] = f.leftbutton;
        o[QStringLiteral("flags")] = flags;
        // The hash covers one byte per pixel, 1 for transparent and 0 otherwise, row by row from y
        // = 0. Unused bits at the end of a packed row don't enter it, so equal masks of the same
        // size give equal hashes.
        QCryptographicHash hash(QCryptographicHash::Sha256);
        const qsizetype w = DIBWidth(f.maskdi);
        const long long transparent = ForEachMaskRow(
            f.maskdi, [&](int, const char* row) { hash.addData(QByteArrayView(row, w)); });
        o[QStringLiteral("transparentPixels")] = double(transparent);
        o[QStringLiteral("maskSha256")] = QString::fromLatin1(hash.result().toHex());
        o[QStringLiteral("messages")] = QJsonArray::fromStringList(sink_.pending);
        // Cleared only after the messages have been put into the object.
        sink_.pending.clear();
        return o;
    }

    QImage MaskImage() {
        const dib& m = form_->maskdi;
        const int w = DIBWidth(m), h = DIBHeight(m);
        QImage img(w, h, QImage::Format_Grayscale8);
        // An empty mask also gives a null image, but no shortage of memory; it goes on to
        // SaveImage(), where saving it fails.
        if (img.isNull() && w > 0 && h > 0)
            throw Failure{QStringLiteral("nicht genug Speicher für das Maskenbild")};
        ForEachMaskRow(m, [&](int y, const char* in) {
            // Each row is fetched by scanLine() since QImage pads rows to 4 bytes: one of 5 pixels
            // takes 8.
            uchar* out = img.scanLine(y);
            for (int x = 0; x < w; ++x) out[x] = in[x] ? 255 : 0;
        });
        return img;
    }

    static void SaveImage(const QString& file, const QImage& img) {
        // Written as PNG whatever the file's suffix says.
        if (!img.save(file, "PNG"))
            throw Failure{QStringLiteral("konnte „%1“ nicht schreiben").arg(file)};
    }

    static void WriteFile(const QString& file, const QByteArray& bytes) {
        QFile out(file);
        // A write that took fewer bytes than given counts as a failure, like a file that can't be
        // opened.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(bytes) != bytes.size())
            throw Failure{
                QStringLiteral("konnte „%1“ nicht schreiben: %2").arg(file, out.errorString())};
    }

    QString picture_;
    ScriptSink sink_;
    platform::PlatformSink* previousSink_ = nullptr;
    std::unique_ptr<TMainForm> form_;
    std::deque<int> answers_;
    // Set by the answer hook, read by Do() after the action.
    bool unanswered_ = false;
    std::optional<QPoint> pointer_; // the last position given to press, move or release
};

// Splits at white space outside quotes; the quotes themselves are dropped. save "my file.png"
// gives two words, and a"b c"d gives the one word ab cd. There is no way to write a quote inside a
// word. *ok is false when a quote is left open.
QStringList SplitArgs(const QString& s, bool* ok) {
    QStringList out;
    QString cur;
    // have tells an empty word in quotes, which counts as an argument, from no word at all between
    // two spaces.
    bool inQuote = false, have = false;
    for (QChar c : s) {
        if (c == QLatin1Char('"')) {
            inQuote = !inQuote;
            have = true;
        } else if (c.isSpace() && !inQuote) {
            if (have) out.append(cur);
            cur.clear();
            have = false;
        } else {
            cur += c;
            have = true;
        }
    }
    if (have) out.append(cur);
    *ok = !inQuote;
    return out;
}

} // namespace

// Adds to *lines without clearing it. On an open quote it returns false with the line's number,
// and the lines read before stay in the list. Quotes can't reach over a line's end, since the text
// is split into lines first. A carriage return at the end counts as white space and drops out.
bool Parse(const QString& text, QList<Line>* lines, QString* error, int* errorLine) {
    const QStringList raw = text.split(QLatin1Char('\n'));
    for (int i = 0; i < raw.size(); ++i) {
        QString s = raw[i];
        // '#' starts a comment unless it stands inside quotes.
        bool inQuote = false;
        for (int k = 0; k < s.size(); ++k) {
            if (s[k] == QLatin1Char('"')) inQuote = !inQuote;
            if (s[k] == QLatin1Char('#') && !inQuote) {
                s.truncate(k);
                break;
            }
        }
        bool ok = true;
        QStringList words = SplitArgs(s, &ok);
        if (!ok) {
            *error = QStringLiteral("Anführungszeichen nicht geschlossen");
            *errorLine = i + 1;
            return false;
        }
        if (words.isEmpty()) continue;
        Line l;
        // Counted from 1 and including empty lines and comments, so that it matches what an editor
        // shows.
        l.number = i + 1;
        l.action = words.takeFirst();
        l.args = words;
        lines->append(l);
    }
    return true;
}

RunResult Run(const QList<Line>& lines, const QString& picture,
              const std::function<void(const QString&)>& messages) {
    // Declared order matters: the folder is made and set before the Session builds the form, and
    // it is removed only after the Session has closed it, so settings read or written in between
    // stay in there.
    RunResult r;
    // Settings go to a temporary place of this run, never the user's: every run starts fresh.
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    Session session(picture, messages);
    for (const Line& l : lines) {
        // The first failure ends this run; the lines after it would work on a state they don't
        // expect. The Session is then taken down like after a full run.
        try {
            session.Do(l);
        } catch (const Failure& f) {
            r.ok = false;
            r.line = l.number;
            r.message = f.message;
            return r;
        } catch (const std::bad_alloc&) {
            // As the program says it; the run of this picture ends, the next one is tried.
            r.ok = false;
            r.line = l.number;
            // The name before :: is looked up among namespaces and types only, so the parameter
            // called messages doesn't hide the namespace.
            r.message = QString::fromUtf8(messages::kNotEnoughMemory);
            return r;
        }
    }
    return r;
}

// Main without its guard against a shortage of memory.
static int MainUnchecked(const QStringList& args);

// Catches a shortage outside the actions, such as while the script is read or the window is built,
// and ends the program with 2. One inside an action is caught by Run() and costs only that
// picture.
int Main(const QStringList& args) {
    try {
        return MainUnchecked(args);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s\n", messages::kNotEnoughMemory);
        return 2;
    }
}

static int MainUnchecked(const QStringList& args) {
    if (args.isEmpty()) {
        std::fprintf(stderr, "Aufruf: trennwerk-script SKRIPT [BILD...]\n");
        return 2;
    }
    const QString scriptName = args[0];
    // Opened here, not by QFile, for a German reason; a pipe is fine (a script may come from a
    // process substitution), a folder is not.
    const int fd = ::open(QFile::encodeName(scriptName).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Opening a folder for reading succeeds, so it has to be recognised by its type. errno is read
    // right after the call that failed, before another can change it.
    const int err = fd < 0                  ? errno
                    : ::fstat(fd, &st) != 0 ? errno
                    : S_ISDIR(st.st_mode)   ? EISDIR
                                            : 0;
    QFile f;
    // Once open, the QFile owns fd and closes it. If it never came that far, fd is closed here by
    // hand, and isOpen() keeps it from being closed twice. When only QFile failed there is no
    // system error, so EIO stands in.
    if (err != 0 || !f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0 && !f.isOpen()) ::close(fd);
        std::fprintf(stderr, "%s: Skript kann nicht gelesen werden: %s\n",
                     scriptName.toLocal8Bit().constData(),
                     fileio::SystemReason(err != 0 ? err : EIO).c_str());
        return 2;
    }
    QList<Line> lines;
    QString error;
    int errorLine = 0;
    if (!Parse(QString::fromUtf8(f.readAll()), &lines, &error, &errorLine)) {
        std::fprintf(stderr, "%s:%d: %s\n", scriptName.toLocal8Bit().constData(), errorLine,
                     error.toLocal8Bit().constData());
        return 2;
    }
    QStringList pictures = args.mid(1);
    // An empty name makes the loop run once, for a script that needs no picture.
    if (pictures.isEmpty()) pictures.append(QString());
    int status = 0;
    for (const QString& pic : pictures) {
        const RunResult r = Run(lines, pic);
        if (!r.ok) {
            std::fprintf(stderr, "%s:%d: %s%s\n", scriptName.toLocal8Bit().constData(), r.line,
                         pic.isEmpty() ? ""
                                       : (pic + QStringLiteral(": ")).toLocal8Bit().constData(),
                         r.message.toLocal8Bit().constData());
            // One failed picture makes the whole result 2, also when later ones succeed.
            status = 2;
        }
    }
    return status;
}

} // namespace script
