#pragma once

#include <QtCore/QByteArray>
#include <QtWidgets/QApplication>

namespace Velquari::Testing
{
	/// Makes sure a QApplication exists (on the offscreen platform unless the environment names
	/// another), for tests of programs without the widget tests' main. Call it on the main thread;
	/// the application lives until the process ends (Qt's offscreen platform does not free its
	/// screen when an application goes, so one is made once).
	inline void ensureQtApplication()
	{
		if (QCoreApplication::instance())
			return;
		if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
			qputenv("QT_QPA_PLATFORM", "offscreen");
		static int argc = 1;
		static char name[] = "test";
		static char* argv[] = {name, nullptr};
		static QApplication* application = new QApplication(argc, argv);
		(void)application;
	}
}
