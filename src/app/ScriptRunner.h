// trennwerk-script: replays a session of user actions on the real main window (Qt's offscreen
// platform) through the same handlers that the mouse, the fields, the menus and the dialogs
// reach, and reports the resulting state.
//
// Script: plain text, one action a line, '#' starts a comment. Actions:
//   open FILE | open-png FILE | save FILE
//   tool cut|start|hand|line|freehand|magnetic|brush|rect|ellipse
//   zoom N | length N | direction D | brush N | scroll X Y | wheel up|down [N] [ctrl]
//   press left|right|middle X Y [ctrl] | move X Y [ctrl] | release left|right|middle X Y
//   click cut|undo | menu undo-all|redo-all|restore|undo-step|checkerboard | timer 1|2
//   key KEYS [down|up]
//   answer left|right|undo|close | color N R G B | workarea W H
//   dump FILE | mask FILE | paint FILE
// $PICTURE and $STEM in arguments are replaced by the picture of the run and its stem.
#pragma once
#include <QString>
#include <QStringList>
#include <functional>

namespace script {

struct Line {
    int number = 0; // 1-based line in the script file
    QString action;
    QStringList args;
};

// Splits the script text into actions; comments and blank lines are dropped. Arguments may be
// quoted with double quotes to hold spaces. On a malformed line returns false with *error set
// (German) and *errorLine the line number.
bool Parse(const QString& text, QList<Line>* lines, QString* error, int* errorLine);

struct RunResult {
    bool ok = true;
    int line = 0;    // line of the failure
    QString message; // German, without the script name and line
};

// Runs the parsed script once on a fresh main window. picture may be empty (no substitution).
// Message boxes shown during the run are recorded and written to `messages` (and stderr).
RunResult Run(const QList<Line>& lines, const QString& picture,
              const std::function<void(const QString&)>& messages = {});

// Whole program: trennwerk-script SCRIPT [PICTURE...]; returns the exit status (0 or 2).
int Main(const QStringList& args);

} // namespace script
