#include "download/FileSource.h"

void FileSourceInterface::getRequests(uint32_t starts[3], uint32_t ends[3]) {
  for (int i = 0; i < 3; ++i) starts[i] = ends[i] = 0;
}

FileSource::FileSource(const UserMeta* user, Download* download, Peer* peer) {
  (void)download, (void)peer;
  if (user) user_.copyFrom(user);
}
