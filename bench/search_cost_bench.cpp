// What one index search costs the task thread, against an unbounded search
// of one word over the same key (the reference, run in this process).
//
// The key holds 5,000 entries of 40 text tags of 60 letters (what a stranger
// can publish under one key). Searches, none matching anything:
//   reference:        one word, no budget
//   120 words, none:  a balanced or-tree of 120 words, no budget (the cost
//                     before the budget; skipped with -q)
//   120 words:        the same within the directory's search budget
//   32 words:         the most terms a request may hold, 20 letters each,
//                     within the budget
//   quadratic:        entries of 8 tags of 128-letter runs of 'a', 32 words
//                     of 15 'a' and a 'b' (near the worst case of the
//                     substring test per unit of the budget), within the
//                     budget: the most one request can cost
//   typical:          5,000 entries of 8 short tags, 2 words, within the
//                     budget: how much of a key an honest search covers
//   far:              one word from position 65,535 of the 40-tag key,
//                     within the budget (examined: the total answered)
//   publish, full key: a fresh entry of 2 short tags stored under the full
//                     40-tag key (which pushes one out), per publication
// Each is timed as the median of several runs; the ratio to the reference
// is printed with the entries examined.
//
//   ./bench/search_cost_bench [-r runs, default 9] [-q]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/meta/MetaTag.h"
#include "core/util/LL.h"
#include "overlay/Service.h"
#include "overlay/ServiceDirectory.h"

namespace {

using Clock = std::chrono::steady_clock;

UniqueID keyOf(uint8_t k) {
  UniqueID id;
  id.data[0] = k;
  return id;
}

// Fills key k with 5,000 entries of tags text tags made by value(d, t).
template <class Value>
void fill(ServiceDirectory& directory, uint8_t k, int tags, Value value) {
  for (uint32_t d = 0; d < ServiceDirectory::kMaxEntriesPerKey; d++) {
    auto* s = new Service();
    s->serviceId = keyOf(k);
    memcpy(s->descId.data, &d, sizeof d);
    for (int t = 0; t < tags; t++) s->set(("t" + std::to_string(t)).c_str(), value(d, t).c_str(), TAGTYPE_STRING);
    // Spread over sources as a flood of many addresses would be.
    directory.add(s, 0x0A000000u + d / 200);
  }
}

std::string letters(size_t n, uint32_t seed) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += static_cast<char>('a' + (seed * 7 + i * 13) % 16);
  return out;
}

SearchNode* orTree(const std::vector<std::string>& words, size_t from, size_t to) {
  if (to - from == 1) return new SN_FindStr(words[from].c_str());
  size_t half = from + (to - from) / 2;
  return new SN_Compound(SN_OR, orTree(words, from, half), orTree(words, half, to));
}

struct Timing {
  double ms;
  uint32_t examined;
};

Timing timeSearch(ServiceDirectory& directory, uint8_t k, const std::vector<std::string>& words, bool bounded,
                  int runs, uint32_t start = 0) {
  auto* search = new ServiceSearch(keyOf(k));
  search->addRef();
  search->setRoot(orTree(words, 0, words.size()));
  search->start = start;
  std::vector<double> times;
  uint32_t examined = 0;
  for (int r = 0; r < runs; r++) {
    LL sink;
    uint32_t next = 0;
    uint64_t budget = bounded ? ServiceDirectory::kSearchBudget : UINT64_MAX;
    auto start = Clock::now();
    examined = directory.search(search, next, &sink, budget);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  search->release();
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], examined};
}

std::vector<std::string> words(size_t n, size_t length, const std::string& prefix) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++) out.push_back(prefix + letters(length, static_cast<uint32_t>(i)).substr(prefix.size()));
  return out;
}

// The median time of storing a fresh small entry under the full key k, from
// one source, over batches of 100.
Timing timePublish(ServiceDirectory& directory, uint8_t k, int runs) {
  std::vector<double> times;
  uint32_t d = 1u << 24;
  for (int r = 0; r < runs; r++) {
    auto start = Clock::now();
    for (int i = 0; i < 100; i++, d++) {
      auto* s = new Service();
      s->serviceId = keyOf(k);
      memcpy(s->descId.data, &d, sizeof d);
      s->set("a", "fresh00", TAGTYPE_STRING);
      s->set("b", "fresh00", TAGTYPE_STRING);
      directory.add(s, 0x0B000001u);
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / 100);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], directory.count()};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  bool quick = false;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "-r") && i + 1 < argc) runs = std::max(1, atoi(argv[++i]));
    if (!strcmp(argv[i], "-q")) quick = true;
  }
  // Room for the three keys whatever the caps of a running node.
  ServiceDirectory::Limits roomy;
  roomy.bytes = roomy.bytesPerSource = uint64_t{1} << 30;
  ServiceDirectory directory(nullptr, roomy);
  fill(directory, 1, 40, [](uint32_t d, int t) { return letters(60, d + t); });
  fill(directory, 2, 8, [](uint32_t, int) { return std::string(128, 'a'); });
  fill(directory, 3, 8, [](uint32_t d, int t) { return letters(5 + t % 4, d * 8 + t); });
  std::printf("entries %u, charged %.1f MiB\n", directory.count(), directory.bytes() / 1048576.0);

  Timing reference = timeSearch(directory, 1, {"zqxw"}, false, runs);
  std::printf("%-22s %9.3f ms  ratio %8.2f  examined %u\n", "reference", reference.ms, 1.0, reference.examined);
  struct Case {
    const char* what;
    uint8_t key;
    std::vector<std::string> words;
    bool bounded;
  };
  std::vector<Case> cases;
  if (!quick) cases.push_back({"120 words, no budget", 1, words(120, 19, "zq"), false});
  cases.push_back({"120 words", 1, words(120, 19, "zq"), true});
  cases.push_back({"32 words", 1, words(32, 20, "zq"), true});
  cases.push_back({"quadratic", 2, std::vector<std::string>(32, std::string(15, 'a') + "b"), true});
  cases.push_back({"typical", 3, {"zqxw", "zqyv"}, true});
  for (const Case& c : cases) {
    Timing t = timeSearch(directory, c.key, c.words, c.bounded, c.bounded ? runs : 1);
    std::printf("%-22s %9.3f ms  ratio %8.2f  examined %u\n", c.what, t.ms, t.ms / reference.ms, t.examined);
  }
  Timing far = timeSearch(directory, 1, {"zqxw"}, true, runs, 65535);
  std::printf("%-22s %9.3f ms  ratio %8.2f  examined %u\n", "far", far.ms, far.ms / reference.ms, far.examined);
  Timing publish = timePublish(directory, 1, runs);
  std::printf("%-22s %9.4f ms  ratio %8.4f  entries %u\n", "publish, full key", publish.ms, publish.ms / reference.ms,
              publish.examined);
  return 0;
}
