/*
 * Registers the console's commands from one constant table and keeps the records a search brings
 * in. The constructor walks the table and gives the interpreter, for each row, a closure that
 * calls the row's member function on this object. Search results arrive through addResult,
 * possibly from several threads, and are dropped by clearResults; both take the same mutex, so
 * checking and changing the list is one step. The destructor empties the list in the same way. To
 * add a command, write its handler and put a row at the wanted place in the table.
 */
#include "ui/console/FlockCLC.h"

#include "core/report/UIGateway.h"
#include "core/settings/XMLStringTable.h"
#include "download/DLPool.h"
#include "overlay/Service.h"
#include "ui/console/FclcUI.h"

// Neither the constructor nor the destructor touches this pointer, so the code that creates and
// deletes the console has to set and clear it.
FlockCLC* flockCLC = nullptr;

namespace {

// One registration. A row with a help key has a built-in help text that the
// description may replace; a row without one is never listed by "?".
struct CommandRow {
  const char* name;
  // Decides alone whether a help text is registered: with a null key the constructor passes null,
  // whatever help holds.
  const char* helpKey;
  // Usage first, then the explanation on lines indented by a tab; "gfr" repeats that pattern for
  // each of its forms. Null in the rows that have no key.
  const char* help;
  // A member pointer needs no object, so the table can be constant; the constructor binds it to
  // this. The handler gets the line with the command word still in front, which is why handlers
  // that read arguments skip one word first.
  void (FlockCLC::*handler)(char* line);
  // Handed on to addCommand as it is. Handlers such as cmdIndex do not test for master mode
  // themselves, so this value is what ties a command to it.
  bool masterOnly;
};

// In the console's fixed order; commands of later parts of the client take
// their places between these.
const CommandRow kCommands[] = {
    {"a", "helpA", "a dirname\n\tAdd shared directory.\n\tExample: a usr/movies", &FlockCLC::cmdAddShared, false},
    {"a+", "helpAPlus", "a+ dirname\n\tAdd shared directory include subdirectories\n\tExample: a+ c:\\program files",
     &FlockCLC::cmdAddSharedTree, false},
    {"adds", nullptr, nullptr, &FlockCLC::cmdAddSource, false},
    {"afr", "helpAfr", "afr #\n\tAdd friend, # from connection list (vp)", &FlockCLC::cmdAddFriend, false},
    {"aport", nullptr, nullptr, &FlockCLC::cmdAdminPort, false},
    {"boot", "helpBoot",
     "boot ip port\n\tBootstrap from the specified ip and port (UDP)\n\tExample: boot 192.168.0.4 7893",
     &FlockCLC::cmdBoot, false},
    {"d", "helpD", "d #\n\tDownload a search result. Where # is the number of the result\n\tExample: d 5",
     &FlockCLC::cmdDownload, false},
    {"dld", nullptr, nullptr, &FlockCLC::cmdDumpDownload, false},
    {"dllink", "helpDllink",
     "dllink\n\tStarts a download from an qx3v-link\n\tExample: dllink qx3v://|file|<filename>|<size in bytes>|<hash>|",
     &FlockCLC::cmdDownloadLink, false},
    {"dumax", "helpDumax", "dumax # #\n\tSets the maximum download and upload bandwidth.(in KB/sec)",
     &FlockCLC::cmdLimits, false},
    {"echo", "helpEcho", "echo\n\tEcho a string to the console", &FlockCLC::cmdEcho, false},
    {"fral", "helpFral", "fral #\n\tAllow files to be viewed (0=yes, 1=only friends, 2=no)", &FlockCLC::cmdFileView,
     false},
    {"g", "helpG", "g\n\tGet stats", &FlockCLC::cmdStats, false},
    {"getloc", nullptr, nullptr, &FlockCLC::cmdGetLocation, false},
    {"gfr", "helpGfr",
     "gfr\n\tGet list of friends\ngfr #\n\tView/fetch directories of friend #\ngfr # #\n\tView/fetch files in "
     "friend #, directory #\ngfr # # #\n\tDownload file, friend #, directory #, file #\n\tthe 'r' flag after a "
     "friend # or dir # ignores will\n\tignore the cache and re-request from the friend.",
     &FlockCLC::cmdGetFriends, false},
    {"horde", "helpHorde", "horde (-)\n\tEnable or disable horde", &FlockCLC::cmdHorde, false},
    {"import", "helpImport", "import [dirName]\n\tImport another temporary directory", &FlockCLC::cmdImport, false},
    {"in", "helpIn", "in [dirname]\n\tSets the incoming directory", &FlockCLC::cmdIncoming, false},
    {"line", "helpLine", "line #\n\tSets the maximum possible download speed of your line.(in KB/sec)",
     &FlockCLC::cmdLineSpeed, false},
    {"lines", "helpLines", "lines #\n\tSets the number of screen lines tessmar thinks you have",
     &FlockCLC::cmdLines, false},
    {"m", "helpM",
     "m # [option] [# is the number displayed in the download view]\n\tModify download\n\tc -cancel the "
     "download\n\tp -pause the download\n\tr -resume the download\n\tl -change download priority to "
     "low\n\tn -change download priority to normal\n\th -change download priority to high\n\tH -change "
     "download priority to highest\n\tv -view the details of the download",
     &FlockCLC::cmdModifyDownload, false},
    {"master", nullptr, nullptr, &FlockCLC::cmdMaster, false},
    {"mcon", "helpMcon", "mcon #\n\tSets max. number of connections from peers allowed to your machine",
     &FlockCLC::cmdMaxConnections, false},
    {"message", "helpMessage", "message IP Port\n\tMessage another user", &FlockCLC::cmdMessage, false},
    {"name", "helpName", "name [desired name]\n\tChange your user name", &FlockCLC::cmdName, false},
    {"pass", "helpPass",
     "pass (name password)\n\tSets the name and password to allow a remote controller\n\tof this client. If "
     "name ans password are left blank then the username\n\tand password are cleared and no remote control "
     "is allowed\n\tExample: pass zor mivutar",
     &FlockCLC::cmdAdminPass, false},
    {"port", "helpPort",
     "port #\n\tSets the TCP port that you listen for other clients on. Takes effect upon restart.",
     &FlockCLC::cmdDoorPort, false},
    {"pral", "helpPral", "pral #\n\tAllow private messages (0=yes, 1=only friends, 2=no)",
     &FlockCLC::cmdPrivateMessages, false},
    {"q", "helpQ", "q\n\tQuit", &FlockCLC::cmdQuit, false},
    {"refresh", "helpRefresh", "refresh\n\tRefresh shared directories", &FlockCLC::cmdRefresh, false},
    {"retest", "helpRetest", "retest\n\tRetest to see if you are firwalled", &FlockCLC::cmdRetest, false},
    {"rfr", "helpRfr", "rfr #\n\tRemove friend, index #", &FlockCLC::cmdRemoveFriend, false},
    {"s", "helpS",
     "s searchstring (-searchtype[Audio, Video, Image, Pro, Doc, Col ])\n\tsearch\n\tExample: s fat day -Audio",
     &FlockCLC::cmdSearch, false},
    {"save", "helpSave", "save (-)\n\tSets 'save corrupted complete downloads' on or off(-)",
     &FlockCLC::cmdSaveCorrupted, false},
    {"space", "helpSpace", "space\n\tShow space available and the amount of space needed by downloads",
     &FlockCLC::cmdSpace, false},
    {"sup", nullptr, nullptr, &FlockCLC::cmdSupernode, false},
    {"temp", "helpTemp", "temp [dirname]\n\tSets the temp directory", &FlockCLC::cmdTemp, false},
    {"u", "helpU", "u #\n\tUnshared directory", &FlockCLC::cmdUnshare, false},
    {"uport", "helpUport",
     "uport #\n\tSets the UDP port that you listen for other clients on. Takes effect upon restart",
     &FlockCLC::cmdUdpPort, false},
    {"vbud", "helpVbud", "vbud\n\tView buddies", &FlockCLC::cmdViewBuddies, false},
    {"vc", "helpVc", "vc\n\tView contacts", &FlockCLC::cmdViewContacts, false},
    {"vd", "helpVd", "vd\n\tView downloads", &FlockCLC::cmdViewDownloads, false},
    {"verbose", "helpVerbose", "verbose (-)\n\tSets debugging messages on or off(-)", &FlockCLC::cmdVerbose,
     false},
    {"vf", "helpVf", "vf\n\tView shared files", &FlockCLC::cmdViewFiles, false},
    {"vo", "helpVo", "vo\n\tView options", &FlockCLC::cmdViewOptions, false},
    {"vp", "helpVp", "vp\n\tView connections to other clients", &FlockCLC::cmdViewPeers, false},
    {"vpart", "helpVpart", "vpart\n\tView Partners", &FlockCLC::cmdViewPartners, false},
    {"vq", "helpVq", "vq\n\tView Upload Queue", &FlockCLC::cmdViewQueue, false},
    {"vs", "helpVs", "vs\n\tView shared directories", &FlockCLC::cmdViewShared, false},
    {"vr", "helpVr", "vr\n\tView results", &FlockCLC::cmdViewResults, false},
    {"vs", "helpVs", "vs\n\tView shared files", &FlockCLC::cmdViewShared, false},
    {"vso", nullptr, nullptr, &FlockCLC::cmdViewSource, false},
    {"vu", "helpVu", "vu\n\tView Uploads", &FlockCLC::cmdViewUploads, false},
    {"?", "helpHelp", "?\n\tPrint help", &FlockCLC::cmdHelp, false},
    // Master mode.
    {"dir", nullptr, nullptr, &FlockCLC::cmdIndex, true},
    {"test", nullptr, nullptr, &FlockCLC::cmdSelfTest, true},
    {"testp", nullptr, nullptr, &FlockCLC::cmdTestPublish, true},
    {"fake", nullptr, nullptr, &FlockCLC::cmdFakeLocation, true},
    {"vcl", nullptr, nullptr, &FlockCLC::cmdViewBuckets, true},
    {"fcon", nullptr, nullptr, &FlockCLC::cmdForceConnect, true},
    {"killport", nullptr, nullptr, &FlockCLC::cmdKillPort, true},
    {"exit", nullptr, nullptr, &FlockCLC::cmdExit, true},
    {"ffriend", nullptr, nullptr, &FlockCLC::cmdForceFriend, true},
    {"setID", nullptr, nullptr, &FlockCLC::cmdSetID, true},
    {"setID+", nullptr, nullptr, &FlockCLC::cmdSetIDFlip, true},
    {"testDrop", nullptr, nullptr, &FlockCLC::cmdTestDrop, true},
    {"testCloser", nullptr, nullptr, &FlockCLC::cmdTestCloser, true},
    {"testRouter", nullptr, nullptr, &FlockCLC::cmdTestRouter, true},
    {"collect", nullptr, nullptr, &FlockCLC::cmdCollect, true},
    {"ping", nullptr, nullptr, &FlockCLC::cmdPing, true},
    {"vg", nullptr, nullptr, &FlockCLC::cmdDownloadProgress, true},
    {"check", nullptr, nullptr, &FlockCLC::cmdCheck, true},
    {"nearest", nullptr, nullptr, &FlockCLC::cmdNearest, true},
    {"see", nullptr, nullptr, &FlockCLC::cmdSee, true},
    {"kick", nullptr, nullptr, &FlockCLC::cmdKick, true},
    {"delay", nullptr, nullptr, &FlockCLC::cmdDelay, true},
    {"reset", nullptr, nullptr, &FlockCLC::cmdResetSources, true},
    {"pubtest", nullptr, nullptr, &FlockCLC::cmdPublishTest, true},
    {"stest", nullptr, nullptr, &FlockCLC::cmdSearchTest, true},
    {"printtest", nullptr, nullptr, &FlockCLC::cmdPrintTest, true},
};

}  // namespace

// The pool starts as the program's own and can be exchanged later through usePool, so commands
// should reach it through pool() and not through dlPool.
FlockCLC::FlockCLC(ConsoleInput* input) : Servant(input), pool_(&dlPool) {
  for (const CommandRow& row : kCommands) {
    i4_str help(row.help);
    // help already holds the built-in text at this point, so a lookup that writes nothing leaves
    // that text in place.
    if (row.helpKey) xmlStringTable.lookup(row.helpKey, help);
    // The closure keeps its own copy of the member pointer together with this. It is therefore
    // bound to this one object and must not be called once the object is gone.
    auto handler = row.handler;
    // The pointer from help.c_str() is good only until the end of this loop pass, so addCommand
    // has to copy any text it wants to keep.
    addCommand(row.name, [this, handler](char* line) { (this->*handler)(line); },
               row.helpKey ? help.c_str() : nullptr, row.masterOnly);
  }
}

// Runs while the mutex and the list still exist, since members are destroyed after this body. The
// pool is only borrowed and is left alone.
FlockCLC::~FlockCLC() { clearResults(); }

// record must not be null. The caller gives it up in either case: after false it is already
// deleted, and after true another thread may delete it through clearResults at any moment, so it
// must not be touched after the call.
bool FlockCLC::addResult(Service* record) {
  // Held from the checks to the add. Without it two threads could both see 999 results and both
  // append, ending at 1001, or both find the same record new and store it twice.
  i4_lock hold(resultLock_);
  // The size is tested first, so a full list refuses a record without comparing it with the 1000
  // already kept.
  if (results_.list()->size() >= kMaxResults || !FclcUI::isNewResult(*record, results_)) {
    delete record;
    return false;
  }
  results_.add(record);
  return true;
}

// An addResult that waits for the lock goes on as soon as this returns, so the list may hold a
// late answer again right after clearing.
void FlockCLC::clearResults() {
  i4_lock hold(resultLock_);
  // Deletes the records themselves and not just the list entries, so a Service pointer taken from
  // results() earlier is dangling afterwards.
  results_.deleteAll();
}

// Text after the "?" is ignored; the whole listing is printed each time.
void FlockCLC::cmdHelp(char*) {
  // Must come before the first output: the reset begins a new capture, and the help lines and the
  // documentation line then go into it together.
  pager().reset();
  help();
  // Reported after help() so that it closes the listing. It is passed as an argument to "%s", so a
  // percent sign in the text would print as it stands.
  mainUI->report("%s", kDocumentationLine);
}
