#pragma once

#include <QtCore/QDir>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "support/WaitBound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace Velquari::Testing
{
	/// The child of `parent` with that object name and type; fails the test (by exception, so that
	/// the caller stops) when there is none.
	template <class W>
	W* child(const QObject& parent, const char* name)
	{
		W* found = parent.findChild<W*>(QString::fromUtf8(name));
		if (!found)
			throw std::runtime_error(std::string("no child of that type named ") + name);
		return found;
	}

	/// Runs the deferred deletions (deleteLater) that are due.
	inline void processDeferredDeletes()
	{
		QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	}

	/// Runs the GUI thread's events (calls queued from worker threads) until `condition` holds;
	/// false once past `timeout` the worker threads have stopped working (see `WaitBound`).
	inline bool processEventsUntil(const std::function<bool()>& condition,
	                               std::chrono::milliseconds timeout = std::chrono::seconds(60))
	{
		WaitBound bound(timeout);
		while (!condition())
		{
			if (bound.over())
				return false;
			QCoreApplication::processEvents();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return true;
	}

	/// Shows `widget` at its size hint (at least `minimumWidth` wide), lets it lay itself out and
	/// saves what it shows as a PNG file in the build tree's screenshot folder; returns the path.
	inline std::string saveScreenshot(QWidget& widget, const std::string& name, int minimumWidth = 380)
	{
		widget.show();
		widget.resize(std::max(widget.sizeHint().width(), minimumWidth), widget.sizeHint().height());
		QApplication::processEvents();
		QDir().mkpath(QString::fromUtf8(QUORVANE_SCREENSHOT_DIR));
		const std::string path = std::string(QUORVANE_SCREENSHOT_DIR) + "/" + name + ".png";
		EXPECT_TRUE(widget.grab().save(QString::fromStdString(path))) << path;
		return path;
	}
}
