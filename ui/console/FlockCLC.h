// The console client: the interpreter with every console command registered
// in its fixed order, each with its help text (which "ui.xml" may relabel).
// The order is the search order of the interpreter and the order of "?".
// It also keeps the results of the last search, which the console lists
// and numbers from 1 in the order they arrived.
#pragma once

#include <vector>

#include "core/meta/Meta.h"
#include "i4min/string/string.h"
#include "i4min/threads/linux/linux_threads.h"
#include "ui/console/Servant.h"

class DLPool;
class Download;
class Service;

class FlockCLC : public Servant {
 public:
  // Registers the commands. Main thread, before the task thread runs (the
  // help texts are looked up once, here). input as for Servant.
  explicit FlockCLC(ConsoleInput* input = nullptr);
  ~FlockCLC() override;

  // Results kept at most: every node asked may answer with pages of entries
  // (and late answers of an earlier search still arrive), so the network
  // must not grow the list without bound. Beyond the pager's capacity a
  // listing could not show them anyway.
  static constexpr uint32_t kMaxResults = 1000;

  // Takes record (ownership passes) and appends it to the results, unless
  // the list is full or already holds a record with the same ServiceID and
  // DescID; then record is deleted and the answer is false. Any thread.
  bool addResult(Service* record);
  // Deletes every result. Any thread.
  void clearResults();
  // The results, for listings and reading by index under the list's own
  // lock; they change only through addResult and clearResults.
  MetaList& results() { return results_; }

  // Search commands.
  void cmdSearch(char* line);       // "s word [word word word]"
  void cmdViewResults(char* line);  // "vr [n]"
  // Words of a search line read after the command word.
  static constexpr int kSearchWords = 4;
  // The body of "s": clears the results, then posts a search for the first
  // word with the others (null when missing) as text conditions and the
  // type of the last "-" word. Reports "Search string must be longer than 2
  // characters." and posts nothing when the first word is missing or
  // shorter than 3 characters. Any thread.
  void search(const char* const words[kSearchWords]);

  // Download commands. A download number counts from 1 in the pool's list.
  void cmdDownload(char* line);          // "d n": the search result n
  void cmdDownloadLink(char* line);      // "dllink link"
  void cmdViewDownloads(char* line);     // "vd"
  void cmdModifyDownload(char* line);    // "m n option"
  void cmdAddSource(char* line);         // "adds n address [port]"
  void cmdDumpDownload(char* line);      // "dld n"
  void cmdViewSource(char* line);        // "vso n source"
  void cmdDownloadProgress(char* line);  // "vg link" (master mode)
  void cmdResetSources(char* line);      // "reset n" (master mode)
  // The detail view of "m n v" (Download::showUserFileStatus), or
  // "<name>: <status>" while the download is hashing or its lock stays busy.
  void showDownloadDetails(Download* download);
  // The pool the download commands work on: the program's unless a test
  // gives its own (not owned).
  DLPool& pool() { return *pool_; }
  void usePool(DLPool* pool) { pool_ = pool; }
  // The download at number (from 1) of the pool's list with a reference
  // added under the pool lock, or null when number selects none. The
  // caller releases it. Any thread.
  Download* downloadAt(int32_t number);

  // "vo": the settings, one line each.
  void cmdViewOptions(char* line);
  // "?": captures the help listing and a line about the documentation.
  void cmdHelp(char* line);
  // Settings commands.
  void cmdMaxConnections(char* line);  // "mcon [n]"
  void cmdName(char* line);            // "name [name]"
  void cmdLimits(char* line);          // "dumax [down up]"
  void cmdVerbose(char* line);         // "verbose [-]"
  void cmdLineSpeed(char* line);       // "line [n]"
  void cmdLines(char* line);           // "lines [n]"
  void cmdEcho(char* line);            // "echo text"
  // Overlay commands.
  void cmdBoot(char* line);          // "boot ip port"
  void cmdUdpPort(char* line);       // "uport [n]"
  void cmdStats(char* line);         // "g"
  void cmdViewContacts(char* line);  // "vc"
  void cmdRetest(char* line);        // "retest"
  void cmdGetLocation(char* line);   // "getloc"
  void cmdViewBuddies(char* line);   // "vbud"
  void cmdViewBuckets(char* line);   // "vcl" (master mode)
  void cmdCheck(char* line);         // "check ip port" (master mode)
  void cmdIndex(char* line);         // "dir" (master mode)
  void cmdTestPublish(char* line);   // "testp a b" (master mode)
  // The record "testp a b" publishes: ServiceID the MD4 of a, DescID the
  // MD4 of b, and the text tag "Test" holding a.
  static void makeTestRecord(Service& record, const char* a, const char* b);
  // Peer connection commands.
  void cmdViewPeers(char* line);     // "vp"
  void cmdViewUploads(char* line);   // "vu"
  void cmdViewQueue(char* line);     // "vq"
  void cmdViewPartners(char* line);  // "vpart"
  void cmdPing(char* line);          // "ping #" (master mode)
  void cmdKick(char* line);          // "kick #" (master mode)
  void cmdForceConnect(char* line);  // "fcon ip port" (master mode)
  void cmdMessage(char* line);       // "message ip port": opens a chat
  void cmdKillPort(char* line);      // "killport" (master mode)
  void cmdFakeLocation(char* line);  // "fake ip port" (master mode)
  // Friend commands.
  void cmdGetFriends(char* line);    // "gfr [f[r] [d[r] [n]]]"
  void cmdAddFriend(char* line);     // "afr n": connection n of "vp"
  void cmdRemoveFriend(char* line);  // "rfr n"
  void cmdForceFriend(char* line);   // "ffriend ip port" (master mode)
  // Diagnostics (master mode).
  void cmdSelfTest(char* line);     // "test"
  void cmdExit(char* line);         // "exit"
  void cmdSetID(char* line);        // "setID text"
  void cmdSetIDFlip(char* line);    // "setID+ text"
  void cmdTestDrop(char* line);     // "testDrop"
  void cmdTestCloser(char* line);   // "testCloser"
  void cmdTestRouter(char* line);   // "testRouter text a b"
  void cmdCollect(char* line);      // "collect"
  void cmdNearest(char* line);      // "nearest text [n]"
  void cmdSee(char* line);          // "see"
  void cmdDelay(char* line);        // "delay n"
  void cmdPublishTest(char* line);  // "pubtest seed"
  void cmdSearchTest(char* line);   // "stest seed [destinations]"
  void cmdPrintTest(char* line);    // "printtest"
  // Remote-control settings.
  void cmdAdminPort(char* line);  // "aport [port]"
  void cmdAdminPass(char* line);  // "pass [name password]"

  // Sharing commands: the shared directories and files.
  void cmdAddShared(char* line);      // "a directory"
  void cmdAddSharedTree(char* line);  // "a+ directory"
  void cmdUnshare(char* line);        // "u n"
  void cmdRefresh(char* line);        // "refresh"
  void cmdViewShared(char* line);     // "vs"
  void cmdViewFiles(char* line);      // "vf [n]"
  // Transfer directories and settings.
  void cmdTemp(char* line);             // "temp [directory]"
  void cmdIncoming(char* line);         // "in [directory]"
  void cmdImport(char* line);           // "import [directory]"
  void cmdSpace(char* line);            // "space"
  void cmdDoorPort(char* line);         // "port [n]"
  void cmdPrivateMessages(char* line);  // "pral [0-2]"
  void cmdFileView(char* line);         // "fral [0-2]"
  void cmdSaveCorrupted(char* line);    // "save [-]"
  void cmdHorde(char* line);            // "horde [-]"
  void cmdSupernode(char* line);        // "sup"

  // The line printed after the help listing.
  static constexpr const char* kDocumentationLine =
      "(Documentation: README.md and DEVELOPERS.md in the Tessmar source tree)";

 private:
  // Makes paths the shared directories ("share.dat" saved, rescan asked).
  void applySharedDirectories(const std::vector<i4_str>& paths);

  i4_mutex_class resultLock_;  // serialises additions and clearing
  MetaList results_;           // Service copies, owned
  DLPool* pool_;
};

// The console client; null while there is none.
extern FlockCLC* flockCLC;
