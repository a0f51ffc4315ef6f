// Windows half of tests/test_support.h: scratch directories and running a
// program with its outputs captured, through CreateProcessW and pipes.
#include "tests/test_support.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/command_line_win.h"
#include "platform/files.h"
#include "platform/utf16_win.h"

namespace zf::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  fs::path base = platform::utf8_path(ZELOR_TEST_TMP);
  fs::create_directories(base);
  path_ = platform::create_unique_directory(base, "t");
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// With its drive: Wine starts a command line that begins with a Unix path
// ("/work/...") as a Unix program, not as the Windows one it names.
std::string binary_path() { return platform::path_utf8(fs::absolute(platform::utf8_path(ZELOR_BINARY))); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {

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

// This process's environment with the options applied, as CreateProcessW's
// block: sorted, case-insensitive names, each "NAME=value\0", then "\0".
std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& changes) {
  auto less = [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; };
  std::map<std::wstring, std::wstring, decltype(less)> env(less);
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
      std::wstring text = entry;
      auto eq = text.find(L'=', 1);  // "=C:=C:\..." entries start with '='
      if (eq != std::wstring::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    if (value) env[platform::widen(name)] = platform::widen(*value);
    else env.erase(platform::widen(name));
  }
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += name + L"=" + value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  Pipe in = make_pipe(true), out = make_pipe(false), err = make_pipe(false);
  std::wstring line = platform::command_line(argv);
  std::wstring env = environment_block(options.env);
  std::wstring program = platform::widen(argv.at(0));
  std::wstring cwd = options.cwd.wstring();

  platform::HandleList inherited({in.read, out.write, err.write});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.read;
  startup.StartupInfo.hStdOutput = out.write;
  startup.StartupInfo.hStdError = err.write;
  startup.lpAttributeList = inherited.get();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | (inherited.get() ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                                cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &process);
  CloseHandle(in.read);
  CloseHandle(out.write);
  CloseHandle(err.write);
  ProcessResult result;
  if (!started) {
    CloseHandle(in.write);
    CloseHandle(out.read);
    CloseHandle(err.read);
    result.exit_status = 127;  // as the POSIX child that could not exec
    return result;
  }
  CloseHandle(process.hThread);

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
  if (!timed_out && WaitForSingleObject(process.hProcess, static_cast<DWORD>(std::max<long long>(0, left.count()))) != WAIT_OBJECT_0)
    timed_out = true;
  if (timed_out) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    std::unique_lock lock(outputs->mutex);
    outputs->changed.wait_for(lock, std::chrono::seconds(2), [&] { return outputs->done == 2; });
  }
  {
    std::lock_guard lock(outputs->mutex);
    result.out = outputs->text[0];
    result.err = outputs->text[1];
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  result.exit_status = timed_out ? -1 : static_cast<int>(code);
  return result;
}

}  // namespace zf::testing
