/*
 * Keeps up to three partner sources and one trial source, and moves sources between these places
 * as they register, answer or leave. doTask drives this client's side: it runs the trial clock and
 * asks one candidate of the horde download, whose answer arrives through partnerAccepted or
 * partnerRefused; offer serves requests from other clients. Once the partner slots are full a
 * newcomer goes on trial, and promoteTestSlot settles whether it displaces a partner. The slots
 * and both clocks share one recursive lock, held while sources are called, because a source may
 * call addCandidate or removeSource back on the same thread.
 */
#include "transfer/PartnerManager.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "core/net/MessageQ.h"
#include "core/report/UIGateway.h"
#include "download/Download.h"
#include "download/FileSource.h"
#include "download/FileSourceState.h"
#include "download/SourcePeers.h"
#include "download/TransferSettings.h"

PartnerManager partnerManager;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Building a std::string from a null pointer is undefined, so a missing name becomes an empty
// text.
std::string text(const char* maybe) { return maybe ? maybe : ""; }

// "%s state(%d) hash(%s)" of a source: user name, state code, user hash.
std::string describe(FileSource* source) {
  char* hex = source->getUserMeta()->hash.toHex();
  std::string line = text(source->getName()) + " state(" + std::to_string(source->getStateCode()) + ") hash(" +
                     (hex ? hex : "") + ")";
  // The hex text is a heap buffer owned by the caller; free also accepts the null that the line
  // above allows for.
  free(hex);
  return line;
}

}  // namespace

PartnerManager::~PartnerManager() { PartnerHooks::unbind(this); }

template <typename What>
auto PartnerManager::locked(FileSource* source, What what) {
  Download::Hold hold(source->download());
  return what();
}

// ---------------------------------------------------------------- slots

int PartnerManager::slotOf(FileSource* source) {
  // Empty slots hold null, so a null source must be ruled out here or it would match the first
  // empty slot.
  for (int i = 0; i < kSlots; ++i)
    if (source && partners_[i] == source) return i;
  return -1;
}

// A partner may have no connection yet and then answers a null Peer; a null peer therefore matches
// no slot.
int PartnerManager::slotOfPeer(Peer* peer) {
  for (int i = 0; i < kSlots; ++i)
    if (peer && partners_[i] && partners_[i]->getPeer() == peer) return i;
  return -1;
}

// Does nothing while the source has no Peer, which is why trialStarted flags it a second time.
void PartnerManager::flag(FileSource* source, bool partner) {
  if (Peer* peer = source->getPeer()) source->peers().setPartner(peer, partner);
}

void PartnerManager::empty(int slot) { partners_[slot] = nullptr; }

// The slot and its clock are cleared together, so the next trial source does not inherit elapsed
// time. A clock of 0 means it is not running.
void PartnerManager::clearTest() {
  test_ = nullptr;
  trialTime_ = 0;
}

FileSource* PartnerManager::partner(int slot) {
  Guard guard(lock_);
  return slot >= 0 && slot < kSlots ? partners_[slot] : nullptr;
}

FileSource* PartnerManager::testSource() {
  Guard guard(lock_);
  return test_;
}

uint32_t PartnerManager::trialTime() {
  Guard guard(lock_);
  return trialTime_;
}

uint32_t PartnerManager::backoff() {
  Guard guard(lock_);
  return backoff_;
}

bool PartnerManager::testSlotFree() {
  Guard guard(lock_);
  return TransferSettings::hordeEnabled() && !test_;
}

int PartnerManager::count() {
  Guard guard(lock_);
  int filled = test_ ? 1 : 0;
  for (FileSource* source : partners_) filled += source ? 1 : 0;
  return filled;
}

// The sources are not told and their Peers keep the partner flag; this only forgets.
void PartnerManager::reset() {
  Guard guard(lock_);
  for (int i = 0; i < kSlots; ++i) empty(i);
  clearTest();
  backoff_ = 0;
  horde_.reset();
}

bool PartnerManager::isPartnerPeer(Peer* peer) {
  Guard guard(lock_);
  if (!peer) return false;
  // The three slots are spelled out here, in isPartnerSource, doTask and setHordeEnabled, so a
  // change of kSlots must be carried to each of them.
  for (FileSource* source : {partners_[0], partners_[1], partners_[2], test_})
    if (source && (source->getPeer() == peer || sameUser(source, peer))) return true;
  return false;
}

// Two clients that fetch from each other usually hold two connections, one
// made by each side; a partner asks for ranges over whichever its own
// source uses, so its user, not the connection, makes it a partner.
bool PartnerManager::sameUser(FileSource* source, Peer* peer) {
  SourcePeers& peers = source->peers();
  const UserMeta* user = peers.userOf(peer);
  if (!user) return false;
  // Either record is enough for a match: the one the source holds, or the one known for the
  // connection it uses.
  if (source->getUserMeta()->equals(user)) return true;
  Peer* own = source->getPeer();
  const UserMeta* ownUser = own ? peers.userOf(own) : nullptr;
  return ownUser && ownUser->equals(user);
}

bool PartnerManager::isPartnerSource(const UserMeta* user) {
  Guard guard(lock_);
  if (!user || user->hash.isZero()) return false;
  for (FileSource* source : {partners_[0], partners_[1], partners_[2], test_})
    if (source && source->getUserMeta()->hash == user->hash) return true;
  return false;
}

// ---------------------------------------------------------------- the sources' calls

bool PartnerManager::addCandidate(FileSource* source) {
  Guard guard(lock_);
  if (!source) return false;
  if (slotOf(source) < 0) {
    Download* horde = horde_.get();
    bool otherDownload = false;
    int free = -1;
    // The walk stops at the first free slot, so otherDownload is complete only when all slots are
    // filled, the one case in which it is read.
    for (int i = 0; i < kSlots && free < 0; ++i) {
      if (!partners_[i]) free = i;
      else if (partners_[i]->download() != horde) otherDownload = true;
    }
    if (free >= 0) {
      partners_[free] = source;
    } else {
      if (test_) return false;
      // With three partners from the horde download, a source of another download would lose every
      // comparison in promoteTestSlot, so a trial would be pointless.
      if (!otherDownload && source->download() != horde) return false;
      test_ = source;  // the trial clock starts once it is a partner
    }
  }
  flag(source, true);
  return true;
}

void PartnerManager::removeSource(FileSource* source) {
  Guard guard(lock_);
  if (!source) return;
  int slot = slotOf(source);
  if (slot >= 0) {
    flag(source, false);
    empty(slot);
    // The trial source inherits the vacated slot at once, without a comparison, and its trial
    // clock stops. It is not told here; promoteTestSlot does that itself through installPartner.
    if (test_) {
      partners_[slot] = test_;
      clearTest();
    }
  } else if (source == test_) {
    flag(source, false);
    clearTest();
  }
}

// A source registers as it starts asking, often before it has a connection
// (ours still connecting); the Peer it partners over may come only with the
// answer, so the flag is set again here.
void PartnerManager::trialStarted(FileSource* source) {
  Guard guard(lock_);
  if (!source || (slotOf(source) < 0 && source != test_)) return;
  flag(source, true);
  // The clock starts at 1 because 0 means stopped. With passes of 1,000 ms it reads 60,001 after
  // sixty of them, the first value above kTrialMs. A repeated call starts the trial over.
  if (source == test_) trialTime_ = 1;
}

void PartnerManager::notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb) {
  Guard guard(lock_);
  // The trial source is not in this array and hears of no crumbs until it holds a partner slot.
  for (FileSource* source : partners_)
    if (source && source->getPeer() && source->download()->fileHash == fileHash)
      source->peers().sendCrumbDone(source->getPeer(), fileHash, crumb);
}

// ---------------------------------------------------------------- the cycle

bool PartnerManager::doTask(int32_t elapsedMs) {
  if (!TransferSettings::hordeEnabled()) return false;
  Guard guard(lock_);
  // A negative elapsed time counts as 0; converted directly to unsigned it would become a huge
  // step and end the trial or the pause at once.
  const uint32_t ms = elapsedMs > 0 ? uint32_t(elapsedMs) : 0;
  if (test_ && trialTime_ != 0) {
    trialTime_ += ms;
    if (trialTime_ > kTrialMs) {
      trialTime_ = 0;
      promoteTestSlot(test_);
    }
  }
  Download* horde = horde_.get();
  if (!horde) return false;
  const bool free = !partners_[0] || !partners_[1] || !partners_[2];
  if (backoff_ == 0) {
    if (test_) return false;
    // chooseCandidate needs the horde download locked, and the same hold covers the call into the
    // candidate, which is one of its sources.
    Download::Hold hold(horde);
    FileSource* candidate = chooseCandidate(free);
    // As with the trial clock, 1 marks the pause as running; later passes add to it until it
    // exceeds kNoRoomPauseMs and returns to 0.
    if (candidate && candidate->askPartner() == SourcePeers::kNoRoom) backoff_ = 1;
    return false;
  }
  backoff_ += ms;
  if (backoff_ > kNoRoomPauseMs) backoff_ = 0;
  return false;
}

FileSource* PartnerManager::chooseCandidate(bool slotFree) {
  Guard guard(lock_);
  Download* horde = horde_.get();
  if (!horde) return nullptr;
  FileSource* kept = nullptr;
  double best = 0.0;
  LLIterator walk(horde->getSources());
  while (auto* listed = static_cast<FileSourceInterface*>(walk.next())) {
    auto* source = dynamic_cast<FileSource*>(listed);
    if (!source || isPartnerSource(source->getUserMeta())) continue;
    // Starting from 0.0 with a strict comparison leaves out scores of zero or less and keeps the
    // first of equals.
    const double score = source->partnerScore(slotFree);
    if (score > best) {
      best = score;
      kept = source;
    }
    // An unmeasured source ends the walk even if a later one would score higher: with 40, 100 and
    // 250 in list order, the second is taken.
    if (kept && best == kUnmeasuredScore) break;
  }
  return kept;
}

int PartnerManager::compareSources(FileSource* a, FileSource* b) {
  if (!a || !b) return kNone;
  Download* horde = horde_.get();
  const bool aHorde = a->download() == horde, bHorde = b->download() == horde;
  if (!aHorde && bHorde) return kSecondStronger;
  if (aHorde && !bHorde) return kFirstStronger;
  // Equal speeds favour b. promoteTestSlot passes the partner as b, so a tie does not displace it.
  return b->getSpeed() >= a->getSpeed() ? kSecondStronger : kFirstStronger;
}

bool PartnerManager::installPartner(int slot, FileSource* t) {
  if (locked(t, [t] { return t->becomePartner(nullptr, true); })) {
    flag(t, true);
    return true;
  }
  // The slot is emptied only if it still holds t, since calls made back during becomePartner may
  // have changed it.
  if (partners_[slot] == t) empty(slot);
  locked(t, [t] { t->dropPartner(); });
  return false;
}

bool PartnerManager::promoteTestSlot(FileSource* t) {
  Guard guard(lock_);
  if (!t) return false;
  if (slotOf(t) >= 0) return true;
  trialTime_ = 0;
  for (int i = 0; i < kSlots; ++i) {
    if (partners_[i]) continue;
    partners_[i] = t;
    // Leaving the trial slot before becomePartner runs keeps t from being held in two places.
    if (test_ == t) clearTest();
    return installPartner(i, t);
  }
  // The search begins with t itself as the weakest. For horde sources with t at 30 and partners at
  // 50, 20 and 10, it passes the first, moves to slot 1, then to slot 2, whose partner is
  // replaced.
  FileSource* weakest = t;
  int slot = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (compareSources(weakest, partners_[i]) == kFirstStronger) {
      weakest = partners_[i];
      slot = i;
    }
  }
  // No partner was weaker, so t itself goes. The trial slot is not cleared here; that is left to
  // removeSource when t leaves its partner state.
  if (slot < 0) {
    locked(t, [this, t] {
      t->partnerSpeedValid = true;
      t->partnerBackoff = 1;
      flag(t, false);
      t->dropPartner();
    });
    return false;
  }
  FileSource* loser = partners_[slot];
  if (loser->download() == horde_.get()) loser->partnerSpeedValid = true;
  // This moves the trial source into the slot before the loser is told, so a removeSource call
  // from the loser finds it in no slot and changes nothing.
  removeSource(loser);
  locked(loser, [loser] { loser->dropPartner(); });
  // The slot is read again because its content now comes from removeSource; it is null when no
  // source was on trial.
  FileSource* taken = partners_[slot];
  return taken && installPartner(slot, taken);
}

// ---------------------------------------------------------------- other clients

bool PartnerManager::offer(FileSourceInterface* offered, Peer* asker) {
  auto* source = dynamic_cast<FileSource*>(offered);
  if (!TransferSettings::hordeEnabled() || !source) return false;
  Guard guard(lock_);
  if (slotOf(source) >= 0) return true;
  return locked(source, [this, source, asker] {
    // Both sides asked at once, and our question put the source on trial
    // here: the peer's question answers ours. (Refused, each side would
    // refuse the other.)
    const bool asking = source == test_ && source->getStateCode() != FSS_PARTNER;
    if (!asking && !addCandidate(source)) return false;
    if (source->becomePartner(asker, true)) {
      // The source may have taken asker as its connection only now, so the flag is set again, and
      // the clock starts if it is on trial.
      trialStarted(source);
      return true;
    }
    removeSource(source);
    return false;
  });
}

void PartnerManager::partnerAccepted(const UniqueID& fileHash, Peer* peer) {
  (void)fileHash;
  Guard guard(lock_);
  if (!peer) return;
  // Each partner source judges by itself whether the answer concerns it; the first that takes it
  // ends the search, before the trial source is tried.
  for (FileSource* source : partners_)
    if (source && locked(source, [source, peer] { return source->becomePartner(peer, false); })) return;
  if (!test_) {
    dropPeer(peer);
    return;
  }
  FileSource* t = test_;
  locked(t, [t, peer] { t->becomePartner(peer, false); });
}

void PartnerManager::partnerRefused(const UniqueID& fileHash, Peer* peer) {
  (void)fileHash;
  Guard guard(lock_);
  if (!peer) return;
  FileSource* refused = nullptr;
  const int slot = slotOfPeer(peer);
  if (slot >= 0) {
    refused = partners_[slot];
    refused->partnerSpeedValid = false;
    // A trial source moves up into the slot; without one this stores null and leaves the slot
    // empty.
    partners_[slot] = test_;
    clearTest();
  } else if (test_ && test_->getPeer() == peer) {
    refused = test_;
    clearTest();
  } else {
    return;
  }
  flag(refused, false);
  locked(refused, [refused] { refused->dropPartner(); });
}

void PartnerManager::dropPeer(Peer* peer) {
  Guard guard(lock_);
  const int slot = slotOfPeer(peer);
  if (slot < 0) return;
  FileSource* source = partners_[slot];
  flag(source, false);
  // Unlike removeSource, this leaves the trial source where it is; it finds the free slot when its
  // trial ends.
  empty(slot);
  locked(source, [source] { source->dropPartner(); });
}

// ---------------------------------------------------------------- the horde download

void PartnerManager::setHighest(Download* download, bool quiet) {
  if (download) {
    if (TransferSettings::hordeEnabled()) horde_.raise(download);
    return;
  }
  {
    Guard guard(lock_);
    Download* horde = horde_.get();
    // The caller holds the horde download's lock.
    if (horde && test_ && test_->download() == horde) test_->dropPartner();
  }
  horde_.clear();
  if (!quiet) messageQ.post(IMSG_SELECTACTIVE, uintptr_t{0});
}

void PartnerManager::downloadRemoved(Download* download) {
  if (horde_.forget(download)) messageQ.post(IMSG_SELECTACTIVE, uintptr_t{0});
}

void PartnerManager::setHordeEnabled(bool enabled) {
  if (enabled == TransferSettings::hordeEnabled()) return;
  // The setting is written before the drops, so offer and doTask already refuse new partners while
  // the held ones are leaving.
  TransferSettings::setHordeEnabled(enabled);
  if (enabled) {
    messageQ.post(IMSG_SELECTACTIVE, uintptr_t{1});
    return;
  }
  Guard guard(lock_);
  // Each drop may move the trial source into the slot just emptied: every
  // source held now is told, wherever it has moved.
  std::vector<FileSource*> held;
  for (FileSource* source : {partners_[0], partners_[1], partners_[2], test_})
    if (source) held.push_back(source);
  for (FileSource* source : held)
    locked(source, [source] {
      source->partnerSpeedValid = true;
      source->dropPartner();
    });
  horde_.switchOff();
}

void PartnerManager::print() {
  Guard guard(lock_);
  mainUI->report("Partners: ");
  Download* horde = horde_.get();
  if (horde)
    mainUI->report("Highest: %s", text(horde->getName()).c_str());
  else
    mainUI->report("Highest: NULL");
  if (test_)
    mainUI->report("testSlot: %s", describe(test_).c_str());
  else
    mainUI->report("testSlot: NULL");
  for (int i = 0; i < kSlots; ++i) {
    if (partners_[i])
      mainUI->report("%d) %s", i, describe(partners_[i]).c_str());
    else
      mainUI->report("%d) NULL", i);
  }
}
