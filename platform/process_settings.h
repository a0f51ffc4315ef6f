// Settings of this whole process that only some systems have; where a
// system has no such setting, the call does nothing.
#pragma once

#include <filesystem>

namespace zf::platform {

// Keeps freed memory for reuse instead of handing it back to the system at
// once (glibc's trim and mmap thresholds): a process whose many threads
// allocate and free per request would otherwise pay a TLB shootdown each.
void keep_freed_memory();

// Hands what is free inside every arena back to the system (glibc's
// malloc_trim, the C runtime's _heapmin on Windows): for a quiet moment
// after a burst. The top of an arena other
// than the main one is left to the trim threshold above.
void release_freed_memory();

// Console output in UTF-8 and written as it is, without Windows' "\r\n"
// translation; on Windows a windowed program started from a console joins
// that console, and text for a console is written as UTF-16 with the wide
// console call (UTF-8 bytes go on to a file or a pipe). POSIX streams are
// bytes already.
void use_utf8_console_output();

// The directory searched for DLLs before the system's (Windows); an empty
// path restores the default search.
void set_dll_directory(const std::filesystem::path& dir);

}  // namespace zf::platform
