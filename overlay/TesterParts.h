// What the diagnostic testers use of their overlay node: publishing an own
// entry, an index search, the stored entries, the routing tree and the own
// ID. The running client hands them the gateway's (of); a test hands them a
// node of its own.
#pragma once

#include <cstdint>
#include <functional>

#include "core/util/UniqueID.h"

class ContactList;
class FlockGateway;
class ResultCallback;
class Service;
class ServiceDirectory;
class ServiceSearch;

struct TesterParts {
  // Publishes a copy of the entry as an own one.
  std::function<void(const Service& entry)> publish;
  // Starts an index search at wanted nodes; the search takes a reference
  // to search, and callback must outlive it.
  std::function<void(ServiceSearch* search, ResultCallback* callback, int32_t wanted)> search;
  // The stored entries and the routing tree; either may answer null (no
  // tree before the overlay started).
  std::function<ServiceDirectory*()> directory;
  std::function<ContactList*()> contacts;
  std::function<UniqueID()> ownId;

  // The parts of the running overlay: publishing as "testp" does (appended,
  // weight 1.0, no callback). gateway must outlive every tester using them.
  static TesterParts of(FlockGateway& gateway);
};
