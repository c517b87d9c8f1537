#include "download/FinalMove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/report/UIGateway.h"
#include "download/FileNameRule.h"
#include "i4min/file/file_copy.h"
#include "i4min/string/format.h"

namespace {

// Serialises the choice of final names among this process's moves.
std::mutex finalNameLock;

enum class Take { Done, Taken, CrossDevice, Failed };

// Gives source the name target unless target exists. A rename that refuses
// to replace, where the file system offers one; else a new link and the old
// name removed.
Take takeName(const char* source, const char* target) {
  if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return Take::Done;
  if (errno == EEXIST) return Take::Taken;
  if (errno == EXDEV) return Take::CrossDevice;
  if (errno != EINVAL && errno != ENOSYS) return Take::Failed;
  if (link(source, target) != 0) {
    if (errno == EEXIST) return Take::Taken;
    return errno == EXDEV ? Take::CrossDevice : Take::Failed;
  }
  unlink(source);
  return Take::Done;
}

// "<directory>/<component>" for k < 2, else "<directory>/<k>_<component>".
void candidate(i4_str& out, const char* directory, const char* component, unsigned k) {
  if (k < 2) {
    i4_sprintf(out, "%s%c%s", directory, '/', component);
  } else {
    i4_sprintf(out, "%s%c%u_%s", directory, '/', k, component);
  }
}

// Tries the names in order under the name lock. CrossDevice only before any
// name was taken.
Take takeFreeName(const char* source, const char* directory, const char* component, i4_str& out) {
  std::lock_guard<std::mutex> hold(finalNameLock);
  for (unsigned k = 1; k <= kLastNamePrefix; ++k) {
    candidate(out, directory, component, k);
    Take take = takeName(source, out.c_str());
    if (take != Take::Taken) return take;
  }
  return Take::Taken;
}

using Descriptor = std::unique_ptr<i4_unix_file_class>;

// A new file under a hidden scratch name in directory that no one else uses;
// null when none can be made.
Descriptor makeScratch(const char* directory, const char* component, i4_str& name) {
  for (unsigned k = 1; k <= kLastNamePrefix; ++k) {
    i4_sprintf(name, "%s%c.%u.%s.moving", directory, '/', k, component);
    Descriptor file(i4_open_descriptor(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC));
    if (file || errno != EEXIST) return file;
  }
  return nullptr;
}

// Copies the whole source to a scratch name in directory, flushed to the
// disk; false (nothing left behind) when any byte did not make it.
bool copyToScratch(const char* source, const char* directory, const char* component, i4_str& scratch) {
  Descriptor from(i4_open_descriptor(source, O_RDONLY | O_CLOEXEC));
  struct stat status;
  if (!from || fstat(from->descriptor(), &status) != 0) return false;
  Descriptor to = makeScratch(directory, component, scratch);
  if (!to) return false;
  bool complete = false;
  uint64_t copied = i4_copy_data(*from, *to, UINT64_MAX, complete);
  bool whole = complete && copied == uint64_t(status.st_size) && fsync(to->descriptor()) == 0;
  to.reset();
  if (!whole) unlink(scratch.c_str());
  return whole;
}

// The scratch copy's component: short enough that ".99." and ".moving" fit.
i4_str scratchComponent(const char* component) { return safeComponent(component, UniqueID(), 240); }

MoveOutcome outcomeOf(Take take) {
  if (take == Take::Done) return MoveOutcome::Moved;
  return take == Take::Taken ? MoveOutcome::NoFreeName : MoveOutcome::Failed;
}

}  // namespace

MoveOutcome moveWithoutReplacing(const char* source, const char* component, const char* directory,
                                 i4_str& out) {
  Take take = takeFreeName(source, directory, component, out);
  if (take == Take::CrossDevice) {
    i4_str scratch;
    if (!copyToScratch(source, directory, scratchComponent(component).c_str(), scratch)) {
      take = Take::Failed;
    } else {
      take = takeFreeName(scratch.c_str(), directory, component, out);
      if (take == Take::Done && unlink(source) != 0)
        mainUI->debug("%s stays behind beside its copy %s\n", source, out.c_str());
      if (take != Take::Done) unlink(scratch.c_str());
    }
  }
  if (take != Take::Done) out = source;
  return outcomeOf(take);
}
