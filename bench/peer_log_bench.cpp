// What hostile peers can make the client write to "log.txt" and hold: forty
// connections (tests/transfer/asker_flood.py) ask for the shared directories
// and files as fast as the client takes the requests, for a minute; the
// log's growth, the client's CPU time, its resident memory (VmRSS) and its
// open descriptors (from /proc: before, and the most seen while flooded)
// over that minute, beside a client of the same run that no one floods.
// Given another client program (an older build), it is flooded in the same
// minute too. With -p the clients share a file of 100,000 bytes and the
// connections repeat one range request for its bytes 0 to END instead
// (asker_flood.py --parts); with -f FILES they share that many files of
// 3,000 bytes besides and each connection asks for bytes 0 to END (3,000
// unless -p says) of one file after another (--files); with -d they read
// nothing (--deaf). With -l the FILES files are one directory's list that
// every request for a directory's files names (--dir): what the answers
// waiting on all connections together hold (Peer::kMaxAllAnswerBytes).
//
//   ./bench/peer_log_bench [-s seconds, default 60] [-c connections, default 40] [-p END] [-f FILES] [-l] [-d]
//                          [other client]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::SwarmClient;

const std::string kAsker = TESSMAR_SOURCE_DIR "/tests/transfer/asker_flood.py";

struct Contestant {
  std::string label;
  std::string program;
  bool flooded;
  std::unique_ptr<SwarmClient> client;
  uintmax_t logBefore = 0;
  double cpuBefore = 0;
  long residentBefore = 0, residentMost = 0;
  long descriptorsBefore = 0, descriptorsMost = 0;
  std::string summary;
};

// The askers' arguments before the port: a range flood of the shared file,
// or of the files whose hashes list names.
std::string floodOptions(int end, bool deaf, const std::string& hash, const std::string& list) {
  std::string options = end > 0 ? "--parts " + hash + " " + std::to_string(end) + " " : "";
  if (!list.empty()) options = "--files " + list + " " + std::to_string(end) + " ";
  return options + (deaf ? "--deaf " : "");
}

// Whether the client shares flooded.bin and the files of writeMany: it
// shows a record as the last of them (a listing of them all would pass the
// pager's thousand lines).
bool listsAll(swarm::SwarmClient& client, int files) {
  return client.settle("vf " + std::to_string(files + 1)).find(".bin") != std::string::npos;
}

// files files of 3,000 bytes in directory; answers the path of the list of
// their hashes (one a line) beside it.
std::string writeMany(const std::string& directory, int files) {
  std::string hashes;
  for (int i = 0; i < files; i++) {
    const std::string path = directory + "/many" + std::to_string(i) + ".bin";
    testsupport::writeBytes(path, testsupport::patternedBytes(3000, 100 + i));
    hashes += swarm::fileHash(path) + "\n";
  }
  const std::string list = directory + ".txt";
  testsupport::writeBytes(list, std::vector<uint8_t>(hashes.begin(), hashes.end()));
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, connections = 40, end = 0, files = 0;
  bool deaf = false, lists = false;
  std::vector<Contestant> contestants;
  contestants.push_back({"reference", swarm::clientProgram(), false});
  contestants.push_back({"built", swarm::clientProgram(), true});
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-s" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "-c" && i + 1 < argc) {
      connections = std::atoi(argv[++i]);
    } else if (a == "-p" && i + 1 < argc) {
      end = std::atoi(argv[++i]);
    } else if (a == "-f" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (a == "-l") {
      lists = true;
    } else if (a == "-d") {
      deaf = true;
    } else {
      contestants.push_back({"other", a, true});
    }
  }
  testsupport::ScratchDir root;
  const std::string share = root.path() + "/share";
  std::filesystem::create_directories(share);
  testsupport::writeBytes(share + "/flooded.bin", testsupport::patternedBytes(100000, 6));
  if (files > 0 && end <= 0) end = 3000;
  const std::string list = files > 0 ? writeMany(share, files) : "";
  std::string options = floodOptions(end, deaf, swarm::fileHash(share + "/flooded.bin"), list);
  if (lists) options = "--dir " + share + (deaf ? " --deaf " : " ");
  for (size_t i = 0; i < contestants.size(); i++) {
    Contestant& c = contestants[i];
    swarm::ClientSettings settings;
    settings.annexPort = testsupport::freeUdpPort();
    settings.doorPort = testsupport::freeTcpPort();
    settings.program = c.program;
    c.client = std::make_unique<SwarmClient>(root.path() + "/c" + std::to_string(i), settings);
    c.client->start();
    c.client->waitForPrompt();
    c.client->waitForLog("Start Tessmar");
    if (end <= 0) continue;
    c.client->settle("a " + share);
    for (int n = 0; n < 1200 && !listsAll(*c.client, files); n++) usleep(50000);
  }
  std::vector<std::thread> floods;
  for (Contestant& c : contestants) {
    c.logBefore = std::filesystem::file_size(c.client->file("log.txt"));
    c.cpuBefore = testsupport::cpuSeconds(c.client->pid());
    c.residentMost = c.residentBefore = testsupport::residentKiB(c.client->pid());
    c.descriptorsMost = c.descriptorsBefore = testsupport::openDescriptors(c.client->pid());
    if (!c.flooded) continue;
    floods.emplace_back([&c, seconds, connections, options] {
      c.summary = testsupport::runCommand(TESSMAR_PYTHON " " + kAsker + " " + options + std::to_string(c.client->doorPort()) +
                                          " " + std::to_string(connections) + " " + std::to_string(seconds) + " 2>&1");
      while (!c.summary.empty() && c.summary.back() == '\n') c.summary.pop_back();
    });
  }
  // The peers' connections and what they hold go when the askers end:
  // watched while they ask.
  for (int ms = 0; ms < seconds * 1000; ms += 100, usleep(100000))
    for (Contestant& c : contestants) {
      c.residentMost = std::max(c.residentMost, testsupport::residentKiB(c.client->pid()));
      c.descriptorsMost = std::max(c.descriptorsMost, testsupport::openDescriptors(c.client->pid()));
    }
  for (std::thread& t : floods) t.join();
  for (Contestant& c : contestants) {
    uintmax_t grown = std::filesystem::file_size(c.client->file("log.txt")) - c.logBefore;
    double cpu = testsupport::cpuSeconds(c.client->pid()) - c.cpuBefore;
    std::printf("%-9s log.txt +%9.1f KB  CPU %5.1f%% of a core  VmRSS %6ld -> %6ld KiB  fds %4ld -> %5ld  %s\n",
                c.label.c_str(), grown / 1024.0, 100.0 * cpu / seconds, c.residentBefore, c.residentMost,
                c.descriptorsBefore, c.descriptorsMost, c.summary.c_str());
  }
  for (Contestant& c : contestants) c.client->quit();
  return 0;
}
