/*
 * Checks the QtHelpers functions against real Qt widgets: setting a widget's value without
 * emitting its change signals, turning a group box into a collapsible section that shrinks to its
 * title line, running a callable or a named slot on the GUI thread, and running an action while
 * logging whatever it throws. Each test builds its widgets on the stack and inspects visibility,
 * size hints, grabbed pixels, signal spies or captured log entries. The thread test relies on the
 * test thread being the one whose queued calls QCoreApplication::processEvents delivers.
 */
#include <velquari/Gui/QtHelpers.h>

#include "WidgetTesting.h"
#include "support/LogCapture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtGui/QImage>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace Velquari;

TEST(QtHelpers, SetSilentShowsTheValueWithoutSignals)
{
	QDoubleSpinBox number;
	QSpinBox integer;
	QCheckBox check;
	QComboBox combo;
	combo.addItems({"a", "b", "c"});
	// qOverload names which form of an overloaded signal each spy connects to, so the spy sees the
	// int or double signal a value change emits.
	QSignalSpy numberSpy(&number, qOverload<double>(&QDoubleSpinBox::valueChanged));
	QSignalSpy integerSpy(&integer, qOverload<int>(&QSpinBox::valueChanged));
	QSignalSpy checkSpy(&check, &QCheckBox::toggled);
	QSignalSpy comboSpy(&combo, qOverload<int>(&QComboBox::currentIndexChanged));

	QtHelpers::setSilent(&number, 12.25);
	QtHelpers::setSilent(&integer, 42);
	QtHelpers::setSilent(&check, true);
	QtHelpers::setSilent(&combo, 2);
	EXPECT_EQ(number.value(), 12.25);
	EXPECT_EQ(integer.value(), 42);
	EXPECT_TRUE(check.isChecked());
	EXPECT_EQ(combo.currentIndex(), 2);
	// Summing the four counts checks every widget at once: any single emitted signal makes the sum
	// nonzero.
	EXPECT_EQ(numberSpy.count() + integerSpy.count() + checkSpy.count() + comboSpy.count(), 0);
	EXPECT_FALSE(number.signalsBlocked());  // blocked only while setting

	// The widget's own range still holds.
	QtHelpers::setSilent(&number, 1000);
	// 1000 lies above the spin box's range, so the widget clamps it to maximum() just as a plain
	// setValue would.
	EXPECT_EQ(number.value(), number.maximum());
	// A normal setValue afterwards must be seen once, which shows setSilent left the spy connected
	// and the signals working.
	number.setValue(3);
	EXPECT_EQ(numberSpy.count(), 1);
}

TEST(QtHelpers, ExpandableGroupBoxHidesAndShowsItsChildren)
{
	QGroupBox box("Advanced");
	auto* layout = new QVBoxLayout(&box);
	auto* first = new QLabel("one", &box);
	auto* second = new QSpinBox(&box);
	layout->addWidget(first);
	layout->addWidget(second);
	// The box is shown first because isVisible() on a child is false while its window is hidden,
	// which would make the checks below meaningless.
	box.show();
	QtHelpers::makeExpandable(&box);
	EXPECT_TRUE(box.isCheckable());
	EXPECT_TRUE(box.isChecked());
	// makeExpandable starts the box checked, that is, expanded.
	EXPECT_TRUE(first->isVisible() && second->isVisible());
	box.setChecked(false);
	EXPECT_FALSE(first->isVisible() || second->isVisible());
	box.setChecked(true);
	EXPECT_TRUE(first->isVisible() && second->isVisible());
}

TEST(QtHelpers, ACollapsedExpandableGroupBoxIsItsTitleLineAlone)
{
	QGroupBox box("Advanced");
	auto* layout = new QVBoxLayout(&box);
	layout->addWidget(new QLabel("one", &box));
	box.show();
	QtHelpers::makeExpandable(&box);
	// The expanded height and margins are kept so the re-expanded box can be compared with them at
	// the end.
	const int expanded = box.sizeHint().height();
	const QMargins margins = layout->contentsMargins();
	box.setChecked(false);
	// As high as a checkable flat box of that title with nothing in it: no empty frame below.
	QGroupBox titleOnly("Advanced");
	titleOnly.setCheckable(true);
	titleOnly.setFlat(true);
	(new QVBoxLayout(&titleOnly))->setContentsMargins(0, 0, 0, 0);
	// The reference box has the same title, is checkable and flat, and has zero margins, so its
	// height is that of the title line alone.
	EXPECT_LE(box.sizeHint().height(), titleOnly.sizeHint().height());
	EXPECT_LT(box.sizeHint().height(), expanded);
	// Also where a layout would give it more room.
	EXPECT_LE(box.maximumHeight(), titleOnly.sizeHint().height());
	box.setChecked(true);
	// Everything collapsing changed comes back on expanding: height limit, frame, margins and size
	// hint.
	EXPECT_EQ(box.maximumHeight(), QWIDGETSIZE_MAX);
	EXPECT_FALSE(box.isFlat());
	EXPECT_EQ(layout->contentsMargins(), margins);
	EXPECT_EQ(box.sizeHint().height(), expanded);
}

TEST(QtHelpers, ACollapsedExpandableGroupBoxDrawsNoFrameLine)
{
	// The stretch below the box lets the layout offer it more height than it needs, the case where
	// a frame below the title could show.
	QWidget window;
	window.resize(400, 200);
	auto* column = new QVBoxLayout(&window);
	auto* box = new QGroupBox("Advanced", &window);
	(new QVBoxLayout(box))->addWidget(new QSpinBox(box));
	column->addWidget(box);
	column->addStretch(1);
	window.show();
	QtHelpers::makeExpandable(box);
	box->setChecked(false);
	const QImage shown = box->grab().toImage();
	const QRgb background = box->palette().color(QPalette::Window).rgb();
	// The check box and the title cover a small part of a row; a frame line covers all of it.
	for (int y = 0; y < shown.height(); ++y)
	{
		// For each row, counts the pixels that differ from the window background; with a box about
		// 400 pixels wide, a row may hold fewer than about 200 such pixels.
		int drawn = 0;
		for (int x = 0; x < shown.width(); ++x)
			drawn += shown.pixel(x, y) != background;
		EXPECT_LT(drawn, shown.width() / 2) << "row " << y << " of " << shown.height();
	}
	box->setChecked(true);
	EXPECT_TRUE(box->findChild<QSpinBox*>()->isVisible());
}

TEST(QtHelpers, InvokeOnGuiThreadRunsAtOnceHereAndQueuedFromWorkers)
{
	// The thread running the test; calls queued from workers must run here.
	const std::thread::id gui = std::this_thread::get_id();
	QObject receiver;
	std::thread::id ranOn;
	int runs = 0;
	QtHelpers::invokeOnGuiThread(&receiver, [&] {
		++runs;
		ranOn = std::this_thread::get_id();
	});
	// Called from the receiver's own thread, the callable runs at once, before invokeOnGuiThread
	// returns.
	EXPECT_EQ(runs, 1);

	std::thread worker([&] {
		QtHelpers::invokeOnGuiThread(&receiver, [&] {
			++runs;
			ranOn = std::this_thread::get_id();
		});
	});
	worker.join();
	// The worker has finished, but its call only sits in this thread's event queue.
	EXPECT_EQ(runs, 1);  // waits for the GUI thread's event loop
	QCoreApplication::processEvents();
	EXPECT_EQ(runs, 2);
	EXPECT_EQ(ranOn, gui);

	// A call queued for a receiver that goes first is dropped.
	auto* doomed = new QObject;
	// The call is queued from another thread while doomed is alive, then doomed is deleted before
	// the queue is processed, so runs must stay 2.
	std::thread late([&] { QtHelpers::invokeOnGuiThread(doomed, [&] { ++runs; }); });
	late.join();
	delete doomed;
	QCoreApplication::processEvents();
	EXPECT_EQ(runs, 2);
}

TEST(QtHelpers, InvokeOnGuiThreadByName)
{
	QLabel label("text");
	label.show();
	// hide is a slot of QWidget found by name; called on the label's own thread, it runs before
	// the call returns, so the label is hidden at once.
	EXPECT_TRUE(QtHelpers::invokeOnGuiThread(&label, "hide"));
	EXPECT_FALSE(label.isVisible());
	// An unknown slot name gives false instead of an error.
	EXPECT_FALSE(QtHelpers::invokeOnGuiThread(&label, "noSuchSlot"));
}

TEST(QtHelpers, RunCatchingLogsWhatAnActionThrowsInsteadOfPassingItOn)
{
	Testing::LogCapture log;
	int ran = 0;
	// An action that returns normally gives true and logs nothing, which is why exactly two
	// entries are expected below.
	EXPECT_TRUE(QtHelpers::runCatching("Panel", "Counting", [&] { ++ran; }));
	EXPECT_FALSE(QtHelpers::runCatching("Panel", "Setting the layout", [] { throw std::invalid_argument("not a permutation"); }));
	// A thrown value that is not a std::exception is still caught; having no what() text, it is
	// logged as an unknown exception.
	EXPECT_FALSE(QtHelpers::runCatching("Panel", "Starting", [] { throw 42; }));
	EXPECT_EQ(ran, 1);
	ASSERT_EQ(log.entries().size(), 2u);
	EXPECT_TRUE(log.contains(Log::Error, "Panel", "Setting the layout failed: not a permutation"));
	EXPECT_TRUE(log.contains(Log::Error, "Panel", "Starting failed with an unknown exception"));
}
