/*
 * Turns a link into a download source by asking the added protocol handlers in order and wrapping
 * the first source one of them makes. The same handlers are ticked on each pass of the task
 * thread. Until init has run there is no HTTP handler among them and the global manager pointer is
 * not set.
 */
#include "download/ProtocolManager.h"

#include <cctype>
#include <cstring>

#include "download/Download.h"
#include "download/HttpSource.h"

ProtocolManager* protocolManager = nullptr;

void OtherSourceInterface::getRange(uint32_t starts[3], uint32_t ends[3]) {
  for (int i = 0; i < 3; ++i) starts[i] = ends[i] = 0;
}

BoolArray* OtherFileSource::getFileStatus() {
  DownloadInterface* download = source_->getDownload();
  if (!download) return nullptr;
  uint32_t count = download->getCrumbCount();
  crumbs_ = BoolArray(count);
  const uint8_t* map = source_->getCrumbMap();
  for (uint32_t i = 0; i < count; ++i)
    if (!map || map[i]) crumbs_.set(i, true);
  return &crumbs_;
}

ProtocolManager::~ProtocolManager() {
  // Stopping comes before the delete below because http_ is in this list too once init has run.
  // The other handlers are not deleted here and must still be alive.
  for (uint32_t i = 0; auto* handler = static_cast<ProtocolInterface*>(handlers_.get(i)); ++i) handler->stop();
  delete http_;
  if (protocolManager == this) protocolManager = nullptr;
}

void ProtocolManager::init() {
  http_ = new HttpProtocol();
  addProtocol(http_);
  protocolManager = this;
}

void ProtocolManager::addProtocol(ProtocolInterface* handler) { handlers_.add(handler); }

FileSourceInterface* ProtocolManager::createSource(DownloadInterface* download, const char* link) {
  for (uint32_t i = 0; auto* handler = static_cast<ProtocolInterface*>(handlers_.get(i)); ++i)
    if (OtherSourceInterface* source = handler->makeSource(download, link)) return new OtherFileSource(source);
  return nullptr;
}

bool ProtocolManager::doTask(int32_t elapsedMs) {
  bool busy = false;
  for (uint32_t i = 0; auto* handler = static_cast<ProtocolInterface*>(handlers_.get(i)); ++i) {
    handler->tick(elapsedMs);
    busy = handler->hasWork() || busy;
  }
  return busy;
}

int ProtocolManager::matchScheme(const char* scheme, const char* link) {
  if (!scheme || !link) return 0;
  size_t i = 0;
  // The end of link counts as a mismatch, so a link shorter than the scheme is not read past its
  // end. The casts keep tolower defined for bytes above 127.
  for (; scheme[i]; ++i)
    if (!link[i] || std::tolower(static_cast<unsigned char>(link[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
      return 0;
  return link[i] == ':' ? int(i) + 2 : 0;
}
