#include "platform/process_settings.h"

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace zf::platform {

namespace {

bool missing(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  SetLastError(NO_ERROR);
  return GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR;
}

bool is_console(HANDLE handle) {
  DWORD mode;
  return !missing(handle) && GetConsoleMode(handle, &mode);
}

// A windowed program gets no console of its own. Started from one (cmd,
// PowerShell, a terminal under Wine) it joins it, so that what it prints
// and the console's Ctrl+C reach it as they reach a console program; a
// handle its starter gave (a file, a pipe, the null device) stays as it is.
// A character device it cannot tell from another console's handle before
// joining; after joining, one that is no console is the null device, and
// a console it joined that serves no handle is left again. Wine attaches a
// windowed program started from a console by itself (the call then says
// access denied); a missing handle is opened on that console all the same.
void attach_parent_console() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  auto settled = [](HANDLE handle) { return !missing(handle) && GetFileType(handle) != FILE_TYPE_CHAR; };
  if (settled(out) && settled(err)) return;
  const bool joined = AttachConsole(ATTACH_PARENT_PROCESS);
  if (!joined && GetLastError() != ERROR_ACCESS_DENIED) return;
  struct Stream {
    DWORD id;
    FILE* file;
    const char* device;
    const char* mode;
  };
  bool used = false;
  for (const Stream& stream : {Stream{STD_INPUT_HANDLE, stdin, "CONIN$", "r"},
                               Stream{STD_OUTPUT_HANDLE, stdout, "CONOUT$", "w"},
                               Stream{STD_ERROR_HANDLE, stderr, "CONOUT$", "w"}}) {
    HANDLE handle = GetStdHandle(stream.id);
    if (!missing(handle)) {
      used = used || is_console(handle);
      continue;
    }
    if (!std::freopen(stream.device, stream.mode, stream.file)) continue;
    SetStdHandle(stream.id, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream.file))));
    used = true;
  }
  if (joined && !used) FreeConsole();
}

// A console shows the narrow bytes of the C runtime in its own code page,
// whatever SetConsoleOutputCP says under Wine: what goes to a console is
// written with the wide call instead. The standard streams that show on the
// console write into one pipe (so that their order stays), whose reader
// turns complete UTF-8 sequences into WriteConsoleW calls; at the end of
// the process what is left is drained.
class WideConsoleWriter {
 public:
  struct Stream {
    int fd;
    FILE* file;
  };

  static void install(HANDLE standard, std::vector<Stream> streams) {
    // A copy of its own: the descriptors' handles are closed when the pipe
    // takes their place.
    HANDLE console, read_end, write_end;
    if (!DuplicateHandle(GetCurrentProcess(), standard, GetCurrentProcess(), &console, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      return;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
      CloseHandle(console);
      return;
    }
    int pipe_fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_BINARY);
    if (pipe_fd < 0) {
      CloseHandle(read_end);
      CloseHandle(write_end);
      CloseHandle(console);
      return;
    }
    std::vector<Stream> piped;
    for (const Stream& stream : streams) {
      std::fflush(stream.file);
      if (_dup2(pipe_fd, stream.fd) != 0) continue;
      // Each write reaches the console at once, as it did before the pipe.
      std::setvbuf(stream.file, nullptr, _IONBF, 0);
      piped.push_back(stream);
    }
    _close(pipe_fd);
    if (piped.empty()) {
      CloseHandle(read_end);
      CloseHandle(console);
      return;
    }
    auto* writer = new WideConsoleWriter(console, read_end, std::move(piped));
    std::thread([writer] { writer->pump(); }).detach();
    instance() = writer;
    std::atexit([] { instance()->drain(); });
  }

 private:
  WideConsoleWriter(HANDLE console, HANDLE pipe, std::vector<Stream> streams)
      : console_(console), pipe_(pipe), streams_(std::move(streams)),
        done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  static WideConsoleWriter*& instance() {
    static WideConsoleWriter* writer = nullptr;
    return writer;
  }

  // The descriptors closed end the reader once it has written the rest; a
  // copy of the pipe's end that a child inherited would keep it reading,
  // so the wait is bounded.
  void drain() {
    for (const Stream& stream : streams_) {
      std::fflush(stream.file);
      _close(stream.fd);
    }
    if (done_) WaitForSingleObject(done_, 2000);
  }

  void pump() {
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      pending.append(buffer, got);
      write(pending, complete_prefix(pending));
    }
    write(pending, pending.size());
    CloseHandle(pipe_);
    if (done_) SetEvent(done_);
  }

  // The length of `text` up to a UTF-8 sequence that a later read completes.
  static size_t complete_prefix(const std::string& text) {
    size_t end = text.size();
    for (size_t back = 1; back <= 3 && back <= end; ++back) {
      auto byte = static_cast<unsigned char>(text[end - back]);
      if ((byte & 0xC0) == 0x80) continue;
      size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return length > back ? end - back : end;
    }
    return end;
  }

  void write(std::string& pending, size_t length) {
    if (length == 0) return;
    int size = MultiByteToWideChar(CP_UTF8, 0, pending.data(), static_cast<int>(length), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, pending.data(), static_cast<int>(length), wide.data(), size);
    DWORD written = 0;
    WriteConsoleW(console_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    pending.erase(0, length);
  }

  HANDLE console_;
  HANDLE pipe_;
  std::vector<Stream> streams_;
  HANDLE done_;
};

}  // namespace

void keep_freed_memory() {}
// The C runtime's heap gives its free blocks back as HeapCompact does.
void release_freed_memory() { _heapmin(); }

// Binary mode too: text mode would turn every "\n" into "\r\n" in what
// the monitor prints for a reader that expects the POSIX bytes.
void use_utf8_console_output() {
  attach_parent_console();
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  std::vector<WideConsoleWriter::Stream> shown;
  if (is_console(out)) shown.push_back({_fileno(stdout), stdout});
  if (is_console(err)) shown.push_back({_fileno(stderr), stderr});
  if (!shown.empty()) WideConsoleWriter::install(is_console(out) ? out : err, std::move(shown));
}

void set_dll_directory(const std::filesystem::path& dir) {
  SetDllDirectoryW(dir.empty() ? nullptr : dir.c_str());
}

}  // namespace zf::platform
