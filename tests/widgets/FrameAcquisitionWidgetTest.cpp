/*
 * Tests the single-frame editor, whose fields show values in display units (mm, MHz, m/s,
 * degrees). Each accepted edit converts them into the model's FrameParameters units, recomputes
 * the FrameAcquisition and emits frameAcquisitionChanged once. setFrameAcquisition, setTransducer
 * and the sampling-frequency options update the fields without emitting, except a single-value
 * sampling range, which acts like an edit. An exclusive button group picks focused, plane-wave or
 * diverging mode and the matching page of the stack. The fixture registers the meta types so
 * QSignalSpy can hold FrameAcquisition arguments, and gives the editor a 128-element linear probe
 * before each test.
 */
#include "widgets/FrameAcquisitionWidget.h"

#include "EditorMetaTypes.h"
#include "WidgetTesting.h"

#include <QtTest/QSignalSpy>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QStackedWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace Velquari;
using namespace Velquari::US;
using Velquari::Testing::child;

namespace
{
	// Expected angles are computed as degrees times kPi over 180 so that they compare exactly with
	// what the editor stores.
	constexpr double kPi = 3.141592653589793;
	// The degree sign used as the suffix of the angle fields.
	const QString kDegree = QString::fromUtf8("\u00b0");

	class FrameAcquisitionWidgetTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// Needed before any QSignalSpy records FrameAcquisition arguments and before
			// value<FrameAcquisition>() reads them back.
			Testing::registerEditorMetaTypes();
			editor.setTransducer(probe);
		}

		QDoubleSpinBox* number(const char* name) { return child<QDoubleSpinBox>(editor, name); }
		QSpinBox* count(const char* name) { return child<QSpinBox>(editor, name); }
		QPushButton* button(const char* name) { return child<QPushButton>(editor, name); }
		QStackedWidget* pages() { return child<QStackedWidget>(editor, "specificParametersStackedWidget"); }
		// The optional is absent for an acquisition given only by its events. That case records a
		// test failure and returns a static default, so callers never dereference an empty
		// optional.
		const FrameParameters& parameters()
		{
			static const FrameParameters none;
			const auto& p = editor.frameAcquisition().frameParameters();
			EXPECT_TRUE(p.has_value());
			return p ? *p : none;
		}

		const Transducer probe = Transducer::createLinear(128, 0.3);
		FrameAcquisitionWidget editor;
	};

	/// One row of the form: label and field, the field's settings as the form sets them.
	struct Row
	{
		const char* label;
		const char* text;
		const char* field;
		bool isDouble;
		double min, max, step;
		QString suffix;
	};

	// Ranges and steps are in display units. The double fields are also checked for two decimals.
	const Row kRows[] = {
	    {"endDepthLabel", "End depth", "endDepthDoubleSpinBox", true, 0, 160, 5, "mm"},
	    {"pulseFrequencyLabel", "Pulse frequency", "pulseFrequencyDoubleSpinBox", true, 0, 99.99, 1, "MHz"},
	    {"pulseLengthLabel", "Pulse length [cycles]", "pulseLengthDoubleSpinBox", true, 0.5, 10, 0.5, ""},
	    {"speedOfSoundLabel", "Speed of sound", "speedOfSoundDoubleSpinBox", true, 500, 2500, 10, "m/s"},
	    {"transmitApertureLabel", "Transmit aperture", "transmitApertureSpinBox", false, 1, 128, 1, ""},
	    {"receiveApertureLabel", "Receive aperture", "receiveApertureSpinBox", false, 1, 128, 1, ""},
	    {"receiveSamplingFrequencyLabel", "Receive sampling frequency", "receiveSamplingFrequencyDoubleSpinBox", true,
	     0, 99.99, 1, "MHz"},
	    {"focalDepthLabel", "Focal depth", "focalDepthDoubleSpinBox", true, 0, 99.99, 1, "mm"},
	    {"steeringAngleLabel", "Steering angle", "steeringAngleDoubleSpinBox", true, -70, 70, 1, kDegree},
	    {"numberBeamsLabel", "Number beams", "numberBeamsSpinBox", false, 1, 512, 1, ""},
	    {"planeAngleRangeLabel", "Plane angle range", "planeAngleRangeDoubleSpinBox", true, 0, 99.99, 1, kDegree},
	    {"numberPlaneAperturesLabel", "Number apertures", "numberPlaneAperturesSpinBox", false, 1, 128, 1, ""},
	    {"numberPlanesLabel", "Number emissions per aperture", "numberPlanesSpinBox", false, 1, 512, 1, ""},
	    {"virtualSourceDistanceLabel", "Virtual source distance", "virtualSourceDistanceDoubleSpinBox", true, 0, 99.99,
	     1, "mm"},
	    {"steeringAngleRangeLabel", "Steering angle range", "steeringAngleRangeDoubleSpinBox", true, -70, 70, 1,
	     kDegree},
	    {"numberDivergingAperturesLabel", "Number apertures", "numberDivergingAperturesSpinBox", false, 1, 128, 1, ""},
	    {"numberDivergingLabel", "Number emission per aperture", "numberDivergingSpinBox", false, 1, 512, 1, ""},
	};
}

TEST_F(FrameAcquisitionWidgetTest, FormHasItsNamedWidgetsRangesAndTexts)
{
	// A separate editor built without setTransducer, so the form is checked as constructed.
	FrameAcquisitionWidget fresh;
	EXPECT_EQ(fresh.objectName(), "FrameAcquisitionWidget");
	EXPECT_EQ(fresh.size(), QSize(369, 395));
	EXPECT_EQ(child<QGroupBox>(fresh, "scanTypeButtonsGroupBox")->title(), "Scan Type");
	auto* group = child<QButtonGroup>(fresh, "scanTypeButtonGroup");
	EXPECT_TRUE(group->exclusive());
	const char* buttons[][2] = {{"focusedButton", "Focused"}, {"planeWaveButton", "Plane"}, {"divergingWaveButton", "Diverging"}};
	for (int i = 0; i < 3; ++i)
	{
		auto* b = child<QPushButton>(fresh, buttons[i][0]);
		EXPECT_EQ(b->text(), buttons[i][1]);
		EXPECT_TRUE(b->isCheckable());
		// The group's button order matches the stack page order checked below: 0 focused, 1 plane,
		// 2 diverging.
		EXPECT_EQ(group->buttons().value(i), b);
	}
	const char* groups[][3] = {{"focused", "focusedGroupBox", "Focused"},
	                           {"plane", "planeGroupBox", "Plane Wave"},
	                           {"diverging", "divergingGroupBox", "Diverging Wave"}};
	auto* stack = child<QStackedWidget>(fresh, "specificParametersStackedWidget");
	ASSERT_EQ(stack->count(), 3);
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_EQ(stack->widget(i)->objectName(), groups[i][0]);
		EXPECT_EQ(child<QGroupBox>(*stack->widget(i), groups[i][1])->title(), groups[i][2]);
	}

	for (const Row& row : kRows)
	{
		SCOPED_TRACE(row.field);
		EXPECT_EQ(child<QLabel>(fresh, row.label)->text(), row.text);
		if (row.isDouble)
		{
			auto* box = child<QDoubleSpinBox>(fresh, row.field);
			EXPECT_EQ(box->minimum(), row.min);
			EXPECT_EQ(box->maximum(), row.max);
			EXPECT_EQ(box->singleStep(), row.step);
			EXPECT_EQ(box->decimals(), 2);
			EXPECT_EQ(box->suffix(), row.suffix);
		}
		else
		{
			auto* box = child<QSpinBox>(fresh, row.field);
			EXPECT_EQ(box->minimum(), row.min);
			EXPECT_EQ(box->maximum(), row.max);
			EXPECT_EQ(box->singleStep(), row.step);
			EXPECT_EQ(box->suffix(), row.suffix);
		}
	}
	Testing::saveScreenshot(fresh, "FrameAcquisitionWidget");
}

TEST_F(FrameAcquisitionWidgetTest, FreshEditorShowsTheDefaultsInDisplayUnits)
{
	const std::pair<const char*, double> shown[] = {
	    {"endDepthDoubleSpinBox", 20},
	    {"pulseFrequencyDoubleSpinBox", 2},
	    {"pulseLengthDoubleSpinBox", 2},
	    {"speedOfSoundDoubleSpinBox", 1540},
	    {"transmitApertureSpinBox", 64},
	    {"receiveApertureSpinBox", 64},
	    {"receiveSamplingFrequencyDoubleSpinBox", 10},
	    {"focalDepthDoubleSpinBox", 40},
	    {"steeringAngleDoubleSpinBox", 0},
	    {"numberBeamsSpinBox", 16},
	    {"planeAngleRangeDoubleSpinBox", 30},
	    {"numberPlaneAperturesSpinBox", 4},
	    {"numberPlanesSpinBox", 16},
	    {"virtualSourceDistanceDoubleSpinBox", 10},
	    {"steeringAngleRangeDoubleSpinBox", 30},
	    {"numberDivergingAperturesSpinBox", 4},
	    {"numberDivergingSpinBox", 16},
	};
	for (const auto& [name, value] : shown)
	{
		SCOPED_TRACE(name);
		// findChild tries a double spin box first and falls back to an integer one for the count
		// fields.
		if (auto* box = editor.findChild<QDoubleSpinBox*>(name))
			EXPECT_EQ(box->value(), value);
		else
			EXPECT_EQ(count(name)->value(), value);
	}
	EXPECT_TRUE(button("focusedButton")->isChecked());
	EXPECT_EQ(pages()->currentIndex(), 0);

	// The acquisition is computed from the defaults, in the model's units.
	const FrameParameters& p = parameters();
	EXPECT_EQ(p.eventType, EventType::Focused);
	EXPECT_EQ(p.endDepth, 20);
	// The shown 2 MHz is stored as 2e6 Hz, 1540 m/s as 1.54e6, and 10 MHz as 1e7.
	EXPECT_EQ(p.pulseFrequency, 2e6);
	EXPECT_EQ(p.speedOfSound, 1.54e6);
	EXPECT_EQ(p.receiveSamplingFrequency, 1e7);
	EXPECT_EQ(p.focused.focalDepth, 40);
	EXPECT_EQ(p.focused.numberFocusedBeamsTotal, 16);
	// 16 events, one per focused beam.
	EXPECT_EQ(editor.frameAcquisition().events().size(), 16u);
	EXPECT_EQ(editor.frameAcquisition().transducer(), probe);
}

TEST_F(FrameAcquisitionWidgetTest, AcceptedEditsStoreModelUnitsAndEmitOnce)
{
	struct Edit
	{
		const char* mode;  // button of the event type whose keys the acquisition reads
		const char* field;
		double entered;
		double expected;  // in the model's unit
		std::function<double(const FrameParameters&)> stored;
	};
	const Edit edits[] = {
	    {"focusedButton", "endDepthDoubleSpinBox", 35, 35, [](const FrameParameters& p) { return p.endDepth; }},
	    {"focusedButton", "pulseFrequencyDoubleSpinBox", 3.5, 3500000,
	     [](const FrameParameters& p) { return p.pulseFrequency; }},
	    {"focusedButton", "pulseLengthDoubleSpinBox", 3, 3, [](const FrameParameters& p) { return p.pulseLength; }},
	    {"focusedButton", "speedOfSoundDoubleSpinBox", 1500, 1500000,
	     [](const FrameParameters& p) { return p.speedOfSound; }},
	    {"focusedButton", "transmitApertureSpinBox", 32, 32,
	     [](const FrameParameters& p) { return p.maxTransmitAperture; }},
	    {"focusedButton", "receiveApertureSpinBox", 48, 48, [](const FrameParameters& p) { return p.maxReceiveAperture; }},
	    {"focusedButton", "receiveSamplingFrequencyDoubleSpinBox", 20.5, 20500000,
	     [](const FrameParameters& p) { return p.receiveSamplingFrequency; }},
	    {"focusedButton", "focalDepthDoubleSpinBox", 30, 30, [](const FrameParameters& p) { return p.focused.focalDepth; }},
	    {"focusedButton", "steeringAngleDoubleSpinBox", 10, 10 * kPi / 180,
	     [](const FrameParameters& p) { return p.focused.steeringAngle; }},
	    {"focusedButton", "steeringAngleDoubleSpinBox", -12.5, -12.5 * kPi / 180,
	     [](const FrameParameters& p) { return p.focused.steeringAngle; }},
	    {"focusedButton", "numberBeamsSpinBox", 33, 33,
	     [](const FrameParameters& p) { return p.focused.numberFocusedBeamsTotal; }},
	    {"planeWaveButton", "planeAngleRangeDoubleSpinBox", 20, 20 * kPi / 180,
	     [](const FrameParameters& p) { return p.planeWave.planeAngleRange; }},
	    {"planeWaveButton", "numberPlaneAperturesSpinBox", 2, 2,
	     [](const FrameParameters& p) { return p.planeWave.numberApertures; }},
	    {"planeWaveButton", "numberPlanesSpinBox", 5, 5,
	     [](const FrameParameters& p) { return p.planeWave.numberEventsPerAperture; }},
	    {"divergingWaveButton", "virtualSourceDistanceDoubleSpinBox", 15, 15,
	     [](const FrameParameters& p) { return p.divergingWave.virtualSourceDistance; }},
	    {"divergingWaveButton", "steeringAngleRangeDoubleSpinBox", -15, -15 * kPi / 180,
	     [](const FrameParameters& p) { return p.divergingWave.steeringAngleRange; }},
	    {"divergingWaveButton", "numberDivergingAperturesSpinBox", 3, 3,
	     [](const FrameParameters& p) { return p.divergingWave.numberApertures; }},
	    {"divergingWaveButton", "numberDivergingSpinBox", 7, 7,
	     [](const FrameParameters& p) { return p.divergingWave.numberEventsPerAperture; }},
	};
	for (const Edit& edit : edits)
	{
		SCOPED_TRACE(edit.field);
		// The mode is chosen before the spy exists, so its own emission is not counted.
		button(edit.mode)->click();
		QSignalSpy spy(&editor, &FrameAcquisitionWidget::frameAcquisitionChanged);
		if (auto* box = editor.findChild<QDoubleSpinBox*>(edit.field))
			box->setValue(edit.entered);
		else
			count(edit.field)->setValue(int(edit.entered));
		ASSERT_EQ(spy.count(), 1);
		// Exactly: shown value times 1e6, 1e3, or times pi then divided by 180.
		EXPECT_EQ(edit.stored(parameters()), edit.expected);
		// The argument of the one emission must carry the same converted value as the editor's
		// acquisition.
		const FrameAcquisition announced = spy.first().first().value<FrameAcquisition>();
		ASSERT_TRUE(announced.frameParameters().has_value());
		EXPECT_EQ(edit.stored(*announced.frameParameters()), edit.expected);
	}
}

TEST_F(FrameAcquisitionWidgetTest, ModelValuesAreShownInDisplayUnits)
{
	FrameParameters p;
	p.eventType = EventType::DivergingWave;
	p.endDepth = 42;
	p.pulseFrequency = 7.25e6;
	p.pulseLength = 1.5;
	p.speedOfSound = 1.48e6;
	p.maxTransmitAperture = 96;
	p.maxReceiveAperture = 80;
	p.receiveSamplingFrequency = 3.125e7;
	// In order: virtual source distance 12.5, steering angle range 0.4 rad, 2 apertures and 5
	// emissions per aperture, as the checks below read them.
	p.divergingWave = {12.5, 0.4, 2, 5};
	QSignalSpy spy(&editor, &FrameAcquisitionWidget::frameAcquisitionChanged);
	editor.setFrameAcquisition(FrameAcquisition(probe, p));
	EXPECT_EQ(spy.count(), 0);

	EXPECT_EQ(number("endDepthDoubleSpinBox")->value(), 42);
	EXPECT_EQ(number("pulseFrequencyDoubleSpinBox")->value(), 7.25);
	EXPECT_EQ(number("pulseLengthDoubleSpinBox")->value(), 1.5);
	EXPECT_EQ(number("speedOfSoundDoubleSpinBox")->value(), 1480);
	EXPECT_EQ(count("transmitApertureSpinBox")->value(), 96);
	EXPECT_EQ(count("receiveApertureSpinBox")->value(), 80);
	// 3.125e7 Hz is shown as 31.25 MHz.
	EXPECT_DOUBLE_EQ(number("receiveSamplingFrequencyDoubleSpinBox")->value(), 31.25);
	EXPECT_EQ(number("virtualSourceDistanceDoubleSpinBox")->value(), 12.5);
	// 0.4 rad = 22.918...° shown with two decimals.
	EXPECT_DOUBLE_EQ(number("steeringAngleRangeDoubleSpinBox")->value(), 22.92);
	EXPECT_EQ(count("numberDivergingAperturesSpinBox")->value(), 2);
	EXPECT_EQ(count("numberDivergingSpinBox")->value(), 5);
	EXPECT_EQ(count("numberPlaneAperturesSpinBox")->value(), 2);  // the keys are shared by both wave pages
	EXPECT_TRUE(button("divergingWaveButton")->isChecked());
	EXPECT_FALSE(button("focusedButton")->isChecked());
	EXPECT_EQ(pages()->currentIndex(), 2);
	EXPECT_EQ(editor.frameAcquisition(), FrameAcquisition(probe, p));
}

TEST_F(FrameAcquisitionWidgetTest, NonPositiveValuesOfGuardedFieldsAreIgnored)
{
	// Fields whose range reaches 0 (speed of sound and pulse length stop above it).
	const char* guarded[] = {"endDepthDoubleSpinBox", "pulseFrequencyDoubleSpinBox",
	                         "receiveSamplingFrequencyDoubleSpinBox", "focalDepthDoubleSpinBox",
	                         "virtualSourceDistanceDoubleSpinBox"};
	// A copy of the parameters is taken so the later check compares against values from before the
	// zero edits.
	const FrameAcquisition before = editor.frameAcquisition();
	const FrameParameters parametersBefore = parameters();
	QSignalSpy spy(&editor, &FrameAcquisitionWidget::frameAcquisitionChanged);
	for (const char* name : guarded)
	{
		SCOPED_TRACE(name);
		// Zero is a value these fields' ranges allow, but the editor does not store it and does
		// not emit.
		number(name)->setValue(0);
		EXPECT_EQ(number(name)->value(), 0);  // shown, not stored
	}
	EXPECT_EQ(spy.count(), 0);
	EXPECT_EQ(editor.frameAcquisition(), before);
	// A refresh of the mode only leaves the fields; a full one shows the keys again.
	editor.updateGUI(true);
	EXPECT_EQ(number("endDepthDoubleSpinBox")->value(), 0);
	editor.updateGUI(false);
	EXPECT_EQ(number("endDepthDoubleSpinBox")->value(), 20);
	EXPECT_EQ(number("pulseFrequencyDoubleSpinBox")->value(), 2);
	EXPECT_EQ(spy.count(), 0);

	// The next accepted edit computes from the keys, which kept their old values.
	number("pulseLengthDoubleSpinBox")->setValue(2.5);
	ASSERT_EQ(spy.count(), 1);
	const FrameParameters& p = parameters();
	EXPECT_EQ(p.endDepth, parametersBefore.endDepth);
	EXPECT_EQ(p.pulseFrequency, parametersBefore.pulseFrequency);
	EXPECT_EQ(p.receiveSamplingFrequency, parametersBefore.receiveSamplingFrequency);
	EXPECT_EQ(p.focused.focalDepth, parametersBefore.focused.focalDepth);
	EXPECT_EQ(p.pulseLength, 2.5);
}

TEST_F(FrameAcquisitionWidgetTest, ModeButtonsSwitchPageAndSharedKeysShowOnBothWavePages)
{
	QSignalSpy spy(&editor, &FrameAcquisitionWidget::frameAcquisitionChanged);
	button("planeWaveButton")->click();
	EXPECT_EQ(spy.count(), 1);
	EXPECT_EQ(pages()->currentIndex(), 1);
	EXPECT_EQ(parameters().eventType, EventType::PlaneWave);
	// 4 apertures times 16 emissions per aperture gives 64 events.
	EXPECT_EQ(editor.frameAcquisition().events().size(), 4u * 16u);

	count("numberPlaneAperturesSpinBox")->setValue(8);
	EXPECT_EQ(count("numberDivergingAperturesSpinBox")->value(), 4);  // until the next full refresh
	button("divergingWaveButton")->click();
	// Three emissions: the plane click, the aperture edit, and the diverging click.
	EXPECT_EQ(spy.count(), 3);
	EXPECT_EQ(pages()->currentIndex(), 2);
	// The apertures key is shared by both wave pages, so the diverging field shows the 8 once the
	// mode switch refreshes it.
	EXPECT_EQ(count("numberDivergingAperturesSpinBox")->value(), 8);
	EXPECT_EQ(parameters().divergingWave.numberApertures, 8);

	// Unchecking (the group does it when another button is checked) does nothing by itself.
	spy.clear();
	editor.updateGUI(true);
	EXPECT_EQ(spy.count(), 0);
	EXPECT_TRUE(button("divergingWaveButton")->isChecked());
}

TEST_F(FrameAcquisitionWidgetTest, SetTransducerRecomputesSilently)
{
	QSignalSpy spy(&editor, &FrameAcquisitionWidget::frameAcquisitionChanged);
	const Transducer convex = Transducer::createConvex(96, 0.4, 45);
	editor.setTransducer(convex);
	EXPECT_EQ(spy.count(), 0);
	EXPECT_EQ(editor.frameAcquisition().transducer(), convex);
	// The new acquisition equals a fresh computation on the convex probe from the same parameters.
	EXPECT_EQ(editor.frameAcquisition(), FrameAcquisition(convex, parameters()));
}

TEST_F(FrameAcquisitionWidgetTest, NoSamplingFrequencyOptionHidesTheFieldAndStoresZero)
{
	// Shown so that isVisible reflects the hidden field; an editor that is never shown reports
	// false anyway.
	editor.show();
	QSignalSpy spy(&editor, &FrameAcquisitionWidget::frameAcquisitionChanged);
	editor.setReceiveSamplingFrequencyOptions(std::monostate{});
	EXPECT_EQ(spy.count(), 0);
	EXPECT_FALSE(number("receiveSamplingFrequencyDoubleSpinBox")->isVisible());
	EXPECT_FALSE(number("receiveSamplingFrequencyDoubleSpinBox")->isEnabled());
	EXPECT_FALSE(child<QLabel>(editor, "receiveSamplingFrequencyLabel")->isVisible());
	// The option alone does not recompute, so 1e7 stays until the next edit stores 0.
	EXPECT_EQ(parameters().receiveSamplingFrequency, 1e7);  // not recomputed yet

	number("endDepthDoubleSpinBox")->setValue(25);
	ASSERT_EQ(spy.count(), 1);
	EXPECT_EQ(parameters().receiveSamplingFrequency, 0);

	editor.setReceiveSamplingFrequencyOptions(FrameAcquisitionWidget::ReceiveSamplingFrequencyUnrestricted{});
	EXPECT_TRUE(number("receiveSamplingFrequencyDoubleSpinBox")->isVisible());
	EXPECT_TRUE(number("receiveSamplingFrequencyDoubleSpinBox")->isEnabled());
	// Unrestricted brings back the form's 99.99 MHz maximum without emitting.
	EXPECT_EQ(number("receiveSamplingFrequencyDoubleSpinBox")->maximum(), 99.99);
	EXPECT_EQ(spy.count(), 1);
}

TEST_F(FrameAcquisitionWidgetTest, SamplingFrequencyRangeClampsTheKey)
{
	QDoubleSpinBox* field = number("receiveSamplingFrequencyDoubleSpinBox");
	QSignalSpy spy(&editor, &FrameAcquisitionWidget::frameAcquisitionChanged);
	// A range around the stored 10 MHz changes nothing.
	editor.setReceiveSamplingFrequencyOptions(FrameAcquisitionWidget::ReceiveSamplingFrequencyRange{5e6, 40e6});
	EXPECT_EQ(spy.count(), 0);
	EXPECT_TRUE(field->isEnabled());
	// The range bounds of 5e6 and 40e6 Hz show as 5 and 40 MHz.
	EXPECT_EQ(field->minimum(), 5);
	EXPECT_EQ(field->maximum(), 40);
	EXPECT_EQ(field->value(), 10);

	// A single value moves the field, which then acts like an edit: configured and announced once.
	editor.setReceiveSamplingFrequencyOptions(FrameAcquisitionWidget::ReceiveSamplingFrequencyRange{20e6, 20e6});
	EXPECT_EQ(spy.count(), 1);
	// Equal bounds leave one choice, so the field is disabled.
	EXPECT_FALSE(field->isEnabled());
	EXPECT_EQ(field->value(), 20);
	EXPECT_EQ(parameters().receiveSamplingFrequency, 20e6);

	const double nan = std::numeric_limits<double>::quiet_NaN();
	editor.setReceiveSamplingFrequencyOptions(FrameAcquisitionWidget::ReceiveSamplingFrequencyRange{nan, 50e6});
	// A NaN compares unequal to 50e6, so the bounds are treated as a real range and the field
	// stays enabled.
	EXPECT_TRUE(field->isEnabled());  // a NaN bound counts as different from the other
}

TEST_F(FrameAcquisitionWidgetTest, EventsOnlyAcquisitionKeepsTheShownParametersForTheNextEdit)
{
	// An acquisition given by its events: the fields keep their values, and the next edit
	// recomputes from the parameters, which take precedence over the events.
	FrameParameters p = parameters();
	p.focused.numberFocusedBeamsTotal = 5;
	const FrameAcquisition computed(probe, p);
	// Built from the 5 computed events only, so it carries no parameters.
	const FrameAcquisition eventsOnly(probe, computed.events());
	QSignalSpy spy(&editor, &FrameAcquisitionWidget::frameAcquisitionChanged);
	editor.setFrameAcquisition(eventsOnly);
	EXPECT_EQ(spy.count(), 0);
	EXPECT_EQ(editor.frameAcquisition().events().size(), 5u);
	EXPECT_FALSE(editor.frameAcquisition().frameParameters().has_value());
	// The fields keep showing the previous 16 beams, not the 5 events.
	EXPECT_EQ(count("numberBeamsSpinBox")->value(), 16);

	count("numberBeamsSpinBox")->setValue(6);
	ASSERT_EQ(spy.count(), 1);
	// The edit recomputes from the shown fields with 6 beams, giving 6 events.
	EXPECT_EQ(editor.frameAcquisition().events().size(), 6u);
}

namespace
{
	/// 11 plane waves over 0.3 rad, 40 mm deep, whose events no longer match their parameters
	/// exactly (as those of a running stream): it is saved as its events, with the geometry,
	/// metadata and regions of 40 mm.
	FrameAcquisition planeWavesSavedAsEvents(const Transducer& probe)
	{
		FrameParameters p;
		p.eventType = EventType::PlaneWave;
		p.endDepth = 40;
		p.pulseFrequency = 5e6;
		p.pulseLength = 2;
		p.speedOfSound = 1540000;
		p.maxTransmitAperture = 128;
		p.maxReceiveAperture = 128;
		p.receiveSamplingFrequency = 20e6;
		p.planeWave = {0.3, 1, 11};
		FrameAcquisition acquisition(probe, p);
		// One nanosecond on the first receive end time makes the events differ from their
		// parameters, so configuration() saves the events.
		acquisition.events()[0].receive.endTime += 1e-9;
		return acquisition;
	}
}

TEST_F(FrameAcquisitionWidgetTest, AnEditRecomputesTheGeometryOfAnAcquisitionShownWithItsEvents)
{
	const FrameAcquisition shown = planeWavesSavedAsEvents(probe);
	Properties saved;
	shown.configuration(&saved);
	// Asserts that the nudge really made it save its events before relying on that.
	ASSERT_FALSE(saved.subPropertiesAll("events").empty()) << "saved as its parameters";
	editor.setFrameAcquisition(shown);
	// Its own parameters are shown, not the editor's previous ones.
	EXPECT_TRUE(button("planeWaveButton")->isChecked());
	EXPECT_EQ(count("numberPlanesSpinBox")->value(), 11);
	EXPECT_DOUBLE_EQ(number("endDepthDoubleSpinBox")->value(), 40);

	QSignalSpy spy(&editor, &FrameAcquisitionWidget::frameAcquisitionChanged);
	number("endDepthDoubleSpinBox")->setValue(20);
	ASSERT_EQ(spy.count(), 1);
	// The shown acquisition still carries its parameters, so the expected result is those
	// parameters with only the depth changed.
	FrameParameters want = *shown.frameParameters();
	want.endDepth = 20;
	const FrameAcquisition computed(probe, want);
	EXPECT_EQ(parameters().eventType, EventType::PlaneWave);
	EXPECT_EQ(editor.frameAcquisition().events().size(), 11u);
	EXPECT_DOUBLE_EQ(editor.frameAcquisition().frameGeometry().frameGeometry()->depth(), 20);
	// The recomputed acquisition must equal a plain computation from the edited parameters, so
	// nothing of the saved events survives.
	EXPECT_TRUE(editor.frameAcquisition() == computed);
}
