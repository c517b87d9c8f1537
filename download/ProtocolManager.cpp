#include "download/ProtocolManager.h"

#include <cctype>

bool ProtocolManager::matchScheme(const char* text, const char* scheme) {
  if (!text || !scheme) return false;
  for (; *scheme; ++text, ++scheme)
    if (!*text || std::tolower(static_cast<unsigned char>(*text)) != std::tolower(static_cast<unsigned char>(*scheme)))
      return false;
  return *text == ':';
}

FileSourceInterface* ProtocolManager::createSource(const char* link, Download* download) {
  (void)link, (void)download;
  return nullptr;
}
