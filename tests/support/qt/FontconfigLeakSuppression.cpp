// Fontconfig, which Qt asks for the fonts of the widgets, keeps a cache of its own for the life of
// the process and never frees it; LeakSanitizer builds are told so (the hook is read only by them).
// Linked into every test program that makes widgets.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
	return "leak:libfontconfig.so\n";
}
