// Fontconfig keeps its pattern caches until exit by design, and GLib a
// one-time allocation for the life of the process; neither is ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:_dl_init\nleak:libglib-2.0.so\n";
}
