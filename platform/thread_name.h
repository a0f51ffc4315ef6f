// Names the calling thread, as tools list it. Linux refuses a name longer
// than 15 characters as a whole, so only its first 15 are given there.
#pragma once

#include <pthread.h>

#include <string>

namespace zf::platform {

inline void name_this_thread(const char* name) {
#ifdef __APPLE__
  pthread_setname_np(name);
#elif defined(__linux__)
  pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
#else
  (void)name;
#endif
}

}  // namespace zf::platform
