// The words under which a shared file is published in the index: picked
// from its name once the first node has acknowledged the file's location.
// Widely shared files skip their keywords at random, more often the more
// sources the acknowledging node already holds.
//
// Pure functions: any thread.
#pragma once

#include <string>
#include <vector>

#include "core/util/UniqueID.h"

// The most keywords one file name yields.
constexpr int kMaxKeywords = 6;

// The keywords of a file name, in the order they occur, at most
// kMaxKeywords. The name is cut to 255 characters, split at
// " ,_-.(){}[]!?<>:\\/\t\n", and words of 2 characters or fewer, "the" in any
// case and the name's extension (the last 3 characters when the 4th from the
// end is '.', matched case-sensitively) are left out. A word occurring twice
// is answered twice. An empty name answers none.
std::vector<std::string> chooseKeywords(const std::string& name);

// The index key of a keyword: MD4 of the word lower-cased (ASCII).
UniqueID keywordID(const std::string& word);

// The probability of skipping the keywords of a file whose location the
// acknowledging node holds with others entries: 0 for 4 or fewer, else
// 0.0001 raised to 2 / others (about 0.025 for 5, 0.93 for 255).
double keywordSkipChance(int others);
