// A DLL that only another DLL of the test imports.
extern "C" __declspec(dllexport) int zelor_dll_dep_answer() { return 42; }
