/*
 * Keeps two routine Qt warnings off standard error: filterRoutineQtMessages installs handle
 * process-wide and keeps the handler it replaced, which handle calls for every other message.
 */
#include "QtMessageFilter.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <cstdio>

namespace Velquari::Tool
{
	namespace
	{
		QtMessageHandler g_qtHandler = nullptr;

		bool routine(QtMsgType type, const QString& message)
		{
			// Only warnings match; the same text at another severity still passes on.
			return type == QtWarningMsg && (message.startsWith("QStandardPaths: XDG_RUNTIME_DIR not set") ||
			                                message.contains("does not support propagateSizeHints()"));
		}

		void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
		{
			if (routine(type, message))
				return;
			// Qt hands out its default handler as the previous one when none was installed.
			if (g_qtHandler)
				g_qtHandler(type, context, message);
			else
				std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
		}
	}

	void filterRoutineQtMessages()
	{
		g_qtHandler = qInstallMessageHandler(&handle);
	}
}
