// The interface through which downloads, uploads, peers and the front end
// reach the network of nodes that locates users and files, without knowing
// which network it is. The overlay's gateway is the one implementation; the
// defaults here serve what a network may lack, and the own-address
// operations default to the values kept in the settings.
#pragma once

#include <cstdint>

class FileMeta;
class UniqueID;
class UserMeta;

// One download's finder of more sources in the network, made by
// NetworkGateway::createDownloadSources and owned by the download. What it
// finds reaches the download through the network's own path, not through
// this object. Task thread.
class DownloadSources {
 public:
  virtual ~DownloadSources() = default;
  // The download found no source to ask: hash is its file's hash, count the
  // number of sources it already has. The finder decides whether to look.
  virtual void askForSources(const UniqueID& hash, uint32_t count) = 0;
  // The download's tick, with the milliseconds since the previous one.
  // Default: nothing.
  virtual void addTime(int32_t /*elapsedMs*/) {}
  // The next askForSources is to look at once. Default: nothing.
  virtual void askNow() {}
};

class NetworkGateway {
 public:
  virtual ~NetworkGateway() = default;

  // The network runs between the two (stop comes after the task thread
  // has ended). Main thread.
  virtual void start() = 0;
  virtual void stop() = 0;
  // Asks a firewalled peer to call back; true when it was asked. Default false.
  virtual bool requestCallback(UserMeta* user);
  // A file is now shared; the record is valid only during the call. Also
  // called on the download-completion thread. Default: nothing.
  virtual void publishLocation(FileMeta* file);
  // A server entry of a file link; true when taken. Default false.
  virtual bool addServer(uint32_t ip, uint16_t port);
  // A new source finder for one download, owned by the download.
  virtual DownloadSources* createDownloadSources() = 0;
  // Announces every shared file again (after the peer port changed).
  // Default: nothing.
  virtual void republishLocations();
  // Whether to accept a peer. Default true.
  virtual bool acceptPeer(UserMeta* user);
  // 0 open, 1 firewalled, 2 undecided.
  virtual uint8_t getFirewallStatus() = 0;
  // Default: ignored.
  virtual void setFirewallStatus(uint8_t status);
  // Default: nothing.
  virtual void retestFirewall();
  // Stores the buddy's address as the own buddy in the settings (the third
  // word is the network's own and ignored here). Any thread.
  virtual void setBuddy(uint32_t ip, uint16_t port, uint32_t extra = 0);
  // The own ID/IP, TCP port, buddy IP and buddy port from the settings.
  // Any thread.
  virtual uint32_t getOwnIP();
  virtual uint16_t getOwnPort();
  virtual uint32_t getBuddyIP();
  virtual uint16_t getBuddyPort();
};

// The process-wide gateway; set by the application main, null before.
extern NetworkGateway* networkGateway;
