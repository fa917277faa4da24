// Fontconfig keeps its pattern caches until exit by design; they are not
// leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
