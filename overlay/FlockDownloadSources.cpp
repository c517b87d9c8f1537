/*
 * Paces one download's index searches and turns their answers into sources. A timer grows through
 * addTime, askForSources weighs it against the number of known sources, and answers come back to
 * the shared dispatcher, which passes usable ones on through the host hook of flockGateway.
 */
#include "overlay/FlockDownloadSources.h"

#include <cstring>

#include "core/meta/MetaTag.h"
#include "core/meta/UserMeta.h"
#include "overlay/FlockGateway.h"
#include "overlay/LocationLink.h"

SourcesDispatcher sourcesDispatcher;

void FlockDownloadSources::askForSources(const UniqueID& hash, uint32_t count) {
  if (gateway_.getFirewallStatus() == FlockGateway::kUndecided) return;
  // With 2 sources known the bonus is 3 x 120000 = 360000, so a search is due once timer_ reaches
  // 840000.
  uint32_t bonus = count < kFewSources ? (kFewSources - count) * kBonusPerMissingMs : 0;
  if (timer_ + bonus < kPeriodMs) return;
  // Held by the search alone, which drops it at its end.
  gateway_.search(new ServiceSearch(hash), &sourcesDispatcher, FlockGateway::kSearchNodes);
  timer_ = 0;
}

void FlockDownloadSources::addTime(int32_t elapsedMs) {
  if (elapsedMs <= 0) return;
  uint64_t grown = static_cast<uint64_t>(timer_) + static_cast<uint32_t>(elapsedMs);
  // The cap bounds timer_ + bonus in askForSources at 1200000 + 600000.
  timer_ = grown > kPeriodMs ? kPeriodMs : static_cast<uint32_t>(grown);
}

void SourcesDispatcher::onResult(Service* service) {
  FlockGateway* gateway = flockGateway;
  if (service == nullptr || gateway == nullptr || !gateway->host().addSource) return;
  UserMeta source;
  if (sourceOf(*service, gateway->getFirewallStatus(), source)) gateway->host().addSource(service->serviceId, &source);
}

bool SourcesDispatcher::sourceOf(Service& entry, uint8_t ownStatus, UserMeta& source) {
  const auto* text = static_cast<const char*>(entry.getValue("loc", TAGTYPE_STRING));
  LocationLink link;
  if (text == nullptr || !LocationLink::parse(std::string_view(text, std::strlen(text)), link)) return false;
  // Only a node that the peer can connect to can have it call back.
  if (link.firewalled && ownStatus != FlockGateway::kOpen) return false;
  link.fillUser(source);
  return true;
}
