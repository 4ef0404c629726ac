// "Exportieren..." through the main window: the menu entry, the dialog's settings and preview,
// remembered settings, and the export written through the saving path.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QSpinBox>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/ExportDialog.h"
#include "app/MainUnit.h"
#include "support/edge_scenes.h"
#include "support/recording_sink.h"

namespace {

// Exercises exporting through the main window's click handler, with hooks standing in for the
// settings dialog and the file dialog. Control passes from the click to the settings hook, on to
// the file hook only if the settings were accepted, and then to the saving. The tests call
// WaitForSaving before they look at the recorded messages or the disk. The last test skips this
// path and works on the settings dialog's own widgets and preview.
class ExportWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        form = std::make_unique<TMainForm>();
        form->show();
        QCoreApplication::processEvents();
        // Created last, so nothing reported while the form starts up can be in the messages the
        // tests count.
        sink = std::make_unique<RecordingSink>();
    }
    void TearDown() override {
        // The hooks are static and outlive a test, while their lambdas hold references to its
        // local variables; left set, they would dangle in the next test.
        TExportForm::SetHook(nullptr);
        TSaveDialog::SetHook(nullptr);
        sink.reset();
        form.reset();
    }
    // Only joins the names and creates nothing, so a test can check that a file is absent.
    std::filesystem::path Path(const char* name) const {
        return std::filesystem::path(dir.path().toStdString()) / name;
    }
    // Declared first and so destroyed last, after the form.
    QTemporaryDir dir;
    std::unique_ptr<TMainForm> form;
    std::unique_ptr<RecordingSink> sink;
};

TEST_F(ExportWindowTest, EntryBelowSavingWithItsShortcut) {
    const QList<QAction*> actions = form->Datei1->actions();
    // indexOf gives -1 for a missing entry; the two assertions keep save + 1 a valid index.
    const qsizetype save = actions.indexOf(form->Bildspeichernunter1);
    ASSERT_GE(save, 0);
    ASSERT_LT(save + 1, actions.size());
    EXPECT_EQ(actions[save + 1], form->Exportieren1);
    EXPECT_EQ(form->Exportieren1->text(), QStringLiteral("&Exportieren..."));
    EXPECT_EQ(form->Exportieren1->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_E));
}

TEST_F(ExportWindowTest, WritesTheChosenSettingsAndRemembersThem) {
    exportio::Settings chosen;
    chosen.edges.antialias = true;
    chosen.edges.feather = 4;
    chosen.edges.featherInside = true;
    chosen.trim = true;
    chosen.margin = 3;
    chosen.format = exportio::Format::Webp;
    chosen.lossless = false;
    chosen.quality = 55;
    QString ext, filter;
    TExportForm::SetHook([&](exportio::Settings& s) {
        s = chosen;
        return true;
    });
    const auto file = Path("out.webp");
    TSaveDialog::SetHook([&](TSaveDialog& d) {
        ext = d.DefaultExt, filter = d.Filter;
        d.FileName = QString::fromStdString(file.string());
        return true;
    });
    // The new document's mask is all transparent: trimming would leave nothing.
    form->Exportieren1Click();
    form->WaitForSaving();
    ASSERT_EQ(sink->messages.size(), 1u);
    EXPECT_NE(sink->messages[0].text.find("ganz durchsichtig"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Emptied so that the next check sees only the second export's messages.
    sink->messages.clear();

    // Brings back visible pixels, so the same hooks and settings now end in a file.
    form->Orignialbildwiederherstellen1Click();
    form->Exportieren1Click();
    form->WaitForSaving();
    EXPECT_TRUE(sink->messages.empty());
    EXPECT_EQ(ext, QStringLiteral(".webp"));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));

    // The next dialog starts from what was chosen.
    const exportio::Settings back = TExportForm::Load();
    EXPECT_EQ(back.edges.feather, 4);
    EXPECT_TRUE(back.edges.featherInside);
    EXPECT_TRUE(back.trim);
    EXPECT_EQ(back.margin, 3);
    EXPECT_EQ(back.format, exportio::Format::Webp);
    EXPECT_FALSE(back.lossless);
    EXPECT_EQ(back.quality, 55);

    // Cancelled in the dialog: nothing written, nothing asked.
    bool asked = false;
    TExportForm::SetHook([](exportio::Settings&) { return false; });
    // The assignment is also the return value: if called, the hook would both note it and accept.
    TSaveDialog::SetHook([&](TSaveDialog&) { return asked = true; });
    form->Exportieren1Click();
    EXPECT_FALSE(asked);
}

TEST_F(ExportWindowTest, FailureIsReportedInGerman) {
    TExportForm::SetHook([](exportio::Settings& s) {
        // The defaults replace remembered settings; trimming left on would end in the message
        // about transparency instead.
        s = exportio::Settings{};
        return true;
    });
    // The folder is never created, so the file cannot be opened for writing.
    const auto file = Path("missing-folder/out.png");
    TSaveDialog::SetHook([&](TSaveDialog& d) {
        d.FileName = QString::fromStdString(file.string());
        return true;
    });
    form->Exportieren1Click();
    form->WaitForSaving();
    ASSERT_EQ(sink->messages.size(), 1u);
    EXPECT_NE(sink->messages[0].text.find("konnte nicht als"), std::string::npos)
        << sink->messages[0].text;
}

TEST_F(ExportWindowTest, DialogShowsTheOptionsInItsPreview) {
    edgescene::Scene s;
    edgescene::Disc(s);
    TExportForm dialog(s.picture, s.mask, RGB(255, 0, 255), form.get());
    dialog.resize(700, 500);
    dialog.show();
    QCoreApplication::processEvents();
    exportio::Settings settings;
    settings.edges.refine = 3;
    settings.edges.defringe = true;
    settings.trim = true;
    settings.margin = 7;
    settings.format = exportio::Format::Webp;
    dialog.SetSettings(settings);
    const exportio::Settings back = dialog.Settings();
    EXPECT_EQ(back.edges.refine, 3);
    EXPECT_TRUE(back.edges.defringe);
    EXPECT_EQ(back.margin, 7);
    EXPECT_EQ(back.format, exportio::Format::Webp);
    // Never set above, so this is the default; lossless WebP leaves the quality field disabled.
    EXPECT_TRUE(back.lossless);
    EXPECT_FALSE(dialog.qualitySpin->isEnabled());

    // Over the background colour the disc's edge shows mixed pixels only once anti-aliasing is
    // on.
    dialog.backgroundCombo->setCurrentIndex(1);
    dialog.zoomCombo->setCurrentIndex(dialog.zoomCombo->count() - 1); // 800 %
    EXPECT_DOUBLE_EQ(dialog.preview->Zoom(), 8.0);
    dialog.preview->CentreOn(20.5, 104.5); // the disc's left edge
    auto mixed = [&] {
        // repaint() draws at once, so Shown() reflects the current settings.
        dialog.preview->repaint();
        const QImage& img = dialog.preview->Shown();
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                // For example, (200, 40, 200) counts, while (220, 90, 220) is too green and (100,
                // 30, 100) has too little red.
                const QRgb c = img.pixel(x, y);
                // Neither the background (magenta) nor far from it in green.
                if (c != qRgb(255, 0, 255) && qGreen(c) < 60 && qRed(c) > 120) ++n;
            }
        return n;
    };
    // Undoes the 3 set above; from here the two counts differ only in anti-aliasing.
    dialog.refineSpin->setValue(0);
    dialog.antialiasBox->setChecked(false);
    const int hard = mixed();
    dialog.antialiasBox->setChecked(true);
    const int soft = mixed();
    EXPECT_GT(soft, hard);
}

} // namespace
