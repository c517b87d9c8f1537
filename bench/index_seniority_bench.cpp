// What publishers flooding a key leave of the entries it held first, on a
// client program (tests/overlay/index_flood.py, mode seniority): 100
// entries from ten addresses under one key, then, each on a fresh client,
// 1. 5,000 sources forged through a raw socket (root), one entry each in
//    5 s, their address words above the ten's;
// 2. the same with words below the ten's;
// 3. 1,000 addresses publishing 2,000 fresh entries a second for 20 s.
// Prints, for each, the hundred entries still found by a search of the key,
// and found again after the ten publish theirs once more. Then the other
// way round (--late): 500 addresses publish ten fresh entries each first,
// and the ten publish after them, twice; for each round, the ten's entries
// found and the acknowledgements they got (no more than those found).
//
//   ./bench/index_seniority_bench [client program, default the one built here]
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

const std::string kFlood = TESSMAR_SOURCE_DIR "/tests/overlay/index_flood.py";

struct Case {
  const char* what;
  std::vector<std::string> args;
};

void run(const Case& c, const std::string& program) {
  testsupport::ScratchDir dir;
  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  settings.program = program;
  swarm::SwarmClient client(dir.file("client"), settings);
  client.start();
  client.waitForPrompt();
  std::vector<std::string> args = {std::to_string(client.port()), "seniority"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  swarm::ScriptedPeer script(dir.path(), "flood", kFlood, args);
  const std::string kept = script.waitForLine("KEPT ");
  const std::string refreshed = script.waitForLine("REFRESHED ");
  std::printf("%-62s kept %s, after the refresh %s\n", c.what, kept.c_str(), refreshed.c_str());
  std::fflush(stdout);
  client.quit();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : "";
  const Case cases[] = {
      {"5,000 forged sources above, one entry each in 5 s", {"5", "--rate", "1000", "--forged", "5000"}},
      {"5,000 forged sources below, one entry each in 5 s", {"5", "--rate", "1000", "--forged", "5000", "--below"}},
      {"1,000 addresses, 2,000 a second for 20 s", {"20", "--rate", "2000", "--addresses", "1000"}},
      {"the ten after 500 addresses, ten entries each", {"5", "--rate", "1000", "--addresses", "500", "--late"}},
  };
  for (const Case& c : cases) run(c, program);
  return 0;
}
