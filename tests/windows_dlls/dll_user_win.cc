// A DLL that imports another DLL beside it, as a TDLib build imports its
// own OpenSSL and zlib.
extern "C" __declspec(dllimport) int zelor_dll_dep_answer();
extern "C" __declspec(dllexport) int zelor_dll_user_answer() { return zelor_dll_dep_answer() + 1; }
