// LeakSanitizer hooks: GTK, GLib, fontconfig and WebKitGTK keep allocations for the life of the
// process (type registrations, caches, the default web context), which LeakSanitizer would report at
// every exit of a program or test that starts the shell. Only sanitizer runtimes call this.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libpango\n"
         "leak:libharfbuzz\n"
         "leak:libcairo\n"
         "leak:libatk\n";
}
