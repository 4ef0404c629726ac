#include "app/ScriptRunner.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <cstdio>
#include <deque>
#include <memory>

#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "cut/behaltenFUnit.h"
#include "platform/sink.h"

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
    bool control = false;
    std::function<void(const QString&)> onMessage;
};

struct Failure {
    QString message;
};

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

QString ToolName(const TMainForm& f) {
    const std::pair<QToolButton*, const char*> tools[] = {
        {f.SchneidenBtn, "cut"}, {f.ZeigerBtn, "start"},      {f.HandBtn, "hand"},
        {f.LinieBtn, "line"},    {f.FreihandBtn, "freehand"}, {f.PinselBtn, "brush"},
        {f.RectBtn, "rect"},     {f.CircleBtn, "ellipse"}};
    for (const auto& t : tools)
        if (t.first && t.first->isChecked()) return QString::fromLatin1(t.second);
    return QString();
}

QByteArray MaskBytes(const dib& mask, long long* transparent) {
    const int w = DIBWidth(mask), h = DIBHeight(mask);
    QByteArray bytes;
    bytes.resize(qsizetype(w) * h);
    long long n = 0;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = DIBRow(mask, y);
        char* out = bytes.data() + qsizetype(y) * w;
        for (int x = 0; x < w; ++x) {
            const bool t = (row[x >> 3] >> (7 - (x & 7))) & 1;
            out[x] = t ? 1 : 0;
            n += t;
        }
    }
    if (transparent) *transparent = n;
    return bytes;
}

class Session {
public:
    Session(const QString& picture, const std::function<void(const QString&)>& messages)
        : picture_(picture) {
        sink_.onMessage = [messages](const QString& m) {
            std::fprintf(stderr, "Meldung: %s\n", m.toLocal8Bit().constData());
            if (messages) messages(m);
        };
        previousSink_ = platform::SetSink(&sink_);
        if (!BehaltenForm) BehaltenForm = new TBehaltenForm();
        TBehaltenForm::SetAnswerHook([this](TBehaltenForm&) {
            if (answers_.empty()) {
                unanswered_ = true;
                return 2;
            }
            const int a = answers_.front();
            answers_.pop_front();
            return a;
        });
        form_ = std::make_unique<TMainForm>(QStringList{});
        form_->askBeforeClosing = false;
        form_->show();
        QCoreApplication::sendPostedEvents();
    }
    ~Session() {
        TOpenDialog::SetHook({});
        TSaveDialog::SetHook({});
        TColorDialog::SetHook({});
        TBehaltenForm::SetAnswerHook({});
        form_->close();
        form_.reset();
        platform::SetSink(previousSink_);
    }

    void Do(const Line& l) {
        const QString& a = l.action;
        TMainForm& f = *form_;
        auto need = [&](int n) {
            if (l.args.size() < n || l.args.size() > n + 1)
                throw Failure{QStringLiteral("„%1“ erwartet %2 Angabe(n)").arg(a).arg(n)};
        };
        auto exact = [&](int n) {
            if (l.args.size() != n)
                throw Failure{QStringLiteral("„%1“ erwartet %2 Angabe(n)").arg(a).arg(n)};
        };
        if (a == QLatin1String("open") || a == QLatin1String("open-png")) {
            exact(1);
            const QString file = Subst(l.args[0]);
            if (!QFileInfo(file).isFile())
                throw Failure{QStringLiteral("Datei nicht gefunden: %1").arg(file)};
            TOpenDialog::SetHook([file](TOpenDialog& d) {
                d.FileName = file;
                return true;
            });
            if (a == QLatin1String("open"))
                f.OpenPicBtnClick();
            else
                f.PNGBildmitTransparenzffnen1Click();
            TOpenDialog::SetHook({});
        } else if (a == QLatin1String("save")) {
            exact(1);
            const QString file = Subst(l.args[0]);
            TSaveDialog::SetHook([file](TSaveDialog& d) {
                d.FileName = file;
                return true;
            });
            f.SavePicBtnClick();
            TSaveDialog::SetHook({});
        } else if (a == QLatin1String("tool")) {
            exact(1);
            const std::pair<const char*, QToolButton*> tools[] = {
                {"cut", f.SchneidenBtn}, {"start", f.ZeigerBtn},      {"hand", f.HandBtn},
                {"line", f.LinieBtn},    {"freehand", f.FreihandBtn}, {"brush", f.PinselBtn},
                {"rect", f.RectBtn},     {"ellipse", f.CircleBtn}};
            for (const auto& t : tools)
                if (l.args[0] == QLatin1String(t.first)) {
                    t.second->click();
                    return;
                }
            throw Failure{QStringLiteral("unbekanntes Werkzeug „%1“").arg(l.args[0])};
        } else if (a == QLatin1String("zoom")) {
            exact(1);
            f.zoomed->SetValue(ParseReal(l, 0));
        } else if (a == QLatin1String("length")) {
            exact(1);
            f.SchnittEd->SetValue(ParseReal(l, 0));
        } else if (a == QLatin1String("direction")) {
            exact(1);
            f.richtungEd->SetValue(ParseReal(l, 0));
        } else if (a == QLatin1String("brush")) {
            exact(1);
            f.PinselDickeEd->SetValue(ParseReal(l, 0));
        } else if (a == QLatin1String("scroll")) {
            exact(2);
            f.ScrollBar1->setValue(ParseInt(l, 0));
            f.ScrollBar2->setValue(ParseInt(l, 1));
        } else if (a == QLatin1String("wheel")) {
            need(1);
            const int n = l.args.size() > 1 ? ParseInt(l, 1) : 1;
            if (n < 0) throw Failure{QStringLiteral("negative Anzahl von Rasten")};
            const bool up = l.args[0] == QLatin1String("up");
            if (!up && l.args[0] != QLatin1String("down"))
                throw Failure{QStringLiteral("„wheel“ erwartet up oder down")};
            for (int i = 0; i < n; ++i) up ? f.FormMouseWheelUp() : f.FormMouseWheelDown();
        } else if (a == QLatin1String("press") || a == QLatin1String("release")) {
            need(3);
            const TMouseButton b = ParseButton(l.args[0]);
            const int x = ParseInt(l, 1), y = ParseInt(l, 2);
            sink_.control = Ctrl(l, 3);
            if (a == QLatin1String("press"))
                f.PaintBox1MouseDown(b, x, y);
            else
                f.PaintBox1MouseUp(b, x, y);
            sink_.control = false;
        } else if (a == QLatin1String("move")) {
            need(2);
            const int x = ParseInt(l, 0), y = ParseInt(l, 1);
            sink_.control = Ctrl(l, 2);
            f.PaintBox1MouseMove(x, y);
            sink_.control = false;
        } else if (a == QLatin1String("click")) {
            exact(1);
            if (l.args[0] == QLatin1String("cut"))
                f.CutBtn->click();
            else if (l.args[0] == QLatin1String("undo"))
                f.UndoBtn->click();
            else
                throw Failure{QStringLiteral("unbekannte Schaltfläche „%1“").arg(l.args[0])};
        } else if (a == QLatin1String("menu")) {
            exact(1);
            // As a user does: the "Bearbeiten" menu is opened first, which sets what is enabled.
            f.Bearbeien1Click();
            QAction* act = nullptr;
            if (l.args[0] == QLatin1String("undo-all"))
                act = f.RckgngigalleWerkzeuge1;
            else if (l.args[0] == QLatin1String("restore"))
                act = f.Orignialbildwiederherstellen1;
            else if (l.args[0] == QLatin1String("undo-step"))
                act = f.RckgngigeinenSchrittbeimSchneiden1;
            else
                throw Failure{QStringLiteral("unbekannter Menüeintrag „%1“").arg(l.args[0])};
            if (act->isEnabled()) act->trigger();
        } else if (a == QLatin1String("timer")) {
            exact(1);
            if (l.args[0] == QLatin1String("1"))
                f.Timer1Timer();
            else if (l.args[0] == QLatin1String("2"))
                f.Timer2Timer();
            else
                throw Failure{QStringLiteral("„timer“ erwartet 1 oder 2")};
        } else if (a == QLatin1String("answer")) {
            exact(1);
            const std::pair<const char*, int> answers[] = {
                {"left", 1}, {"right", 6}, {"undo", 4}, {"close", 2}};
            for (const auto& an : answers)
                if (l.args[0] == QLatin1String(an.first)) {
                    answers_.push_back(an.second);
                    return;
                }
            throw Failure{QStringLiteral("unbekannte Antwort „%1“ (left, right, undo, close)")
                              .arg(l.args[0])};
        } else if (a == QLatin1String("color")) {
            exact(4);
            const int n = ParseInt(l, 0);
            const int r = ParseInt(l, 1), g = ParseInt(l, 2), b = ParseInt(l, 3);
            if (n < 1 || n > 5)
                throw Failure{QStringLiteral("Farbeinstellung %1 gibt es nicht (1 bis 5)").arg(n)};
            for (int c : {r, g, b})
                if (c < 0 || c > 255)
                    throw Failure{QStringLiteral("Farbwert %1 liegt nicht in 0 bis 255").arg(c)};
            const COLORREF col = RGB(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b));
            TColorDialog::SetHook([col](TColorDialog& d) {
                d.Color = col;
                return true;
            });
            switch (n) {
            case 1:
                f.LinienfarbeKreis1Click();
                break;
            case 2:
                f.LinienfarbeschongeschnitteneLinie1Click();
                break;
            case 3:
                f.LinienfarbenchsterSchnitt1Click();
                break;
            case 4:
                f.LinienfarbeSchnittrichtung1Click();
                break;
            default:
                f.Hintergrundfarbe1Click();
                break;
            }
            TColorDialog::SetHook({});
        } else if (a == QLatin1String("workarea")) {
            exact(2);
            const int w = ParseInt(l, 0), h = ParseInt(l, 1);
            if (w < 1 || h < 1 || w > 10000 || h > 10000)
                throw Failure{
                    QStringLiteral("Arbeitsfläche %1 × %2 ist nicht möglich").arg(w).arg(h)};
            SetWorkArea(w, h);
        } else if (a == QLatin1String("dump")) {
            exact(1);
            WriteFile(Subst(l.args[0]), QJsonDocument(Dump()).toJson(QJsonDocument::Indented));
        } else if (a == QLatin1String("mask")) {
            exact(1);
            SaveImage(Subst(l.args[0]), MaskImage());
        } else if (a == QLatin1String("paint")) {
            exact(1);
            gdi::HBITMAP b = f.bit->Handle();
            const QImage view(gdi::Bits(b), gdi::BitmapWidth(b), gdi::BitmapHeight(b),
                              gdi::Stride(b), QImage::Format_RGB32);
            SaveImage(Subst(l.args[0]), view.copy());
        } else {
            throw Failure{QStringLiteral("unbekannte Aktion „%1“").arg(a)};
        }
        if (unanswered_)
            throw Failure{QStringLiteral("der Dialog „Welchen Bildteil behalten?“ öffnete ohne "
                                         "vorher gegebene Antwort (answer)")};
    }

private:
    static bool Ctrl(const Line& l, int i) {
        if (l.args.size() <= i) return false;
        if (l.args[i] == QLatin1String("ctrl")) return true;
        throw Failure{QStringLiteral("„%1“ erwartet am Ende nur „ctrl“").arg(l.action)};
    }

    QString Subst(QString s) const {
        if (!picture_.isEmpty()) {
            s.replace(QLatin1String("$PICTURE"), picture_);
            s.replace(QLatin1String("$STEM"), QFileInfo(picture_).completeBaseName());
        }
        return s;
    }

    void SetWorkArea(int w, int h) {
        TMainForm& f = *form_;
        for (int tries = 0; tries < 3; ++tries) {
            const int dw = w - f.PaintBox1->width(), dh = h - f.PaintBox1->height();
            if (dw == 0 && dh == 0) break;
            f.resize(f.width() + dw, f.height() + dh);
            QCoreApplication::sendPostedEvents();
        }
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
        o[QStringLiteral("tool")] = ToolName(f);
        QJsonObject flags;
        flags[QStringLiteral("inrect")] = f.inrect;
        flags[QStringLiteral("incircle")] = f.incircle;
        flags[QStringLiteral("infreihand")] = f.infreihand;
        flags[QStringLiteral("inpinsel")] = f.inpinsel;
        flags[QStringLiteral("inhand")] = f.inhand;
        flags[QStringLiteral("leftbutton")] = f.leftbutton;
        o[QStringLiteral("flags")] = flags;
        long long transparent = 0;
        const QByteArray rows = MaskBytes(f.maskdi, &transparent);
        o[QStringLiteral("transparentPixels")] = double(transparent);
        o[QStringLiteral("maskSha256")] =
            QString::fromLatin1(QCryptographicHash::hash(rows, QCryptographicHash::Sha256).toHex());
        o[QStringLiteral("messages")] = QJsonArray::fromStringList(sink_.pending);
        sink_.pending.clear();
        return o;
    }

    QImage MaskImage() {
        const dib& m = form_->maskdi;
        const int w = DIBWidth(m), h = DIBHeight(m);
        QImage img(w, h, QImage::Format_Grayscale8);
        if (img.isNull() && w > 0 && h > 0)
            throw Failure{QStringLiteral("nicht genug Speicher für das Maskenbild")};
        const QByteArray rows = MaskBytes(m, nullptr);
        for (int y = 0; y < h; ++y) {
            uchar* out = img.scanLine(y);
            const char* in = rows.constData() + qsizetype(y) * w;
            for (int x = 0; x < w; ++x) out[x] = in[x] ? 255 : 0;
        }
        return img;
    }

    static void SaveImage(const QString& file, const QImage& img) {
        if (!img.save(file, "PNG"))
            throw Failure{QStringLiteral("konnte „%1“ nicht schreiben").arg(file)};
    }

    static void WriteFile(const QString& file, const QByteArray& bytes) {
        QFile out(file);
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
    bool unanswered_ = false;
};

QStringList SplitArgs(const QString& s, bool* ok) {
    QStringList out;
    QString cur;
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
        l.number = i + 1;
        l.action = words.takeFirst();
        l.args = words;
        lines->append(l);
    }
    return true;
}

RunResult Run(const QList<Line>& lines, const QString& picture,
              const std::function<void(const QString&)>& messages) {
    RunResult r;
    // Settings go to a temporary place of this run, never the user's: every run starts fresh.
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    Session session(picture, messages);
    for (const Line& l : lines) {
        try {
            session.Do(l);
        } catch (const Failure& f) {
            r.ok = false;
            r.line = l.number;
            r.message = f.message;
            return r;
        }
    }
    return r;
}

int Main(const QStringList& args) {
    if (args.isEmpty()) {
        std::fprintf(stderr, "Aufruf: trennwerk-script SKRIPT [BILD...]\n");
        return 2;
    }
    const QString scriptName = args[0];
    QFile f(scriptName);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: Skript kann nicht gelesen werden: %s\n",
                     scriptName.toLocal8Bit().constData(),
                     f.errorString().toLocal8Bit().constData());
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
    if (pictures.isEmpty()) pictures.append(QString());
    int status = 0;
    for (const QString& pic : pictures) {
        const RunResult r = Run(lines, pic);
        if (!r.ok) {
            std::fprintf(stderr, "%s:%d: %s%s\n", scriptName.toLocal8Bit().constData(), r.line,
                         pic.isEmpty() ? ""
                                       : (pic + QStringLiteral(": ")).toLocal8Bit().constData(),
                         r.message.toLocal8Bit().constData());
            status = 2;
        }
    }
    return status;
}

} // namespace script
