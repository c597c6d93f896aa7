// Linked into the Qt test executables: reports from inside libraries we do not build.
// - LeakSanitizer: the font configuration library keeps a cache it never frees.
// - ThreadSanitizer: Qt is not instrumented, so its own worker threads (thread pool,
//   glyph rendering) look racy to it. Races in our code that reach no Qt frame are still
//   reported.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6Widgets.so\n"
           "race:libfontconfig.so\n"
           "race:libfreetype.so\n";
}
