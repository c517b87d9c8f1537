/*
 * Keeps two intrusive singly linked lists, one of initialisers and one of those that also prepare
 * a thread, and walks them at start-up and shutdown. Constructors push and destructors unlink, so
 * the lists refer to living objects without owning them; a thread initialiser sits in both.
 */
#include "i4min/init/init.h"

namespace {

constexpr int kLowestLevel = 0;
constexpr int kHighestLevel = 9;

// Zero-initialised before any static object is built, so registration works
// from any global constructor.
i4_init_class* initHead = nullptr;
i4_thread_init_class* threadInitHead = nullptr;
bool initialised = false;

// Splices item out of the singly linked list starting at head.
template <typename T>
void unlink(T*& head, T* item, T* T::*next) {
  // link points at the pointer that leads to the current node, so the head and inner nodes are
  // removed the same way.
  for (T** link = &head; *link; link = &((*link)->*next)) {
    if (*link == item) {
      *link = item->*next;
      item->*next = nullptr;
      return;
    }
  }
}

}  // namespace

i4_init_class::i4_init_class() : next_init_(initHead) { initHead = this; }

i4_init_class::~i4_init_class() { unlink(initHead, this, &i4_init_class::next_init_); }

i4_thread_init_class::i4_thread_init_class() : next_thread_init_(threadInitHead) {
  threadInitHead = this;
}

i4_thread_init_class::~i4_thread_init_class() {
  unlink(threadInitHead, this, &i4_thread_init_class::next_thread_init_);
}

void i4_init() {
  for (int level = kLowestLevel; level <= kHighestLevel; level++) {
    // priority() is asked here and not at registration, because a virtual call from the base
    // constructor would not reach the derived override.
    for (i4_init_class* p = initHead; p; p = p->next_init_)
      if (p->priority() == level) p->init();
    if (level == kLowestLevel) initialised = true;
  }
  i4_init_threads();
}

void i4_uninit() {
  i4_uninit_threads();
  for (int level = kHighestLevel; level >= kLowestLevel; level--)
    for (i4_init_class* p = initHead; p; p = p->next_init_)
      if (p->priority() == level) p->uninit();
  initialised = false;
}

void i4_init_threads() {
  for (i4_thread_init_class* p = threadInitHead; p; p = p->next_thread_init_) p->init_thread();
}

void i4_uninit_threads() {
  for (i4_thread_init_class* p = threadInitHead; p; p = p->next_thread_init_) p->uninit_thread();
}

bool i4_is_initialised() { return initialised; }
