/*
 * Holds the program's display texts and fills them at start-up from built-in defaults, a plain
 * file with one text per line, and the STRINGS element of an XML document. messageKeys ties each
 * message number to its XML key and default. XMLStringTable::load() resolves those keys once, so
 * get() only indexes an array, while look-ups by key walk the parser's tree each time and need it
 * alive. The keyed table has to be loaded before initStringTables() and setTagDisplayNames(),
 * which take the priority names and tag names from it.
 */
#include "core/settings/XMLStringTable.h"

#include <cstdio>
#include <string>

#include "core/meta/MetaTag.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLReader.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"

// Message 89 is the status name of a paused download source; it shares its key
// with message 4, so one label renames both.
const MessageKey messageKeys[kMessageCount] = {
    {nullptr, ""},
    {"STRINGS_DL_STATUS_QUEUED", "Queued"},  // 1
    {"STRINGS_DL_STATUS_LOOKING", "Looking..."},  // 2
    {"STRINGS_DL_STATUS_DOWNLOADING", "Downloading"},  // 3
    {"STRINGS_DL_STATUS_PAUSED", "Paused"},  // 4
    {"STRINGS_DL_STATUS_DISKFULL", "Insufficient Disk Space."},  // 5
    {"STRINGS_DL_STATUS_NOSOURCES", "No Sources"},  // 6
    {"STRINGS_DL_STATUS_DONE", "Done"},  // 7
    {"STRINGS_DL_STATUS_HASHING", "Hashing..."},  // 8
    {"STRINGS_DL_STATUS_ERROR_LOADING", "Error loading."},  // 9
    {"STRINGS_DL_STATUS_COMPLETING", "Completing"},  // 10
    {"STRINGS_DL_STATUS_COMPLETE", "Complete"},  // 11
    {"STRINGS_DL_STATUS_CORRUPTED", "Corrupted"},  // 12
    {"STRINGS_DL_STATUS_ERROR_HASHING", "Error hashing."},  // 13
    {"STRINGS_DL_STATUS_TRANSFERING", "Transferring."},  // 14
    {"STRINGS_ALREADY_DOWNLOADING", "You are already downloading"},  // 15
    {"STRINGS_DOWNLOADING", "Downloading"},  // 16
    {"STRINGS_ALREADY_HAVE", "You already have"},  // 17
    {"STRINGS_COULDNT_CREATE_TEMP_FILE", "Couldn't create temp file. Check temp directory in options."},  // 18
    {"STRINGS_CANT_CANCEL_HASH", "Can't cancel while hashing."},  // 19
    {"STRINGS_SETTINGS_NOT_SAVED", "Settings couldn't be saved"},  // 20
    {"STRINGS_NO_SEARCH_EXTEND", "No search to extend."},  // 21
    {"STRINGS_EXTENDING_TO", "Extending to:"},  // 22
    {"STRINGS_SENDING_SEARCH", "Sending search."},  // 23
    {"STRINGS_CANT_OPEN_PORT", "Can't Listen for connections. Please adjust your proxy settings in the options tab."},  // 24
    {"STRINGS_UNKNOWN_COMMAND", "Unrecognized command. type ? for help"},  // 25
    {"STRINGS_NONE", "None."},  // 26
    {"STRINGS_ADDED", "added"},  // 27
    {"STRINGS_INVALID_ARGUMENTS", "Invalid arguments"},  // 28
    {"STRINGS_CANT_CHANGE_TEMP", "Can't change temporary directory with pending downloads."},  // 29
    {"STRINGS_ASKING", "Asking"},  // 30
    {"STRINGS_FOR_FILE_LIST", "for file list."},  // 31
    {"STRINGS_WAITING_CONNECTION", "Waiting for connection."},  // 32
    {"STRINGS_CANT_CONNECT_USER", "Can't connect to User."},  // 33
    {"STRINGS_LOADING_SHARED", "Loading shared files..."},  // 34
    {"STRINGS_COULDNT_HASH", "Couldn't hash"},  // 35
    {"STRINGS_DONE_LOADING_SHARED", "Done loading shared files."},  // 36
    {"STRINGS_PLACED_ON_Q", "Placed on connection Queue."},  // 37
    {"STRINGS_CORRUPTION_FOUND", "Corruption found in"},  // 38
    {"STRINGS_AT", "at"},  // 39
    {"STRINGS_CORRUPTED_DOWNLOAD", "Corrupted Download"},  // 40
    {"STRINGS_COULDNT_BE_MOVED", "could not be moved to"},  // 41
    {"STRINGS_COULDNT_LOAD_PARTS", "Couldn't load partials"},  // 42
    {"STRINGS_NOT_CONNECTED", "Not connected to a server."},  // 43
    {"STRINGS_ALREADY_TRYING_CONNECT", "Already trying to connect."},  // 44
    {"STRINGS_ALREADY_CONNECTED_TO", "Already connected to that server."},  // 45
    {"STRINGS_CANT_CONNECT_TO", "Can't connect to"},  // 46
    {"STRINGS_ALREADY_CONNECTED", "Already Connected."},  // 47
    {"STRINGS_CONNECTING_TO", "Connecting to"},  // 48
    {"STRINGS_ALREADY_TRYING_THIS_CONNECT", "Already trying to connect to that server."},  // 49
    {"STRINGS_NO_MORE_EXTEND", "No more servers to extend to."},  // 50
    {"STRINGS_CONNECTIONS_FULL", "Connections Full."},  // 51
    {"STRINGS_NAME", "Name"},  // 52
    {"STRINGS_SIZE", "Size"},  // 53
    {"STRINGS_TYPE", "Type"},  // 54
    {"STRINGS_FORMAT", "Format"},  // 55
    {"STRINGS_COLTYPE", "Collection Type"},  // 56
    {"STRINGS_DESC", "Description"},  // 57
    {"STRINGS_PORT", "Port"},  // 58
    {"STRINGS_IP", "IP"},  // 59
    {"STRINGS_VERSION", "Version"},  // 60
    {"STRINGS_PRIORITY", "Priority"},  // 61
    {"STRINGS_AVAILABILITY", "Availability"},  // 62
    {"STRINGS_ASSIGNED_SLOT", "Assigned Slot:"},  // 63
    {"STRINGS_NUM_ON_Q", "Number on Queue:"},  // 64
    {"STRINGS_CALLING", "Calling"},  // 65
    {"STRINGS_PMSG_MAKING_CON", "Making Connection. Please wait..."},  // 66
    {"STRINGS_PMSG_CANT_CON", "Can't connect to other user."},  // 67
    {"STRINGS_PMSG_STATENAME0", "Connected"},  // 68
    {"STRINGS_PMSG_STATENAME1", "Waiting"},  // 69
    {"STRINGS_PMSG_STATENAME2", "Routing"},  // 70
    {"STRINGS_PMSG_STATENAME3", "Can't Connect"},  // 71
    {"STRINGS_ENTER_USER_IP", "Enter the users' IP that you want to add."},  // 72
    {"STRINGS_ENTER_SERVER_IP", "Enter the server's IP that you want to add."},  // 73
    {"STRINGS_NO_RESULTS", "No search results found."},  // 74
    {"STRINGS_CANTSHARE", "You really shouldn't share that directory."},  // 75
    {"STRINGS_SURE_CANCEL", "Are you sure you want to cancel"},  // 76
    {"STRINGS_CONFIRM_CANCEL", "Confirm Cancel"},  // 77
    {"STRINGS_FSS_UNASKED", "Unasked"},  // 78
    {"STRINGS_FSS_WAITCONNECTION", "Waiting for connection"},  // 79
    {"STRINGS_FSS_WAIT_CHUNKS_BQ", "Waiting for connection"},  // 80
    {"STRINGS_FSS_ONQUEUE", "Queue Place:"},  // 81
    {"STRINGS_FSS_WAIT_CHUNKS", "Waiting for chunks"},  // 82
    {"STRINGS_FSS_TRANSFERRING", "Transferring"},  // 83
    {"STRINGS_FSS_BADSOURCE", "Bad Source"},  // 84
    {"STRINGS_FSS_GONE", "Gone"},  // 85
    {"STRINGS_FSS_NONEEDED", "No Needed Parts"},  // 86
    {"STRINGS_FSS_ASKING_PARTNER", "Asking Partner"},  // 87
    {"STRINGS_FSS_PARTNER", "Partner"},  // 88
    {"STRINGS_DL_STATUS_PAUSED", ""},  // 89
};

StringTable stringTable;
// The constructor reads messageKeys, which is defined above and therefore ready first.
XMLStringTable xmlStringTable;
// Null until initStringTables() first runs; that null is also its sign that the names still have
// to be made.
i4_str* priorityNames = nullptr;

namespace {

// Frees the priority names at exit.
struct PriorityNamesOwner {
  // Deleting null does nothing, so this also holds when initStringTables() was never called.
  ~PriorityNamesOwner() {
    delete[] priorityNames;
    priorityNames = nullptr;
  }
} priorityNamesOwner;

const char* const kStringsElement = "STRINGS";
const char* const kLabel = "label";
const uint32_t kPieceBytes = 1023;

// The text of a language-file piece ends at its first CR or LF.
std::string pieceText(const std::string& piece) {
  // Without a line end find_first_of() answers npos and the whole piece is kept. "Name\r\n" gives
  // "Name", and a bare line feed gives an empty text.
  return piece.substr(0, piece.find_first_of("\r\n"));
}

// Reads the whole file into a NUL-terminated string; false when it cannot be
// opened.
bool readWholeFile(const char* path, std::string& out) {
  i4_file* f = i4_open_file(path, 1);
  if (f == nullptr) return false;
  // Cleared only once the file is open, so a failed open leaves the caller's string as it was.
  out.clear();
  char block[4096];
  for (;;) {
    int n = f->read(block, sizeof block);
    // Zero and negative counts both end the loop, and the bytes read up to then are kept.
    if (n <= 0) break;
    out.append(block, static_cast<size_t>(n));
  }
  delete f;
  return true;
}

// Control characters of a message would break its one output line.
std::string oneLine(const char* text) {
  // A std::string must not be built from a null pointer, so null becomes an empty text.
  std::string s(text == nullptr ? "" : text);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------- StringTable

StringTable::StringTable() : count_(0), entries_(nullptr) {}

StringTable::~StringTable() { delete[] entries_; }

void StringTable::allocate(uint32_t n) {
  delete[] entries_;
  // Pointer and count are reset before the new array is requested. If that allocation throws, the
  // table is simply empty and the destructor does not free the old array again.
  entries_ = nullptr;
  count_ = 0;
  entries_ = new i4_str[n];
  count_ = n;
}

void StringTable::set(uint32_t index, const char* text) {
  // An index past the end is ignored, which lets loadFile() pass on every line of a file longer
  // than the table.
  if (index < count_) entries_[index] = text;
}

const char* StringTable::at(uint32_t index) const {
  // Null means out of range; an entry that was never set answers an empty text instead.
  return index < count_ ? entries_[index].c_str() : nullptr;
}

// Pieces follow the classic line-reading rule: a piece ends after a line feed
// or after 1023 bytes, whichever comes first.
uint32_t StringTable::loadFile(const char* path) {
  i4_file* f = i4_open_file(path, 1);
  if (f == nullptr) return 0;
  uint32_t lines = 0;
  // Kept outside the read loop, so a line that straddles two 4096-byte blocks is joined.
  std::string piece;
  char block[4096];
  for (;;) {
    int n = f->read(block, sizeof block);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      piece.push_back(block[i]);
      // A line of 1500 bytes including its line feed becomes pieces of 1023 and 477 bytes. It
      // takes two entries and moves every later line up by one number.
      if (block[i] == '\n' || piece.size() == kPieceBytes) {
        set(lines++, pieceText(piece).c_str());
        piece.clear();
      }
    }
  }
  // Stores a last line that has no line feed; a file ending in one adds no extra entry.
  if (!piece.empty()) set(lines++, pieceText(piece).c_str());
  delete f;
  return lines;
}

uint32_t StringTable::print() const {
  // The text goes through "%s" because a percent sign in it would otherwise be read as a format.
  // mainUI must be set before this is called.
  for (uint32_t i = 0; i < count_; ++i) mainUI->report("%s", entries_[i].c_str());
  return count_;
}

// ---------------------------------------------------------------- XMLStringTable

XMLStringTable::XMLStringTable() : entries_(new i4_str[kMessageCount]), document_(nullptr) {
  // Starting from the defaults makes get() usable before any document is loaded, and after a load
  // that found none.
  for (int n = 0; n < kMessageCount; ++n) entries_[n] = messageKeys[n].text;
}

// document_ is not deleted here: the tree belongs to the parser that built it.
XMLStringTable::~XMLStringTable() { delete[] entries_; }

// The answer points into the attribute inside the tree, so it lasts only until the parser parses
// again or is cleared.
const char* XMLStringTable::label(const char* key) const {
  const char* path[] = {kStringsElement, key};
  // xmlFindPath() skips null names, so a null key would yield the label of the STRINGS element
  // itself. A null document_ gives null.
  XMLNode* element = xmlFindPath(document_, path, 2);
  if (element == nullptr) return nullptr;
  XMLAttr* a = element->findAttribute(kLabel);
  return a == nullptr ? nullptr : a->value();
}

void XMLStringTable::load(XMLNode* root) {
  // Stored even when null, so that look-ups by key stop using a tree the parser has since deleted.
  document_ = root;
  // Without a root the numbered texts stay as they were, be they defaults or labels from an
  // earlier load.
  if (root == nullptr) return;
  // Message 0 has no key and keeps its empty text.
  for (int n = 1; n < kMessageCount; ++n) {
    const char* text = label(messageKeys[n].key);
    // A missing label brings back the default, so nothing lingers from an earlier document. An
    // empty label counts as present. Without a label for the shared key, message 4 reads "Paused"
    // and message 89 is empty.
    entries_[n] = text != nullptr ? text : messageKeys[n].text;
  }
}

// True says that the file could be opened, not that it parsed: after an XML error the answer is
// still true.
bool XMLStringTable::loadFile(const char* path, XMLParser& parser) {
  std::string text;
  if (!readWholeFile(path, text)) return false;
  XMLNode* root = nullptr;
  try {
    // The parser reads the characters in place without copying them, and text outlives the call.
    // Parsing ends at the first NUL byte of the file.
    root = parser.parse(text.c_str());
  } catch (const i4_err& e) {
    // No reporter is bound this early in start-up: one line on standard output.
    std::string line = "XML Error " + oneLine(e.text()) + "\n";
    // Written by length rather than as a format, so percent signs in the message come out
    // unchanged.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    root = nullptr;
  }
  // After an error root is null: the texts stay and key look-ups find nothing, although the parser
  // still holds the elements it had built.
  load(root);
  return true;
}

const char* XMLStringTable::get(int n) const {
  // Number 0 is refused like one past the end, since entry 0 is only a placeholder.
  if (n < 1 || n >= kMessageCount) return nullptr;
  return entries_[n].c_str();
}

void XMLStringTable::lookup(const char* key, i4_str& text) const {
  const char* value = label(key);
  // A missing label leaves text alone, so the caller's value serves as the default.
  if (value != nullptr) text = value;
}

i4_str XMLStringTable::lookupString(const char* key) const {
  const char* value = label(key);
  // A missing label and an empty one look the same here; lookup() keeps them apart.
  return i4_str(value != nullptr ? value : "");
}

// ---------------------------------------------------------------- start-up

void initStringTables(const char* path, StringTable& numbered, const XMLStringTable& keyed,
                      i4_str*& names) {
  numbered.allocate(kMessageCount);
  // The defaults go in before the file is read, so a file that is absent or too short leaves them
  // standing for the numbers it does not reach. A blank line does overwrite its entry with an
  // empty text.
  for (int n = 1; n < kMessageCount; ++n) numbered.set(static_cast<uint32_t>(n), messageKeys[n].text);
  numbered.loadFile(path);
  // The names are made once. A later call refreshes the numbered table but keeps the existing
  // array, so pointers to it stay valid.
  if (names != nullptr) return;
  static const char* const kBuiltIn[4] = {"Low", "Normal", "High", "Highest"};
  static const char* const kKeys[4] = {"low", "normal", "high", "highest"};
  names = new i4_str[4];
  for (int i = 0; i < 4; ++i) {
    // The default must be set first, because lookup() changes the name only when a label exists.
    // With a label "Urgent" on the element "high", names[2] goes from "High" to "Urgent".
    names[i] = kBuiltIn[i];
    keyed.lookup(kKeys[i], names[i]);
  }
}

// Works on the global tables, so xmlStringTable should be loaded by then; otherwise the priority
// names stay at their defaults for good.
void initStringTables(const char* path) {
  initStringTables(path, stringTable, xmlStringTable, priorityNames);
}

void setTagDisplayNames(const XMLStringTable& keyed) {
  static const int kTagMessages[][2] = {
      {TAG_NAME, 52},       {TAG_SIZE, 53},        {TAG_TYPE, 54}, {TAG_FORMAT, 55},
      {TAG_COLLECTION, 56}, {TAG_DESCRIPTION, 57}, {TAG_PORT, 58}, {TAG_IP, 59},
      {TAG_VERSION, 60},    {TAG_PRIORITY, 61},    {TAG_AVAILABILITY, 62},
  };
  for (const auto& row : kTagMessages) {
    // The second column is a message number: TAG_SIZE takes message 53, "Size" or its label.
    // Numbers 52 to 62 all lie inside the table, so get() does not answer null here.
    WellKnownTagTable::setDisplayName(row[0], keyed.get(row[1]));
  }
}

void setTagDisplayNames() { setTagDisplayNames(xmlStringTable); }
