// The rule every file name from a file record or a peer passes before it
// becomes one component of a path on disk: the part directory of a split
// download, the directory an older layout's split download moves into, and
// the finished file's name in the incoming directory. Whatever the name
// holds, the result names one entry directly inside the directory it is
// joined to, so a name can neither climb out of it nor reach into another.
#pragma once

#include <cstddef>

#include "core/util/UniqueID.h"
#include "i4min/string/string.h"

// The longest directory entry name the file systems we run on accept.
constexpr size_t kMaxComponentBytes = 255;

// The name as one path component, at most maxBytes bytes (a multi-byte UTF-8
// character is never split; maxBytes below 4 is taken as 4):
// - only the last token after every '/' and '\\' is kept;
// - a control character (below 0x20, and 0x7F) becomes '_';
// - exactly "." becomes "_", exactly ".." becomes "__";
// - a name left empty (null, empty, or only separators) becomes the file
//   hash as 32 lower-case hexadecimal digits.
// The file layer's own name mapping (drive letters, dot names) is not
// applied: callers join the result to a directory with '/' themselves.
// Never fails; any thread.
i4_str safeComponent(const char* name, const UniqueID& fileHash,
                     size_t maxBytes = kMaxComponentBytes);
