// One object of type T per thread, made on its first use in that thread and
// destroyed when the thread ends. Elsewhere that is a thread_local; mingw-w64
// frees a thread_local's storage before its destructor has run at thread
// end, so there the object lives on the heap behind a thread key of its own,
// whose destructor is the one to end it.
#pragma once

#if defined(_WIN32)
#include <pthread.h>
#endif

namespace zf::platform {

template <typename T>
T& per_thread() {
#if defined(_WIN32)
  static const pthread_key_t key = [] {
    pthread_key_t made;
    pthread_key_create(&made, [](void* object) { delete static_cast<T*>(object); });
    return made;
  }();
  void* object = pthread_getspecific(key);
  if (object == nullptr) {
    object = new T();
    pthread_setspecific(key, object);
  }
  return *static_cast<T*>(object);
#else
  thread_local T object;
  return object;
#endif
}

}  // namespace zf::platform
