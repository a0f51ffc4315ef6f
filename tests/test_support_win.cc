// Running programs for the tests on Windows: CreateProcessW with exactly the
// handles given and an environment block of our own. A GroupProcess runs
// inside a job object that ends with it (KILL_ON_JOB_CLOSE), the counterpart
// of a POSIX process group. What listens is read from the TCP table, which
// names each listener's owning process.
#include "tests/test_support.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <condition_variable>
#include <cwchar>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/command_line_win.h"
#include "platform/utf16_win.h"

namespace zf::testing {

namespace fs = std::filesystem;
using platform::narrow;
using platform::widen;

namespace {

struct Started {
  HANDLE job = nullptr;
  HANDLE process = nullptr;
  DWORD pid = 0;
};

// CreateProcessW's environment block: sorted by name without regard to
// case, each "NAME=value\0", then "\0".
std::wstring environment_block(const std::map<std::string, std::string>& env) {
  auto less = [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; };
  std::map<std::wstring, std::wstring, decltype(less)> sorted(less);
  for (const auto& [name, value] : env) sorted[widen(name)] = widen(value);
  std::wstring block;
  for (const auto& [name, value] : sorted) {
    block += name + L"=" + value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Null when the file cannot be opened (its directory does not exist yet):
// then the program runs without that output, as the POSIX child does.
HANDLE inheritable_file(const fs::path& path) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// Starts argv in a new job with these standard handles as its only
// inherited ones; throws when it cannot. With `kill_on_close` the job's
// processes end when its last handle closes; without, only when terminated.
Started start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const fs::path& cwd, HANDLE in, HANDLE out, HANDLE err, bool kill_on_close) {
  Started started;
  started.job = CreateJobObjectW(nullptr, nullptr);
  if (started.job == nullptr) throw std::runtime_error("CreateJobObject failed");
  if (kill_on_close) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(started.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  std::vector<HANDLE> handles;
  for (HANDLE handle : {in, out, err})
    if (handle && std::find(handles.begin(), handles.end(), handle) == handles.end()) handles.push_back(handle);
  platform::HandleList inherited(handles);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = inherited.get();
  std::wstring line = platform::command_line(argv);
  std::wstring block = environment_block(env);
  std::wstring dir = cwd.wstring();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | (inherited.get() ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherited.get() ? TRUE : FALSE, flags, block.data(),
                      dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &process)) {
    CloseHandle(started.job);
    throw std::runtime_error("cannot start " + argv.front());
  }
  // Suspended until it is in the job, so that nothing it starts escapes.
  AssignProcessToJobObject(started.job, process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  started.process = process.hProcess;
  started.pid = process.dwProcessId;
  return started;
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// A pipe whose `child_end` (the read end for stdin, else the write end) is
// inheritable and the other end is not.
Pipe make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Pipe pipe;
  if (!CreatePipe(&pipe.read, &pipe.write, &inheritable, 0)) throw std::runtime_error("CreatePipe failed");
  SetHandleInformation(child_reads ? pipe.write : pipe.read, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

struct Outputs {
  std::mutex mutex;
  std::condition_variable changed;
  std::string text[2];
  int done = 0;
};

void drain(HANDLE handle, std::string& into) {
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
}

}  // namespace

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  wchar_t* strings = GetEnvironmentStringsW();
  if (strings == nullptr) return env;
  for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
    std::string text = narrow(entry);
    // Names such as "=C:" (a drive's directory) begin with "=".
    auto eq = text.find('=', 1);
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  FreeEnvironmentStringsW(strings);
  return env;
}

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  std::map<std::string, std::string> variables = environment();
  for (const auto& [name, value] : options.env) {
    if (value) variables[name] = *value; else variables.erase(name);
  }
  Pipe in = make_pipe(true), out = make_pipe(false), err = make_pipe(false);
  Started started;
  bool failed = false;
  try {
    // As a process group on POSIX: what it starts detached outlives it, and
    // only a time-out ends them all.
    started = start(argv, variables, options.cwd, in.read, out.write, err.write, false);
  } catch (const std::exception&) {
    failed = true;
  }
  CloseHandle(in.read);
  CloseHandle(out.write);
  CloseHandle(err.write);
  ProcessResult result;
  if (failed) {
    CloseHandle(in.write);
    CloseHandle(out.read);
    CloseHandle(err.read);
    result.exit_status = 127;  // as the POSIX child that could not exec
    return result;
  }

  std::thread writer([handle = in.write, text = options.stdin_text] {
    size_t done = 0;
    while (done < text.size()) {
      DWORD n = 0;
      if (!WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0) break;
      done += n;
    }
    CloseHandle(handle);
  });
  writer.detach();
  // Readers own their state: a grandchild that inherited a pipe keeps it
  // open past the deadline, and then the test goes on without them.
  auto outputs = std::make_shared<Outputs>();
  for (auto [handle, which] : {std::pair{out.read, 0}, std::pair{err.read, 1}}) {
    std::thread([outputs, handle, which] {
      std::string text;
      drain(handle, text);
      CloseHandle(handle);
      std::lock_guard lock(outputs->mutex);
      outputs->text[which] = std::move(text);
      ++outputs->done;
      outputs->changed.notify_all();
    }).detach();
  }

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timed_out;
  {
    std::unique_lock lock(outputs->mutex);
    timed_out = !outputs->changed.wait_until(lock, deadline, [&] { return outputs->done == 2; });
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!timed_out &&
      WaitForSingleObject(started.process, static_cast<DWORD>(std::max<long long>(0, left.count()))) != WAIT_OBJECT_0)
    timed_out = true;
  if (timed_out) {
    TerminateJobObject(started.job, 1);
    WaitForSingleObject(started.process, INFINITE);
    std::unique_lock lock(outputs->mutex);
    outputs->changed.wait_for(lock, std::chrono::seconds(2), [&] { return outputs->done == 2; });
  }
  {
    std::lock_guard lock(outputs->mutex);
    result.out = outputs->text[0];
    result.err = outputs->text[1];
  }
  DWORD code = 0;
  GetExitCodeProcess(started.process, &code);
  CloseHandle(started.process);
  CloseHandle(started.job);
  result.exit_status = timed_out ? -1 : static_cast<int>(code);
  return result;
}

struct GroupProcess::Group {
  Started started;
  std::optional<int> status;
};

GroupProcess::GroupProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const fs::path& out, const fs::path& err)
    : group_(std::make_unique<Group>()) {
  HANDLE out_file = inheritable_file(out);
  HANDLE err_file = inheritable_file(err);
  try {
    group_->started = start(argv, env, {}, nullptr, out_file, err_file, true);
  } catch (...) {
    for (HANDLE handle : {out_file, err_file})
      if (handle) CloseHandle(handle);
    throw;
  }
  for (HANDLE handle : {out_file, err_file})
    if (handle) CloseHandle(handle);
}

GroupProcess::~GroupProcess() {
  kill_group();
  CloseHandle(group_->started.process);
  CloseHandle(group_->started.job);
}

int GroupProcess::pid() const { return static_cast<int>(group_->started.pid); }

std::optional<int> GroupProcess::exit_status() {
  if (group_->status) return group_->status;
  if (WaitForSingleObject(group_->started.process, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  group_->status = GetExitCodeProcess(group_->started.process, &code) ? static_cast<int>(code) : -1;
  return group_->status;
}

void GroupProcess::kill_group() {
  TerminateJobObject(group_->started.job, 1);
  WaitForSingleObject(group_->started.process, 10000);
}

bool process_alive(int pid) { return platform::process_exists(pid); }

std::vector<int> live_children(int parent) {
  std::vector<int> pids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    int pid = static_cast<int>(entry.th32ProcessID);
    if (entry.th32ParentProcessID == static_cast<DWORD>(parent) && process_alive(pid)) pids.push_back(pid);
  }
  CloseHandle(snapshot);
  return pids;
}

bool listens_on(int pid, int port) {
  std::vector<char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD result = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (result == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size);
      continue;
    }
    if (result != NO_ERROR) return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port || row.dwLocalAddr != htonl(INADDR_LOOPBACK)) continue;
      // Wine names no owner (0): then the listener counts as the process's
      // while it runs, since a process that lost the port ends at once.
      if (row.dwOwningPid == static_cast<DWORD>(pid) || (row.dwOwningPid == 0 && process_alive(pid))) return true;
    }
    return false;
  }
  return false;
}

// A send after the connection was shut down is WSAESHUTDOWN: Winsock's
// broken pipe.
NetworkErrorNumbers network_error_numbers() {
  return {WSAECONNREFUSED, WSAETIMEDOUT, WSAENETUNREACH, WSAECONNRESET, WSAESHUTDOWN};
}

}  // namespace zf::testing
