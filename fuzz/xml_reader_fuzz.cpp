// The XML reader and the message table on arbitrary user-interface descriptions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/settings/XMLReader.h"
#include "core/settings/XMLStringTable.h"
#include "i4min/error/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  XMLParser parser;
  XMLStringTable table;
  try {
    table.load(parser.parse(text.c_str()));
  } catch (const i4_err&) {
    table.load(nullptr);
  }
  i4_str label("default");
  table.lookup("STRINGS_DL_STATUS_QUEUED", label);
  return 0;
}
