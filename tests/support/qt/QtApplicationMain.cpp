// main() of the widget tests: one QApplication for the whole run, on the offscreen platform unless
// the environment names another one.
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
	if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
		qputenv("QT_QPA_PLATFORM", "offscreen");
	QApplication application(argc, argv);
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}

// Fontconfig, which Qt asks for the fonts of the widgets, keeps a cache of its own for the life of
// the process and never frees it; LeakSanitizer builds are told so (the hook is read only by them).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
	return "leak:libfontconfig.so\n";
}
