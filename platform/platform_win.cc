// The Windows side of the platform seam.
//
// Everything crosses the API in UTF-16 and is UTF-8 above it. The
// environment is the process's Win32 block (GetEnvironmentVariableW): the C
// runtime's copy would drop a variable set to "" and miss what
// SetEnvironmentVariableW set. Windows has no SIGTERM: a termination request
// sets the named event "Local\zelor-fenwa-stop-<pid>" when the process made
// one to be asked for an orderly stop; any other process ends at once, as a
// POSIX process without a SIGTERM handler does.
#include "platform/platform.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/command_line_win.h"
#include "platform/desktop.h"
#include "platform/stop_event_win.h"
#include "platform/utf16_win.h"

namespace zf::platform {

namespace fs = std::filesystem;

namespace {

// The exit statuses of a terminated and a killed process, as 128 + SIGTERM
// and 128 + SIGKILL read on POSIX.
constexpr UINT kTerminatedStatus = 143;
constexpr UINT kKilledStatus = 137;

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

Handle inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return {};
  return Handle(copy);
}

Handle open_append(const fs::path& path) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error("open " + narrow(path.wstring()));
  return Handle(handle);
}

Handle open_null() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, 0, nullptr));
}

// Starts argv with the given standard handles (each inheritable, or null for
// none) and only those inherited; the program is searched as CreateProcessW
// searches (its own directory, the system's, PATH), like execvp.
PROCESS_INFORMATION create_process(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err,
                                   const fs::path& working_dir) {
  std::wstring line = command_line(argv);
  std::vector<HANDLE> handles;
  for (HANDLE handle : {in, out, err}) {
    if (handle && std::find(handles.begin(), handles.end(), handle) == handles.end()) handles.push_back(handle);
  }
  HandleList inherited(handles);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = inherited.get();
  PROCESS_INFORMATION process{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (inherited.get() ? EXTENDED_STARTUPINFO_PRESENT : 0);
  std::wstring dir = working_dir.wstring();
  // Wine under load now and then refuses a start with ERROR_INTERNAL_ERROR
  // and takes the same start a moment later: a few tries, that error only.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherited.get() ? TRUE : FALSE, flags, nullptr,
                       dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &process))
      break;
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) throw_last_error("spawn " + argv.front());
    Sleep(100);
  }
  CloseHandle(process.hThread);
  return process;
}

std::optional<int> exit_status(HANDLE process, DWORD wait_ms) {
  if (WaitForSingleObject(process, wait_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

class WindowsRunner final : public ProcessRunner {
 public:
  RunResult run(const std::vector<std::string>& argv) override {
    RunResult result;
    if (argv.empty()) return result;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return result;
    Handle reader(read_end);
    Handle writer(write_end);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    Handle null_in = open_null();
    PROCESS_INFORMATION process;
    try {
      process = create_process(argv, null_in.get(), writer.get(), writer.get(), {});
    } catch (const std::system_error&) {
      return result;
    }
    Handle child(process.hProcess);
    // Our copy of the write end must go, or the read below never ends.
    writer.reset();
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(reader.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) result.output.append(buffer, n);
    result.exit_status = exit_status(child.get(), INFINITE).value_or(-1);
    return result;
  }
};

class WindowsChild final : public Child {
 public:
  WindowsChild(Handle process, int pid) : process_(std::move(process)), pid_(pid) {}

  int pid() const override { return pid_; }

  std::optional<int> poll() override {
    if (!status_) status_ = exit_status(process_.get(), 0);
    return status_;
  }

  std::optional<int> wait_for(std::chrono::milliseconds timeout) override {
    if (!status_) status_ = exit_status(process_.get(), static_cast<DWORD>(std::max<long long>(0, timeout.count())));
    return status_;
  }

  void terminate() override {
    if (!poll()) terminate_process(pid_);
  }
  void kill() override {
    if (!poll()) TerminateProcess(process_.get(), kKilledStatus);
  }

 private:
  Handle process_;
  int pid_;
  std::optional<int> status_;
};

}  // namespace

System current_system() { return System::kWindows; }

std::optional<std::string> get_env(const std::string& name) {
  std::wstring wide_name = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (size < value.size()) {
      value.resize(size);
      return narrow(value);
    }
    value.resize(size);
  }
}

void set_env(const std::string& name, const std::string& value) {
  if (!SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) throw_last_error("setenv " + name);
}

void unset_env(const std::string& name) {
  // Removing an absent variable fails with ERROR_ENVVAR_NOT_FOUND; unsetenv
  // succeeds there, and so does this.
  if (!SetEnvironmentVariableW(widen(name).c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    throw_last_error("unsetenv " + name);
  }
}

fs::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) throw_last_error("executable path");
    if (size < buffer.size()) {
      buffer.resize(size);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

fs::path home_dir() {
  if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) return fs::path(widen(*profile));
  PWSTR path = nullptr;
  fs::path result("C:\\");
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) result = fs::path(path);
  CoTaskMemFree(path);
  return result;
}

int current_pid() { return static_cast<int>(GetCurrentProcessId()); }

// A process whose handle we may not open (another user's) counts as absent,
// as on POSIX; an ended process whose handle someone still holds too.
bool process_exists(int pid) {
  if (pid <= 0) return false;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool terminate_process(int pid) {
  if (pid <= 0) return false;
  Handle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event_name(pid).c_str()));
  if (event) return SetEvent(event.get());
  Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  return process && TerminateProcess(process.get(), kTerminatedStatus);
}

bool kill_process(int pid) {
  if (pid <= 0) return false;
  Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  return process && TerminateProcess(process.get(), kKilledStatus);
}

ProcessRunner& system_runner() {
  static WindowsRunner runner;
  return runner;
}

std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "spawn");
  Handle out = options.stdout_path.empty() ? inheritable_copy(GetStdHandle(STD_OUTPUT_HANDLE))
                                           : open_append(options.stdout_path);
  Handle err = options.stderr_path.empty() ? inheritable_copy(GetStdHandle(STD_ERROR_HANDLE))
                                           : open_append(options.stderr_path);
  Handle in = inheritable_copy(GetStdHandle(STD_INPUT_HANDLE));
  PROCESS_INFORMATION process = create_process(argv, in.get(), out.get(), err.get(), options.working_dir);
  return std::make_unique<WindowsChild>(Handle(process.hProcess), static_cast<int>(process.dwProcessId));
}

// The lock covers one byte far beyond any content: Windows locks are
// mandatory, and a lock on the file's bytes would keep others from reading
// what the holder wrote into it.
std::optional<FileLock> FileLock::try_acquire(const fs::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error("open " + narrow(path.wstring()));
  OVERLAPPED where{};
  where.OffsetHigh = 0x40000000;
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    DWORD error = GetLastError();
    CloseHandle(handle);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
    throw std::system_error(static_cast<int>(error), std::system_category(), "LockFileEx " + narrow(path.wstring()));
  }
  // Kernel handles carry 32 significant bits, so the int slot holds one.
  return FileLock(static_cast<int>(reinterpret_cast<intptr_t>(handle)));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_)));
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ != -1) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_)));
}

bool open_url(const std::string& url) { return shell_open(url); }

}  // namespace zf::platform
