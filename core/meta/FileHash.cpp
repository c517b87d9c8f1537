#include "core/meta/FileHash.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/meta/FileMeta.h"
#include "core/util/LL.h"
#include "core/util/UniqueID.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/file/file_system.h"

namespace {

// Files are read in pieces of this size through a stack buffer: large enough
// that the system calls and copies cost little beside the digests, small
// enough to stay in the processor's cache while both digests pass over it.
constexpr uint32_t READ_PIECE = 1 << 16;
// Sizes from here on cannot be expressed in the 32-bit formats.
constexpr uint64_t TOO_LARGE = uint64_t(1) << 32;

}  // namespace

HashJob::HashJob() { MD4Init(&partContext); }

HashJob::~HashJob() { delete file; }

// ------------------------------------------------------- the whole-file check

bool md4OfNextPart(UniqueID& out, FILE* f, uint32_t partKiB) {
  uint8_t buffer[READ_PIECE];
  uint64_t budget = uint64_t(partKiB) * 1024;
  bool readSome = false;
  MD4Context context;
  MD4Init(&context);
  while (budget > 0) {
    size_t want = size_t(std::min<uint64_t>(READ_PIECE, budget));
    size_t got = fread(buffer, 1, want, f);
    if (got == 0) break;
    MD4Update(&context, buffer, uint32_t(got));
    budget -= got;
    readSome = true;
  }
  MD4Final(&context, out.data);
  return readSome;
}

void md4OfHashes(const UniqueID* hashes, uint32_t count, UniqueID& out) {
  MD4Context context;
  for (uint32_t i = 0; i < count; ++i) MD4Update(&context, hashes[i].data, sizeof hashes[i].data);
  MD4Final(&context, out.data);
}

bool combinePartHashes(UniqueID& out, uint32_t count, LL& list) {
  if (count < 2) {
    auto* first = static_cast<UniqueID*>(list.firstItem());
    if (!first) return false;
    out = *first;
    list.remove(first);
    delete first;
    return true;
  }
  MD4Context context;
  MD4Init(&context);
  LLNode* cursor = nullptr;
  while (auto* part = static_cast<UniqueID*>(list.next(cursor))) {
    MD4Update(&context, part->data, sizeof part->data);
  }
  MD4Final(&context, out.data);
  return true;
}

HashCheck hashFileInParts(UniqueID& out, const char* path, uint32_t partKiB, LL& list) {
  if (!path) return HashCheck::NotHashed;
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path, "rb"), fclose);
  if (!f) return HashCheck::NotHashed;
  struct stat status;
  if (fstat(fileno(f.get()), &status) != 0) return HashCheck::ReadError;
  uint64_t expected = uint64_t(status.st_size);
  if (expected >= TOO_LARGE) return HashCheck::NotHashed;
  // Pieces as large as the stdio buffer are read straight into the caller's
  // buffer, without a copy through stdio's own.
  setvbuf(f.get(), nullptr, _IOFBF, READ_PIECE);

  uint32_t count = 0;
  for (;;) {
    auto* part = new UniqueID();
    if (!md4OfNextPart(*part, f.get(), partKiB)) {
      delete part;
      break;
    }
    list.add(part);
    ++count;
  }
  // A read error, or a file that changed its length meanwhile, says nothing
  // about the content: that is not a mismatch.
  off_t readTo = ftello(f.get());
  if (ferror(f.get()) || readTo < 0 || uint64_t(readTo) != expected) return HashCheck::ReadError;
  return combinePartHashes(out, count, list) ? HashCheck::Hashed : HashCheck::NotHashed;
}

// ------------------------------------------------------ the resumable hashing

namespace {

// The size of the open file, 64 bits wide so that a file of 4 GiB or more is
// recognised instead of wrapping.
uint64_t openFileSize(i4_file* file) {
  auto* unixFile = dynamic_cast<i4_unix_file_class*>(file);
  struct stat status;
  if (unixFile && fstat(unixFile->descriptor(), &status) == 0) return uint64_t(status.st_size);
  return file->size();
}

// Reads exactly n bytes from offset on, however the system splits them;
// false when the file ends or fails first.
bool readFullyAt(i4_file* file, uint32_t offset, uint8_t* buffer, int n) {
  for (int got = 0; got < n;) {
    int step = file->read_at(offset + uint32_t(got), buffer + got, n - got);
    if (step <= 0) return false;
    got += step;
  }
  return true;
}

}  // namespace

FileMeta::FileMeta(const char* filePath, HashJob& job) {
  if (!filePath) i4_error("couldn't open");
  path = filePath;
  i4_str dir(""), base(""), extension("");
  i4_split_path(filePath, dir, base, extension);
  i4_str fileName(base);
  if (!isEmptyString(extension)) {
    fileName += ".";
    fileName += extension.c_str();
  }
  setName(fileName.c_str());

  i4_file* file = i4_open_file(filePath, I4_FILE_READ);
  if (!file) i4_error("couldn't open");
  prepareHashing(file, job);
}

FileMeta::FileMeta(const char* filePath, const char* fileName, i4_file* opened, HashJob& job) {
  if (!opened) i4_error("couldn't open");
  path = filePath;
  setName(fileName);
  prepareHashing(opened, job);
}

void FileMeta::prepareHashing(i4_file* file, HashJob& job) {
  uint64_t size = openFileSize(file);
  if (size >= TOO_LARGE) {
    delete file;
    i4_error("file too large to hash");
  }
  job.file = file;
  job.fileSize = uint32_t(size);
  job.position = 0;
  job.nextPart = job.nextCrumb = 0;
  setFileSize(job.fileSize);
  job.partCount = int32_t(partCount());
  job.crumbCount = int32_t(crumbCount());
  if (job.partCount > 1) setPartArray(new UniqueID[job.partCount], job.partCount);
  if (job.crumbCount > 1) {
    size_t bytes = size_t(job.crumbCount) * CRUMB_HASH_SIZE;
    setCrumbArray(new uint8_t[bytes](), job.crumbCount);
  }
}

bool FileMeta::hashFile(HashJob& job) {
  if (!job.file) i4_error("no file to hash");
  uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(job.position) + CRUMB_SIZE, job.fileSize));
  if (job.nextCrumb == 0) MD4Init(&job.partContext);
  MD4Context crumbContext;
  bool crumbs = crumbHashes_ != nullptr;
  uint8_t buffer[READ_PIECE];
  while (job.position < end) {
    int n = int(std::min<uint32_t>(READ_PIECE, end - job.position));
    if (!readFullyAt(job.file, job.position, buffer, n)) i4_error("not all read");
    job.position += n;
    if (crumbs) {
      MD4UpdateBoth(&job.partContext, &crumbContext, buffer, n);
    } else {
      MD4Update(&job.partContext, buffer, n);
    }
  }
  if (crumbs) {
    uint8_t digest[16];
    MD4Final(&crumbContext, digest);
    if (uint32_t(job.nextCrumb) < crumbHashCount_) {
      memcpy(crumbHashes_ + size_t(job.nextCrumb) * CRUMB_HASH_SIZE, digest, CRUMB_HASH_SIZE);
    }
    ++job.nextCrumb;
  }
  if (job.position % PART_SIZE != 0 && job.position != job.fileSize) return true;
  if (partHashes_) {
    if (uint32_t(job.nextPart) < partHashCount_) MD4Final(&job.partContext, partHashes_[job.nextPart].data);
    ++job.nextPart;
    MD4Init(&job.partContext);
  }
  if (job.position != job.fileSize) return true;
  if (partHashes_) {
    md4OfHashes(partHashes_, partHashCount_, fileHash);
  } else {
    MD4Final(&job.partContext, fileHash.data);
  }
  return false;
}
