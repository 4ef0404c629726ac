// Saving in the background while the user goes on, in the real main window on Qt's offscreen
// platform with a 24 MP photo (6000 x 4000 from /usr/share/backgrounds, or synthetic) and a mask
// transparent outside a centred ellipse.
//  - Save/thread:window is the save as it ran before, on the window's thread (the baseline);
//    Save/thread:background the same file written by the window's saver, from the start to the
//    end it reports (goal: at most 1.1 x the baseline, counter vs_window_thread).
//  - Repaint and BrushStroke with saving:0 on an idle program (the baselines) and saving:1 while
//    a save runs throughout (goal: at most 1.5 x, counter vs_idle). Only the repaint or the
//    stroke is timed; the event loop runs between them, so the saver reports and starts anew.
// Compare ratios of one run and give the machine's load with them.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QToolButton>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/MainUnit.h"
#include "files/PngWrite.h"
#include "app/SaveRun.h"
#include "support/photo.h"
#include "imaging/pixmora3.h"

namespace {

namespace fs = std::filesystem;

constexpr int kW = 6000, kH = 4000;

struct Scene {
    QTemporaryDir dir;
    std::unique_ptr<TMainForm> form;

    Scene() {
        form = std::make_unique<TMainForm>();
        form->askBeforeClosing = false;
        form->resize(1600, 1000);
        form->show();
        QCoreApplication::processEvents();
        const benchphoto::Rgb photo = benchphoto::PhotoOrSynthetic(kW, kH);
        dib pic{}, mask{};
        newdib(pic, kW, kH, 24, nullptr, 0);
        newdib(mask, kW, kH, 1, nullptr, 0);
        for (int y = 0; y < kH; ++y) {
            // The record's rows are bottom-up; the photo's top-down. Blue, green, red.
            std::uint8_t* row = DIBRow(pic, kH - 1 - y);
            const std::uint8_t* src = photo.Row(y);
            for (int x = 0; x < kW; ++x) {
                row[3 * x] = src[3 * x + 2];
                row[3 * x + 1] = src[3 * x + 1];
                row[3 * x + 2] = src[3 * x];
                const double dx = (x - kW / 2.0) / (kW * 0.4), dy = (y - kH / 2.0) / (kH * 0.4);
                if (dx * dx + dy * dy > 1) setpixel(mask, x, kH - 1 - y, 1);
            }
        }
        form->TakeOverDocument(pic, mask);
        QCoreApplication::processEvents();
    }
    fs::path Target() const { return fs::path(dir.path().toStdString()) / "bild.png"; }
    // A save of the document through the window's saver, as "Speichern unter..." starts it.
    void StartSave() {
        const fs::path target = Target();
        RunSaving(*form, saving::Kind::Save, QStringLiteral("bild.png"),
                  [target](const dib& picture, const dib& mask, const pngio::SaveProgress& progress,
                           std::string* error) {
                      return pngio::WritePng(target, picture, mask, error, progress);
                  });
    }
};

// Made at first use, gone before the application.
std::unique_ptr<Scene>& SceneHolder() {
    static std::unique_ptr<Scene> scene;
    return scene;
}
Scene& TheScene() {
    if (!SceneHolder()) SceneHolder() = std::make_unique<Scene>();
    return *SceneHolder();
}

std::map<std::string, double>& Baselines() {
    static std::map<std::string, double> seconds;
    return seconds;
}

// Records the mean time of a baseline run (arg 0), or sets vs_* of a compared run against it.
void Report(benchmark::State& state, const std::string& name, double total, const char* counter) {
    const double mean = total / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    if (state.range(0) == 0)
        Baselines()[name] = mean;
    else if (Baselines().count(name))
        state.counters[counter] = mean / Baselines()[name];
}

void BM_Save(benchmark::State& state) {
    Scene& s = TheScene();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (state.range(0) == 0) {
            std::string error;
            // Today's route reported to a progress dialog; a progress call is kept.
            const auto result = pngio::WritePng(s.Target(), s.form->di, s.form->maskdi, &error,
                                                [](std::int32_t, std::int32_t) { return true; });
            if (result != pngio::SaveResult::Ok) state.SkipWithError(error.c_str());
        } else {
            s.StartSave();
            s.form->WaitForSaving();
        }
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(spent.count());
        total += spent.count();
    }
    Report(state, "save", total, "vs_window_thread");
}
BENCHMARK(BM_Save)->ArgName("thread")->Arg(0)->Arg(1)->Iterations(4)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// Runs one timed action per iteration, with a save running throughout when arg 0 is 1.
template <typename Action>
void WhileSaving(benchmark::State& state, const std::string& name, Action action) {
    Scene& s = TheScene();
    const bool saving = state.range(0) != 0;
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        QCoreApplication::processEvents();
        if (saving && !s.form->saver->Busy()) s.StartSave();
        const auto start = std::chrono::steady_clock::now();
        action(s, n++);
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(spent.count());
        total += spent.count();
    }
    Report(state, name, total, "vs_idle");
    s.form->saver->CancelAll();
    s.form->WaitForSaving();
}

// saving:0 on an idle program, saving:1 while a save runs.
void IdleAndSaving(benchmark::internal::Benchmark* b) {
    b->ArgName("saving")->Arg(0)->Arg(1)->MinTime(4)->UseManualTime()->Unit(
        benchmark::kMillisecond);
}

void BM_Repaint(benchmark::State& state) {
    WhileSaving(state, "repaint", [](Scene& s, int n) {
        // A step of the scroll bar between repaints, so that each paints another part.
        s.form->ScrollBar1->setValue(s.form->ScrollBar1->value() + (n % 2 ? 10 : -10));
        s.form->PaintBox1Paint();
    });
}
BENCHMARK(BM_Repaint)->Apply(IdleAndSaving);

// A stroke of the brush as the window takes it: press, 20 moves of 10 pixels, release; each
// move paints the mask and repaints. Strokes alternate between the buttons, so each changes the
// mask.
void BM_BrushStroke(benchmark::State& state) {
    TheScene().form->PinselBtn->click();
    WhileSaving(state, "stroke", [](Scene& s, int n) {
        const TMouseButton b = n % 2 ? mbRight : mbLeft;
        const int x0 = 500, y = 300 + (n % 20) * 8;
        s.form->PaintBox1MouseDown(b, x0, y);
        for (int i = 1; i <= 20; ++i) s.form->PaintBox1MouseMove(x0 + 10 * i, y);
        s.form->PaintBox1MouseUp(b, x0 + 200, y);
    });
}
BENCHMARK(BM_BrushStroke)->Apply(IdleAndSaving);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SceneHolder().reset();
    return 0;
}
