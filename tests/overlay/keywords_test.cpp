// The keywords picked from a shared file's name, their index keys, and the
// chance of skipping them for a widely shared file.
#include "overlay/Keywords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/Digest.h"

namespace {

using Words = std::vector<std::string>;

// Each row pairs a name with the words expected from it. Casing is kept as written; lower-casing
// matters only once a word is turned into a key.
TEST(Keywords, NamesYieldTheirWords) {
  struct Case {
    const char* what;
    std::string name;
    Words expected;
  };
  // 254 letters plus the following space fill the 255 characters kept, so "zzz" is cut off whole.
  const std::string longWord(254, 'a');
  // The extension also filters words: in "ogg Rain ogg.ogg" it is "ogg", so both earlier "ogg"
  // words go too. Words under three characters don't use up the six: each "la" is dropped, six
  // "lala" are kept, and "end" comes too late.
  const Case cases[] = {
      {"short words, 'the' and the extension are left out", "The Best of Pop.mp3",
       {"Best", "Pop"}},
      {"only the first six qualifying words",
       "one two three four five six seven eight nine ten.avi",
       {"one", "two", "three", "four", "five", "six"}},
      {"no '.' fourth from the end: no extension", "Live in Berlin mp3 set",
       {"Live", "Berlin", "mp3", "set"}},
      {"a name of exactly four characters has no extension", ".mp3", {"mp3"}},
      {"the extension is matched case-sensitively", "Live MP3 Set.mp3",
       {"Live", "MP3", "Set"}},
      {"the extension word anywhere in the name", "ogg Rain ogg.ogg", {"Rain"}},
      {"'the' in any case", "THE tHe the Thee.txt", {"Thee"}},
      {"a repeated word counts each time", "Rock Rock Rock.ogg", {"Rock", "Rock", "Rock"}},
      {"repeats count toward the six", "la la lala lala lala lala lala lala end.mp3",
       {"lala", "lala", "lala", "lala", "lala", "lala"}},
      {"every separator splits",
       "aaa,bbb_ccc-ddd(eee)fff{ggg}hhh[iii]jjj!kkk?lll<mmm>nnn:ooo\\ppp/qqq\trrr\nsss",
       {"aaa", "bbb", "ccc", "ddd", "eee", "fff"}},
      {"separators only", " ,_-.()[]{}", {}},
      {"an empty name", "", {}},
      {"the name is cut to 255 characters", longWord + " zzz", {longWord}},
      {"three characters are enough", "abc de f.jpg", {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Vector equality also checks order and repeats, so words must come back in the order of the
    // name.
    EXPECT_EQ(chooseKeywords(c.name), c.expected);
  }
}

TEST(Keywords, KeyIsTheDigestOfTheLowerCasedWord) {
  UniqueID lower;
  md4OfString(&lower, "best");
  // Digest of the unfolded spelling, a control showing that keywordID itself must fold the case.
  UniqueID asWritten;
  md4OfString(&asWritten, "Best");
  EXPECT_EQ(keywordID("Best"), lower);
  EXPECT_EQ(keywordID("BEST"), lower);
  EXPECT_NE(keywordID("Best"), asWritten);
}

TEST(Keywords, SkipChanceGrowsWithTheOthers) {
  struct Case {
    int others;
    double expected;
  };
  // Up to four others, negative counts included, nothing is skipped; five is the first count with
  // a chance above zero.
  const Case cases[] = {{-1, 0.0}, {0, 0.0},     {4, 0.0},    {5, 0.0251},
                        {8, 0.1},  {40, 0.631}, {255, 0.930}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.others);
    // The expected values are rounded, hence the tolerance: for 5, 0.0241 to 0.0261 passes.
    EXPECT_NEAR(keywordSkipChance(c.others), c.expected, 0.001);
  }
}

}  // namespace
