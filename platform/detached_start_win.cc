// Windows: a program started detached, in a process group of its own
// without a console, with the null device for its standard streams and an
// environment block of ours with the extra variables set over it.
#include "platform/platform.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/command_line_win.h"

namespace zf::platform {
namespace {

using platform::widen;

bool same_name(const std::wstring& entry, const std::wstring& name) {
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  return CompareStringOrdinal(entry.c_str(), static_cast<int>(name.size()), name.c_str(),
                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

void start_detached(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& extra_environment) {
  if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "start_detached");
  std::wstring line = command_line(argv);

  std::vector<std::wstring> entries;
  if (LPWCH block = GetEnvironmentStringsW()) {
    for (LPWCH entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) entries.emplace_back(entry);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : extra_environment) {
    std::wstring wide_name = widen(name);
    std::erase_if(entries, [&](const std::wstring& entry) { return same_name(entry, wide_name); });
    entries.push_back(wide_name + L"=" + widen(value));
  }
  // Windows expects the block sorted by name, ignoring case; the added
  // variable would otherwise sit at the end. A hidden drive entry
  // ("=C:=C:\...") keeps its leading '=' as part of its name.
  auto name_of = [](const std::wstring& entry) {
    size_t equals = entry.find(L'=', 1);
    return std::wstring_view(entry).substr(0, equals == std::wstring::npos ? entry.size() : equals);
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    std::wstring_view x = name_of(a);
    std::wstring_view y = name_of(b);
    return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring environment;
  for (const auto& entry : entries) {
    environment += entry;
    environment += L'\0';
  }
  environment += L'\0';

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr);
  bool have_null = null_device != INVALID_HANDLE_VALUE;
  // Only the null device is handed down: the program outlives us and
  // must not keep the dashboard's listening socket for the copy it reopens.
  HandleList handed_down(have_null ? std::vector<HANDLE>{null_device} : std::vector<HANDLE>{});
  bool have_list = handed_down.get() != nullptr;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  if (have_null) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError = null_device;
  }
  if (have_list) startup.lpAttributeList = handed_down.get();
  PROCESS_INFORMATION process{};
  // A bare name ("powershell") is searched as CreateProcessW searches, the
  // system's directories first; naming it as the program would look for
  // that exact file in the working directory and fail.
  std::wstring program = widen(argv.front());
  bool bare = program.find_first_of(L"\\/") == std::wstring::npos;
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL started = CreateProcessW(bare ? nullptr : program.c_str(), line.data(), nullptr, nullptr,
                                have_list ? TRUE : FALSE, flags, environment.data(), nullptr, &startup.StartupInfo,
                                &process);
  DWORD error = GetLastError();
  if (have_null) CloseHandle(null_device);
  if (!started) throw std::system_error(static_cast<int>(error), std::system_category(), "CreateProcessW");
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace zf::platform
