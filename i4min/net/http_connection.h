// The HTTP connection of the file-link command. It fetches nothing: get
// leaves the result alone and answers 0, which the command takes as "go on
// with the text it already has".
#pragma once

#include "i4min/string/string.h"

class i4_HttpConnection {
 public:
  i4_HttpConnection() = default;
  virtual ~i4_HttpConnection();

  // Answers 0 and leaves out untouched.
  int get(const char* url, i4_str& out);
  // Nothing to close.
  void close() {}
};
