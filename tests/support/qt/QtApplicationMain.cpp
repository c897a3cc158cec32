// main() of the widget tests: one QApplication for the whole run, on the offscreen platform unless
// the environment names another one. It is kept until the process ends: the offscreen platform
// does not free its screen when the application is destroyed.
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
	if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
		qputenv("QT_QPA_PLATFORM", "offscreen");
	static QApplication* application = new QApplication(argc, argv);
	(void)application;
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
