/*
 * Opens C streams from filesystem paths and turns errno-style numbers into German sentences; the
 * two functions share no state, so a caller has to pass the error number in itself.
 */
#include "app/SystemFile.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fileio {

std::FILE* OpenFile(const std::filesystem::path& p, const char* mode) {
#if defined(_WIN32)
    // The mode is widened char by char, which is enough for ASCII modes such as "rb"; the path is
    // already wide on Windows and needs no conversion.
    std::wstring wmode(mode, mode + std::strlen(mode));
    return _wfopen(p.c_str(), wmode.c_str());
#else
    return std::fopen(p.c_str(), mode);
#endif
}

// The German reason for a system error number.
std::string SystemReason(int err) {
    const std::error_condition c = std::generic_category().default_error_condition(err);
    if (c == std::errc::no_space_on_device) return "Auf dem Datenträger ist kein Platz mehr frei.";
    if (c == std::errc::permission_denied || c == std::errc::operation_not_permitted)
        return "Keine Berechtigung für diesen Ordner oder diese Datei.";
    if (c == std::errc::read_only_file_system) return "Der Datenträger ist schreibgeschützt.";
    if (c == std::errc::no_such_file_or_directory)
        return "Der Ordner oder die Datei existiert nicht.";
    if (c == std::errc::not_a_directory) return "Ein Teil des Pfades ist kein Ordner.";
    if (c == std::errc::is_a_directory) return "Der Name bezeichnet einen Ordner.";
    if (c == std::errc::file_too_large) return "Die Datei wird zu groß für den Datenträger.";
    if (c == std::errc::filename_too_long) return "Der Name ist zu lang.";
    if (c == std::errc::invalid_argument || c == std::errc::illegal_byte_sequence)
        return "Der Name ist ungültig.";
    if (c == std::errc::io_error) return "Ein- oder Ausgabefehler des Datenträgers.";
    if (c == std::errc::not_enough_memory) return "Nicht genug Speicher.";
#if defined(EDQUOT)
    // std::errc has no value for an exhausted quota, so the raw number is compared, and only where
    // the platform defines it.
    if (err == EDQUOT) return "Das Speicherkontingent auf dem Datenträger ist erschöpft.";
#endif
    // Other numbers, 0 included, end up here with the C library's own text, which need not be
    // German.
    return "Systemfehler: " + std::generic_category().message(err) + ".";
}

} // namespace fileio
