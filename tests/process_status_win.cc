#include "tests/process_status.h"

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

namespace zf::testing {

namespace {

// The threads that a snapshot of the whole system gives to `pid`.
long thread_count(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  long count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == pid) ++count;
  CloseHandle(snapshot);
  return count > 0 ? count : -1;
}

long memory_kib(DWORD pid, const std::string& field) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process) process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process) return -1;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  BOOL read = GetProcessMemoryInfo(process, &counters, sizeof counters);
  CloseHandle(process);
  if (!read) return -1;
  SIZE_T bytes = field == "VmHWM"   ? counters.PeakWorkingSetSize
                 : field == "VmRSS" ? counters.WorkingSetSize
                                    : counters.PagefileUsage;  // VmSize: the committed private memory
  return static_cast<long>(bytes / 1024);
}

}  // namespace

long proc_status(int pid, const std::string& field) {
  if (pid <= 0) return -1;
  if (field == "Threads") return thread_count(static_cast<DWORD>(pid));
  if (field == "VmHWM" || field == "VmRSS" || field == "VmSize") return memory_kib(static_cast<DWORD>(pid), field);
  return -1;
}

}  // namespace zf::testing
