/*
 * Opens files by path and turns errno numbers into German sentences. SystemReason looks a number
 * up in kReasons, and OpenRefusal falls back on it for a refused file, so both draw on that one
 * table. errno itself is never read here: after a failed OpenFile the caller takes it at once,
 * before another call changes it, and passes it in.
 */
#include "files/SystemFile.h"

#include <cerrno>
#include <cstring>

namespace fileio {

std::FILE* OpenFile(const std::filesystem::path& p, const char* mode) {
#if defined(_WIN32)
    // Widens each char by value, which is right for plain ASCII modes such as "rb". The path is
    // already wide on Windows, so the mode has to match it for _wfopen.
    std::wstring wmode(mode, mode + std::strlen(mode));
    return _wfopen(p.c_str(), wmode.c_str());
#else
    return std::fopen(p.c_str(), mode);
#endif
}

namespace {

// One row of the table. The text is kept as a bare pointer, so it has to be a string literal or
// live as long.
struct Reason {
    int err;
    const char* text;
};

// Every error a file operation can plausibly meet, in German. The system's own texts are
// English, so none of them is shown.
const Reason kReasons[] = {
    {ENOSPC, "Auf dem Datenträger ist kein Platz mehr frei."},
#if defined(EDQUOT)
    {EDQUOT, "Das Speicherkontingent auf dem Datenträger ist erschöpft."},
#endif
    {EACCES, "Keine Berechtigung für diesen Ordner oder diese Datei."},
    {EPERM, "Keine Berechtigung für diesen Ordner oder diese Datei."},
    {EROFS, "Der Datenträger ist schreibgeschützt."},
    {ENOENT, "Der Ordner oder die Datei existiert nicht."},
    {ENOTDIR, "Ein Teil des Pfades ist kein Ordner."},
    {EISDIR, "Der Name bezeichnet einen Ordner."},
    {EFBIG, "Die Datei wird zu groß für den Datenträger."},
    {ENAMETOOLONG, "Der Name ist zu lang."},
    {EINVAL, "Der Name ist ungültig."},
    {EILSEQ, "Der Name ist ungültig."},
    {ELOOP, "Der Name führt über zu viele symbolische Verknüpfungen (vielleicht im Kreis)."},
    {EIO, "Ein- oder Ausgabefehler des Datenträgers."},
    {ENOMEM, "Nicht genug Speicher."},
    {EEXIST, "Eine Datei dieses Namens existiert bereits."},
    {EBUSY, "Die Datei oder der Datenträger wird gerade benutzt."},
    {ETXTBSY, "Die Datei wird gerade als Programm ausgeführt."},
    {EMFILE, "Das Programm hat zu viele Dateien geöffnet."},
    {ENFILE, "Im System sind zu viele Dateien geöffnet."},
    {EXDEV, "Ziel und Zwischendatei liegen auf verschiedenen Datenträgern."},
    {ENXIO, "Das Gerät ist nicht erreichbar."},
    {ENODEV, "Das Gerät ist nicht erreichbar."},
#if defined(ESTALE)
    {ESTALE, "Die Datei auf dem Netzlaufwerk ist nicht mehr gültig."},
#endif
#if defined(ENOTCONN)
    {ENOTCONN, "Die Verbindung zum Netzlaufwerk ist unterbrochen."},
#endif
#if defined(ETIMEDOUT)
    {ETIMEDOUT, "Das Netzlaufwerk antwortet nicht."},
#endif
    {EAGAIN, "Die Datei ist vorübergehend nicht verfügbar."},
    {EINTR, "Der Vorgang wurde unterbrochen."},
    {EBADF, "Die Datei ist nicht geöffnet."},
#if defined(EOPNOTSUPP)
    {EOPNOTSUPP, "Der Datenträger unterstützt diesen Vorgang nicht."},
#endif
    {ENOTSUP, "Der Datenträger unterstützt diesen Vorgang nicht."},
    {EOVERFLOW, "Die Datei ist zu groß."},
    {ENOTEMPTY, "Der Ordner ist nicht leer."},
    {EMLINK, "Die Datei hat zu viele Verknüpfungen."},
#if defined(EUCLEAN)
    {EUCLEAN, "Das Dateisystem ist beschädigt."},
#endif
};

} // namespace

// The first match wins, so rows may repeat a number where two macros share a value, as ENOTSUP and
// EOPNOTSUPP do on Linux. A number without a row, 0 for example, gives "Systemfehler Nr. 0.".
std::string SystemReason(int err) {
    for (const Reason& r : kReasons)
        if (r.err == err) return r.text;
    // Anything else by number only: the system's text would be English.
    return "Systemfehler Nr. " + std::to_string(err) + ".";
}

std::string OpenRefusal(const platform::OpenedFile& f) {
    // A reason already worded in f wins over the error number.
    if (!f.reason.empty()) return f.reason;
    // Answered before the table, whose ENOENT text also speaks of a folder.
    if (f.error == ENOENT) return "Die Datei existiert nicht.";
    return "Die Datei lässt sich nicht öffnen. " + SystemReason(f.error);
}

} // namespace fileio
