// The link protocols through which a download reaches sources other than
// peers (web servers given by a link).
#pragma once

class Download;
class FileSourceInterface;

class ProtocolManager {
 public:
  // Whether text begins with scheme followed by ':', letters in any case.
  // False for null. Any thread.
  static bool matchScheme(const char* text, const char* scheme);
  // STAND-IN until link sources are built: no protocol takes a link, so the
  // answer is always null. The caller would own a source made.
  static FileSourceInterface* createSource(const char* link, Download* download);
};
