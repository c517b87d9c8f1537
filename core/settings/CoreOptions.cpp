/*
 * Turns the settings file into live values and back. On load the paths are built first, then both
 * records are read, and either the stored values are applied or defaults are made; the message
 * texts come last. Saving runs the other way: typed members become tags again, then both records
 * are written in the order in which they are read. The two transfer limits depend on each other,
 * so both setters pass through one cap function. The proxy record is owned here, and replacing it
 * frees the previous one.
 */
#include "core/settings/CoreOptions.h"

#include <cmath>

#include "core/meta/MetaTag.h"
#include "core/meta/SafeFile.h"
#include "core/net/ProtocolHolder.h"
#include "core/settings/XMLStringTable.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/file/file_system.h"
#include "i4min/memory/malloc4.h"
#include "i4min/net/proxy.h"

CoreOptions coreOptions;

namespace {

const char* const kPrefName = "pref.met";
const uint32_t kOwnVersion = 512;
const int32_t kDefaultMaxConnections = 45;
const double kDefaultLineSpeed = 5.0;
const char* const kDisplayKeys[] = {"downloadProgressDrawingStyle", "showProgressText"};
const char* const kPrivateTag = "pr";  // on the own record in memory, never in the file

// The cap that a slow upload puts on the download limit: below 5 KB/s of
// upload at most three times the upload, below 10 KB/s at most four times.
// An unlimited upload (0) leaves the download limit free.
double capDownload(double u, double d) {
  // Must come first: with u = 0 the next test would turn a download limit of 50 into 3 * 0 = 0,
  // which means unlimited.
  if (u == 0) return d;
  // A d of 0 is unlimited, so it is capped too although it is the smallest number. With u = 4, d =
  // 0 or 50 gives 12, while d = 10 stays 10.
  if (u < 5 && (d == 0 || d > 3 * u)) return 3 * u;
  if (u < 10 && (d == 0 || d > 4 * u)) return 4 * u;
  return d;
}

// A float from the file that is not a number, or infinite, counts as 0.
double finite(float v) { return std::isfinite(v) ? v : 0.0; }

// A copy of a text from the file for the proxy record; an empty text is no text.
char* proxyText(const char* s) { return s == nullptr || *s == '\0' ? nullptr : i4strdup(s); }

// One access to an own-user field under the settings lock.
template <typename T>
T readLocked(i4_mutex_class& mutex, const T& field) {
  // The return value is copied while the lock is still held, so the caller gets a snapshot and not
  // a reference to the shared field.
  i4_lock hold(mutex);
  return field;
}
template <typename T>
void writeLocked(i4_mutex_class& mutex, T& field, T value) {
  i4_lock hold(mutex);
  field = value;
}

// Expects baseDir without a trailing slash, as load leaves it: "/srv/x" and "pref.met" give
// "/srv/x/pref.met".
i4_str inBaseDir(const i4_str& baseDir, const char* name) {
  i4_str path(baseDir);
  path += "/";
  path += name;
  return path;
}

}  // namespace

// The pager pointer starts at the built-in holder and is only ever moved to a non-null one, so the
// code can use it without a null check. The proxy stays null until load runs.
CoreOptions::CoreOptions()
    : baseDir(""),
      filterPath(""),
      maxConnections(kDefaultMaxConnections),
      currentUpSpeed(0.0),
      currentDownSpeed(0.0),
      maxUpSpeed(kDefaultLineSpeed),
      maxDownSpeed(kDefaultLineSpeed),
      lineDown(0.0),
      partStyle(false),
      prefPath_(""),
      stringFile_("default.str"),
      downLimit_(0.0),
      upLimit_(0.0),
      proxySettings_(nullptr),
      pager_(&storedPager_) {}

CoreOptions::~CoreOptions() { replaceProxy(nullptr); }

// ---------------------------------------------------------------- loading

void CoreOptions::load() {
  // Seeded before anything else because the default path below draws a random name.
  i4_seed_random();
  i4_get_current_dir(baseDir);
  size_t n = baseDir.length();
  if (n == 0) {
    baseDir = ".";  // unreadable: stay relative rather than fall to the root
  } else if (*baseDir.at(n - 1) == '/') {
    // Paths get their own "/" when they are joined. A base directory of "/" becomes empty here and
    // still gives "/pref.met".
    baseDir.truncate(n - 1);
  }
  filterPath = inBaseDir(baseDir, "filters.txt");
  prefPath_ = inBaseDir(baseDir, kPrefName);

  if (loadFile(prefPath_.c_str())) {
    applyLoadedSettings();
  } else {
    // The save at exit would hold defaults for what could not be read: an
    // unreadable file goes aside first.
    i4_safe_file::keepAside(prefPath_.c_str());
    // Nothing of an unusable own record survives (a garbage ID or port would
    // otherwise stay); the settings tags already read do.
    UserMeta fresh;
    ownUserMeta_.copyFrom(&fresh);
    // Has to follow the reset, which also wiped the version and private tags that loadFile had
    // set. The stored settings are not applied on this path, so limits, speeds and the connection
    // limit keep their constructor values.
    makeDefaults();
    makeOptionDefaults();
  }
  loadMessageTexts();
}

bool CoreOptions::loadFile(const char* path) {
  bool ok = false;
  {
    i4_safe_file safe(path, I4_FILE_READ);
    if (safe.file() != nullptr) ok = readPrefFile(safe.file());
  }
  uint32_t version = kOwnVersion;
  // Set whether or not the read succeeded, so a version number from the file never outlives the
  // load.
  ownUserMeta_.setById(TAG_VERSION, &version);
  setOwnInt(kPrivateTag, 1);
  return ok;
}

// Bytes after the two records are left unread: the identity and settings
// they follow are whole.
bool CoreOptions::readPrefFile(i4_file* f) {
  try {
    // The order must match writePrefFile: own record first, settings second. If the first fails,
    // the second is not tried, since its start in the stream is then unknown.
    if (!ownUserMeta_.fromDisk(f) || !settings_.fromDisk(f)) return false;
  } catch (const i4_err&) {
    return false;
  }
  // Asking for the name gives a record read without one the placeholder name tag.
  ownUserMeta_.name();
  if (ownUserMeta_.hash.isZero()) return false;
  ownUserMeta_.removeTagById(TAG_PORT);
  return true;
}

void CoreOptions::applyLoadedSettings() {
  if (void* v = settings_.getValue("userMaxUpF", TAGTYPE_FLOAT)) upLimit_ = finite(*static_cast<float*>(v));
  if (void* v = settings_.getValue("userMaxDownF", TAGTYPE_FLOAT)) downLimit_ = finite(*static_cast<float*>(v));
  lineDown = finite(settings_.getFloat("lineDown"));
  // Both raw limits must be in place before this call, because it caps the download limit as well.
  // Stored values of 4 up and 50 down become 4 and 12, and the next call leaves the 12 as it is.
  setUploadLimit(upLimit_);
  setDownloadLimit(downLimit_);

  maxUpSpeed = finite(settings_.getFloat("maxUpSpeed"));
  // Zero also stands for a stored value that was not finite, so either way the line estimate falls
  // back to 5.
  if (maxUpSpeed == 0) maxUpSpeed = kDefaultLineSpeed;
  maxDownSpeed = finite(settings_.getFloat("maxDownSpeed"));
  if (maxDownSpeed == 0) maxDownSpeed = kDefaultLineSpeed;

  uint32_t v = 0;
  // A stored 0 is ignored like a missing key, and the limit stays at 45.
  if (settings_.tryGetInt("maxCon", &v) && v != 0) maxConnections = static_cast<int32_t>(v);
  uint32_t lines = settings_.getInt("screenLines");
  pager_->setPageLength(lines == 0 ? kDefaultPageLength : lines);
  if (settings_.tryGetInt("partstyle", &v)) partStyle = v != 0;
  addDisplayKeys();
  loadProxyFromTags();
}

// Types outside 1 to 3 are not proxies this client knows: no proxy.
void CoreOptions::loadProxyFromTags() {
  i4_proxy_settings* p = i4_proxy_settings_new();
  uint32_t type = I4_PROXY_NONE;
  settings_.tryGetInt("pType", &type);
  // For any other type the fresh record is installed without host, port or login, whatever the
  // other proxy keys hold.
  if (type >= I4_PROXY_SOCKS4 && type <= I4_PROXY_HTTP) {
    p->type = type;
    p->host = proxyText(getString("pSName"));
    p->port = settings_.getInt("pPort");
    p->user = proxyText(getString("pUName"));
    p->password = proxyText(getString("pUPass"));
  }
  replaceProxy(p);
}

void CoreOptions::makeDefaults() {
  ownUserMeta_.hash.randomize();
  randomName();
  uint32_t version = kOwnVersion;
  ownUserMeta_.setById(TAG_VERSION, &version);
  setOwnInt(kPrivateTag, 1);
}

void CoreOptions::makeOptionDefaults() {
  replaceProxy(i4_proxy_settings_new());
  addDisplayKeys();
}

// Carried in the file for the front ends; added with 1 when missing.
void CoreOptions::addDisplayKeys() {
  for (const char* key : kDisplayKeys) {
    // Tests for the tag and not for its value, so a stored 0 is kept.
    if (settings_.findTag(key) == nullptr) setInt(key, 1);
  }
}

void CoreOptions::randomName() {
  char name[6];
  for (int i = 0; i < 5; ++i) name[i] = static_cast<char>('a' + i4_rand(25));
  name[5] = '\0';
  ownUserMeta_.setName(name);
}

void CoreOptions::loadMessageTexts() {
  // The temporary path string lives until the call returns, so its text is valid only during
  // initStringTables.
  initStringTables(inBaseDir(baseDir, stringFile_.c_str()).c_str());
}

bool CoreOptions::loadStrings(const char* language) {
  if (language == nullptr || *language == '\0') return false;
  for (const char* p = language; *p != '\0'; ++p) {
    // Refusing separators keeps the language file directly in the base directory; "de" selects
    // "de.str" there.
    if (*p == '/' || *p == '\\') return false;
  }
  stringFile_ = language;
  stringFile_ += ".str";
  loadMessageTexts();
  setTagDisplayNames();
  return true;
}

void CoreOptions::deleteFiles() {
  // The settings file name is spelled out here apart from kPrefName, so a rename has to change
  // both.
  for (const char* name : {"pref.met", "pref.met.bak", "layout.dat"}) {
    i4_unlink(inBaseDir(baseDir, name));
  }
}

// ---------------------------------------------------------------- saving

bool CoreOptions::save() { return saveFile(prefPath_.c_str()); }

bool CoreOptions::saveFile(const char* path) {
  // The typed members are the current values while the client runs; their tags are stale until
  // these calls refresh them. A new typed setting needs a line here and one in
  // applyLoadedSettings.
  proxyToTags();
  setFloat("userMaxUpF", uploadLimit());
  setFloat("userMaxDownF", downLimit_);
  setFloat("lineDown", lineDown);
  setFloat("maxUpSpeed", maxUpSpeed);
  setFloat("maxDownSpeed", maxDownSpeed);
  setInt("maxCon", maxConnections);
  setInt("screenLines", static_cast<int32_t>(pager_->pageLength()));
  setInt("partstyle", partStyle ? 1 : 0);

  i4_safe_file safe(path, I4_FILE_WRITE | I4_FILE_TRUNCATE);
  if (safe.file() == nullptr) return false;
  // A failed write abandons the new file before close, so close cannot put a partial file in place
  // of the old one.
  if (!safe.writeWhole([this](i4_file* f) { return writePrefFile(f); })) safe.abandon();
  return safe.close();
}

bool CoreOptions::writePrefFile(i4_file* f) {
  // The private tag is taken off only for the write. Stream errors are caught below so that the
  // line putting it back is reached on failure too.
  ownUserMeta_.removeTag(kPrivateTag);
  bool ok = false;
  try {
    ok = ownUserMeta_.toDisk(f) && settings_.toDisk(f);
  } catch (const i4_err&) {
    ok = false;
  }
  setOwnInt(kPrivateTag, 1);
  return ok;
}

void CoreOptions::proxyToTags() {
  // A null record and type none are stored alike. The other proxy keys are left untouched, and
  // loading ignores them while the type is 0.
  if (proxySettings_ == nullptr || proxySettings_->type == I4_PROXY_NONE) {
    setInt("pType", 0);
    return;
  }
  setInt("pType", static_cast<int32_t>(proxySettings_->type));
  setString("pSName", proxySettings_->host);
  setInt("pPort", static_cast<int32_t>(proxySettings_->port));
  setString("pUName", proxySettings_->user);
  setString("pUPass", proxySettings_->password);
}

void CoreOptions::setOwnInt(const char* key, uint32_t value) {
  ownUserMeta_.set(key, &value, TAGTYPE_INT);
}

void CoreOptions::setFloat(const char* key, double value) {
  // The tag holds single precision, so a value such as 0.1 comes back slightly different after a
  // save and load.
  float f = static_cast<float>(value);
  settings_.set(key, &f, TAGTYPE_FLOAT);
}

// ---------------------------------------------------------------- accessors

bool CoreOptions::getInt(const char* key, int32_t& out) {
  uint32_t v = 0;
  if (!settings_.tryGetInt(key, &v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

const char* CoreOptions::getString(const char* key) {
  return static_cast<const char*>(settings_.getValue(key, TAGTYPE_STRING));
}

const char* CoreOptions::getText(const char* key) {
  const char* s = getString(key);
  return s != nullptr ? s : "";
}

void CoreOptions::setInt(const char* key, int32_t value) {
  // Negative numbers are stored as their unsigned bit pattern and turned back by getInt: -1 is
  // kept as 4294967295.
  uint32_t v = static_cast<uint32_t>(value);
  settings_.set(key, &v, TAGTYPE_INT);
}

void CoreOptions::setString(const char* key, const char* text) {
  settings_.set(key, text, TAGTYPE_STRING);
}

void CoreOptions::setUploadLimit(double u) {
  // Done before the cap, so a limit such as 1000000 counts as unlimited and leaves the download
  // limit alone. A cap is not undone later: with 50 down, setting 4 up gives 12, and raising the
  // upload to 20 still leaves 12.
  if (u > kMaxUploadLimit) u = 0;
  downLimit_ = capDownload(u, downLimit_);
  upLimit_ = u;
}

// The limit kept may be lower than the one asked for: with 8 up, both 50 and 0 (unlimited) become
// 32.
void CoreOptions::setDownloadLimit(double d) { downLimit_ = capDownload(upLimit_, d); }

void CoreOptions::setUserName(const char* text) {
  i4_str name(text == nullptr ? "" : text, kMaxNameLength);
  ownUserMeta_.setName(name.c_str());
}

// Each accessor locks for itself, so an ID and a port read by two calls may belong to different
// updates.
uint32_t CoreOptions::ownId() { return readLocked(mutex_, ownUserMeta_.id); }
void CoreOptions::setOwnId(uint32_t id) { writeLocked(mutex_, ownUserMeta_.id, id); }
uint16_t CoreOptions::ownPort() { return readLocked(mutex_, ownUserMeta_.port); }
void CoreOptions::setOwnPort(uint16_t port) { writeLocked(mutex_, ownUserMeta_.port, port); }
uint32_t CoreOptions::ownBuddyIp() { return readLocked(mutex_, ownUserMeta_.buddyIP); }
void CoreOptions::setOwnBuddyIp(uint32_t ip) { writeLocked(mutex_, ownUserMeta_.buddyIP, ip); }
uint16_t CoreOptions::ownBuddyPort() { return readLocked(mutex_, ownUserMeta_.buddyPort); }
void CoreOptions::setOwnBuddyPort(uint16_t port) { writeLocked(mutex_, ownUserMeta_.buddyPort, port); }

uint32_t CoreOptions::ownUserSize() {
  i4_lock hold(mutex_);
  return ownUserMeta_.byteSize();
}

bool CoreOptions::writeOwnUser(i4_file* f) {
  // Held for the whole write, so the locked setters cannot change an address field halfway. The
  // size call locks separately, so its answer fits this output only if the record has not changed
  // in between.
  i4_lock hold(mutex_);
  return ownUserMeta_.toNetwork(f);
}

// ---------------------------------------------------------------- proxy

void CoreOptions::replaceProxy(i4_proxy_settings* r) {
  if (proxySettings_ != nullptr) {
    i4_proxy_settings_free(proxySettings_);
    i4_free(proxySettings_);
  }
  proxySettings_ = r;
}

bool CoreOptions::setProxy(const i4_proxy_settings* r) {
  if (r != nullptr) {
    if (i4_proxy_settings_equal(r, proxySettings_)) return false;
    i4_proxy_settings* copy = i4_proxy_settings_copy(r);
    protocolHolder.install(copy);
    replaceProxy(copy);
    return true;
  }
  // Null and type none both count as having no proxy, so clearing twice answers false the second
  // time and does not rebuild the protocol.
  if (proxySettings_ == nullptr || proxySettings_->type == I4_PROXY_NONE) return false;
  replaceProxy(nullptr);
  protocolHolder.install(nullptr);
  return true;
}

// ---------------------------------------------------------------- pager

void CoreOptions::attachPager(PageLengthHolder* p) {
  if (p == nullptr) return;
  // The length must be handed over before the pointer moves; afterwards pager_ would be p itself
  // and the kept value would be lost. If another pager was attached, its length is the one passed
  // on.
  p->setPageLength(pager_->pageLength());
  pager_ = p;
}

void CoreOptions::detachPager(PageLengthHolder* p) {
  // If one pager was attached after another, detaching the earlier one changes nothing and the
  // later one stays in use.
  if (p == nullptr || pager_ != p) return;
  // The built-in holder is not updated while another pager is attached, so the current length is
  // copied back before switching.
  storedPager_.setPageLength(p->pageLength());
  pager_ = &storedPager_;
}
