/*
 * Binds a gateway's calls into a set of callables that share one plain pointer to it; the own ID
 * is instead read from the global flockLocal at each call.
 */
#include "overlay/TesterParts.h"

#include "overlay/FlockGateway.h"
#include "overlay/FlockLocal.h"

TesterParts TesterParts::of(FlockGateway& gateway) {
  TesterParts parts;
  FlockGateway* g = &gateway;
  parts.publish = [g](const Service& entry) { g->publishService(entry, false, 1.0f, nullptr); };
  parts.search = [g](ServiceSearch* search, ResultCallback* callback, int32_t wanted) {
    g->search(search, callback, wanted);
  };
  parts.directory = [g] { return &g->directory(); };
  parts.contacts = [g] { return g->contacts(); };
  parts.ownId = [] { return flockLocal.id(); };
  return parts;
}
