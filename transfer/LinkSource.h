// The record of IMSG_ADDLINKSOURCE: a source text given with a file link, for
// the download of the file with that hash. The poster builds it on the heap;
// from the post on it belongs to the transfer handler, which hands it to the
// download pool and deletes it.
#pragma once

#include "core/util/UniqueID.h"
#include "i4min/string/string.h"

struct LinkSource {
  i4_str link;
  UniqueID fileHash;
};
