// STAND-IN until horde partners are built: the partner manager keeps only the
// horde download (the one raised to priority 3 while "hordeEnabled" is set,
// its previous priority saved) and collects the crumb notices meant for the
// partners of a file. The partner requests and answers of peers are recorded
// in StandInCalls; an offer is accepted while acceptOffers is set.
#pragma once

#include <cstdint>
#include <vector>

#include "download/CrumbNoticeLog.h"

class Download;
class FileSourceInterface;
class Peer;

class PartnerManager {
 public:
  // Tells the horde partners of the file that the crumb is here now. Task
  // thread.
  static void notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb);
  // The notices given so far, oldest first; the record is emptied.
  static std::vector<CrumbNotice> takeNotices();

  // Makes download the horde download (priority 3, the old one's priority
  // restored; a saved 3 comes back as 2), only while "hordeEnabled" is set.
  // Null clears the role: the download gets its saved priority back and,
  // unless quiet, IMSG_SELECTACTIVE (data 0) is posted. The download is not
  // owned; its owner clears the role before it goes. Any thread.
  static void setHighest(Download* download, bool quiet);
  // The horde download, or null. Any thread.
  static Download* getHighest();
  // The download is going: when it is the horde download, the role is
  // cleared (no priority restored) and IMSG_SELECTACTIVE (data 0) is posted.
  static void downloadRemoved(Download* download);
  // Forgets the horde download and saves priority 1 again (tests and
  // shut-down).
  static void reset();

  // ICLT_PARTNER_REQUEST: whether this client becomes the partner of the
  // source (null: the file is not downloaded here). Task thread.
  static bool offer(FileSourceInterface* source);
  // The answers to our own partner request. Task thread.
  static void partnerRefused(const UniqueID& fileHash, Peer* peer);
  static void partnerAccepted(const UniqueID& fileHash, Peer* peer);
  // STAND-IN: the partner slots hold no source yet; these only record the
  // call (StandInCalls, with the source's state code). Task thread.
  static void addCandidate(FileSourceInterface* source);
  static void removeSource(FileSourceInterface* source);
  static void trialStarted(FileSourceInterface* source);
  // What offer answers for a source (tests).
  static inline bool acceptOffers = false;
};
