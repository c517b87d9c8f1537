// The word filter: loading "filters.txt", testing records, dropping filtered
// search results, saving, and a very long filter.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/meta/FileList.h"
#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "core/search/FilterMaster.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ScratchDir;

const std::string FIXTURE = std::string(TESSMAR_SOURCE_DIR) + "/tests/core/search/fixtures/filters.txt";

// A file record named name, with an optional description and size.
FileMeta* record(const char* name, const char* description = nullptr, uint32_t size = 1) {
  auto* meta = new FileMeta();
  meta->setName(name);
  if (description) meta->setById(TAG_DESCRIPTION, description);
  meta->setFileSize(size);
  return meta;
}

std::string words(FilterMaster& filter) {
  i4_str out;
  filter.wordsText(out);
  return out.c_str();
}

TEST(FilterMaster, FixtureWords) {
  FilterMaster filter;
  ASSERT_TRUE(filter.load(FIXTURE.c_str()));
  // CR or LF ends a line; empty lines add nothing; a line of 300 bytes gives
  // pieces of 255 and 45; the last line needs no line end.
  EXPECT_EQ(words(filter), "Spam\r\ntwo words\r\ncr-only\r\nnext\r\n" + std::string(255, 'A') + "\r\n" +
                               std::string(45, 'B') + "\r\nlast-no-newline\r\n");
}

TEST(FilterMaster, FixtureDropsMatchingResults) {
  FilterMaster filter;
  ASSERT_TRUE(filter.load(FIXTURE.c_str()));
  struct Case {
    const char* name;
    const char* description;
    uint32_t size;
    bool filtered;
  };
  const std::vector<Case> cases = {
      {"Great spamming tool", nullptr, 1, true},     // inside a longer name, other case
      {"clean title", "this has SPAM in it", 1, true},  // another text tag
      {"clean title", nullptr, 1, false},
      {"about two words here", nullptr, 1, true},    // a word is the whole line, blanks too
      {"two", "words", 1, false},
      {"cr-only next", nullptr, 1, true},
      {"a", "x bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 1, true},  // the 45-byte piece
      {"clean", nullptr, 0x5370616d, false},         // "Spam" only as an integer
  };
  FileList results;
  std::vector<FileMeta*> kept;
  uint8_t distinct = 0;
  for (const Case& c : cases) {
    FileMeta* meta = record(c.name, c.description, c.size);
    meta->fileHash.data[0] = ++distinct;  // the list holds one record per hash
    EXPECT_EQ(filter.isFiltered(meta), c.filtered) << c.name << " / " << (c.description ? c.description : "");
    results.add(meta);
    if (!c.filtered) kept.push_back(meta);
  }
  filter.removeMatches(&results);  // deletes what it drops
  ASSERT_EQ(results.list()->count(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(results.get(uint32_t(i)), kept[i]);
  results.deleteAll();
}

TEST(FilterMaster, EmptyOrMissingFilterPassesEverything) {
  ScratchDir dir;
  testsupport::writeFile(dir.file("blank.txt"), "\n\r\n\r\r\n\n");
  std::unique_ptr<FileMeta> meta(record("anything at all"));
  FilterMaster filter;
  EXPECT_FALSE(filter.isFiltered(meta.get()));
  EXPECT_FALSE(filter.load(dir.file("missing.txt").c_str()));
  EXPECT_FALSE(filter.isFiltered(meta.get()));
  EXPECT_TRUE(filter.load(dir.file("blank.txt").c_str()));
  EXPECT_EQ(words(filter), "");
  EXPECT_FALSE(filter.isFiltered(meta.get()));
  filter.addWord("");
  filter.addWord(nullptr);
  EXPECT_FALSE(filter.isFiltered(meta.get()));
  FileList list;
  list.add(record("x"));
  filter.removeMatches(&list);
  EXPECT_EQ(list.list()->count(), 1u);
  list.deleteAll();
}

TEST(FilterMaster, ReloadForgetsAndSaveWritesText) {
  ScratchDir dir;
  std::string path = dir.file("filters.txt");
  testsupport::writeFile(path, "alpha\nbeta\n");
  std::unique_ptr<FileMeta> alpha(record("Alpha release")), gamma(record("gamma ray"));
  FilterMaster filter;
  ASSERT_TRUE(filter.load(path.c_str()));
  EXPECT_TRUE(filter.isFiltered(alpha.get()));
  EXPECT_FALSE(filter.isFiltered(gamma.get()));

  // Saving writes the text as given; the words change with the next load.
  ASSERT_TRUE(filter.save("gamma\r\n", nullptr));
  EXPECT_EQ(testsupport::readFile(path), "gamma\r\n");
  EXPECT_TRUE(filter.isFiltered(alpha.get()));
  ASSERT_TRUE(filter.load(path.c_str()));
  EXPECT_FALSE(filter.isFiltered(alpha.get()));
  EXPECT_TRUE(filter.isFiltered(gamma.get()));
  EXPECT_EQ(words(filter), "gamma\r\n");

  EXPECT_TRUE(filter.save("", dir.file("other.txt").c_str()));
  EXPECT_EQ(testsupport::readFile(dir.file("other.txt")), "");
  EXPECT_FALSE(filter.save("x", dir.file("no/such/dir.txt").c_str()));
}

// One tree level per word: loading, matching, listing and deleting must not
// grow the call stack with the number of words.
TEST(FilterMaster, HundredThousandWords) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "word" + std::to_string(i) + "x\n";
  testsupport::writeFile(dir.file("big.txt"), text);
  auto filter = std::make_unique<FilterMaster>();
  ASSERT_TRUE(filter->load(dir.file("big.txt").c_str()));
  std::unique_ptr<FileMeta> first(record("a WORD0X b")), last(record("word99999x")),
      none(record("word100000x"));
  EXPECT_TRUE(filter->isFiltered(first.get()));
  EXPECT_TRUE(filter->isFiltered(last.get()));
  EXPECT_FALSE(filter->isFiltered(none.get()));
  EXPECT_EQ(words(*filter).size(), text.size() + 100000);  // every "\n" became "\r\n"
  filter.reset();
}

}  // namespace
