/*
 * Answers 0 to every request; the destructor calls an empty close.
 */
#include "i4min/net/http_connection.h"

i4_HttpConnection::~i4_HttpConnection() { close(); }

int i4_HttpConnection::get(const char*, i4_str&) { return 0; }
