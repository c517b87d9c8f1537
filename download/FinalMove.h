// Moving a finished file into a directory under a name of its own, without
// ever replacing a file that is already there. The name is the component
// itself, else the first free one of "2_<component>" to "99_<component>".
// Every name is taken by an operation the system refuses when the name exists
// (a rename that does not replace, or a link), so a file that appears between
// the look and the move is kept as well. Across file systems the data is
// first copied whole to a hidden scratch name inside the target directory and
// only then given its final name, so a final name never shows a cut file,
// and the source is deleted last.
#pragma once

#include "i4min/string/string.h"

enum class MoveOutcome {
  Moved,       // the file is at the answered path; the source is gone
  NoFreeName,  // every name up to 99_ is taken; the source is untouched
  Failed,      // the move failed (no room, no rights, no directory); the source is untouched
};

// The highest prefix tried before a move gives up.
constexpr unsigned kLastNamePrefix = 99;

// Moves the file at source into directory as component (already one plain
// entry name, see safeComponent, with room for a "99_" prefix). On Moved, out
// is the final path; otherwise out is the source path and nothing was left
// in the directory. Paths are used exactly as given (no name mapping).
// The choice and taking of the name happen under one process-wide lock, so
// two completions never pick the same name. Any thread.
MoveOutcome moveWithoutReplacing(const char* source, const char* component, const char* directory,
                                 i4_str& out);
