// The settings and the own identity in "pref.met": first and second start,
// what is stored and how it comes back, the transfer-limit rule, the proxy,
// damaged files, failed saves and the console pager's page length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/meta/MetaTag.h"
#include "core/meta/UserMeta.h"
#include "core/net/ProtocolHolder.h"
#include "core/settings/CoreOptions.h"
#include "core/settings/XMLStringTable.h"
#include "core/util/BoolArray.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/net/proxy.h"
#include "tests/support/test_support.h"

using namespace testsupport;

namespace {

// One byte value fills the whole stored hash, so hasStoredHash can recognise the stored identity
// without keeping a second copy of it.
const uint8_t kStoredHash = 0x11;
const uint32_t kStoredId = 0x01020304;  // a high ID: an IPv4 address
const uint16_t kStoredPort = 4662;

// Writes a settings file from the two records, as a previous run would have.
void writePref(const char* name, UserMeta& user, Meta& settings) {
  // Truncation matters because readPref also checks that the file ends right after the second
  // record; leftovers of a longer file would fail that check.
  i4_file* f = i4_open_file(name, I4_FILE_WRITE | I4_FILE_TRUNCATE);
  ASSERT_NE(f, nullptr);
  // The own record goes first and the settings record follows directly, with nothing between them.
  // Every reader here depends on that order. A failed ASSERT leaves only this helper, not the test
  // that called it.
  ASSERT_TRUE(user.toDisk(f));
  ASSERT_TRUE(settings.toDisk(f));
  delete f;
}

// Reads a settings file back; true when both records read and nothing follows.
bool readPref(const char* name, UserMeta& user, Meta& settings) {
  i4_file* f = i4_open_file(name, I4_FILE_READ);
  if (f == nullptr) return false;
  // The && order is the file order: the settings record can only be read from where the own record
  // ended. Comparing position with size then makes trailing bytes count as failure, which is
  // stricter than CoreOptions::load, which accepts them.
  bool ok = user.fromDisk(f) && settings.fromDisk(f) && f->tell() == f->size();
  delete f;
  return ok;
}

// The own record a previous run stored: known hash and address, a name, a
// Version other than 512 and a Port tag.
void storedUser(UserMeta& u) {
  std::memset(u.hash.data, kStoredHash, sizeof u.hash.data);
  u.id = kStoredId;
  u.port = kStoredPort;
  u.setName("stored");
  // Both values are chosen to be noticed: a load has to turn Version 7 into 512 and drop the Port
  // tag, while the port in the record's own field, 4662, has to survive.
  uint32_t version = 7, port = 99;
  u.setById(TAG_VERSION, &version);
  u.setById(TAG_PORT, &port);
}

void setInt(Meta& m, const char* key, uint32_t v) { m.set(key, &v, TAGTYPE_INT); }
// The float parameter converts the integer literals the cases pass, such as 0 or 12, so the
// address handed to set points at a real float as the tag type demands.
void setFloat(Meta& m, const char* key, float v) { m.set(key, &v, TAGTYPE_FLOAT); }
void setText(Meta& m, const char* key, const char* v) { m.set(key, v, TAGTYPE_STRING); }

bool hasStoredHash(CoreOptions& o) {
  // Compares every byte, so an identity that shares only some bytes with the stored one does not
  // count as the stored one.
  for (uint8_t b : o.ownUser().hash.data) {
    if (b != kStoredHash) return false;
  }
  return true;
}

bool isFirstStartName(const char* name) {
  // The null test comes first because strlen may not be given a null pointer. The length test also
  // rejects the stored name: "stored" has six characters.
  if (name == nullptr || std::strlen(name) != 5) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    // The range ends at 'y', so a 'z' fails the check just as a digit or a capital does.
    if (*p < 'a' || *p > 'y') return false;
  }
  return true;
}

// What a first start gives, whatever a damaged file held.
void expectFirstStart(CoreOptions& o) {
  EXPECT_FALSE(o.ownUser().hash.isZero());
  // Together with the check above: the identity is neither empty nor taken over from the file that
  // was rejected.
  EXPECT_FALSE(hasStoredHash(o));
  EXPECT_TRUE(isFirstStartName(o.ownName())) << o.ownName();
  EXPECT_EQ(o.ownUser().getIntById(TAG_VERSION), 512u);
  // "pr" is 1 in memory although it is kept out of the saved file, so every load has to put it
  // there itself.
  EXPECT_EQ(o.ownUser().getInt("pr"), 1u);
  EXPECT_EQ(o.ownId(), 0u);
  EXPECT_EQ(o.ownPort(), 0u);
  // Tests that store other values, such as "maxCon" 80, rely on these default checks to catch a
  // half-applied file: one setting taken over before the failure would show here.
  EXPECT_EQ(o.maxConnections, 45);
  EXPECT_EQ(o.uploadLimit(), 0.0);
  EXPECT_EQ(o.downloadLimit(), 0.0);
  EXPECT_EQ(o.maxUpSpeed, 5.0);
  EXPECT_FALSE(o.partStyle);
  EXPECT_EQ(o.pageLength(), 24u);
  // "No proxy" is a record with type 0, not a null pointer, so callers can read the type without a
  // null check. The ASSERT guards the dereference on the next line.
  ASSERT_NE(o.proxySettings(), nullptr);
  EXPECT_EQ(o.proxySettings()->type, 0u);
}

// A console pager stand-in.
class TestPager : public PageLengthHolder {
 public:
  void setPageLength(uint32_t lines) override { lines_ = lines; }
  uint32_t pageLength() const override { return lines_; }

 private:
  // The same start value as the settings' own default, so tests set the pager to another number
  // first when they need to see that it was overwritten.
  uint32_t lines_ = 24;
};

TEST(Settings, FirstStartMakesAnIdentityAndWritesBothRecords) {
  ScratchDir dir;
  CoreOptions o;
  o.load();
  expectFirstStart(o);
  const std::string base = std::filesystem::current_path().string();
  EXPECT_STREQ(o.baseDir.c_str(), base.c_str());
  EXPECT_EQ(std::string(o.prefPath()), base + "/pref.met");
  EXPECT_EQ(std::string(o.filterPath.c_str()), base + "/filters.txt");
  // Starts at 0 so that the 1 checked below can only have come from the settings.
  int32_t shown = 0;
  EXPECT_TRUE(o.getInt("showProgressText", shown));
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(std::filesystem::exists("pref.met"));  // the identity reaches the disk with the save

  ASSERT_TRUE(o.save());
  std::vector<uint8_t> bytes = readBytes("pref.met");
  // 26 bytes is the fixed start of the own record: 4 for the ID, 2 for the port, 16 for the hash
  // and 4 for the tag count. The ASSERT also keeps the memcmp at offset 6 inside the buffer.
  ASSERT_GE(bytes.size(), 26u);
  EXPECT_EQ(hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6)), "00 00 00 00 00 00");
  EXPECT_EQ(0, std::memcmp(bytes.data() + 6, o.ownUser().hash.data, 16));

  UserMeta user;
  Meta settings;
  ASSERT_TRUE(readPref("pref.met", user, settings));
  EXPECT_STREQ(user.name(), o.ownName());
  EXPECT_EQ(user.getIntById(TAG_VERSION), 512u);
  // "pr" is taken out for the write and must not reach the disk.
  EXPECT_EQ(user.findTag("pr"), nullptr);
  EXPECT_EQ(o.ownUser().getInt("pr"), 1u);  // put back after the save
  // getValue is asked with a type, so this checks that each key is there and also that it is
  // stored as a float; the next loop does the same for integers.
  for (const char* key : {"userMaxUpF", "userMaxDownF", "lineDown", "maxUpSpeed", "maxDownSpeed"}) {
    EXPECT_NE(settings.getValue(key, TAGTYPE_FLOAT), nullptr) << key;
  }
  for (const char* key : {"maxCon", "screenLines", "partstyle", "pType",
                          "downloadProgressDrawingStyle", "showProgressText"}) {
    EXPECT_NE(settings.getValue(key, TAGTYPE_INT), nullptr) << key;
  }
  EXPECT_EQ(settings.getInt("maxCon"), 45u);
  EXPECT_EQ(settings.getInt("screenLines"), 24u);
  EXPECT_EQ(settings.findTag("pSName"), nullptr);  // no proxy: "pType" 0 alone
}

TEST(Settings, SecondStartReadsIdentityAndSettingsBack) {
  ScratchDir dir;
  UniqueID hash;
  std::string name;
  // The test owns this record throughout. setProxy takes a copy, which is why the record can still
  // be compared with the loaded one after the first CoreOptions is gone.
  i4_proxy_settings* proxy = i4_proxy_settings_new();
  proxy->type = I4_PROXY_SOCKS5;
  proxy->host = i4strdup("proxy.example");
  proxy->port = 1080;
  proxy->user = i4strdup("me");
  proxy->password = i4strdup("secret");
  {
    // The inner block ends the first instance before the second one loads, so the file is the only
    // thing that can carry the values over.
    CoreOptions first;
    first.load();
    hash = first.ownUser().hash;
    name = first.ownName();
    // 12 is at or above 10, where upload no longer caps download, so the 30 below is kept as
    // given. With an upload of 5 it would have become 20.
    first.setUploadLimit(12);
    first.setDownloadLimit(30);
    first.lineDown = 100;
    // 7.5 and 9.25 are exact in binary, so they pass through a 4-byte float and still compare
    // equal as doubles.
    first.maxUpSpeed = 7.5;
    first.maxDownSpeed = 9.25;
    first.maxConnections = 80;
    first.partStyle = true;
    first.setPageLength(40);
    // Has to be a high ID: for a low one the save writes ID 0 and port 0, and the two checks after
    // the load would fail.
    first.setOwnId(kStoredId);
    first.setOwnPort(kStoredPort);
    first.setInt("annexPort", 4321);
    first.setString("incoming", "/data/in");
    EXPECT_TRUE(first.setProxy(proxy));
    ASSERT_TRUE(first.save());
  }
  CoreOptions second;
  second.load();
  EXPECT_EQ(second.ownUser().hash, hash);
  EXPECT_EQ(second.ownName(), name);
  EXPECT_EQ(second.uploadLimit(), 12.0);
  EXPECT_EQ(second.downloadLimit(), 30.0);
  EXPECT_EQ(second.lineDown, 100.0);
  EXPECT_EQ(second.maxUpSpeed, 7.5);
  EXPECT_EQ(second.maxDownSpeed, 9.25);
  EXPECT_EQ(second.maxConnections, 80);
  EXPECT_TRUE(second.partStyle);
  EXPECT_EQ(second.pageLength(), 40u);
  EXPECT_EQ(second.ownId(), kStoredId);
  EXPECT_EQ(second.ownPort(), kStoredPort);
  int32_t annex = 0;
  EXPECT_TRUE(second.getInt("annexPort", annex));
  EXPECT_EQ(annex, 4321);
  EXPECT_STREQ(second.getString("incoming"), "/data/in");
  ASSERT_NE(second.proxySettings(), nullptr);
  EXPECT_TRUE(i4_proxy_settings_equal(second.proxySettings(), proxy));
  // Equal content at another address: the second instance built its own record from the file.
  EXPECT_NE(second.proxySettings(), proxy);

  // The start of the core installs the loaded proxy; the protocol holds it.
  protocolHolder.install(second.proxySettings());
  // The protocol hands out a copy that belongs to the caller. i4_proxy_settings_free releases what
  // the record points to and i4_free the record itself, in that order, since the first call still
  // reads the record.
  i4_proxy_settings* installed = protocolHolder.get()->copy_proxy_settings();
  EXPECT_TRUE(i4_proxy_settings_equal(installed, proxy));
  i4_proxy_settings_free(installed);
  i4_free(installed);
  // protocolHolder is shared by the whole process, so the proxy is taken out again before the next
  // test runs.
  protocolHolder.install(nullptr);
  i4_proxy_settings_free(proxy);
  i4_free(proxy);
}

// What a stored file gives at load. Each case edits the records a previous
// run stored (storedUser, an empty settings record) before they are written.
struct StoredCase {
  const char* what;
  std::function<void(UserMeta&, Meta&)> prepare;
  std::function<void(CoreOptions&)> check;
  // The default lets a case leave the name out; only the ".bak" case names another file.
  const char* fileName = "pref.met";
};

const std::vector<StoredCase> kStoredCases = {
    {"Version forced to 512, Port tag dropped, address kept", [](UserMeta&, Meta&) {},
     [](CoreOptions& o) {
       EXPECT_TRUE(hasStoredHash(o));
       EXPECT_STREQ(o.ownName(), "stored");
       EXPECT_EQ(o.ownUser().getIntById(TAG_VERSION), 512u);
       EXPECT_EQ(o.ownUser().findTagById(TAG_PORT), nullptr);
       EXPECT_EQ(o.ownUser().getInt("pr"), 1u);
       EXPECT_EQ(o.ownId(), kStoredId);
       EXPECT_EQ(o.ownPort(), kStoredPort);
     }},
    {"missing keys take their defaults", [](UserMeta&, Meta&) {},
     [](CoreOptions& o) {
       EXPECT_EQ(o.maxConnections, 45);
       EXPECT_EQ(o.maxUpSpeed, 5.0);
       EXPECT_EQ(o.maxDownSpeed, 5.0);
       EXPECT_EQ(o.pageLength(), 24u);
       EXPECT_EQ(o.uploadLimit(), 0.0);
       EXPECT_EQ(o.downloadLimit(), 0.0);
       EXPECT_EQ(o.lineDown, 0.0);
       EXPECT_FALSE(o.partStyle);
       EXPECT_EQ(o.proxySettings()->type, 0u);
     }},
    {"maxCon, maxUpSpeed, maxDownSpeed and screenLines stored as 0",
     [](UserMeta&, Meta& s) {
       // For these four keys a stored 0 gives the default, as a missing key does. For the two
       // limits 0 is a real value and means unlimited.
       setInt(s, "maxCon", 0);
       setFloat(s, "maxUpSpeed", 0);
       setFloat(s, "maxDownSpeed", 0);
       setInt(s, "screenLines", 0);
     },
     [](CoreOptions& o) {
       EXPECT_EQ(o.maxConnections, 45);
       EXPECT_EQ(o.maxUpSpeed, 5.0);
       EXPECT_EQ(o.maxDownSpeed, 5.0);
       EXPECT_EQ(o.pageLength(), 24u);
     }},
    {"stored values",
     [](UserMeta&, Meta& s) {
       setInt(s, "maxCon", 80);
       setInt(s, "screenLines", 50);
       setInt(s, "partstyle", 1);
       setFloat(s, "lineDown", 100);
       setFloat(s, "userMaxUpF", 12);
       // Upload 12 is not below 10, so the unlimited download stays 0. The same 0 beside an upload
       // of 3 becomes 9 in the next case.
       setFloat(s, "userMaxDownF", 0);
     },
     [](CoreOptions& o) {
       EXPECT_EQ(o.maxConnections, 80);
       EXPECT_EQ(o.pageLength(), 50u);
       EXPECT_TRUE(o.partStyle);
       EXPECT_EQ(o.lineDown, 100.0);
       EXPECT_EQ(o.uploadLimit(), 12.0);
       EXPECT_EQ(o.downloadLimit(), 0.0);
     }},
    {"stored limits pass through the cap",
     [](UserMeta&, Meta& s) {
       setFloat(s, "userMaxUpF", 3);
       // An unlimited download exceeds the cap of an upload of 3, which is 3 * 3 = 9, so the load
       // has to give 9. Loading the two fields without the limit rule would leave 0.
       setFloat(s, "userMaxDownF", 0);
     },
     [](CoreOptions& o) {
       EXPECT_EQ(o.uploadLimit(), 3.0);
       EXPECT_EQ(o.downloadLimit(), 9.0);
     }},
    {"limits that are not numbers count as unlimited",
     [](UserMeta&, Meta& s) {
       // A NaN compares false with everything, so a plain range test could let it through; it has
       // to be recognised as such. For a limit the result is 0, for "maxUpSpeed" the default 5.
       setFloat(s, "userMaxUpF", std::numeric_limits<float>::quiet_NaN());
       setFloat(s, "userMaxDownF", std::numeric_limits<float>::infinity());
       setFloat(s, "maxUpSpeed", std::numeric_limits<float>::quiet_NaN());
     },
     [](CoreOptions& o) {
       EXPECT_EQ(o.uploadLimit(), 0.0);
       EXPECT_EQ(o.downloadLimit(), 0.0);
       EXPECT_EQ(o.maxUpSpeed, 5.0);
     }},
    {"a key of another type counts as missing",
     [](UserMeta&, Meta& s) { setText(s, "maxCon", "80"); },
     [](CoreOptions& o) { EXPECT_EQ(o.maxConnections, 45); }},
    {"display keys added with 1 when missing, kept when present",
     [](UserMeta&, Meta& s) { setInt(s, "showProgressText", 0); },
     [](CoreOptions& o) {
       // -1 is neither of the expected values. The stored 0 has to stay 0, while the key that was
       // not stored has to appear with 1.
       int32_t v = -1;
       EXPECT_TRUE(o.getInt("showProgressText", v));
       EXPECT_EQ(v, 0);
       EXPECT_TRUE(o.getInt("downloadProgressDrawingStyle", v));
       EXPECT_EQ(v, 1);
     }},
    {"pType 0 ignores leftover proxy texts",
     [](UserMeta&, Meta& s) {
       setInt(s, "pType", 0);
       setText(s, "pSName", "old.host");
       setInt(s, "pPort", 1080);
       setText(s, "pUName", "old");
     },
     [](CoreOptions& o) {
       EXPECT_EQ(o.proxySettings()->type, 0u);
       EXPECT_EQ(o.proxySettings()->host, nullptr);
       // The leftover texts are ignored, not deleted: after a save with no proxy "pSName" still
       // holds "old.host", and only "pType" says that it is not in use.
       ASSERT_TRUE(o.save());
       UserMeta u;
       Meta s;
       ASSERT_TRUE(readPref("pref.met", u, s));
       EXPECT_EQ(s.getInt("pType"), 0u);
       EXPECT_STREQ(static_cast<const char*>(s.getValue("pSName", TAGTYPE_STRING)), "old.host");
     }},
    {"proxy keys fill the proxy record",
     [](UserMeta&, Meta& s) {
       setInt(s, "pType", I4_PROXY_HTTP);
       setText(s, "pSName", "10.0.0.1");
       setInt(s, "pPort", 3128);
       setText(s, "pUName", "user");
       setText(s, "pUPass", "");
     },
     [](CoreOptions& o) {
       const i4_proxy_settings* p = o.proxySettings();
       EXPECT_EQ(p->type, static_cast<uint32_t>(I4_PROXY_HTTP));
       EXPECT_STREQ(p->host, "10.0.0.1");
       EXPECT_EQ(p->port, 3128u);
       EXPECT_STREQ(p->user, "user");
       EXPECT_EQ(p->password, nullptr);  // an empty text is no text
     }},
    {"an unknown proxy type is no proxy",
     [](UserMeta&, Meta& s) {
       setInt(s, "pType", 9);
       setText(s, "pSName", "host");
     },
     [](CoreOptions& o) { EXPECT_EQ(o.proxySettings()->type, 0u); }},
    {"a zero user hash gives a new identity and keeps the other keys",
     [](UserMeta& u, Meta& s) {
       // An all-zero hash means there is no identity. expectFirstStart then wants 45 connections
       // although 80 is stored, while "annexPort", which has no field of its own among those
       // checks, keeps its 4000.
       std::memset(u.hash.data, 0, sizeof u.hash.data);
       setInt(s, "annexPort", 4000);
       setInt(s, "maxCon", 80);
     },
     [](CoreOptions& o) {
       expectFirstStart(o);
       int32_t annex = 0;
       EXPECT_TRUE(o.getInt("annexPort", annex));
       EXPECT_EQ(annex, 4000);
     }},
    {"a file found only as pref.met.bak is read", [](UserMeta&, Meta&) {},
     [](CoreOptions& o) {
       // No "pref.met" exists in this case, so the stored hash can only have come from the backup
       // name.
       EXPECT_TRUE(hasStoredHash(o));
       EXPECT_STREQ(o.ownName(), "stored");
     },
     "pref.met.bak"},
};

TEST(Settings, StoredFileRules) {
  for (const StoredCase& c : kStoredCases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so no file of the case before can be picked up by the load.
    ScratchDir dir;
    UserMeta user;
    Meta settings;
    storedUser(user);
    // Runs after storedUser and before the write, so a case can override the stored identity, as
    // the zero-hash case does, and still have it reach the file.
    c.prepare(user, settings);
    writePref(c.fileName, user, settings);
    CoreOptions o;
    o.load();
    c.check(o);
  }
}

// What a save writes, after a first start and a change.
struct SavedCase {
  const char* what;
  std::function<void(CoreOptions&)> change;
  std::function<void(UserMeta&, Meta&, const std::vector<uint8_t>&)> check;
};

const std::vector<SavedCase> kSavedCases = {
    {"a low ID is saved as ID 0 and port 0",
     [](CoreOptions& o) {
       // The highest low ID, 16777215. The next case uses the number after it, so the pair pins
       // the boundary exactly.
       o.setOwnId(0xFFFFFF);
       o.setOwnPort(kStoredPort);
     },
     [](UserMeta& u, Meta&, const std::vector<uint8_t>& bytes) {
       EXPECT_EQ(u.id, 0u);
       EXPECT_EQ(u.port, 0u);
       EXPECT_EQ(hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6)), "00 00 00 00 00 00");
     }},
    {"a high ID is saved with its port",
     [](CoreOptions& o) {
       o.setOwnId(0x1000000);
       o.setOwnPort(kStoredPort);
     },
     [](UserMeta& u, Meta&, const std::vector<uint8_t>& bytes) {
       EXPECT_EQ(u.id, 0x1000000u);
       EXPECT_EQ(u.port, kStoredPort);
       // Both fields are stored low byte first: 0x01000000 becomes 00 00 00 01, and port 4662,
       // which is 0x1236, becomes 36 12.
       EXPECT_EQ(hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6)), "00 00 00 01 36 12");
     }},
    {"a name is cut to 64 characters", [](CoreOptions& o) { o.setUserName(std::string(100, 'n').c_str()); },
     [](UserMeta& u, Meta&, const std::vector<uint8_t>&) { EXPECT_EQ(std::string(u.name()), std::string(64, 'n')); }},
    {"a name of 64 characters is kept whole",
     [](CoreOptions& o) { o.setUserName(std::string(64, 'm').c_str()); },
     [](UserMeta& u, Meta&, const std::vector<uint8_t>&) { EXPECT_EQ(std::string(u.name()), std::string(64, 'm')); }},
    {"a proxy is saved in its five keys",
     [](CoreOptions& o) {
       // The record lives on the stack, so only its texts are freed below. That is possible right
       // after setProxy because the settings hold their own copy.
       i4_proxy_settings p{I4_PROXY_SOCKS4, i4strdup("h"), 1080, nullptr, nullptr, nullptr};
       o.setProxy(&p);
       i4_proxy_settings_free(&p);
     },
     [](UserMeta&, Meta& s, const std::vector<uint8_t>&) {
       EXPECT_EQ(s.getInt("pType"), 1u);
       EXPECT_STREQ(static_cast<const char*>(s.getValue("pSName", TAGTYPE_STRING)), "h");
       EXPECT_EQ(s.getInt("pPort"), 1080u);
       // User and password are null here, yet both keys are written, so a proxy saved without them
       // leaves no older login under those keys.
       EXPECT_NE(s.findTag("pUName"), nullptr);
       EXPECT_NE(s.findTag("pUPass"), nullptr);
     }},
    {"limits and speeds are saved as floats, counts as integers",
     [](CoreOptions& o) {
       o.setUploadLimit(3.5);
       // 0 asks for an unlimited download, but an upload of 3.5 caps it at 3 * 3.5 = 10.5, and the
       // capped value is what gets saved. Both numbers are exact as floats.
       o.setDownloadLimit(0);
       o.maxConnections = 7;
       o.partStyle = true;
     },
     [](UserMeta&, Meta& s, const std::vector<uint8_t>&) {
       EXPECT_EQ(s.getFloat("userMaxUpF"), 3.5f);
       EXPECT_EQ(s.getFloat("userMaxDownF"), 10.5f);
       EXPECT_EQ(s.getFloat("maxUpSpeed"), 5.0f);
       EXPECT_EQ(s.getInt("maxCon"), 7u);
       EXPECT_EQ(s.getInt("partstyle"), 1u);
     }},
};

TEST(Settings, SavedFileRules) {
  for (const SavedCase& c : kSavedCases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    CoreOptions o;
    o.load();
    c.change(o);
    ASSERT_TRUE(o.save());
    UserMeta user;
    Meta settings;
    ASSERT_TRUE(readPref("pref.met", user, settings));
    EXPECT_EQ(user.findTag("pr"), nullptr);
    EXPECT_EQ(user.getIntById(TAG_VERSION), 512u);
    // The raw bytes are passed as well, because the records read back cannot show the order and
    // byte order of the first fields.
    c.check(user, settings, readBytes("pref.met"));
  }
  // The proxy case went through setProxy, which installs a protocol in the shared holder; this
  // puts it back to no proxy.
  protocolHolder.install(nullptr);
}

// The limit rule: a sequence of calls of the two setters, then both limits.
struct LimitCase {
  const char* what;
  std::vector<std::pair<char, double>> calls;  // 'u' setUploadLimit, 'd' setDownloadLimit
  double up;
  double down;
};

// With 0 as unlimited, an upload from 3 to 4 allows three times as much download here, one from 5
// to 9.5 four times, and one from 10 no longer caps. So upload 4 with download 14 gives 12, and
// upload 5 with 25 gives 20. The cap applies whichever setter comes last, and a lowered download
// is not remembered: 50 cut to 6 stays 6.
const std::vector<LimitCase> kLimitCases = {
    {"unlimited upload leaves download 0", {{'u', 0}, {'d', 0}}, 0, 0},
    {"unlimited upload leaves any download", {{'d', 50}, {'u', 0}}, 0, 50},
    {"upload 4, download 0", {{'u', 4}, {'d', 0}}, 4, 12},
    {"upload 4, download 13", {{'u', 4}, {'d', 13}}, 4, 12},
    {"upload 4, download 12", {{'u', 4}, {'d', 12}}, 4, 12},
    {"upload 4, download 11", {{'u', 4}, {'d', 11}}, 4, 11},
    {"upload 4, download 14: three times, not four", {{'u', 4}, {'d', 14}}, 4, 12},
    {"download 14, then upload 4", {{'d', 14}, {'u', 4}}, 4, 12},
    {"upload 5, download 0", {{'u', 5}, {'d', 0}}, 5, 20},
    {"upload 5, download 25", {{'u', 5}, {'d', 25}}, 5, 20},
    {"upload 5, download 20", {{'u', 5}, {'d', 20}}, 5, 20},
    {"upload 9.5 caps at 38", {{'u', 9.5}, {'d', 0}}, 9.5, 38},
    {"upload 10 leaves download free", {{'u', 10}, {'d', 0}}, 10, 0},
    {"upload 10, download 1000", {{'u', 10}, {'d', 1000}}, 10, 1000},
    {"upload above 999999 is unlimited", {{'d', 7}, {'u', 1000000}}, 0, 7},
    {"upload 999999 stays", {{'u', 999999}}, 999999, 0},
    {"lowering upload caps download", {{'u', 20}, {'d', 50}, {'u', 2}}, 2, 6},
    {"raising upload again does not raise download", {{'u', 20}, {'d', 50}, {'u', 2}, {'u', 20}}, 20, 6},
    {"dumax 10 3", {{'u', 3}, {'d', 10}}, 3, 9},
    {"dumax 0 3", {{'u', 3}, {'d', 0}}, 3, 9},
    {"negative limits pass through arithmetically", {{'u', -1}, {'d', 0}}, -1, -3},
};

TEST(Settings, LimitRule) {
  for (const LimitCase& c : kLimitCases) {
    SCOPED_TRACE(c.what);
    // Not loaded: the rule works on a fresh object, where both limits start at 0, so a case may
    // call just one of the setters.
    CoreOptions o;
    // The order of the calls is part of the case, since each setter applies the rule to the state
    // the one before left.
    for (const auto& [which, value] : c.calls) {
      if (which == 'u') {
        o.setUploadLimit(value);
      } else {
        o.setDownloadLimit(value);
      }
    }
    EXPECT_EQ(o.uploadLimit(), c.up);
    EXPECT_EQ(o.downloadLimit(), c.down);
  }
}

TEST(Settings, LimitsSurviveSaveAndLoad) {
  // Each pair already obeys the rule, so neither the setters nor the load may change it. 3 with 9
  // and 7.5 with 30 sit exactly on their caps, 3 * 3 and 4 * 7.5, where a cap that cut equal
  // values would show.
  const std::vector<std::pair<double, double>> cases = {{0, 0}, {12, 0}, {0, 40}, {3, 9}, {7.5, 30}};
  for (const auto& [up, down] : cases) {
    SCOPED_TRACE(up);
    ScratchDir dir;
    {
      CoreOptions o;
      o.load();
      o.setUploadLimit(up);
      // Set after the upload, so the download is checked against the new upload limit.
      o.setDownloadLimit(down);
      ASSERT_TRUE(o.save());
    }
    CoreOptions again;
    again.load();
    EXPECT_EQ(again.uploadLimit(), up);
    EXPECT_EQ(again.downloadLimit(), down);
  }
}

TEST(Settings, SetProxyReinstallsTheProtocolOnlyOnChange) {
  // Starts from a known state, because the first steps compare against a protocol that has no
  // proxy.
  protocolHolder.install(nullptr);
  CoreOptions o;
  ScratchDir dir;
  o.load();
  i4_proxy_settings socks{I4_PROXY_SOCKS5, i4strdup("p.example"), 1080, i4strdup("u"), i4strdup("pw"), nullptr};
  // Empty braces set every field to zero or null; this is the "empty record" of the second step.
  i4_proxy_settings none{};
  struct Step {
    const char* what;
    const i4_proxy_settings* record;
    bool changed;
    uint32_t type;  // of the installed protocol afterwards
  };
  // The steps build on each other: whether one counts as a change depends on the proxy the step
  // before left, so they cannot be reordered or run alone.
  const std::vector<Step> steps = {
      {"no proxy to none", nullptr, false, 0},
      {"an empty record equals no proxy", &none, false, 0},
      {"a SOCKS5 proxy", &socks, true, I4_PROXY_SOCKS5},
      {"the same proxy again", &socks, false, I4_PROXY_SOCKS5},
      {"back to none", nullptr, true, 0},
      {"none again", nullptr, false, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto before = protocolHolder.get();
    EXPECT_EQ(o.setProxy(s.record), s.changed);
    auto after = protocolHolder.get();
    // Compares which protocol is installed, not its settings, so a reinstall with equal settings
    // would also be noticed.
    EXPECT_EQ(after != before, s.changed);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->proxy_type(), s.type);
    // A null record has nothing to compare with; for those steps the installed type 0 above is the
    // whole check.
    if (s.record != nullptr) {
      EXPECT_TRUE(i4_proxy_settings_equal(o.proxySettings(), s.record));
      EXPECT_NE(o.proxySettings(), s.record);  // a copy; the caller keeps its record
    }
  }
  i4_proxy_settings_free(&socks);
  protocolHolder.install(nullptr);
}

TEST(Settings, GenericAccessors) {
  CoreOptions o;
  // A failed getInt must leave the output as it was, so a caller can put its default there
  // beforehand.
  int32_t v = 77;
  EXPECT_FALSE(o.getInt("missing", v));
  EXPECT_EQ(v, 77);
  EXPECT_EQ(o.getString("missing"), nullptr);
  // getText differs from getString only for a key without text: it gives an empty string where
  // getString gives null, so its result can be printed directly.
  EXPECT_STREQ(o.getText("missing"), "");

  // A negative number has to come back with its sign.
  o.setInt("n", -5);
  EXPECT_TRUE(o.getInt("n", v));
  EXPECT_EQ(v, -5);
  o.setInt("n", 6);
  EXPECT_TRUE(o.getInt("n", v));
  EXPECT_EQ(v, 6);
  EXPECT_EQ(o.getString("n"), nullptr);  // an integer key has no text

  o.setString("s", std::string(200, 'x').c_str());
  // A text is cut to 128 characters without an error, twice the 64 allowed for the user name.
  EXPECT_EQ(std::string(o.getString("s")), std::string(128, 'x'));
  EXPECT_STREQ(o.getText("s"), o.getString("s"));
  EXPECT_FALSE(o.getInt("s", v));  // a text key has no integer
}

void truncateTo(const std::string& name, const std::vector<uint8_t>& bytes, size_t n) {
  writeBytes(name, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)));
}

TEST(Settings, TruncatedFileFallsBackToFirstStart) {
  ScratchDir dir;
  UserMeta user;
  Meta settings;
  storedUser(user);
  // "maxCon" 80 and the upload limit 3 differ from the defaults 45 and 0, so a load that kept part
  // of a cut file would fail expectFirstStart.
  setInt(settings, "maxCon", 80);
  setFloat(settings, "userMaxUpF", 3);
  setText(settings, "pSName", "host");
  setInt(settings, "pType", 1);
  writePref("whole.met", user, settings);
  const std::vector<uint8_t> whole = readBytes("whole.met");
  // Every length from the empty file to one byte short is tried, which puts the cut inside each
  // field of both records once.
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    truncateTo("pref.met", whole, n);
    CoreOptions o;
    o.load();
    expectFirstStart(o);
  }
  // The counter-check: the same bytes uncut load normally, so the failures above come from the cut
  // and not from the content.
  truncateTo("pref.met", whole, whole.size());
  CoreOptions o;
  o.load();
  EXPECT_TRUE(hasStoredHash(o));
  EXPECT_EQ(o.maxConnections, 80);
}

TEST(Settings, GarbageFileFallsBackToFirstStart) {
  ScratchDir dir;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"text", std::vector<uint8_t>({'n', 'o', 't', ' ', 'a', ' ', 's', 'e', 't', 't', 'i', 'n', 'g', 's',
                                      ' ', 'f', 'i', 'l', 'e', ' ', 'a', 't', ' ', 'a', 'l', 'l', '.', '.',
                                      '.', '\n', 'm', 'o', 'r', 'e'})},
      {"zeros", std::vector<uint8_t>(64, 0x00)},
      {"ones", std::vector<uint8_t>(64, 0xFF)},
  };
  // A fixed seed, and mt19937 gives the same sequence everywhere, so "random 17" in a failure
  // message names the same bytes on the next run.
  std::mt19937 random(7);
  for (int i = 0; i < 60; ++i) {
    // Lengths run from 1 to 400, so some files are too short even for the fixed start of the own
    // record.
    std::vector<uint8_t> bytes(1 + random() % 400);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    cases.emplace_back("random " + std::to_string(i), bytes);
  }
  // Some of these are readable after all: all 0xFF has two negative tag
  // counts (two empty records) and bytes after them. A readable file gives
  // its own identity, anything else the first start; never a mixture.
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    writeBytes("pref.met", bytes);
    // A separate object asks first whether the file is readable, and it has to do so before load,
    // which moves an unreadable file away.
    CoreOptions reader;
    bool usable = reader.loadFile("pref.met");
    CoreOptions o;
    o.load();
    if (usable) {
      // 22 is the end of the hash, 6 + 16; the comparison below reads exactly that far into the
      // bytes.
      ASSERT_GE(bytes.size(), 22u);
      EXPECT_EQ(hex(o.ownUser().hash.data, 16), hex(bytes.data() + 6, 16));
    } else {
      expectFirstStart(o);
    }
  }
  // Pins the case described above, so at least one of these files is known to take the readable
  // branch.
  writeBytes("pref.met", std::vector<uint8_t>(64, 0xFF));
  EXPECT_TRUE(CoreOptions().loadFile("pref.met"));
}

// An unreadable settings file is not replaced by the defaults the next save
// holds: it goes aside as "pref.met.bad" first.
TEST(Settings, AnUnreadableFileIsKeptAsideBeforeTheDefaultsAreSaved) {
  ScratchDir dir;
  const std::vector<uint8_t> zeros(64, 0x00);
  writeBytes("pref.met", zeros);
  CoreOptions o;
  o.load();
  expectFirstStart(o);
  // Moved by the load already, not by the save, so the content is aside before anything can be
  // written under the old name.
  EXPECT_FALSE(std::filesystem::exists("pref.met"));
  EXPECT_EQ(readBytes("pref.met.bad"), zeros);
  ASSERT_TRUE(o.save());
  // The save creates a new "pref.met" and leaves the file put aside unchanged.
  EXPECT_EQ(readBytes("pref.met.bad"), zeros);
  CoreOptions again;
  again.load();
  EXPECT_FALSE(std::filesystem::exists("pref.met.bad.2")) << "a readable file stays where it is";
}

// Settings files laid out byte by byte: the own record (ID, port, hash, tag
// count, name "bob", Version 512), then the settings record (tag count,
// "maxCon" 80), then whatever the case adds.
TEST(Settings, BytesAfterTheTwoRecordsKeepIdentityAndSettings) {
  const std::string kHash = "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10";
  const std::string kRecords = "00 00 00 00  00 00 " + kHash +
                               " 02 00 00 00  02 01 00 01 03 00 62 6F 62  03 01 00 11 00 02 00 00"
                               " 01 00 00 00  03 06 00 6D 61 78 43 6F 6E 50 00 00 00";
  struct Case {
    const char* what;
    std::string after;
  };
  // Whatever the tail is, the result has to be that of the first case. The second settings record
  // is not merged in either: "maxCon" stays 80.
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"one zero byte", "00"},
      {"a cut tag count", "FF FF"},
      {"a second settings record", "01 00 00 00  03 06 00 6D 61 78 43 6F 6E 07 00 00 00"},
      {"text", "6E 6F 74 20 61 20 72 65 63 6F 72 64 0A"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes("pref.met", unhex(kRecords + " " + c.after));
    CoreOptions o;
    o.load();
    EXPECT_EQ(hex(o.ownUser().hash.data, 16), hex(unhex(kHash).data(), 16));
    EXPECT_STREQ(o.ownName(), "bob");
    EXPECT_EQ(o.maxConnections, 80);
  }
}

TEST(Settings, FailedSaveKeepsTheOldFile) {
  ScratchDir dir;
  CoreOptions o;
  o.load();
  ASSERT_TRUE(o.save());
  const std::vector<uint8_t> before = readBytes("pref.met");

  // A bit field too long for its stored form makes the own record's writer fail.
  BoolArray tooLong(70000);
  o.ownUser().set("bits", &tooLong, TAGTYPE_BOOLARRAY);
  // Makes the new content differ from the old, so the byte comparison would notice if the failed
  // save had reached the file.
  o.setUserName("changed");
  EXPECT_FALSE(o.save());
  EXPECT_EQ(readBytes("pref.met"), before);
  // A failed save also cleans up: no backup stays behind that a later start could read in place of
  // the settings.
  EXPECT_FALSE(std::filesystem::exists("pref.met.bak"));
  // "pr" is taken out before the write, so it has to be put back on the failure path too.
  EXPECT_EQ(o.ownUser().getInt("pr"), 1u);

  // The same for a failing settings record.
  o.ownUser().removeTag("bits");
  o.settings().set("bits", &tooLong, TAGTYPE_BOOLARRAY);
  EXPECT_FALSE(o.save());
  EXPECT_EQ(readBytes("pref.met"), before);

  // A file that cannot be opened: nothing is written, "pr" stays.
  EXPECT_FALSE(o.saveFile("no-such-dir/pref.met"));
  EXPECT_EQ(o.ownUser().getInt("pr"), 1u);
}

TEST(Settings, PageLengthReachesThePagerAndComesBack) {
  ScratchDir dir;
  {
    UserMeta user;
    Meta settings;
    storedUser(user);
    setInt(settings, "screenLines", 50);
    writePref("pref.met", user, settings);
  }
  // Loaded before the console exists: kept, then handed to the pager.
  CoreOptions early;
  early.load();
  EXPECT_EQ(early.pageLength(), 50u);
  TestPager pager;
  // Attaching pushes the kept length to the pager; from then on the pager holds the current value.
  early.attachPager(&pager);
  EXPECT_EQ(pager.pageLength(), 50u);
  pager.setPageLength(60);  // the console's "lines" command
  // The save asks the attached pager, so the 60 set there is written and not the 50 that was
  // loaded.
  ASSERT_TRUE(early.save());
  UserMeta u;
  Meta s;
  ASSERT_TRUE(readPref("pref.met", u, s));
  EXPECT_EQ(s.getInt("screenLines"), 60u);
  // Detaching takes the pager's last value over, so the 70 set on the next line no longer has any
  // effect on the settings.
  early.detachPager(&pager);
  pager.setPageLength(70);
  EXPECT_EQ(early.pageLength(), 60u);  // kept after the console has gone

  // A pager attached before the load receives the stored value; 0 becomes 24.
  setInt(s, "screenLines", 0);
  writePref("pref.met", u, s);
  CoreOptions late;
  TestPager second;
  // 33 differs from the default 24, so the checks can tell an overwritten length from one left
  // alone.
  second.setPageLength(33);
  late.attachPager(&second);
  EXPECT_EQ(second.pageLength(), 24u);  // the kept default
  // Set again, because the attach has just written 24; otherwise the check after the load would
  // pass even if the load did nothing.
  second.setPageLength(33);
  late.load();
  EXPECT_EQ(second.pageLength(), 24u);
  // The pointer is compared with the attached pager. If it were not, this call would cut the link
  // to the second one and the 31 below would not be seen.
  late.detachPager(&pager);  // not the attached one: nothing changes
  second.setPageLength(31);
  EXPECT_EQ(late.pageLength(), 31u);
}

TEST(Settings, LanguageFileByName) {
  ScratchDir dir;
  CoreOptions o;
  o.load();
  // The table is indexed by line from 0: the empty first line is entry 0 and "Wartend" entry 1.
  // Entry 2 is not in the file and keeps its built-in text.
  writeFile("de.str", "\nWartend\n");
  EXPECT_TRUE(o.loadStrings("de"));
  EXPECT_STREQ(o.stringFile(), "de.str");
  EXPECT_STREQ(stringTable.at(1), "Wartend");
  EXPECT_STREQ(stringTable.at(2), "Looking...");
  // Only a bare name is accepted, since ".str" is added to it to form the file name. An empty name
  // or one with a slash or backslash is refused, and the file name loaded before stays in force.
  for (const char* bad : {"", "../de", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(o.loadStrings(bad));
    EXPECT_STREQ(o.stringFile(), "de.str");
  }
  EXPECT_FALSE(o.loadStrings(nullptr));
}

TEST(Settings, DeleteFilesRemovesTheSettingsFiles) {
  ScratchDir dir;
  CoreOptions o;
  o.load();
  // "other.dat" is the control: deleteFiles removes certain names, not everything with that
  // ending.
  for (const char* name : {"pref.met", "pref.met.bak", "layout.dat", "other.dat"}) writeFile(name, "x");
  o.deleteFiles();
  EXPECT_FALSE(std::filesystem::exists("pref.met"));
  EXPECT_FALSE(std::filesystem::exists("pref.met.bak"));
  EXPECT_FALSE(std::filesystem::exists("layout.dat"));
  EXPECT_TRUE(std::filesystem::exists("other.dat"));
}

TEST(Settings, OwnUserAccessors) {
  CoreOptions o;
  o.setOwnId(0x0A000001);
  o.setOwnPort(4662);
  o.setOwnBuddyIp(0x0B000002);
  o.setOwnBuddyPort(5000);
  EXPECT_EQ(o.ownId(), 0x0A000001u);
  EXPECT_EQ(o.ownPort(), 4662u);
  EXPECT_EQ(o.ownBuddyIp(), 0x0B000002u);
  EXPECT_EQ(o.ownBuddyPort(), 5000u);
  o.setUserName("peer");
  i4_ram_file_class f(nullptr, 0, 256);
  ASSERT_TRUE(o.writeOwnUser(&f));
  // The size announced by ownUserSize has to match the bytes written exactly.
  EXPECT_EQ(f.size(), o.ownUserSize());
  // Writing left the position at the end of the data, so it goes back to the start before the
  // record is read.
  f.seek(0);
  UserMeta back;
  ASSERT_TRUE(back.fromNetwork(&f));
  EXPECT_EQ(back.id, 0x0A000001u);
  EXPECT_EQ(back.port, 4662u);
  EXPECT_STREQ(back.name(), "peer");
  // The buffer behind the memory file is freed by the test, once the last read from it is done.
  i4_free(f.data_pointer(0));
}

// The address fields change on the task thread while peer threads write the
// own record into hellos: every access holds the settings lock.
TEST(Settings, OwnUserFromSeveralThreads) {
  CoreOptions o;
  o.setUserName("peer");
  // The writer changes four fields in four separate calls, so a record written meanwhile may mix
  // the values of two rounds; the test asks only for whole records of the right size.
  std::thread writer([&o] {
    for (uint32_t i = 0; i < 2000; ++i) {
      o.setOwnId(0x1000000 + i);
      o.setOwnPort(static_cast<uint16_t>(i));
      o.setOwnBuddyIp(i);
      o.setOwnBuddyPort(static_cast<uint16_t>(i));
    }
  });
  uint32_t sizes = 0;
  for (int i = 0; i < 2000; ++i) {
    i4_ram_file_class f(nullptr, 0, 256);
    EXPECT_TRUE(o.writeOwnUser(&f));
    // Size and write are two separate calls and the writer may run between them. They still agree
    // because the record's size does not depend on the address values.
    sizes += o.ownUserSize() == f.size() ? 1 : 0;
    i4_free(f.data_pointer(0));
    (void)o.ownId();
    (void)o.ownPort();
    (void)o.ownBuddyIp();
    (void)o.ownBuddyPort();
  }
  // The join comes before the last checks, so ownId is read after the final round, where i was
  // 1999.
  writer.join();
  EXPECT_EQ(sizes, 2000u);
  EXPECT_EQ(o.ownId(), 0x1000000u + 1999);
}

}  // namespace
