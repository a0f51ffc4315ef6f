// Running programs for the tests on Windows: CreateProcessW with exactly the
// handles given and an environment block of our own, inside a job object
// that ends with the program's group (KILL_ON_JOB_CLOSE), the counterpart of
// a POSIX process group. What listens is read from the TCP table, which
// names each listener's owning process.
#include "tests/test_support.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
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

std::wstring environment_block(const std::map<std::string, std::string>& env) {
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += widen(name + "=" + value);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

HANDLE inheritable_file(const fs::path& path) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + platform::path_utf8(path));
  return handle;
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

// A pipe whose end `child_end` (0: read, 1: write) is inheritable.
void make_pipe(HANDLE ends[2], int child_end) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&ends[0], &ends[1], &inheritable, 0)) throw std::runtime_error("pipe failed");
  SetHandleInformation(ends[1 - child_end], HANDLE_FLAG_INHERIT, 0);
}

void read_all(HANDLE from, std::string& into) {
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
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
  std::map<std::string, std::string> env = environment();
  for (const auto& [name, value] : options.env) {
    if (value) env[name] = *value; else env.erase(name);
  }
  HANDLE in[2], out[2], err[2];
  make_pipe(in, 0);
  make_pipe(out, 1);
  make_pipe(err, 1);
  Started started;
  try {
    // As a process group on POSIX: what it started detached outlives it,
    // and only a time-out ends them all.
    started = start(argv, env, options.cwd, in[0], out[1], err[1], false);
  } catch (...) {
    for (HANDLE handle : {in[0], in[1], out[0], out[1], err[0], err[1]}) CloseHandle(handle);
    throw;
  }
  // Our copies of the child's ends must go, or the reads below never end.
  for (HANDLE handle : {in[0], out[1], err[1]}) CloseHandle(handle);

  ProcessResult result;
  std::thread writer([handle = in[1], &text = options.stdin_text] {
    DWORD done = 0;
    std::size_t offset = 0;
    while (offset < text.size() &&
           WriteFile(handle, text.data() + offset, static_cast<DWORD>(text.size() - offset), &done, nullptr))
      offset += done;
    CloseHandle(handle);
  });
  std::atomic<int> outputs_open{2};
  std::thread out_reader([&] {
    read_all(out[0], result.out);
    --outputs_open;
  });
  std::thread err_reader([&] {
    read_all(err[0], result.err);
    --outputs_open;
  });
  // Until the program has ended and both outputs are closed, as on POSIX:
  // what it left running with our pipes counts as still running.
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto left = [&] {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::max<long long>(0, millis.count()));
  };
  bool timed_out = WaitForSingleObject(started.process, left()) != WAIT_OBJECT_0;
  while (!timed_out && outputs_open > 0) {
    if (left() == 0) timed_out = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  DWORD code = 0;
  if (timed_out || !GetExitCodeProcess(started.process, &code)) timed_out = true;
  if (timed_out) TerminateJobObject(started.job, 1);
  out_reader.join();
  err_reader.join();
  writer.join();
  for (HANDLE handle : {out[0], err[0], started.process, started.job}) CloseHandle(handle);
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
  HANDLE err_file = nullptr;
  try {
    err_file = inheritable_file(err);
    group_->started = start(argv, env, {}, nullptr, out_file, err_file, true);
  } catch (...) {
    CloseHandle(out_file);
    if (err_file) CloseHandle(err_file);
    throw;
  }
  CloseHandle(out_file);
  CloseHandle(err_file);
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
      if (row.dwOwningPid == static_cast<DWORD>(pid) && ntohs(static_cast<u_short>(row.dwLocalPort)) == port &&
          row.dwLocalAddr == htonl(INADDR_LOOPBACK))
        return true;
    }
    return false;
  }
  return false;
}

}  // namespace zf::testing
