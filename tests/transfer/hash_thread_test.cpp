// The hashing thread, its steps driven one by one on the test's thread (the
// pause between steps is counted, never slept): the end of a pass, hashes
// against OpenSSL's MD4, known files across passes, hostile directory
// contents, resumed downloads checked between two names, records of a
// superseded pass, the console's stop, imports. The last test runs the real
// thread while the directories are replaced again and again.
#include "transfer/HashThread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/meta/FileList.h"
#include "core/meta/FileMeta.h"
#include "core/net/MessageQ.h"
#include "core/settings/CoreOptions.h"
#include "core/util/LL.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/DownloadState.h"
#include "download/PartialFile.h"
#include "i4min/error/error.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/download_support.h"
#include "tests/download/partial_file_support.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const uint8_t* data, size_t n) { return Bytes(data, data + n); }

void setMtime(const std::string& path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

time_t mtimeOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mtime;
}

// Takes the sharing messages as the transfer handler would: 18 through
// takeRecord, 11 and 17 counted.
class Receiver : public MessageHandler {
 public:
  explicit Receiver(HashThread& thread) : thread_(thread) {}
  ~Receiver() override {
    for (auto& entry : shared) delete entry.second;
  }
  void handleMessage(MessageQ::Message* message) override {
    if (message->id == IMSG_UNHANDLED17) ++passEnds;
    if (message->id == IMSG_ENDDOWNLOAD) ended.push_back(static_cast<Download*>(message->pointer()));
    if (message->id != IMSG_ADDSHAREDFILE) return;
    FileMeta* record = thread_.takeRecord(static_cast<HashedRecord*>(message->pointer()));
    if (!record) {
      ++dropped;
      return;
    }
    posted.emplace_back(record->path.c_str(), bytesOf(record->fileHash.data, 16));
    hashOf[record->path.c_str()] = bytesOf(record->fileHash.data, 16);
    pathOf[bytesOf(record->fileHash.data, 16)] = record->path.c_str();
    delete shared[record->name()];
    shared[record->name()] = record;
  }
  std::map<std::string, FileMeta*> shared;  // by name, the last record of each
  // The last hash shared for each path, and the last path for each hash (what
  // the shared files keep of it).
  std::map<std::string, Bytes> hashOf;
  std::map<Bytes, std::string> pathOf;
  std::vector<std::pair<std::string, Bytes>> posted;  // every path and hash, in order
  std::vector<Download*> ended;
  int passEnds = 0, dropped = 0;

 private:
  HashThread& thread_;
};

struct HashThreadFixture : ::testing::Test {
  HashThreadFixture() : receiver(thread) {
    thread.host.knownFiles = &known;
    thread.host.queue = &queue;
    thread.host.savePass = [this] { ++saves; };
    thread.host.hashingFile = [this](const char* name) { hashing.push_back(name); };
    thread.host.hashingDone = [this] { ++done; };
    thread.host.pause = [this](int ms) {
      EXPECT_EQ(ms, 40);
      ++pauses;
    };
    thread.host.wake = [] {};
    for (uint32_t id : {IMSG_ENDDOWNLOAD, IMSG_UNHANDLED17, IMSG_ADDSHAREDFILE}) queue.setHandler(&receiver, id);
  }
  ~HashThreadFixture() override {
    drain();
    known.deleteAll();
  }

  std::string dir(const std::string& name) {
    std::string path = scratch.file(name);
    mkdir(path.c_str(), 0755);
    return path;
  }
  void share(const std::vector<std::string>& dirs) {
    auto* list = new LL;
    for (auto& d : dirs) list->add(new i4_str(d.c_str()));
    thread.setDirectories(list);
  }
  void drain() {
    while (queue.doTask(0)) {
    }
  }
  // Steps until the thread stops, then hands the messages over; answers the
  // steps taken.
  int runPass() {
    int steps = 1;
    while (thread.step()) {
      ++steps;
      if (steps > 10000) {
        ADD_FAILURE() << "the pass does not end";
        break;
      }
    }
    drain();
    return steps;
  }
  FileMeta* shared(const std::string& name) {
    auto it = receiver.shared.find(name);
    return it == receiver.shared.end() ? nullptr : it->second;
  }
  void expectHashes(const std::string& name, const Bytes& content) {
    SCOPED_TRACE(name);
    FileMeta* record = shared(name);
    ASSERT_NE(record, nullptr);
    dltest::Hashes hashes = content.empty() ? emptyHashes() : dltest::opensslHashes(content, oracle);
    EXPECT_EQ(record->fileSize(), content.size());
    EXPECT_EQ(bytesOf(record->fileHash.data, 16), hashes.file);
    if (hashes.crumbs.size() > 1) {
      for (uint32_t i = 0; i < hashes.crumbs.size(); ++i) {
        EXPECT_EQ(bytesOf(record->crumbHash(i), 8), hashes.crumbs[i]) << "crumb " << i;
      }
    }
    if (hashes.parts.size() > 1) {
      for (uint32_t i = 0; i < hashes.parts.size(); ++i) {
        ASSERT_NE(record->partHash(i), nullptr);
        EXPECT_EQ(bytesOf(record->partHash(i)->data, 16), hashes.parts[i]) << "part " << i;
      }
    }
  }
  std::string said() { return reporter.text(); }
  // An empty file has no crumb or part: its hash is OpenSSL's MD4 of nothing.
  static dltest::Hashes emptyHashes() {
    dltest::Hashes hashes;
    std::string out = testsupport::runCommand("openssl dgst -md4 -provider legacy -provider default -r /dev/null");
    hashes.file = testsupport::unhex(out.substr(0, 32));
    return hashes;
  }

  testsupport::ScratchDir scratch;
  std::string oracle = dir("oracle");
  nettest::CapturedReporter reporter;
  MessageQ queue;
  FileList known;
  HashThread thread;
  Receiver receiver;
  std::vector<std::string> hashing;
  int saves = 0, done = 0, pauses = 0;
};

TEST_F(HashThreadFixture, AnEmptyPassSavesTellsTheUserAndStops) {
  share({});
  EXPECT_FALSE(thread.passComplete());
  EXPECT_FALSE(thread.step());
  drain();
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(hashing, std::vector<std::string>{"None."});
  EXPECT_EQ(done, 1);
  EXPECT_EQ(receiver.passEnds, 1);
  EXPECT_TRUE(thread.passComplete());
}

TEST_F(HashThreadFixture, HashesMatchOpenSslPerCrumbPartAndFile) {
  const std::string d = dir("share");
  std::map<std::string, Bytes> files = {
      {"empty", {}},
      {"two crumbs", dltest::content(486401, 1)},
      {"two parts", dltest::content(9728001, 2)},
  };
  for (auto& [name, bytes] : files) testsupport::writeBytes(d + "/" + name, bytes);
  share({d});
  // A step per name, one for the end of the directory, one for the pass.
  EXPECT_EQ(runPass(), 3 + 1 + 1);
  EXPECT_EQ(pauses, 5);
  for (auto& [name, bytes] : files) {
    expectHashes(name, bytes);
    FileMeta* record = shared(name);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::string(record->path.c_str()), d + "/" + name);
    EXPECT_EQ(record->date, uint32_t(mtimeOf(d + "/" + name)));
    FileMeta* kept = known.findByHash(record->fileHash);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::string(kept->name()), name);
  }
  EXPECT_EQ(known.list()->size(), 3u);
  EXPECT_EQ(std::set<std::string>(hashing.begin(), hashing.end()),
            (std::set<std::string>{"empty", "two crumbs", "two parts", "None."}));
}

TEST_F(HashThreadFixture, KnownFilesAcrossPasses) {
  const std::string d = dir("share");
  auto write = [&](const std::string& name, uint32_t seed, time_t when) {
    testsupport::writeBytes(d + "/" + name, dltest::content(600000, seed));
    setMtime(d + "/" + name, when);
  };
  write("kept.bin", 1, 1000000);
  write("changed.bin", 2, 1000000);
  write("removed.bin", 3, 1000000);
  write("renamed.bin", 4, 1000000);
  write("rewritten.bin", 5, 1000000);
  share({d});
  runPass();
  ASSERT_EQ(receiver.shared.size(), 5u);
  ASSERT_EQ(known.list()->size(), 5u);
  const UniqueID rewrittenHash = shared("rewritten.bin")->fileHash;

  // Between the passes: new bytes and a new time; a file gone; the same
  // content under a new name; other bytes of the same size under the old time.
  write("changed.bin", 20, 2000000);
  unlink((d + "/removed.bin").c_str());
  ASSERT_EQ(rename((d + "/renamed.bin").c_str(), (d + "/now.bin").c_str()), 0);
  write("rewritten.bin", 50, 1000000);
  write("new.bin", 6, 1000000);
  for (auto& entry : receiver.shared) delete entry.second;
  receiver.shared.clear();
  hashing.clear();
  share({d});
  runPass();

  EXPECT_EQ(std::set<std::string>(hashing.begin(), hashing.end()),
            (std::set<std::string>{"changed.bin", "now.bin", "new.bin", "None."}));
  EXPECT_EQ(receiver.shared.size(), 5u);
  EXPECT_EQ(shared("removed.bin"), nullptr);
  expectHashes("kept.bin", dltest::content(600000, 1));
  expectHashes("changed.bin", dltest::content(600000, 20));
  expectHashes("now.bin", dltest::content(600000, 4));
  expectHashes("new.bin", dltest::content(600000, 6));
  // Size, time and name match: the first hash stays, nothing is read.
  EXPECT_EQ(shared("rewritten.bin")->fileHash, rewrittenHash);

  // The renamed file's known record took the new name, path and time; no
  // second record for it. The changed file is a new known record.
  FileMeta* renamed = known.findByHash(shared("now.bin")->fileHash);
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(std::string(renamed->name()), "now.bin");
  EXPECT_EQ(std::string(renamed->path.c_str()), d + "/now.bin");
  EXPECT_EQ(known.list()->size(), 5u + 2u);  // changed.bin's and new.bin's
}

// Names that agree in their first 128 characters are one name to the known
// files. Files of such names, one size and one date are told apart by their
// bytes alone: each is hashed at every pass, also from a known list saved and
// read again (a restart) or holding only one of them (as an older client left
// it), and each path is shared with its own bytes' hash. A look-alike of
// another size, and a lone long name, are known after the first pass.
TEST_F(HashThreadFixture, LookalikeLongNamesAreToldApartByTheirBytes) {
  const std::string d = dir("share");
  const std::string kept1(128, 'a'), kept2 = std::string(127, 'b') + "c";
  Bytes twin = dltest::content(600000, 7), lastByte = twin;
  lastByte.back() ^= 1;
  const std::vector<std::pair<std::string, Bytes>> files = {
      {kept1 + " one.bin", dltest::content(600000, 1)},
      {kept1 + " two.bin", dltest::content(600000, 2)},
      {kept1 + " other size.bin", dltest::content(500000, 3)},
      {kept2, twin},  // the kept length itself
      {kept2 + " last byte.bin", lastByte},
      {"lone " + std::string(200, 'l'), dltest::content(600000, 4)},
  };
  const std::set<std::string> lookalikes = {files[0].first, files[1].first, files[3].first, files[4].first, "None."};
  std::map<std::string, Bytes> expected;  // by path
  for (const auto& [name, bytes] : files) {
    testsupport::writeBytes(d + "/" + name, bytes);
    setMtime(d + "/" + name, 1000000);
    expected[d + "/" + name] = dltest::opensslHashes(bytes, oracle).file;
  }
  auto pass = [&](const char* when, const std::set<std::string>& hashed) {
    SCOPED_TRACE(when);
    receiver.hashOf.clear();
    hashing.clear();
    share({d});
    runPass();
    EXPECT_EQ(std::set<std::string>(hashing.begin(), hashing.end()), hashed);
    EXPECT_EQ(receiver.hashOf, expected);
    EXPECT_EQ(known.list()->size(), files.size());
    for (const auto& [path, hash] : expected) {
      UniqueID id;
      std::copy(hash.begin(), hash.end(), id.data);
      EXPECT_NE(known.findByHash(id), nullptr) << path;
    }
  };
  std::set<std::string> all = {"None."};
  for (const auto& file : files) all.insert(file.first);
  pass("first pass", all);
  pass("second pass", lookalikes);

  const std::string saved = scratch.file("known.met");
  ASSERT_TRUE(known.save(saved.c_str(), false));
  known.deleteAll();
  ASSERT_TRUE(known.load(saved.c_str()));
  pass("after a restart", lookalikes);

  // An older client kept one record for both.
  UniqueID two;
  const Bytes& twoHash = expected[d + "/" + files[1].first];
  std::copy(twoHash.begin(), twoHash.end(), two.data);
  FileMeta* record = known.findByHash(two);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(known.list()->remove(record));
  delete record;
  pass("from one record for both", lookalikes);
}

// A known record goes to one path in a pass. Two directories hold "same.bin"
// of one size and date but other bytes, and the known files hold only the
// first one's: whichever directory comes first, each path is shared with its
// own bytes' hash, and the first one's hash ends with its own path.
TEST_F(HashThreadFixture, AKnownRecordGoesToOnePathInAPass) {
  const std::string first = dir("first"), second = dir("second");
  const Bytes firstBytes = dltest::content(600000, 1), secondBytes = dltest::content(600000, 2);
  testsupport::writeBytes(first + "/same.bin", firstBytes);
  testsupport::writeBytes(second + "/same.bin", secondBytes);
  setMtime(first + "/same.bin", 1000000);
  setMtime(second + "/same.bin", 1000000);
  const Bytes firstHash = dltest::opensslHashes(firstBytes, oracle).file;
  const Bytes secondHash = dltest::opensslHashes(secondBytes, oracle).file;
  share({first});
  runPass();
  ASSERT_EQ(known.list()->size(), 1u);
  const std::string saved = scratch.file("known.met");
  ASSERT_TRUE(known.save(saved.c_str(), false));

  for (const auto& order : {std::vector<std::string>{first, second}, std::vector<std::string>{second, first}}) {
    SCOPED_TRACE(order[0]);
    known.deleteAll();
    ASSERT_TRUE(known.load(saved.c_str()));
    receiver.hashOf.clear();
    receiver.pathOf.clear();
    share(order);
    runPass();
    EXPECT_EQ(receiver.hashOf[first + "/same.bin"], firstHash);
    EXPECT_EQ(receiver.hashOf[second + "/same.bin"], secondHash);
    EXPECT_EQ(receiver.pathOf[firstHash], first + "/same.bin");
    EXPECT_EQ(known.list()->size(), 2u);
  }
}

// A known record that two paths of a pass fit goes to neither before their
// bytes are hashed. Two shared folders hold files of one size, date and kept
// name but other bytes, and the known files hold only the first one's (with
// a lone known file beside it): whichever folder comes first, no path is ever
// shared with another file's hash, not even for a step, and the known files
// keep the first file's record as it was with the second file's beside it.
TEST_F(HashThreadFixture, ALookalikeIsNeverSharedUnderAnotherFilesHash) {
  const std::string kept(128, 'k');
  struct Case {
    const char* what;
    std::string firstName, secondName;
  };
  const Case cases[] = {
      {"one name", "same.bin", "same.bin"},
      {"long names alike in their first 128 characters", kept + " first.bin", kept + " second.bin"},
  };
  const Bytes firstBytes = dltest::content(100000, 1), secondBytes = dltest::content(100000, 2);
  const Bytes loneBytes = dltest::content(50000, 3);
  const Bytes firstHash = dltest::opensslHashes(firstBytes, oracle).file;
  const std::map<Bytes, Bytes> hashOfBytes = {{firstBytes, firstHash},
                                              {secondBytes, dltest::opensslHashes(secondBytes, oracle).file},
                                              {loneBytes, dltest::opensslHashes(loneBytes, oracle).file}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string first = dir("first" + std::to_string(n)), second = dir("second" + std::to_string(n++));
    const std::map<std::string, Bytes> files = {
        {first + "/" + c.firstName, firstBytes}, {second + "/" + c.secondName, secondBytes}, {first + "/lone.bin", loneBytes}};
    for (const auto& [path, bytes] : files) {
      testsupport::writeBytes(path, bytes);
      setMtime(path, 1000000);
    }
    known.deleteAll();
    share({first});
    runPass();
    ASSERT_EQ(known.list()->size(), 2u);
    const std::string saved = scratch.file("known.met");
    ASSERT_TRUE(known.save(saved.c_str(), false));

    for (const auto& order : {std::vector<std::string>{second, first}, std::vector<std::string>{first, second}}) {
      SCOPED_TRACE(order[0]);
      known.deleteAll();
      ASSERT_TRUE(known.load(saved.c_str()));
      receiver.posted.clear();
      hashing.clear();
      share(order);
      do drain();  // what a peer could ask for after every step
      while (thread.step());
      drain();
      std::set<std::string> sharedPaths;
      for (const auto& [path, hash] : receiver.posted) {
        EXPECT_EQ(hash, hashOfBytes.at(files.at(path))) << path;
        sharedPaths.insert(path);
      }
      EXPECT_EQ(sharedPaths.size(), files.size());
      EXPECT_EQ(std::count(hashing.begin(), hashing.end(), "lone.bin"), 0);  // known, never read
      EXPECT_EQ(known.list()->size(), 3u);
      UniqueID id;
      std::copy(firstHash.begin(), firstHash.end(), id.data);
      FileMeta* record = known.findByHash(id);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(std::string(record->name()), FileMeta::keptName(c.firstName.c_str()).c_str());
      EXPECT_EQ(record->fileSize(), firstBytes.size());
      EXPECT_EQ(record->date, 1000000u);
    }
  }
}

TEST_F(HashThreadFixture, HostileContentsAreRefusedAndThePassGoesOn) {
  const std::string first = dir("first"), later = dir("later");
  const std::string missing = scratch.file("unmounted");
  std::map<std::string, Bytes> good = {
      {"new\nline", dltest::content(1000, 1)},
      {"tab\tname", dltest::content(1000, 2)},
      {"esc\x1bname", dltest::content(1000, 3)},
      {"..\\secret.txt", dltest::content(1000, 4)},
  };
  for (auto& [name, bytes] : good) testsupport::writeBytes(first + "/" + name, bytes);
  // The file a '\\' taken as a separator would reach: it must stay unread.
  testsupport::writeBytes(scratch.file("secret.txt"), dltest::content(1000, 99));
  const Bytes afterBytes = dltest::content(2000, 5);
  testsupport::writeBytes(later + "/after.bin", afterBytes);

  ASSERT_EQ(mkfifo((first + "/fifo").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sockPath = first + "/sock";
  ASSERT_LT(sockPath.size(), sizeof address.sun_path);
  strcpy(address.sun_path, sockPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  testsupport::writeBytes(first + "/sparse", {});
  ASSERT_EQ(truncate((first + "/sparse").c_str(), off_t(1) << 32), 0);
  ASSERT_EQ(symlink("loop2", (first + "/loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (first + "/loop2").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (first + "/dangling").c_str()), 0);
  // A file that is cut short while it is hashed: after its first crumb.
  testsupport::writeBytes(first + "/shrink.bin", dltest::content(3 * 486400, 6));
  bool shrinking = false;
  thread.host.hashingFile = [&](const char* name) {
    hashing.push_back(name);
    shrinking = std::string(name) == "shrink.bin";
  };
  thread.host.keepRunning = [&] {
    if (shrinking) {
      EXPECT_EQ(truncate((first + "/shrink.bin").c_str(), 1000), 0);
    }
    shrinking = false;
    return true;
  };
  // Without privileges a file without read permission; root reads it anyway.
  const bool unprivileged = geteuid() != 0;
  if (unprivileged) {
    testsupport::writeBytes(first + "/unreadable", {1, 2, 3});
    chmod((first + "/unreadable").c_str(), 0);
  }

  share({first, missing, later});
  runPass();
  close(sock);

  const std::string text = said();
  std::vector<std::string> refused = {"fifo", "sock", "sparse", "shrink.bin"};
  if (unprivileged) refused.push_back("unreadable");
  for (auto& name : refused) {
    EXPECT_NE(text.find("ERROR: Couldn't hash " + name + "\n"), std::string::npos) << name;
    EXPECT_EQ(shared(name), nullptr) << name;
  }
  for (const char* name : {"loop1", "loop2", "dangling"}) {
    EXPECT_NE(text.find(std::string("Couldn't get status of ") + name + "\n"), std::string::npos) << name;
  }
  EXPECT_NE(text.find("Couldn't hash: " + missing), std::string::npos);
  for (auto& [name, bytes] : good) expectHashes(name, bytes);
  expectHashes("after.bin", afterBytes);
  EXPECT_EQ(receiver.shared.size(), good.size() + 1);
  EXPECT_EQ(std::string(shared("..\\secret.txt")->path.c_str()), first + "/..\\secret.txt");
  EXPECT_EQ(done, 1);
  EXPECT_EQ(text.find("Exception during hash"), std::string::npos);
}

TEST_F(HashThreadFixture, AResumedDownloadIsCheckedBeforeTheNextName) {
  const std::string d = dir("share");
  for (const char* name : {"one", "two"}) testsupport::writeBytes(d + "/" + name, dltest::content(100, 1 + name[1]));
  // A saved download of one data file, resumed by a pool whose checks go to
  // this thread.
  dltest::PoolFixture pool;
  coreOptions.partStyle = true;
  auto record = pool.smallRecord("resumed.bin", 7);
  ASSERT_NE(pool.start(*record), nullptr);
  pool.pool.stopAll();
  DLPool resumed;
  resumed.freeSpace = pool.pool.freeSpace;
  dltest::poolMessages().pool = &resumed;
  resumed.checkResumed = [this](Download* download) { thread.addPartial(download->partialFile(), download); };

  share({d});
  ASSERT_TRUE(thread.step());  // lists the directory and takes its first name
  ASSERT_EQ(hashing.size(), 1u);
  resumed.resumeDownloads(pool.temp.path().c_str());
  Download* download = resumed.findByHash(record->fileHash);
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->getStatus(), DL_HASHING);

  ASSERT_TRUE(thread.step());
  EXPECT_EQ(hashing.size(), 1u);  // no name in this step
  EXPECT_EQ(download->getStatus(), DL_QUEUED);
  EXPECT_EQ(download->refCount(), 2);  // the pool's and the look-up's: the check let go
  ASSERT_TRUE(thread.step());
  EXPECT_EQ(hashing.size(), 2u);
  download->release();
  runPass();
  EXPECT_EQ(receiver.shared.size(), 2u);
  resumed.stopAll();
  dltest::poolMessages().pool = &pool.pool;
  coreOptions.partStyle = false;
}

// A partial file whose check raises, as a failing disk would.
class FailingPartial : public PartialFile {
 public:
  explicit FailingPartial(Download* owner) : PartialFile(owner) {}
  bool checkParts() override {
    i4_error("disk gone");
    return true;
  }
};

TEST_F(HashThreadFixture, ACheckThatRaisesEndsThatDownloadAndTheThreadRunsOn) {
  const std::string d = dir("share");
  testsupport::writeBytes(d + "/file", dltest::content(100, 3));
  auto* download = new Download();
  download->addRef();
  {
    Download::Hold hold(download);
    download->setState(new DLS_Hashing(download));
  }
  thread.addPartial(new FailingPartial(download), download);
  share({d});
  ASSERT_TRUE(thread.step());
  drain();
  EXPECT_EQ(download->getStatus(), DL_ERROR_HASHING);
  EXPECT_EQ(receiver.ended, std::vector<Download*>{download});
  EXPECT_EQ(download->refCount(), 1);  // the check's reference is gone
  EXPECT_TRUE(hashing.empty());
  runPass();
  EXPECT_NE(shared("file"), nullptr);
  download->release();
}

TEST_F(HashThreadFixture, RecordsOfASupersededPassAreDropped) {
  const std::string a = dir("a"), b = dir("b");
  for (const char* name : {"1", "2", "3"}) testsupport::writeBytes(a + "/" + name, dltest::content(100, name[0]));
  testsupport::writeBytes(b + "/only", dltest::content(100, 9));
  share({a});
  ASSERT_TRUE(thread.step());
  ASSERT_TRUE(thread.step());
  // A new pass starts while the third file is being hashed: what the old
  // pass posts, queued or still coming, is refused.
  thread.host.hashingFile = [&](const char* name) {
    hashing.push_back(name);
    if (hashing.size() == 3) share({b});
  };
  ASSERT_TRUE(thread.step());
  runPass();
  EXPECT_EQ(receiver.dropped, 3);
  ASSERT_EQ(receiver.shared.size(), 1u);
  EXPECT_NE(shared("only"), nullptr);
  EXPECT_EQ(known.list()->size(), 4u);  // hashed files stay known
}

TEST_F(HashThreadFixture, TheConsoleStopEndsHashingWithinACrumb) {
  const std::string d = dir("share");
  testsupport::writeBytes(d + "/big", dltest::content(5 * 486400, 4));
  int crumbs = 0;
  bool running = true;
  thread.host.keepRunning = [&] {
    if (!hashing.empty() && ++crumbs == 2) running = false;
    return running;
  };
  share({d});
  EXPECT_TRUE(thread.step());
  EXPECT_FALSE(thread.step());
  drain();
  EXPECT_EQ(crumbs, 3);  // two crumbs hashed, then the step's own look
  EXPECT_TRUE(receiver.shared.empty());
  EXPECT_EQ(known.list()->size(), 0u);
  EXPECT_EQ(done, 0);
}

TEST_F(HashThreadFixture, ImportsGiveTagsOrDropTheRecord) {
  const std::string d = dir("share");
  testsupport::writeBytes(d + "/song.mp3", dltest::content(100, 1));
  testsupport::writeBytes(d + "/bad.txt", dltest::content(100, 2));
  std::vector<std::string> imported;
  thread.host.import = [&](FileMeta* record) {
    imported.push_back(record->name());
    EXPECT_NE(record->date, 0u);
    EXPECT_FALSE(record->fileHash == UniqueID());
    return std::string(record->name()) != "bad.txt";
  };
  share({d});
  runPass();
  EXPECT_EQ(imported.size(), 2u);
  EXPECT_NE(shared("song.mp3"), nullptr);
  EXPECT_EQ(shared("bad.txt"), nullptr);
  EXPECT_EQ(known.list()->size(), 1u);
  EXPECT_NE(said().find("Import failed: bad.txt"), std::string::npos);

  // Known now: the next pass shares it without importing again.
  imported.clear();
  share({d});
  runPass();
  EXPECT_EQ(imported, std::vector<std::string>{"bad.txt"});
}

// A hashing thread whose runs are counted, so that a test knows when the
// last run has left its stop hook: a thread that ended by itself still makes
// that call after its state reads stopped.
class CountedHashThread : public HashThread {
 public:
  void onStart() override {
    ++starts;
    HashThread::onStart();
  }
  void onStop() override { ++stops; }
  // Every run that began has ended and left its stop hook.
  bool idle() { return state() == STOPPED && starts == stops; }
  std::atomic<int> starts{0}, stops{0};
};

// The real thread hashes while another thread replaces its directories
// again and again and changes known records under their lock, as the task
// thread does; every pass's records are taken or dropped, none is lost
// half-made, and the thread ends when asked.
TEST(HashThreadRun, DirectoriesReplacedWhileHashing) {
  testsupport::ScratchDir scratch;
  nettest::CapturedReporter reporter;
  const std::string a = scratch.file("a"), b = scratch.file("b");
  mkdir(a.c_str(), 0755);
  mkdir(b.c_str(), 0755);
  for (int i = 0; i < 4; ++i) {
    testsupport::writeBytes(a + "/f" + std::to_string(i), dltest::content(600000, i + 1));
    testsupport::writeBytes(b + "/g" + std::to_string(i), dltest::content(1000, i + 10));
  }
  MessageQ queue;
  FileList known;
  CountedHashThread thread;
  Receiver receiver(thread);
  queue.setHandler(&receiver, IMSG_ADDSHAREDFILE);
  queue.setHandler(&receiver, IMSG_UNHANDLED17);
  std::atomic<int> passesDone{0};
  thread.host.knownFiles = &known;
  thread.host.queue = &queue;
  thread.host.pause = [](int) {};
  thread.host.hashingDone = [&] { ++passesDone; };
  // Every pass announces something: a file it hashes, or "None." at its end.
  std::atomic<int> announced{0};
  thread.host.hashingFile = [&](const char*) { ++announced; };
  auto share = [&](const std::string& d) {
    auto* list = new LL;
    list->add(new i4_str(d.c_str()));
    thread.setDirectories(list);
  };
  for (int round = 0; round < 40; ++round) {
    int before = announced;
    share(round % 2 ? b : a);
    while (announced == before) {
      if (!queue.doTask(0)) std::this_thread::yield();
    }
    std::lock_guard<MetaList> hold(known);
    LLNode* cursor = nullptr;
    while (auto* record = static_cast<FileMeta*>(known.list()->next(cursor))) record->setFileSize(record->fileSize());
  }
  share(b);
  // The last pass ends by itself, and so does the thread.
  while (!thread.passComplete() || !thread.idle()) std::this_thread::yield();
  EXPECT_GT(passesDone, 0);
  while (queue.doTask(0)) {
  }
  for (int i = 0; i < 4; ++i) EXPECT_NE(receiver.shared.count("g" + std::to_string(i)), 0u) << i;
  EXPECT_EQ(reporter.text().find("ERROR"), std::string::npos) << reporter.text();
  known.deleteAll();
}

// Shut-down asks the running thread to stop while it hashes a large file:
// the file is given up at its next crumb, nothing of it is shared or kept,
// and the thread ends without finishing the pass.
TEST(HashThreadRun, AStopEndsTheFileBeingHashed) {
  testsupport::ScratchDir scratch;
  nettest::CapturedReporter reporter;
  const std::string d = scratch.file("share");
  mkdir(d.c_str(), 0755);
  testsupport::writeBytes(d + "/big", dltest::content(20 * 486400, 3));
  testsupport::writeBytes(d + "/small", dltest::content(100, 4));
  MessageQ queue;
  FileList known;
  HashThread thread;
  Receiver receiver(thread);
  queue.setHandler(&receiver, IMSG_ADDSHAREDFILE);
  std::atomic<bool> hashingBig{false};
  thread.host.knownFiles = &known;
  thread.host.queue = &queue;
  thread.host.pause = [](int) {};
  thread.host.hashingFile = [&](const char* name) {
    if (std::string(name) != "big") return;
    hashingBig = true;
    // The stop is asked before the first crumb is read.
    while (thread.state() == Thread::RUNNING) std::this_thread::yield();
  };
  auto* list = new LL;
  list->add(new i4_str(d.c_str()));
  thread.setDirectories(list);
  while (!hashingBig) std::this_thread::yield();
  thread.stopAndWait();
  while (queue.doTask(0)) {
  }
  EXPECT_EQ(receiver.shared.count("big"), 0u);
  EXPECT_EQ(known.list()->size(), receiver.shared.size());  // only what was shared before
  EXPECT_FALSE(thread.passComplete());
  EXPECT_EQ(reporter.text().find("Couldn't hash"), std::string::npos);
  known.deleteAll();
}

}  // namespace
