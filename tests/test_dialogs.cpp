/*
 * Runs ToQtFilter over a table of filter strings, each made of description and pattern fields
 * parted by bars, and compares every result with the expected Qt name filters, which are joined by
 * double semicolons.
 */
#include <gtest/gtest.h>

#include "app/Dialogs.h"

namespace {

TEST(Dialogs, FilterForQt) {
    struct Case {
        const char* name;
        const char* filter;
        const char* expected;
    };
    const Case cases[] = {
        {"plain pairs", "PNG-Bild|*.png|Alle|*.*", "PNG-Bild (*.png);;Alle (*.*)"},
        {"several patterns", "Bilder|*.jpg;*.png", "Bilder (*.jpg *.png)"},
        // The description already lists the patterns: Qt must not show them twice.
        {"description with patterns", "PNG-Bild (*.png)|*.png", "PNG-Bild (*.png)"},
        {"library filter", "Alle Bilddateien (*.jpg;*.bmp)|*.jpg;*.bmp|BMP (*.bmp)|*.bmp",
         "Alle Bilddateien (*.jpg *.bmp);;BMP (*.bmp)"},
        {"no description", "|*.png", "*.png (*.png)"},
        {"dangling description", "PNG-Bild|*.png|Rest", "PNG-Bild (*.png)"},
        {"empty", "", ""},
    };
    // A mismatch doesn't end the loop, so the case name is added to tell failures apart.
    for (const Case& c : cases)
        EXPECT_EQ(ToQtFilter(QString::fromUtf8(c.filter)).toStdString(), c.expected) << c.name;
}

} // namespace
