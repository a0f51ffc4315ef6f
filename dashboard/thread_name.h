// Names the calling thread, as tools list it (15 characters at most).
#pragma once

#include <pthread.h>

namespace zf::dashboard {

inline void name_this_thread(const char* name) {
#ifdef __APPLE__
  pthread_setname_np(name);
#elif defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

}  // namespace zf::dashboard
