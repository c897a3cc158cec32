/*
 * Tests the sequence editor, which holds a list of numbered frame pages in a stack, a transducer
 * editor above them, and Apply and Reset buttons that commit or drop staged edits. SetUp connects
 * to acquisitionSequenceChanged and stores the frame acquisitions of each emission in `applied`,
 * so its size counts emissions. acquisitionSequence() keeps returning the last applied sequence
 * while page and transducer edits only stage. A refused Apply leaves that sequence as it was and
 * reports its reason through applyRefusal(). The helpers find children by object name, and
 * buttons() packs the enabled states so that kClean and kModified compare whole button states at
 * once.
 */
#include "widgets/AcquisitionSequenceWidget.h"

#include "widgets/TransducerWidget.h"

#include "support/LogCapture.h"
#include "WidgetTesting.h"

#include <QtCore/QPointer>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QStackedWidget>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace Velquari;
using namespace Velquari::US;
using Velquari::Testing::child;

namespace
{
	// Builds focused parameters in the model's units, as the single-frame editor's tests convert
	// them: 5e6 is 5 MHz and 1.54e6 is the 1540 m/s shown. Only the end depth varies, and the
	// tests use it to tell pages apart.
	FrameParameters focusedParameters(double endDepth)
	{
		FrameParameters p;
		p.endDepth = endDepth;
		p.pulseFrequency = 5e6;
		p.pulseLength = 2;
		p.speedOfSound = 1.54e6;
		p.maxTransmitAperture = 32;
		p.maxReceiveAperture = 32;
		p.receiveSamplingFrequency = 2e7;
		p.focused = {20, 0, 8};
		return p;
	}

	/// A convex probe of 11 elements 3.2 mm apart on a radius of 5 mm: an arc of 6.4 rad, on which
	/// no frame is computed.
	const Transducer kFullCircle = Transducer::createConvex(11, 3.2, 5);
	// The text applyRefusal() returns when this probe is refused. The 6.4 rad comes from 10 gaps
	// of 3.2 mm, which make 32 mm of arc, over the 5 mm radius. That is more than 2π ≈ 6.28.
	// "Frame Acquisition 1" is the list text of the page that refused.
	const QString kFullCircleRefused = QStringLiteral(
	    "Not applied: Frame Acquisition 1: The transducer's arc of 6.4 rad is a full circle or more; no events computed");

	// Makes one acquisition per depth, in order, all on the same transducer. A sequence refuses an
	// empty list and acquisitions on differing transducers, as the messages checked further down
	// show.
	AcquisitionSequence sequenceOf(const Transducer& transducer, const std::vector<double>& endDepths)
	{
		std::vector<FrameAcquisition> acquisitions;
		for (double depth : endDepths)
			acquisitions.emplace_back(transducer, focusedParameters(depth));
		return AcquisitionSequence(std::move(acquisitions));
	}

	class AcquisitionSequenceWidgetTest : public ::testing::Test
	{
	protected:
		// Only the frame acquisitions are copied, not the sequence. The lambda captures this,
		// which is valid because the editor is a member of the same fixture.
		void SetUp() override
		{
			QObject::connect(&editor, &AcquisitionSequenceWidget::acquisitionSequenceChanged,
			                 [this](const AcquisitionSequence& s) { applied.push_back(s.frameAcquisitions()); });
		}
		// Reset replaces the page widgets through deferred deletion. Running those deletions here,
		// while the editor still exists, keeps them from running after the fixture is gone.
		void TearDown() override { Testing::processDeferredDeletes(); }

		QPushButton* button(const char* name) { return child<QPushButton>(editor, name); }
		QListWidget* list() { return child<QListWidget>(editor, "frameAcquisitionsListWidget"); }
		QStackedWidget* stack() { return child<QStackedWidget>(editor, "frameAcquisitionsStackedWidget"); }
		// qobject_cast gives null for any stack page that is not a frame editor, which is what the
		// form test relies on.
		FrameAcquisitionWidget* page(int i) { return qobject_cast<FrameAcquisitionWidget*>(stack()->widget(i)); }
		/// A field of page i.
		template <class W>
		W* field(int i, const char* name)
		{
			return child<W>(*page(i), name);
		}
		// Row order, which is also the page order of the stack.
		QStringList listTexts()
		{
			QStringList texts;
			for (int i = 0; i < list()->count(); ++i)
				texts << list()->item(i)->text();
			return texts;
		}
		/// Apply, Reset and "-" enabled.
		std::vector<bool> buttons()
		{
			return {button("applyButton")->isEnabled(), button("resetButton")->isEnabled(),
			        button("removeFrameAcquisitionButton")->isEnabled()};
		}

		// Constructed before SetUp connects to it, so the emission made by its constructor is
		// never recorded in applied.
		AcquisitionSequenceWidget editor;
		/// The frame acquisitions of every emission.
		std::vector<std::vector<FrameAcquisition>> applied;
	};

	// kClean has Apply, Reset and "-" all off. kModified has Apply and Reset on and "-" off, which
	// is the state of a staged edit with a single page, since "-" needs at least two pages.
	const std::vector<bool> kClean = {false, false, false};
	const std::vector<bool> kModified = {true, true, false};
}

TEST_F(AcquisitionSequenceWidgetTest, FormHasItsNamedWidgetsAndTexts)
{
	EXPECT_EQ(editor.objectName(), "AcquisitionSequenceWidget");
	EXPECT_EQ(editor.size(), QSize(369, 236));
	auto* frames = child<QGroupBox>(editor, "frameAcquisitionsGroupBox");
	EXPECT_EQ(frames->title(), "Frames");
	EXPECT_EQ(frames->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
	EXPECT_EQ(frames->sizePolicy().verticalPolicy(), QSizePolicy::MinimumExpanding);
	EXPECT_EQ(list()->maximumHeight(), 72);
	EXPECT_EQ(button("addFrameAcquisitionButton")->text(), "+");
	EXPECT_EQ(button("removeFrameAcquisitionButton")->text(), "-");
	EXPECT_EQ(button("resetButton")->text(), "Reset");
	EXPECT_EQ(button("applyButton")->text(), "Apply");
	auto* transducerBox = child<QGroupBox>(editor, "transducerGroupBox");
	EXPECT_EQ(transducerBox->title(), "Transducer");
	EXPECT_TRUE(transducerBox->isCheckable());  // expandable
	EXPECT_EQ(transducerBox->findChild<TransducerWidget*>(), editor.findChild<TransducerWidget*>());
	// The form's placeholder pages are taken out of the stack: only the frame editors are pages.
	EXPECT_EQ(stack()->count(), 1);
	EXPECT_NE(page(0), nullptr);
	// The form's placeholder pages still exist as children; they are only out of the stack.
	EXPECT_EQ(stack()->indexOf(child<QWidget>(editor, "page")), -1);
	EXPECT_EQ(stack()->indexOf(child<QWidget>(editor, "page_2")), -1);
}

TEST_F(AcquisitionSequenceWidgetTest, FreshEditorHoldsOneDefaultPageAndIsClean)
{
	EXPECT_EQ(listTexts(), QStringList{"Frame Acquisition 1"});
	EXPECT_EQ(buttons(), kClean);
	const AcquisitionSequence& sequence = editor.acquisitionSequence();
	ASSERT_EQ(sequence.numFrameAcquisitions(), 1);
	// The default probe is linear with 64 elements. Its one default page has 16 focused beams, so
	// the sequence holds 16 events.
	EXPECT_EQ(sequence.transducer(), Transducer::createLinear(64, 0.15));
	EXPECT_EQ(sequence.frameAcquisitions()[0], page(0)->frameAcquisition());
	EXPECT_EQ(sequence.numEvents(), 16);
	EXPECT_TRUE(applied.empty());  // the constructor's emission had no receiver yet
	Testing::saveScreenshot(editor, "AcquisitionSequenceWidget");
}

TEST_F(AcquisitionSequenceWidgetTest, EditsAreStagedUntilApply)
{
	const AcquisitionSequence before = editor.acquisitionSequence();
	// A page edit stages: Apply and Reset turn on, while the applied sequence stays equal to
	// before and nothing is emitted.
	field<QDoubleSpinBox>(0, "endDepthDoubleSpinBox")->setValue(45);
	EXPECT_EQ(buttons(), kModified);
	EXPECT_TRUE(applied.empty());
	EXPECT_EQ(editor.acquisitionSequence(), before);

	button("applyButton")->click();
	ASSERT_EQ(applied.size(), 1u);
	ASSERT_EQ(applied[0].size(), 1u);
	ASSERT_TRUE(applied[0][0].frameParameters().has_value());
	EXPECT_EQ(applied[0][0].frameParameters()->endDepth, 45);
	EXPECT_EQ(editor.acquisitionSequence().frameAcquisitions(), applied[0]);
	EXPECT_EQ(buttons(), kClean);

	button("applyButton")->click();  // disabled: nothing
	EXPECT_EQ(applied.size(), 1u);
}

TEST_F(AcquisitionSequenceWidgetTest, TransducerEditRestagesEveryPage)
{
	// Adds a second page and applies it so the applied sequence has two pages. applied is then
	// cleared, so only the emission after the transducer edit is counted.
	button("addFrameAcquisitionButton")->click();
	button("applyButton")->click();
	applied.clear();

	child<QPushButton>(editor, "convexButton")->click();
	// "-" is on here because two pages exist, not because of the transducer edit.
	EXPECT_EQ(buttons(), (std::vector<bool>{true, true, true}));
	EXPECT_TRUE(applied.empty());
	const Transducer convex = Transducer::createConvex(64, 0.15, 50);
	for (int i = 0; i < 2; ++i)
		EXPECT_EQ(page(i)->frameAcquisition().transducer(), convex) << "page " << i;

	button("applyButton")->click();
	ASSERT_EQ(applied.size(), 1u);
	ASSERT_EQ(applied[0].size(), 2u);
	for (const FrameAcquisition& acquisition : applied[0])
	{
		EXPECT_EQ(acquisition.transducer(), convex);
		// Each page was recomputed on the convex probe from its own parameters, not merely
		// relabelled with a new transducer.
		EXPECT_EQ(acquisition, FrameAcquisition(convex, *acquisition.frameParameters()));
	}
}

TEST_F(AcquisitionSequenceWidgetTest, PlusAndMinusKeepThePagesNumberedAndStage)
{
	button("addFrameAcquisitionButton")->click();
	button("addFrameAcquisitionButton")->click();
	EXPECT_EQ(listTexts(), (QStringList{"Frame Acquisition 1", "Frame Acquisition 2", "Frame Acquisition 3"}));
	// Each added page becomes the current row and the current stack page.
	EXPECT_EQ(list()->currentRow(), 2);
	EXPECT_EQ(stack()->currentIndex(), 2);
	EXPECT_EQ(buttons(), (std::vector<bool>{true, true, true}));
	// Tell the pages apart by their end depth.
	for (int i = 0; i < 3; ++i)
		field<QDoubleSpinBox>(i, "endDepthDoubleSpinBox")->setValue(30 + 10 * i);
	// Pointers are kept to check that removal shifts the surviving page objects rather than
	// rebuilding them.
	FrameAcquisitionWidget* second = page(1);
	FrameAcquisitionWidget* third = page(2);
	child<QPushButton>(*second, "planeWaveButton")->click();
	Testing::saveScreenshot(editor, "AcquisitionSequenceWidget-staged");

	// Trace: the pages hold depths 30, 40 plane wave, and 50. Removing row 0 leaves 40 and 50, and
	// removing row 1 later leaves only the 40 mm plane-wave page, which is what the last Apply
	// must emit.
	list()->setCurrentRow(0);
	EXPECT_EQ(stack()->currentIndex(), 0);
	button("removeFrameAcquisitionButton")->click();
	EXPECT_EQ(listTexts(), (QStringList{"Frame Acquisition 1", "Frame Acquisition 2"}));
	EXPECT_EQ(stack()->count(), 2);
	EXPECT_EQ(page(0), second);
	EXPECT_EQ(page(1), third);

	// Without a current row "-" removes nothing, but stages.
	button("applyButton")->click();
	applied.clear();
	// Row -1 means no selection, so "-" removes no page, yet Apply and Reset still turn on.
	list()->setCurrentRow(-1);
	button("removeFrameAcquisitionButton")->click();
	EXPECT_EQ(stack()->count(), 2);
	EXPECT_EQ(buttons(), (std::vector<bool>{true, true, true}));

	list()->setCurrentRow(1);
	button("removeFrameAcquisitionButton")->click();
	EXPECT_EQ(listTexts(), QStringList{"Frame Acquisition 1"});
	EXPECT_EQ(buttons(), kModified);  // "-" off with one page left

	button("applyButton")->click();
	ASSERT_EQ(applied.size(), 1u);
	ASSERT_EQ(applied[0].size(), 1u);
	EXPECT_EQ(applied[0][0].frameParameters()->endDepth, 40);
	EXPECT_EQ(applied[0][0].frameParameters()->eventType, EventType::PlaneWave);
}

TEST_F(AcquisitionSequenceWidgetTest, ResetRebuildsThePagesFromTheAppliedSequence)
{
	const AcquisitionSequence before = editor.acquisitionSequence();
	button("addFrameAcquisitionButton")->click();
	field<QDoubleSpinBox>(0, "endDepthDoubleSpinBox")->setValue(55);
	child<QPushButton>(editor, "convexButton")->click();
	// QPointer turns null once the page object is deleted, which shows that Reset built new page
	// editors.
	const QPointer<FrameAcquisitionWidget> old = page(0);

	button("resetButton")->click();
	Testing::processDeferredDeletes();
	EXPECT_TRUE(old.isNull());  // new editor objects
	EXPECT_EQ(listTexts(), QStringList{"Frame Acquisition 1"});
	EXPECT_EQ(buttons(), kClean);
	EXPECT_EQ(page(0)->frameAcquisition(), before.frameAcquisitions()[0]);
	// 20 is the default page's end depth, which the applied sequence still holds.
	EXPECT_EQ(field<QDoubleSpinBox>(0, "endDepthDoubleSpinBox")->value(), 20);
	EXPECT_EQ(editor.findChild<TransducerWidget*>()->transducer(), before.transducer());
	EXPECT_TRUE(child<QPushButton>(editor, "linearButton")->isChecked());
	EXPECT_EQ(editor.acquisitionSequence(), before);
	// Reset restores the applied sequence without emitting it.
	EXPECT_TRUE(applied.empty());
}

TEST_F(AcquisitionSequenceWidgetTest, SetAcquisitionSequenceShowsEveryAcquisitionWithoutEmitting)
{
	const Transducer probe = Transducer::createLinear(96, 0.2);
	const AcquisitionSequence three = sequenceOf(probe, {20, 30, 40});
	// Setting a sequence shows it as applied: nothing is emitted, the last row is selected, and
	// the state is clean. "-" is on because three pages exist.
	editor.setAcquisitionSequence(three);
	EXPECT_TRUE(applied.empty());
	EXPECT_EQ(editor.acquisitionSequence(), three);
	EXPECT_EQ(listTexts(), (QStringList{"Frame Acquisition 1", "Frame Acquisition 2", "Frame Acquisition 3"}));
	EXPECT_EQ(list()->currentRow(), 2);
	EXPECT_EQ(stack()->currentIndex(), 2);
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_EQ(page(i)->frameAcquisition(), three.frameAcquisitions()[std::size_t(i)]);
		EXPECT_EQ(field<QDoubleSpinBox>(i, "endDepthDoubleSpinBox")->value(), 20 + 10 * i);
	}
	EXPECT_EQ(editor.findChild<TransducerWidget*>()->transducer(), probe);
	EXPECT_EQ(buttons(), (std::vector<bool>{false, false, true}));
}

TEST_F(AcquisitionSequenceWidgetTest, RejectedSequenceLeavesEditorAndAppliedSequence)
{
	const AcquisitionSequence two = sequenceOf(Transducer::createLinear(96, 0.2), {20, 30});
	editor.setAcquisitionSequence(two);
	try
	{
		// Throws std::invalid_argument. The test checks that the editor's pages and the applied
		// sequence both stay on the two-page sequence.
		editor.setAcquisitionSequence(AcquisitionSequence());
		FAIL() << "an empty sequence was accepted";
	}
	catch (const std::invalid_argument& e)
	{
		EXPECT_STREQ(e.what(), "AcquisitionSequence: The list of FrameAcquisitions must not be empty.");
	}
	EXPECT_EQ(editor.acquisitionSequence(), two);
	EXPECT_EQ(stack()->count(), 2);
	EXPECT_EQ(listTexts(), (QStringList{"Frame Acquisition 1", "Frame Acquisition 2"}));

	// So "Reset" still has a consistent sequence to go back to.
	field<QDoubleSpinBox>(1, "endDepthDoubleSpinBox")->setValue(70);
	button("resetButton")->click();
	// Reset returns page 1 to the 30 mm of the kept sequence, not the staged 70.
	EXPECT_EQ(field<QDoubleSpinBox>(1, "endDepthDoubleSpinBox")->value(), 30);
	EXPECT_EQ(buttons(), (std::vector<bool>{false, false, true}));
}

TEST_F(AcquisitionSequenceWidgetTest, ApplyOfATransducerThePagesRefuseKeepsTheAppliedSequence)
{
	// An arc of a full circle: a probe the model takes, but on which no page can be recomputed, so
	// applying it is refused as a whole.
	const AcquisitionSequence single = sequenceOf(Transducer::createLinear(64, 0.3), {20});
	editor.setAcquisitionSequence(single);
	// true asks for an immediate apply, but the refusal keeps it from emitting. The probe stays
	// staged, so Apply and Reset remain on.
	editor.setTransducer(kFullCircle, true);
	EXPECT_TRUE(applied.empty());
	EXPECT_EQ(editor.acquisitionSequence(), single);
	EXPECT_EQ(editor.applyRefusal(), kFullCircleRefused);
	EXPECT_EQ(buttons(), kModified);

	field<QDoubleSpinBox>(0, "endDepthDoubleSpinBox")->setValue(25);
	// Captures only the messages logged from here on, so the check covers Reset alone.
	Testing::LogCapture log;
	button("resetButton")->click();
	Testing::processDeferredDeletes();
	EXPECT_FALSE(log.contains(Log::Error, "", "Error resetting to the applied AcquisitionSequence: "));
	EXPECT_EQ(page(0)->frameAcquisition(), single.frameAcquisitions()[0]);
	EXPECT_EQ(field<QDoubleSpinBox>(0, "endDepthDoubleSpinBox")->value(), 20);
	EXPECT_EQ(editor.applyRefusal(), "");
	EXPECT_EQ(buttons(), kClean);
}

TEST_F(AcquisitionSequenceWidgetTest, FailedStagingIsLoggedAndApplyRefusesThePagesThatKeptTheirTransducer)
{
	// The pages refuse an arc of a full circle: the existing page keeps its transducer, while a new
	// page is computed on none, so the candidate mixes two transducers.
	editor.setTransducer(kFullCircle, false);
	EXPECT_EQ(buttons(), kModified);
	Testing::LogCapture log;
	// The added page is made on the staged full-circle probe, so the candidate sequence mixes two
	// transducers and fails with the logged error.
	button("addFrameAcquisitionButton")->click();
	EXPECT_TRUE(log.contains(Log::Error, "",
	                         "Error incorporating updated FrameAcquisition: AcquisitionSequence: All "
	                         "FrameAcquisitions must use the same Transducer."));
	EXPECT_EQ(buttons(), kModified);  // a failed staging refreshes nothing

	// What the pages show is not what they hold: nothing is applied.
	const AcquisitionSequence before = editor.acquisitionSequence();
	button("applyButton")->click();
	EXPECT_TRUE(applied.empty());
	EXPECT_EQ(editor.acquisitionSequence(), before);
	EXPECT_EQ(editor.applyRefusal(), kFullCircleRefused);
}

TEST_F(AcquisitionSequenceWidgetTest, SetTransducerStagesOrApplies)
{
	const Transducer convex = Transducer::createConvex(128, 0.3, 60);
	// With false the probe is staged and nothing is emitted. With true below it is applied,
	// emitted once, and the transducer editor follows it.
	editor.setTransducer(convex, false);
	EXPECT_TRUE(applied.empty());
	EXPECT_EQ(buttons(), kModified);

	const Transducer linear = Transducer::createLinear(128, 0.2);
	editor.setTransducer(linear, true);
	ASSERT_EQ(applied.size(), 1u);
	ASSERT_EQ(applied[0].size(), 1u);
	EXPECT_EQ(applied[0][0].transducer(), linear);
	EXPECT_EQ(buttons(), kClean);
	EXPECT_TRUE(child<QPushButton>(editor, "linearButton")->isChecked());
}

TEST_F(AcquisitionSequenceWidgetTest, SamplingFrequencyOptionsReachEveryPageAndLaterOnes)
{
	// Set before the page is added, so the check covers both the existing page and later ones.
	editor.setReceiveSamplingFrequencyOptions(std::monostate{});
	button("addFrameAcquisitionButton")->click();
	ASSERT_EQ(stack()->count(), 2);
	for (int i = 0; i < 2; ++i)
	{
		EXPECT_FALSE(field<QDoubleSpinBox>(i, "receiveSamplingFrequencyDoubleSpinBox")->isEnabled()) << i;
		EXPECT_TRUE(field<QDoubleSpinBox>(i, "receiveSamplingFrequencyDoubleSpinBox")->isHidden()) << i;
	}
	button("applyButton")->click();
	ASSERT_EQ(applied.size(), 1u);
	// applied[0][1] is the page added after the option was set. With no sampling frequency offered
	// it stores 0.
	EXPECT_EQ(applied[0][1].frameParameters()->receiveSamplingFrequency, 0);
}

TEST_F(AcquisitionSequenceWidgetTest, TransducerEditorCanBeLocked)
{
	// The second argument false makes the transducer editor disabled. The fixture's editor uses
	// the default and stays editable.
	AcquisitionSequenceWidget locked(nullptr, false);
	EXPECT_FALSE(locked.findChild<TransducerWidget*>()->isEnabled());
	EXPECT_TRUE(editor.findChild<TransducerWidget*>()->isEnabled());
}

/// A sequence shown from a running stream, whose acquisition is saved as its events: edited,
/// applied, edited again and reset, the page shows what was applied, and one more edit keeps
/// its mode and counts.
TEST_F(AcquisitionSequenceWidgetTest, ResetAfterApplyShowsTheAppliedParametersOfAStreamsSequence)
{
	const Transducer probe = Transducer::createLinear(128, 0.3);
	FrameParameters p = focusedParameters(40);
	p.eventType = EventType::PlaneWave;
	p.maxTransmitAperture = p.maxReceiveAperture = 128;
	p.planeWave = {0.3, 1, 11};
	FrameAcquisition streamed(probe, p);
	// The nudge makes the events no longer what the parameters compute. Such an acquisition is
	// saved as its events.
	streamed.events()[0].receive.endTime += 1e-9;  // no longer exactly what its parameters compute
	editor.setAcquisitionSequence(AcquisitionSequence({streamed}));

	field<QDoubleSpinBox>(0, "endDepthDoubleSpinBox")->setValue(20);
	button("applyButton")->click();
	ASSERT_EQ(applied.size(), 1u);
	ASSERT_EQ(applied[0].size(), 1u);
	EXPECT_DOUBLE_EQ(applied[0][0].frameGeometry().frameGeometry()->depth(), 20);
	// 11 events from planeWave {0.3, 1, 11}: one aperture times 11 emissions.
	EXPECT_EQ(applied[0][0].events().size(), 11u);

	field<QDoubleSpinBox>(0, "pulseFrequencyDoubleSpinBox")->setValue(3);
	button("resetButton")->click();
	Testing::processDeferredDeletes();
	EXPECT_TRUE(child<QPushButton>(*page(0), "planeWaveButton")->isChecked());
	EXPECT_DOUBLE_EQ(field<QDoubleSpinBox>(0, "endDepthDoubleSpinBox")->value(), 20);
	// 5 is the 5e6 pulse frequency in MHz. The staged 3 was dropped by Reset.
	EXPECT_DOUBLE_EQ(field<QDoubleSpinBox>(0, "pulseFrequencyDoubleSpinBox")->value(), 5);
	EXPECT_EQ(field<QSpinBox>(0, "numberPlanesSpinBox")->value(), 11);

	field<QDoubleSpinBox>(0, "pulseFrequencyDoubleSpinBox")->setValue(3);
	const FrameAcquisition& edited = page(0)->frameAcquisition();
	ASSERT_TRUE(edited.frameParameters().has_value());
	EXPECT_EQ(edited.frameParameters()->eventType, EventType::PlaneWave);
	EXPECT_EQ(edited.events().size(), 11u);
	EXPECT_DOUBLE_EQ(edited.frameGeometry().frameGeometry()->depth(), 20);
}

namespace
{
	/// Plane waves on 128 elements receiving on all of them.
	AcquisitionSequence planeWavesOn128()
	{
		FrameParameters p = focusedParameters(40);
		p.eventType = EventType::PlaneWave;
		// Transmit is 64, so only the 128 receive aperture exceeds a 64-element probe. That gives
		// the single reason given in kRefusedOn64.
		p.maxTransmitAperture = 64;
		p.maxReceiveAperture = 128;
		p.planeWave = {0.3, 1, 11};
		return AcquisitionSequence({FrameAcquisition(Transducer::createLinear(128, 0.3), p)});
	}

	constexpr const char* kRefusedOn64 = "Not applied: Frame Acquisition 1: maxReceiveAperture 128 exceeds the "
	                                     "transducer's 64 elements; no events computed";
}

TEST_F(AcquisitionSequenceWidgetTest, ApplyShowsWhyAPageRefusedItsTransducerAndKeepsTheAppliedSequence)
{
	const AcquisitionSequence good = planeWavesOn128();
	editor.setAcquisitionSequence(good);
	auto* refusalLine = child<QLabel>(editor, "applyRefusalLabel");
	// An edit that is taken applies as before, and nothing is said.
	field<QDoubleSpinBox>(0, "endDepthDoubleSpinBox")->setValue(30);
	button("applyButton")->click();
	ASSERT_EQ(applied.size(), 1u);
	EXPECT_EQ(editor.applyRefusal(), "");
	EXPECT_FALSE(refusalLine->isVisibleTo(&editor));
	const AcquisitionSequence before = editor.acquisitionSequence();

	// This spin box belongs to the transducer editor, so the edit stages a 64-element probe for
	// every page.
	child<QSpinBox>(editor, "numberElementsSpinBox")->setValue(64);
	EXPECT_EQ(buttons(), kModified);
	EXPECT_EQ(editor.applyRefusal(), "");  // said where Apply is pressed, not before
	button("applyButton")->click();
	EXPECT_EQ(applied.size(), 1u);
	EXPECT_EQ(editor.acquisitionSequence(), before);
	EXPECT_EQ(editor.applyRefusal(), kRefusedOn64);
	EXPECT_TRUE(refusalLine->isVisibleTo(&editor));
	// A refused Apply keeps the staged edits, so Apply and Reset stay on and the refusal text
	// stays visible.
	EXPECT_EQ(buttons(), kModified);  // still staged: to be mended or reset
	editor.resize(editor.sizeHint());
	Testing::saveScreenshot(editor, "AcquisitionSequenceWidget-refused");

	// Mended on the page: the next Apply goes through and clears the line.
	field<QSpinBox>(0, "transmitApertureSpinBox")->setValue(32);
	// Once both apertures fit the 64 elements, the page accepts the probe and the next Apply emits
	// a second time, into applied[1].
	field<QSpinBox>(0, "receiveApertureSpinBox")->setValue(64);
	button("applyButton")->click();
	ASSERT_EQ(applied.size(), 2u);
	ASSERT_EQ(applied[1].size(), 1u);
	EXPECT_EQ(applied[1][0].transducer().numElements(), 64);
	EXPECT_EQ(applied[1][0].frameParameters()->maxReceiveAperture, 64);
	EXPECT_EQ(editor.acquisitionSequence().frameAcquisitions(), applied[1]);
	EXPECT_EQ(editor.applyRefusal(), "");
	EXPECT_FALSE(refusalLine->isVisibleTo(&editor));
	EXPECT_EQ(buttons(), kClean);
}

TEST_F(AcquisitionSequenceWidgetTest, ResetAfterARefusedApplyShowsTheAppliedSequenceAndClearsTheRefusal)
{
	const AcquisitionSequence good = planeWavesOn128();
	editor.setAcquisitionSequence(good);
	child<QSpinBox>(editor, "numberElementsSpinBox")->setValue(64);
	button("applyButton")->click();
	ASSERT_EQ(editor.applyRefusal(), kRefusedOn64);

	button("resetButton")->click();
	Testing::processDeferredDeletes();
	EXPECT_EQ(editor.applyRefusal(), "");
	EXPECT_FALSE(child<QLabel>(editor, "applyRefusalLabel")->isVisibleTo(&editor));
	// Reset puts the transducer editor back on the applied 128 elements as well, and clears the
	// refusal line.
	EXPECT_EQ(child<QSpinBox>(editor, "numberElementsSpinBox")->value(), 128);
	EXPECT_EQ(buttons(), kClean);
	EXPECT_EQ(editor.acquisitionSequence(), good);
	EXPECT_TRUE(applied.empty());
}
