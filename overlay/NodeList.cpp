#include "overlay/NodeList.h"

#include "core/meta/SafeFile.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLStringTable.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"

namespace {

// Read only by closerToSortTarget, written only by sortByDistance just before
// its sort; both run on the task thread.
UniqueID sortTarget;

Node* nodeOf(void* item) { return static_cast<Node*>(item); }

void reportMessage(const char* key, const char* fallback) {
  i4_str text(fallback);
  xmlStringTable.lookup(key, text);
  mainUI->report("%s", text.c_str());
}

}  // namespace

NodeList::~NodeList() { deleteAll(); }

template <typename Match>
Node* NodeList::firstMatch(Match match) {
  LLNode* cursor = nullptr;
  while (void* item = next(cursor)) {
    if (match(nodeOf(item))) return nodeOf(item);
  }
  return nullptr;
}

Node* NodeList::findById(const Node* node) {
  if (node == nullptr) return nullptr;
  return firstMatch([&](const Node* n) { return n->sameId(node); });
}

Node* NodeList::findByAddress(uint32_t ip, uint32_t port) {
  return firstMatch([&](const Node* n) { return n->ip == ip && n->port == port; });
}

bool NodeList::removeAndDelete(Node* node) {
  if (node == nullptr) return false;
  remove(node);
  delete node;
  return true;
}

bool NodeList::removeById(const Node* node) { return removeAndDelete(findById(node)); }

bool NodeList::removeByAddress(uint32_t ip, uint32_t port) {
  return removeAndDelete(findByAddress(ip, port));
}

Node* NodeList::addCopy(const Node* node) {
  if (node == nullptr) return nullptr;
  Node* copy = new Node(*node);
  add(copy);
  return copy;
}

Node* NodeList::addOrUpdateAt(const Node* node, bool front) {
  if (node == nullptr) return nullptr;
  if (Node* present = findById(node)) {
    present->copyFrom(node);
    return present;
  }
  Node* copy = new Node(*node);
  if (front) {
    addFirst(copy);
  } else {
    add(copy);
  }
  return copy;
}

Node* NodeList::addOrUpdate(const Node* node) { return addOrUpdateAt(node, false); }

Node* NodeList::addOrUpdateFirst(const Node* node) { return addOrUpdateAt(node, true); }

void NodeList::trim(uint32_t n) {
  while (size() > n) delete nodeOf(removeAt(static_cast<int32_t>(n)));
}

void NodeList::deleteAll() {
  LLNode* cursor = nullptr;
  while (void* item = next(cursor)) delete nodeOf(item);
  clear();
}

void NodeList::sortByDistance(const UniqueID& target) {
  sortTarget = target;
  sortBy(closerToSortTarget);
}

bool NodeList::write(i4_file* file, uint32_t max) {
  uint32_t count = size() < max ? size() : max;
  bool whole = file->write_32(count) == 4;
  LLNode* cursor = nullptr;
  for (uint32_t i = 0; i < count; ++i) whole = nodeOf(next(cursor))->write(file) && whole;
  return whole;
}

void NodeList::read(i4_file* file) {
  // Unsigned: a count with its top bit set lies, and reading stops at the
  // first record that is not there.
  uint32_t count = file->read_32();
  for (uint32_t i = 0; i < count; ++i) {
    NodeRecord record;
    record.read(file);
    Node* node = new Node();
    record.copyTo(*node);
    add(node);
  }
}

bool NodeList::save(const char* path, uint32_t max) {
  // The whole form is made in memory and handed over in one write.
  i4_ram_file_class form(nullptr, 0, 4096);
  bool saved = write(&form, max);
  i4_safe_file file(path, I4_FILE_WRITE | I4_FILE_TRUNCATE);
  if (file.file() == nullptr) {
    file.close();  // says the previous file is kept, before the list's own line
    saved = false;
  } else {
    int length = static_cast<int>(form.size());
    if (!saved || file.file()->write(form.buffer(), length) != length) file.abandon();
    saved = file.close() && saved;
  }
  i4_free(form.buffer());
  if (!saved) reportMessage("errorSavingNodeList", "error saving NodeList");
  return saved;
}

bool NodeList::load(const char* path) {
  i4_safe_file file(path, I4_FILE_READ);
  if (file.file() == nullptr) return true;
  try {
    read(file.file());
    // Bytes after the last record: the count said fewer than were saved.
    if (file.file()->tell() == file.file()->size()) return true;
  } catch (const i4_err&) {
  }
  reportMessage("errorLoadingNodeList", "error loading NodeList");
  // The nodes read stay; the next save would hold only those.
  file.close();
  i4_safe_file::keepAside(path);
  return false;
}

bool closerToSortTarget(void* a, void* b) {
  if (a == nullptr) return false;
  if (b == nullptr) return true;
  return isCloser(sortTarget, nodeOf(a)->id, nodeOf(b)->id);
}
