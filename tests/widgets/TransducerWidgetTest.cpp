/*
 * Tests TransducerWidget by finding its child widgets by object name and recording its
 * transducerChanged signal with a QSignalSpy. Google Test builds a new fixture, and so a new
 * editor, for each test. SetUp registers the editor meta types before each test so that the spy
 * can record the signal's Transducer argument. The tests cover the form's texts and ranges and the
 * default linear array. They also check which edits emit and which are held back: too few
 * elements, a zero pitch, or a zero radius on a convex array. The rest cover switching the array
 * type and setTransducer, which shows a transducer without emitting.
 */
#include "widgets/TransducerWidget.h"

#include "EditorMetaTypes.h"
#include "WidgetTesting.h"

#include <QtCore/QCoreApplication>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>

#include <gtest/gtest.h>

using namespace Velquari;
using namespace Velquari::US;
using Velquari::Testing::child;

namespace
{
	class TransducerWidgetTest : public ::testing::Test
	{
	protected:
		void SetUp() override { Testing::registerEditorMetaTypes(); }

		// Each accessor looks its widget up again on every call, by the object name given in the
		// form.
		QPushButton* linear() { return child<QPushButton>(editor, "linearButton"); }
		QPushButton* convex() { return child<QPushButton>(editor, "convexButton"); }
		QDoubleSpinBox* pitch() { return child<QDoubleSpinBox>(editor, "pitchDoubleSpinBox"); }
		QSpinBox* count() { return child<QSpinBox>(editor, "numberElementsSpinBox"); }
		QDoubleSpinBox* radius() { return child<QDoubleSpinBox>(editor, "radiusDoubleSpinBox"); }

		/// The transducer of the only emission so far.
		Transducer emitted(const QSignalSpy& spy)
		{
			// Every caller expects exactly one emission since the last clear; a second emission
			// fails here even though the first one is still returned.
			EXPECT_EQ(spy.count(), 1);
			// With no emission a default Transducer is returned, so the caller's comparison fails
			// instead of reading an empty spy; first().first() is the first emission's first
			// argument.
			return spy.isEmpty() ? Transducer() : spy.first().first().value<Transducer>();
		}

		// Each test gets an editor of its own, so no test sees another's edits.
		TransducerWidget editor;
	};

	// Expected label name and text, spin box name, and the spin box's range, step, decimals and
	// suffix, for the table-driven form checks.
	struct DoubleField
	{
		const char* label;
		const char* labelText;
		const char* field;
		double min, max, step;
		int decimals;
		const char* suffix;
	};
}

TEST_F(TransducerWidgetTest, FormHasItsNamedWidgetsRangesAndTexts)
{
	EXPECT_EQ(editor.objectName(), "TransducerWidget");
	EXPECT_EQ(editor.size(), QSize(369, 150));
	EXPECT_EQ(child<QGroupBox>(editor, "transducerTypeButtonsGroupBox")->title(), "Transducer Type");
	EXPECT_EQ(linear()->text(), "Linear");
	EXPECT_EQ(convex()->text(), "Convex");
	auto* group = child<QButtonGroup>(editor, "transducerTypeButtonGroup");
	EXPECT_TRUE(group->exclusive());
	EXPECT_EQ(group->buttons(), (QList<QAbstractButton*>{linear(), convex()}));
	EXPECT_TRUE(linear()->isCheckable() && convex()->isCheckable());

	// Pitch: 0 to 10 mm in steps of 0.01 with 3 decimals; radius: 0 to 150 mm in steps of 1 with 2
	// decimals.
	const DoubleField fields[] = {{"pitchLabel", "Pitch", "pitchDoubleSpinBox", 0, 10, 0.01, 3, "mm"},
	                              {"radiusLabel", "Radius", "radiusDoubleSpinBox", 0, 150, 1, 2, "mm"}};
	for (const DoubleField& f : fields)
	{
		// Names the spin box being checked in every failure from this iteration.
		SCOPED_TRACE(f.field);
		EXPECT_EQ(child<QLabel>(editor, f.label)->text(), f.labelText);
		auto* box = child<QDoubleSpinBox>(editor, f.field);
		EXPECT_EQ(box->minimum(), f.min);
		EXPECT_EQ(box->maximum(), f.max);
		EXPECT_EQ(box->singleStep(), f.step);
		EXPECT_EQ(box->decimals(), f.decimals);
		EXPECT_EQ(box->suffix(), f.suffix);
	}
	EXPECT_EQ(child<QLabel>(editor, "numberElementsLabel")->text(), "Number elements");
	EXPECT_EQ(count()->minimum(), 1);
	EXPECT_EQ(count()->maximum(), 320);
	EXPECT_EQ(count()->singleStep(), 1);
	EXPECT_EQ(count()->suffix(), "");
	Testing::saveScreenshot(editor, "TransducerWidget");
}

TEST_F(TransducerWidgetTest, StartsAsTheDefaultLinearArray)
{
	// The default array is 64 elements 0.15 apart; the radius field still shows 50, disabled
	// because a linear array has no radius.
	EXPECT_EQ(editor.transducer(), Transducer::createLinear(64, 0.15));
	EXPECT_TRUE(linear()->isChecked());
	EXPECT_FALSE(convex()->isChecked());
	EXPECT_EQ(pitch()->value(), 0.15);
	EXPECT_EQ(count()->value(), 64);
	EXPECT_EQ(radius()->value(), 50);
	EXPECT_FALSE(radius()->isEnabled());
}

TEST_F(TransducerWidgetTest, TooFewElementsOrNoPitchAreShownButNotApplied)
{
	QSignalSpy spy(&editor, &TransducerWidget::transducerChanged);
	count()->setValue(1);
	pitch()->setValue(0);
	// Neither edit emits, yet the spin box keeps the value 1 while the editor's transducer stays
	// the default.
	EXPECT_EQ(spy.count(), 0);
	EXPECT_EQ(count()->value(), 1);
	EXPECT_EQ(editor.transducer(), Transducer::createLinear(64, 0.15));

	// Usable again only when both are: the edit that makes them so applies all keys at once.
	count()->setValue(3);
	// A count of 3 is usable, but the pitch is still 0, so nothing is emitted yet.
	EXPECT_EQ(spy.count(), 0);
	pitch()->setValue(0.3);
	// The pitch edit makes both values usable, and its single emission carries the count of 3 held
	// back before.
	EXPECT_EQ(emitted(spy), Transducer::createLinear(3, 0.3));
	EXPECT_EQ(editor.transducer(), Transducer::createLinear(3, 0.3));
}

TEST_F(TransducerWidgetTest, EachAcceptedEditEmitsOnce)
{
	QSignalSpy spy(&editor, &TransducerWidget::transducerChanged);
	pitch()->setValue(0.2);
	EXPECT_EQ(emitted(spy), Transducer::createLinear(64, 0.2));
	// Cleared between edits so that emitted() counts only the next edit's emission.
	spy.clear();
	count()->setValue(128);
	EXPECT_EQ(emitted(spy), Transducer::createLinear(128, 0.2));
	spy.clear();
	// The radius is kept while linear: stored, and the (still linear) transducer announced.
	radius()->setValue(60);
	EXPECT_EQ(emitted(spy), Transducer::createLinear(128, 0.2));
}

TEST_F(TransducerWidgetTest, TypeButtonsSwitchTheArrayAndTheRadiusField)
{
	QSignalSpy spy(&editor, &TransducerWidget::transducerChanged);
	convex()->click();
	// The convex array takes the radius the disabled field showed, 50.
	EXPECT_EQ(emitted(spy), Transducer::createConvex(64, 0.15, 50));
	EXPECT_TRUE(radius()->isEnabled());
	EXPECT_FALSE(linear()->isChecked());

	spy.clear();
	radius()->setValue(42.5);
	EXPECT_EQ(emitted(spy), Transducer::createConvex(64, 0.15, 42.5));

	spy.clear();
	linear()->click();
	EXPECT_EQ(emitted(spy), Transducer::createLinear(64, 0.15));
	EXPECT_FALSE(radius()->isEnabled());
	// Switching back to linear keeps 42.5 in the field, though disabled.
	EXPECT_EQ(radius()->value(), 42.5);

	// Back to convex: the kept radius applies again.
	spy.clear();
	// Calling switchConvex directly gives the same single emission as clicking the button.
	editor.switchConvex();
	EXPECT_EQ(emitted(spy), Transducer::createConvex(64, 0.15, 42.5));
}

TEST_F(TransducerWidgetTest, ConvexArrayNeedsAPositiveRadius)
{
	QSignalSpy spy(&editor, &TransducerWidget::transducerChanged);
	convex()->click();
	spy.clear();
	radius()->setValue(0);
	EXPECT_EQ(spy.count(), 0);
	// The rejected radius leaves the convex array as it was applied by the click, with radius 50.
	EXPECT_EQ(editor.transducer(), Transducer::createConvex(64, 0.15, 50));
	pitch()->setValue(0.2);  // other edits are held back too while the radius is 0
	EXPECT_EQ(spy.count(), 0);
	radius()->setValue(30);
	// A single emission applies the pitch held back and the new radius together.
	EXPECT_EQ(emitted(spy), Transducer::createConvex(64, 0.2, 30));

	// A linear array does not use the radius: 0 there is no reason to hold it back.
	linear()->click();
	spy.clear();
	radius()->setValue(0);
	EXPECT_EQ(emitted(spy), Transducer::createLinear(64, 0.2));
	spy.clear();
	convex()->click();
	// Switching to convex while the field holds 0 emits nothing and keeps the linear array.
	EXPECT_EQ(spy.count(), 0);
	EXPECT_EQ(editor.transducer(), Transducer::createLinear(64, 0.2));
}

TEST_F(TransducerWidgetTest, SetTransducerShowsWithoutEmitting)
{
	QSignalSpy spy(&editor, &TransducerWidget::transducerChanged);
	editor.setTransducer(Transducer::createConvex(96, 0.3, 60));
	EXPECT_EQ(editor.transducer(), Transducer::createConvex(96, 0.3, 60));
	EXPECT_TRUE(convex()->isChecked());
	EXPECT_TRUE(radius()->isEnabled());
	EXPECT_EQ(count()->value(), 96);
	EXPECT_EQ(pitch()->value(), 0.3);
	EXPECT_EQ(radius()->value(), 60);

	// A linear array leaves the radius shown before.
	editor.setTransducer(Transducer::createLinear(32, 0.25));
	EXPECT_TRUE(linear()->isChecked());
	EXPECT_FALSE(radius()->isEnabled());
	EXPECT_EQ(radius()->value(), 60);
	EXPECT_EQ(count()->value(), 32);
	// Neither setTransducer call emitted.
	EXPECT_EQ(spy.count(), 0);

	editor.setDefaultParameters();
	// Unlike setTransducer, setDefaultParameters emits the default array and also resets the
	// radius field to 50.
	EXPECT_EQ(emitted(spy), Transducer::createLinear(64, 0.15));
	EXPECT_EQ(radius()->value(), 50);
}
