// Saving as the user sees it, shared by "Speichern unter..." and "Exportieren...": the wait
// cursor, a progress dialog that appears when writing takes more than a moment and can cancel,
// and the German messages of a failure.
#pragma once
#include <QString>
#include <filesystem>
#include <functional>
#include <string>

#include "app/PngWrite.h"

class QWidget;

// A file name from a dialog as the system's path.
std::filesystem::path ToPath(const QString& name);

// Writes with the given progress and an error text to fill; name is the target shown in messages.
using SavingWork =
    std::function<pngio::SaveResult(const pngio::SaveProgress& progress, std::string* error)>;
pngio::SaveResult RunSaving(QWidget* parent, const QString& name, const QString& title,
                            const SavingWork& write);
