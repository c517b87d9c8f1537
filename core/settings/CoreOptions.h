// The settings of the client and its own user record, kept in "pref.met".
//
// "pref.met" lies in the base directory (the working directory at load time)
// and holds the own user record's disk form followed by the settings record's
// disk form. The settings the core interprets itself (transfer limits, line
// speeds, connection limit, page length, download file style, proxy) live in
// typed members while the client runs and go back into tags just before the
// file is written. Every other subsystem keeps its own keys in the same record
// through the generic accessors and applies its own default when a key is
// missing, so the file is an open-ended list of named tags.
//
// Threads: load() runs on the main thread before the task thread exists and
// save() after it has stopped; in between the task thread does nearly all
// reading and writing. Only the own-user accessors marked "locked" take the
// settings lock, a leaf lock held for one access.
#pragma once

#include <cstdint>

#include "core/meta/UserMeta.h"
#include "core/meta/Meta.h"
#include "i4min/string/string.h"
#include "i4min/threads/linux/linux_threads.h"

class i4_file;
struct i4_proxy_settings;

// The console pager's page length as the settings see it. The console's page
// viewer implements it and attaches itself to the settings while it exists;
// until then (and after it detaches) the settings keep the value themselves.
class PageLengthHolder {
 public:
  virtual ~PageLengthHolder() = default;
  virtual void setPageLength(uint32_t lines) = 0;
  virtual uint32_t pageLength() const = 0;
};

class CoreOptions {
 public:
  // Default page length of the console pager.
  static constexpr uint32_t kDefaultPageLength = 24;
  // Own names are cut to this many characters.
  static constexpr size_t kMaxNameLength = 64;
  // Upload limits above this count as unlimited.
  static constexpr double kMaxUploadLimit = 999999.0;

  CoreOptions();
  CoreOptions(const CoreOptions&) = delete;
  CoreOptions& operator=(const CoreOptions&) = delete;
  virtual ~CoreOptions();

  // Builds the paths from the working directory, reads "pref.met" (or makes
  // the first-start defaults when it is missing or unusable) and loads the
  // message texts from the language file. Main thread, once, before the task
  // thread starts.
  void load();
  // Writes "pref.met" (saveFile with the settings path). Main thread, after
  // the task thread has stopped.
  bool save();
  // Writes the own user record and the settings record to path through a safe
  // file; the previous file stays whole when anything fails. Answers whether
  // the new file was put in place.
  bool saveFile(const char* path);
  // Reads a settings file into the own record and the settings record; true
  // when it holds a usable own record (readable and with a non-zero hash).
  bool loadFile(const char* path);
  // First-start own record: new random user hash, random name, Version 512.
  void makeDefaults();
  // No proxy, and the two display keys when missing.
  void makeOptionDefaults();
  // Five random letters from "a" to "y" as the own name.
  void randomName();
  // Points the message texts at "<language>.str" in the base directory and
  // reloads them, relabelling the well-known tags. False (nothing changed)
  // for an empty name or one holding a path separator.
  bool loadStrings(const char* language);
  // Deletes "pref.met", "pref.met.bak" and "layout.dat" in the base directory.
  void deleteFiles();

  // Generic accessors on the settings record, by key.
  // False (out untouched) when the key has no integer tag.
  bool getInt(const char* key, int32_t& out);
  // The key's text, or null when it has no string tag.
  const char* getString(const char* key);
  // The key's text, or "" when it has none (for callers that want a text).
  const char* getText(const char* key);
  // Set the key's tag, creating an integer or string tag when missing (texts
  // are cut to 128 bytes by the tag). They do not save.
  void setInt(const char* key, int32_t value);
  void setString(const char* key, const char* text);

  // Limits in KB/s, 0 = unlimited.
  double uploadLimit() const { return upLimit_; }
  double downloadLimit() const { return downLimit_; }
  // Sets the upload limit (above 999999: unlimited) and caps the current
  // download limit: below 5 KB/s of upload the download may be at most three
  // times the upload, below 10 KB/s at most four times.
  void setUploadLimit(double u);
  // Sets the download limit under the cap of the current upload limit.
  void setDownloadLimit(double d);

  // The own user record. ownName/setUserName/ownUser are not locked.
  UserMeta& ownUser() { return ownUserMeta_; }
  const char* ownName() { return ownUserMeta_.name(); }
  // Keeps at most the first 64 characters.
  void setUserName(const char* text);
  // Locked accessors of the own record's address fields.
  uint32_t ownId();
  void setOwnId(uint32_t id);
  uint16_t ownPort();
  void setOwnPort(uint16_t port);
  uint32_t ownBuddyIp();
  void setOwnBuddyIp(uint32_t ip);
  uint16_t ownBuddyPort();
  void setOwnBuddyPort(uint16_t port);
  // The own record's network form and its size (the peer hello); locked.
  uint32_t ownUserSize();
  bool writeOwnUser(i4_file* f);

  // The configured proxy (owned by the settings), or null before load.
  const i4_proxy_settings* proxySettings() const { return proxySettings_; }
  // Installs a copy of r (null: no proxy) and rebuilds the network protocol
  // when it differs from the configured proxy; answers whether anything
  // changed. The caller keeps r.
  bool setProxy(const i4_proxy_settings* r);
  // Writes the configured proxy into the keys "pType", "pSName", "pPort",
  // "pUName", "pUPass" ("pType" 0 alone when there is none).
  void proxyToTags();

  // The console pager. attachPager hands it the page length kept so far;
  // detachPager takes its value back (only when p is the attached one).
  void attachPager(PageLengthHolder* p);
  void detachPager(PageLengthHolder* p);
  uint32_t pageLength() const { return pager_->pageLength(); }
  void setPageLength(uint32_t lines) { pager_->setPageLength(lines); }

  // The settings record itself (its keys are the generic accessors' keys).
  Meta& settings() { return settings_; }
  const char* prefPath() const { return prefPath_.c_str(); }
  const char* stringFile() const { return stringFile_.c_str(); }

  // Members read and written directly by their users.
  i4_str baseDir;           // working directory at load, without trailing "/"
  i4_str filterPath;        // "<baseDir>/filters.txt"
  int32_t maxConnections;   // peer connection limit
  double currentUpSpeed;    // written each pass by the upload pool; not saved
  double currentDownSpeed;  // written each pass by the download pool; not saved
  double maxUpSpeed;        // line upload estimate
  double maxDownSpeed;      // line download estimate
  double lineDown;          // declared line download speed, KB/s
  bool partStyle;           // new downloads as one ".part" file (true) or per part

 private:
  // Keeps the page length while no console pager is attached.
  class StoredPageLength : public PageLengthHolder {
   public:
    void setPageLength(uint32_t lines) override { lines_ = lines; }
    uint32_t pageLength() const override { return lines_; }

   private:
    uint32_t lines_ = kDefaultPageLength;
  };

  void applyLoadedSettings();
  void addDisplayKeys();
  void loadProxyFromTags();
  void replaceProxy(i4_proxy_settings* r);
  void setOwnInt(const char* key, uint32_t value);
  void setFloat(const char* key, double value);
  bool readPrefFile(i4_file* f);
  bool writePrefFile(i4_file* f);
  void loadMessageTexts();

  i4_mutex_class mutex_;
  Meta settings_;
  UserMeta ownUserMeta_;
  i4_str prefPath_;
  i4_str stringFile_;
  double downLimit_;
  double upLimit_;
  i4_proxy_settings* proxySettings_;
  StoredPageLength storedPager_;
  PageLengthHolder* pager_;
};

// The one settings object of the program.
extern CoreOptions coreOptions;
