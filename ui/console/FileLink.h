// A file link as the console's "dllink" reads it: the text after the command
// word, fields separated by '|'.
//
// link    := prefix '|' type '|' rest
// prefix  := text not empty; its part before the first ':' (the scheme)
//            ends in "qx3v"
// type    := "file" | "server"
// file    := name '|' size '|' hash { '|' option }
// name    := the file name, URL-encoded ('+' a blank, '%' and two characters
//            a byte); not empty, also once decoded
// size    := a number (fraction and exponent allowed) whose whole part is
//            1 to 4,294,967,295
// hash    := 32 hexadecimal digits
// option  := "s=" source-text            -- a source, kept in order
//          | "p=" hash { ':' hash }      -- the part hashes; a later one wins
//          | anything else               -- ignored
// server  := address '|' port            -- port empty: 4661
//
// Part hashes are read while each is 32 hexadecimal digits; they are kept
// only when there is one per part and they give the file hash (the MD4 of
// their concatenation; for one part, the part hash itself), since part
// hashes that do not would fail those parts for ever.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/UniqueID.h"

class FileMeta;

struct FileLink {
  enum class Kind {
    None,      // no file link at all (no prefix, another scheme): said nothing
    Invalid,   // "This is not a valid qx3v-link."
    ZeroSize,  // "Invalid qx3v-link with 0 size."
    BadHash,   // "Invalid hash in qx3v-link."
    File,      // a file: the fields below are set
    Server,    // a server link
  };

  // Reads text (the line after the command word; null: nothing) into out.
  // Any thread; no shared state.
  static Kind parse(const char* text, FileLink& out);
  // The fields of text between '|', empty ones included; the first is what
  // comes before the first '|'.
  static std::vector<std::string_view> fields(std::string_view text);
  // A new record of the file: name tag, size, file hash and the part hashes
  // when they are kept. The caller owns it.
  FileMeta* makeRecord() const;

  std::string name;  // decoded
  uint32_t size = 0;
  UniqueID hash;
  std::vector<UniqueID> partHashes;  // empty, or one per part giving hash
  std::vector<std::string> sources;  // texts after "s=", in order
  std::string serverAddress;         // a server link's fields, as given
  std::string serverPort;
};
