/*
 * Google Test checks of the control panel for the simulated channel data stream: its form layout,
 * how init binds it to the stream an I/O algorithm opened, how each widget edit reaches the
 * stream, how a refresh shows the stream's settings without emitting change signals, and how the
 * start/stop button follows the stream's state. Each test gets a fresh fixture whose SetUp
 * configures the algorithm to open the stream without starting it and then builds an unbound panel
 * on it. Most tests call init first, because the panel stays disabled and unbound until then.
 * TearDown destroys the panel before the stream, and the stream before the base fixture's own
 * teardown.
 */
#include "widgets/SimulatedChannelDataStreamController.h"

#include "WidgetTesting.h"
#include "model/ChannelDataLayout.h"
#include "model/SequenceFootprint.h"
#include "simulation/SimulatedChannelDataStream.h"
#include "support/Deadline.h"
#include "support/IdleImageStream.h"
#include "support/LogCapture.h"
#include "support/PluginShadersGlTest.h"
#include "widgets/AcquisitionSequenceWidget.h"

#include <velquari/Core/Properties.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Stream/CreateStreamIoAlgorithm.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace Velquari::US
{
	namespace
	{
		using Velquari::Testing::child;
		using Velquari::Testing::processEventsUntil;
		using Io = CreateStreamIoAlgorithm<SimulatedChannelDataStream>;
		using Panel = SimulatedChannelDataStreamController;
		using Axis = ChannelDataLayout::Axis;

		/// The stream's panel on an I/O algorithm that opens the stream without starting it, with
		/// the plug-in's shaders from the source tree and no Python interpreter (no SIMUS).
		class StreamPanelTest : public Testing::PluginShadersGlTest
		{
		protected:
			bool withContext() const override { return false; }
			void SetUp() override
			{
				// When the base fixture skips the test, io stays unconfigured and panel stays
				// null. Returning here means the test body is not run, and the panel is never
				// built on a stream that was not opened.
				Testing::PluginShadersGlTest::SetUp();
				if (IsSkipped())
					return;
				Properties p;
				p.setParam("open", true);
				p.setParam("start", false);
				io.configure(&p);
				// The panel is built on the configured algorithm but not initialised, so a test
				// can check the state before init as well as call init itself.
				panel = std::make_unique<Panel>(&io);
			}
			void TearDown() override
			{
				// The panel is released before the stream is reset, so its destruction never meets
				// a stream that is already gone. When SetUp was skipped, panel is null and reset
				// does nothing.
				panel.reset();
				io.resetStream();
				Testing::PluginShadersGlTest::TearDown();
			}

			// This dereferences without a check, so it is valid only between a completed SetUp and
			// the stream's reset.
			SimulatedChannelDataStream& stream() { return *io.typedStream(); }
			// Widgets are found by object name, so renaming a widget in the form breaks these
			// lookups rather than the assertions.
			QDoubleSpinBox* spin(const char* name) { return child<QDoubleSpinBox>(*panel, name); }
			QComboBox* combo(const char* name) { return child<QComboBox>(*panel, name); }
			std::array<QComboBox*, 3> layoutCombos()
			{
				// The order is x, y, z, the same order as the ChannelDataLayout constructor's
				// arguments, so combo i can be compared directly with the layout's i-th axis.
				return {combo("dataLayoutXComboBox"), combo("dataLayoutYComboBox"), combo("dataLayoutZComboBox")};
			}

			Velquari::Testing::Deadline deadline;  // first: guards the destruction of everything below
			Io io;
			// It is declared after io, so even without the explicit reset it would be destroyed
			// before the algorithm that owns the stream.
			std::unique_ptr<Panel> panel;
		};

		// Returns the visible caption of a label, button or group box. For spin boxes, combo boxes
		// and plain widgets it returns an empty string, which is what the cell table expects for
		// them.
		std::string textOf(QWidget* widget)
		{
			if (auto* label = qobject_cast<QLabel*>(widget))
				return label->text().toStdString();
			if (auto* button = qobject_cast<QPushButton*>(widget))
				return button->text().toStdString();
			if (auto* box = qobject_cast<QGroupBox*>(widget))
				return box->title().toStdString();
			return {};
		}

		// Collects the item texts in index order, so a comparison checks both the names and their
		// indices. The tests rely on those indices, for example treating layout index i as
		// Axis(i).
		QStringList itemsOf(QComboBox* box)
		{
			QStringList items;
			for (int i = 0; i < box->count(); ++i)
				items << box->itemText(i);
			return items;
		}
	}

	// Checks the form as the constructor builds it, before init binds any stream.
	TEST_F(StreamPanelTest, FormHasItsWidgetsInTheirCells)
	{
		EXPECT_EQ(panel->objectName(), "SimulatedChannelDataStreamController");
		EXPECT_EQ(panel->windowTitle(), "Demo Algorithm");
		EXPECT_FALSE(panel->isEnabled());  // no stream before init
		auto* mainLayout = child<QGridLayout>(*panel, "mainLayout");
		EXPECT_EQ(mainLayout->contentsMargins(), QMargins(9, 9, 9, 9));

		// Each entry gives a widget's exact class, the grid that holds it, its cell and span, and
		// its caption, with an empty caption for widgets that have none.
		struct Cell
		{
			const char* name;
			const char* className;
			const char* layout;
			int row, column, rowSpan, columnSpan;
			const char* text;
		};
		// There are three nested grids: mainLayout holds the top-level rows, gridLayout holds the
		// phantom origin label spanning three columns above its x, y and z spin boxes, and
		// gridLayout_3 does the same for the motion. Only the listed widgets are checked, so a row
		// of mainLayout without an entry is left unchecked.
		const Cell cells[] = {
		    {"targetFrameRateLabel", "QLabel", "mainLayout", 0, 0, 1, 1, "Frame rate"},
		    {"targetFrameRateDoubleSpinBox", "QDoubleSpinBox", "mainLayout", 0, 1, 1, 1, ""},
		    {"echoAmplitudeLabel", "QLabel", "mainLayout", 1, 0, 1, 1, "Echo amplitude"},
		    {"echoAmplitudeDoubleSpinBox", "QDoubleSpinBox", "mainLayout", 1, 1, 1, 1, ""},
		    {"transmitAmplitudeLabel", "QLabel", "mainLayout", 2, 0, 1, 1, "Transmit amplitude"},
		    {"transmitAmplitudeDoubleSpinBox", "QDoubleSpinBox", "mainLayout", 2, 1, 1, 1, ""},
		    {"noiseAmplitudeLabel", "QLabel", "mainLayout", 3, 0, 1, 1, "Noise amplitude"},
		    {"noiseAmplitudeDoubleSpinBox", "QDoubleSpinBox", "mainLayout", 3, 1, 1, 1, ""},
		    {"simulatorLabel", "QLabel", "mainLayout", 4, 0, 1, 1, "Simulator"},
		    {"simulatorComboBox", "QComboBox", "mainLayout", 4, 1, 1, 1, ""},
		    {"phantomOriginWidget", "QWidget", "mainLayout", 5, 0, 1, 2, ""},
		    {"phantomTypeLabel", "QLabel", "mainLayout", 6, 0, 1, 1, "Phantom"},
		    {"phantomTypeCompoBox", "QComboBox", "mainLayout", 6, 1, 1, 1, ""},
		    {"pulseEchoSequenceWidget", "QWidget", "mainLayout", 8, 0, 1, 2, ""},
		    {"startStopPushButton", "QPushButton", "mainLayout", 9, 0, 1, 2, "Start"},
		    {"phantomOriginLabel", "QLabel", "gridLayout", 0, 0, 1, 3, "Phantom origin (x, y, z) [mm]"},
		    {"phantomOriginXDoubleSpinBox", "QDoubleSpinBox", "gridLayout", 1, 0, 1, 1, ""},
		    {"phantomOriginYDoubleSpinBox", "QDoubleSpinBox", "gridLayout", 1, 1, 1, 1, ""},
		    {"phantomOriginZDoubleSpinBox", "QDoubleSpinBox", "gridLayout", 1, 2, 1, 1, ""},
		    {"interEventPhantomMotionWidget", "QWidget", "gridLayout_2", 0, 0, 1, 2, ""},
		    {"dataTypeLabel", "QLabel", "gridLayout_2", 1, 0, 1, 1, "Data type"},
		    {"dataTypeComboBox", "QComboBox", "gridLayout_2", 1, 1, 1, 1, ""},
		    {"channelDataLayoutGroupBox", "QGroupBox", "gridLayout_2", 7, 0, 1, 2, "Channel Data Layout"},
		    {"interEventPhantomMotionLabel", "QLabel", "gridLayout_3", 0, 0, 1, 3, "Inter event motion (x, y, z) [mm/s]"},
		    {"interEventPhantomMotionXDoubleSpinBox", "QDoubleSpinBox", "gridLayout_3", 1, 0, 1, 1, ""},
		    {"interEventPhantomMotionYDoubleSpinBox", "QDoubleSpinBox", "gridLayout_3", 1, 1, 1, 1, ""},
		    {"interEventPhantomMotionZDoubleSpinBox", "QDoubleSpinBox", "gridLayout_3", 1, 2, 1, 1, ""},
		};
		for (const Cell& cell : cells)
		{
			SCOPED_TRACE(cell.name);
			auto* widget = child<QWidget>(*panel, cell.name);
			// This compares the exact class name from the meta object, so a subclass of the
			// expected class would fail here.
			EXPECT_STREQ(widget->metaObject()->className(), cell.className);
			auto* grid = child<QGridLayout>(*panel, cell.layout);
			// The starting values are ones that no cell in the table uses, so outputs left
			// unwritten cannot match by chance.
			int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
			grid->getItemPosition(grid->indexOf(widget), &row, &column, &rowSpan, &columnSpan);
			EXPECT_EQ(row, cell.row);
			EXPECT_EQ(column, cell.column);
			EXPECT_EQ(rowSpan, cell.rowSpan);
			EXPECT_EQ(columnSpan, cell.columnSpan);
			EXPECT_EQ(textOf(widget), cell.text);
		}

		// The layout rows of "formLayout", and the group boxes of the sequence column.
		auto* form = child<QFormLayout>(*panel, "formLayout");
		// Each row gives the label's name, the combo's name and the label's text, for form rows 0
		// to 2.
		const char* const layoutRows[][3] = {{"dataLayoutXLabel", "dataLayoutXComboBox", "Image x-Axis"},
		                                     {"dataLayoutYLabel", "dataLayoutYComboBox", "Image y-Axis"},
		                                     {"dataLayoutZLabel", "dataLayoutZComboBox", "Image z-Axis"}};
		for (int i = 0; i < 3; ++i)
		{
			SCOPED_TRACE(layoutRows[i][1]);
			EXPECT_EQ(form->itemAt(i, QFormLayout::LabelRole)->widget(), child<QLabel>(*panel, layoutRows[i][0]));
			EXPECT_EQ(form->itemAt(i, QFormLayout::FieldRole)->widget(), combo(layoutRows[i][1]));
			EXPECT_EQ(textOf(child<QLabel>(*panel, layoutRows[i][0])), layoutRows[i][2]);
			// Every axis combo offers the same three axes in the same order. At construction the
			// combos show the identity permutation: x Channels, y Fast-Time, z Slow-Time.
			EXPECT_EQ(itemsOf(combo(layoutRows[i][1])), QStringList({"Channels", "Fast-Time", "Slow-Time"}));
			EXPECT_EQ(combo(layoutRows[i][1])->currentIndex(), i);
		}
		// In the sequence column, the advanced group box comes first and the acquisition sequence
		// editor second. Only the left, right and bottom margins are required to be zero.
		auto* column = child<QVBoxLayout>(*panel, "verticalLayout");
		auto* advanced = child<QGroupBox>(*panel, "advancedParametersGroupBox");
		EXPECT_EQ(advanced->title(), "Advanced");
		EXPECT_EQ(column->indexOf(advanced), 0);
		EXPECT_EQ(column->indexOf(panel->acquisitionSequenceWidget()), 1);
		EXPECT_EQ(column->contentsMargins().left(), 0);
		EXPECT_EQ(column->contentsMargins().right(), 0);
		EXPECT_EQ(column->contentsMargins().bottom(), 0);
		// The checkable group box serves as a collapsible section and starts unchecked.
		EXPECT_TRUE(advanced->isCheckable());
		EXPECT_FALSE(advanced->isChecked());  // collapsed
		// Index 0 is SIMUS and index 1 is Simple. The later tests rely on index 1 turning SIMUS
		// off.
		EXPECT_EQ(itemsOf(combo("simulatorComboBox")), QStringList({"SIMUS", "Simple"}));
		EXPECT_EQ(itemsOf(combo("phantomTypeCompoBox")), QStringList({"Point", "5mm Grid"}));
		// Index 0 is int16 and index 1 is float. The tests that follow use these indices to set
		// and read the pixel type.
		EXPECT_EQ(itemsOf(combo("dataTypeComboBox")), QStringList({"int16", "float"}));

		struct Range
		{
			const char* name;
			double minimum, maximum, step;
			int decimals;
			const char* suffix;
		};
		// Phantom origin y runs from 0 to 100, while x and z run from -50 to 50. The frame rate
		// cannot go below 0.01 Hz, so zero cannot be entered.
		const Range ranges[] = {
		    {"targetFrameRateDoubleSpinBox", 0.01, 50, 1, 2, "Hz"},
		    {"echoAmplitudeDoubleSpinBox", 0, 99.99, 1, 2, ""},
		    {"transmitAmplitudeDoubleSpinBox", 0, 99.99, 1, 2, ""},
		    {"noiseAmplitudeDoubleSpinBox", 0, 99.99, 1, 2, ""},
		    {"phantomOriginXDoubleSpinBox", -50, 50, 0.25, 2, ""},
		    {"phantomOriginYDoubleSpinBox", 0, 100, 0.25, 2, ""},
		    {"phantomOriginZDoubleSpinBox", -50, 50, 0.25, 2, ""},
		    {"interEventPhantomMotionXDoubleSpinBox", -100, 100, 1, 2, ""},
		    {"interEventPhantomMotionYDoubleSpinBox", -100, 100, 1, 2, ""},
		    {"interEventPhantomMotionZDoubleSpinBox", -100, 100, 1, 2, ""},
		};
		for (const Range& r : ranges)
		{
			SCOPED_TRACE(r.name);
			QDoubleSpinBox* box = spin(r.name);
			EXPECT_EQ(box->minimum(), r.minimum);
			EXPECT_EQ(box->maximum(), r.maximum);
			EXPECT_EQ(box->singleStep(), r.step);
			EXPECT_EQ(box->decimals(), r.decimals);
			EXPECT_EQ(box->suffix().toStdString(), r.suffix);
		}
		// The 30 Hz default is present before any stream is bound.
		EXPECT_EQ(spin("targetFrameRateDoubleSpinBox")->value(), 30.0);
	}

	TEST_F(StreamPanelTest, InitGivesAFreshStreamTheEditorsSequenceAndShowsItsSettings)
	{
		// After init the stream is still Open, because the fixture never starts it. The stream
		// holds the editor's sequence, and the widgets show the stream's values.
		panel->init();
		ASSERT_EQ(panel->simulatedStream(), &stream());
		EXPECT_TRUE(panel->isEnabled());
		EXPECT_EQ(stream().currentState(), Stream::State::Open);
		EXPECT_EQ(stream().acquisitionSequence(), panel->acquisitionSequenceWidget()->acquisitionSequence());
		EXPECT_GT(stream().size(), 0);
		EXPECT_EQ(spin("echoAmplitudeDoubleSpinBox")->value(), stream().echoAmplitude());
		EXPECT_EQ(spin("transmitAmplitudeDoubleSpinBox")->value(), stream().transmitAmplitude());
		EXPECT_EQ(spin("noiseAmplitudeDoubleSpinBox")->value(), stream().noiseAmplitude());
		EXPECT_EQ(spin("phantomOriginYDoubleSpinBox")->value(), stream().phantomOrigin().y());
		EXPECT_EQ(child<QPushButton>(*panel, "startStopPushButton")->text(), "Start");
		Velquari::Testing::saveScreenshot(*panel, "SimulatedChannelDataStreamController", 380);
		// Screenshots are saved twice: once with the advanced group collapsed and once with it
		// expanded.
		child<QGroupBox>(*panel, "advancedParametersGroupBox")->setChecked(true);
		Velquari::Testing::saveScreenshot(*panel, "SimulatedChannelDataStreamController_advanced", 380);
	}

	// When the stream already holds a sequence, init must copy that sequence into the editor
	// instead of overwriting it with the editor's default.
	TEST_F(StreamPanelTest, InitShowsTheSequenceOfARestoredStream)
	{
		io.compute();
		// A sequence unlike the editor's default: the editor's own, with a changed transducer.
		AcquisitionSequenceWidget other;
		other.setTransducer(Transducer::createLinear(32, 0.3), true);
		const AcquisitionSequence restored = other.acquisitionSequence();
		// This guards the test's meaning: if the two sequences were equal, the checks below would
		// pass whichever way init copied.
		ASSERT_FALSE(restored == panel->acquisitionSequenceWidget()->acquisitionSequence());
		stream().setAcquisitionSequence(restored);
		panel->init();
		EXPECT_EQ(panel->acquisitionSequenceWidget()->acquisitionSequence(), restored);
		EXPECT_EQ(stream().acquisitionSequence(), restored);
	}

	// A panel on an algorithm whose stream has a different type must throw the exact message, stay
	// unbound and disabled, and ignore the start/stop handler.
	TEST_F(StreamPanelTest, InitRefusesAnotherKindOfStream)
	{
		CreateStreamIoAlgorithm<Velquari::Testing::IdleImageStream> otherIo;
		Panel other(&otherIo);
		try
		{
			other.init();
			// ADD_FAILURE records the failure without leaving the test, so the checks below still
			// run.
			ADD_FAILURE() << "no exception";
		}
		catch (const std::runtime_error& e)
		{
			EXPECT_STREQ(e.what(), "SimulatedChannelDataStreamController::init was provided with incorrect stream type");
		}
		EXPECT_EQ(other.simulatedStream(), nullptr);
		EXPECT_FALSE(other.isEnabled());
		// The stream must exist, or comparing its state before and after the click would mean
		// nothing.
		ASSERT_NE(otherIo.stream(), nullptr);
		const Stream::State before = otherIo.stream()->currentState();
		other.onStartStopClicked();  // unbound: nothing happens
		EXPECT_EQ(otherIo.stream()->currentState(), before);
	}

	TEST_F(StreamPanelTest, EveryControlReachesTheStream)
	{
		panel->init();
		struct Case
		{
			const char* what;
			std::function<void()> edit;
			std::function<bool()> reached;
		};
		// The cases run in order on one stream, so each expectation includes the earlier edits.
		// Origin x set to -2.25 gives (-2.25, 10, 0) from the default (0, 10, 0), and y set to
		// 20.5 then gives (-2.25, 20.5, 0). The layout starts as (Channels, FastTime, SlowTime).
		// Setting z to Channels swaps it with x, which takes z's old Slow-Time, giving (SlowTime,
		// FastTime, Channels).
		const Case cases[] = {
		    {"frame rate", [&] { spin("targetFrameRateDoubleSpinBox")->setValue(12.5); },
		     [&] { return stream().targetFrameRate() == 12.5; }},
		    {"echo amplitude", [&] { spin("echoAmplitudeDoubleSpinBox")->setValue(3.5); },
		     [&] { return stream().echoAmplitude() == 3.5; }},
		    {"transmit amplitude", [&] { spin("transmitAmplitudeDoubleSpinBox")->setValue(40); },
		     [&] { return stream().transmitAmplitude() == 40; }},
		    {"simulator", [&] { combo("simulatorComboBox")->setCurrentIndex(1); }, [&] { return !stream().useSIMUS(); }},
		    {"phantom origin x", [&] { spin("phantomOriginXDoubleSpinBox")->setValue(-2.25); },
		     [&] { return stream().phantomOrigin() == Eigen::Vector3d(-2.25, 10, 0); }},
		    {"phantom origin y", [&] { spin("phantomOriginYDoubleSpinBox")->setValue(20.5); },
		     [&] { return stream().phantomOrigin() == Eigen::Vector3d(-2.25, 20.5, 0); }},
		    {"phantom origin z", [&] { spin("phantomOriginZDoubleSpinBox")->setValue(1.75); },
		     [&] { return stream().phantomOrigin() == Eigen::Vector3d(-2.25, 20.5, 1.75); }},
		    {"phantom type", [&] { combo("phantomTypeCompoBox")->setCurrentIndex(1); },
		     [&] { return stream().phantomType() == 1; }},
		    {"motion x", [&] { spin("interEventPhantomMotionXDoubleSpinBox")->setValue(5); },
		     [&] { return stream().interEventPhantomMotion() == Eigen::Vector3d(5, 0, 0); }},
		    {"motion y", [&] { spin("interEventPhantomMotionYDoubleSpinBox")->setValue(-6); },
		     [&] { return stream().interEventPhantomMotion() == Eigen::Vector3d(5, -6, 0); }},
		    {"motion z", [&] { spin("interEventPhantomMotionZDoubleSpinBox")->setValue(7); },
		     [&] { return stream().interEventPhantomMotion() == Eigen::Vector3d(5, -6, 7); }},
		    {"data type float", [&] { combo("dataTypeComboBox")->setCurrentIndex(1); },
		     [&] { return stream().pixelType() == PixelType::Float; }},
		    {"data type int16", [&] { combo("dataTypeComboBox")->setCurrentIndex(0); },
		     [&] { return stream().pixelType() == PixelType::Int16; }},
		    {"layout", [&] { combo("dataLayoutZComboBox")->setCurrentIndex(0); },
		     [&] { return stream().channelDataLayout() == ChannelDataLayout(Axis::SlowTime, Axis::FastTime, Axis::Channels); }},
		};
		// SCOPED_TRACE names the failing case. A failed check does not stop the later cases.
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			c.edit();
			EXPECT_TRUE(c.reached());
		}

		// The sequence editor's "Apply" reaches the stream too.
		AcquisitionSequenceWidget* editor = panel->acquisitionSequenceWidget();
		// Here the true argument applies the change, so the editor's sequence is pushed to the
		// stream without a further click.
		editor->setTransducer(Transducer::createLinear(48, 0.2), true);
		EXPECT_EQ(stream().acquisitionSequence(), editor->acquisitionSequence());
		// The 48 elements show that the stream holds the new transducer and not the sequence it
		// got at init.
		EXPECT_EQ(stream().acquisitionSequence().transducer().numElements(), 48);
	}

	// An edit to any amplitude writes all three amplitudes from the spin boxes' current values.
	// After the stream is changed to 77 and 88 behind the panel, setting noise to 1.5 sends (4,
	// 30, 1.5), which overwrites both of those values.
	TEST_F(StreamPanelTest, ChangingOneAmplitudeSendsAllThree)
	{
		panel->init();
		spin("echoAmplitudeDoubleSpinBox")->setValue(4);
		spin("transmitAmplitudeDoubleSpinBox")->setValue(30);
		// Changed behind the panel's back, without a refresh:
		stream().setEchoAmplitude(77);
		stream().setTransmitAmplitude(88);
		spin("noiseAmplitudeDoubleSpinBox")->setValue(1.5);
		EXPECT_EQ(stream().noiseAmplitude(), 1.5);
		EXPECT_EQ(stream().echoAmplitude(), 4);
		EXPECT_EQ(stream().transmitAmplitude(), 30);
	}

	TEST_F(StreamPanelTest, SimusWithoutPythonFallsBackAndTheComboShowsSimple)
	{
		panel->init();
		// Moving the combo to Simple first makes the switch back to index 0 a real index change,
		// so the panel's reaction runs.
		combo("simulatorComboBox")->setCurrentIndex(1);
		ASSERT_FALSE(stream().useSIMUS());
		Velquari::Testing::LogCapture log;
		combo("simulatorComboBox")->setCurrentIndex(0);
		// The fixture has no Python interpreter, so selecting SIMUS leaves the stream on the
		// simple simulator and the combo reverts to index 1.
		EXPECT_FALSE(stream().useSIMUS());
		EXPECT_EQ(combo("simulatorComboBox")->currentIndex(), 1);
	}

	// Every start from any permutation, every combo and every axis: the three combos show a
	// permutation again, the changed one shows the chosen axis, and the stream has exactly the
	// layout they show, set once (no other combo's reaction runs).
	TEST_F(StreamPanelTest, LayoutCombosAlwaysShowAPermutationThatTheStreamHas)
	{
		panel->init();
		// There are six starting layouts, and for each, three combos times three values, giving 54
		// cases in all.
		const std::array<std::array<int, 3>, 6> permutations = {
		    {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
		const auto boxes = layoutCombos();
		for (const auto& start : permutations)
			for (int axis = 0; axis < 3; ++axis)
				for (int value = 0; value < 3; ++value)
				{
					SCOPED_TRACE(testing::Message() << "start " << start[0] << start[1] << start[2] << ", combo " << axis
					                                << " to " << value);
					stream().setChannelDataLayout(ChannelDataLayout(Axis(start[0]), Axis(start[1]), Axis(start[2])));
					// The layout is set on the stream and then shown. The assertion confirms that
					// each case starts from the intended permutation.
					panel->updateGUI();
					for (int i = 0; i < 3; ++i)
						ASSERT_EQ(boxes[std::size_t(i)]->currentIndex(), start[std::size_t(i)]);
					// These spies watch the other two combos. The panel may change them but must
					// not emit their currentIndexChanged, or their reactions would set the layout
					// again.
					QSignalSpy first(boxes[std::size_t((axis + 1) % 3)], qOverload<int>(&QComboBox::currentIndexChanged));
					QSignalSpy second(boxes[std::size_t((axis + 2) % 3)], qOverload<int>(&QComboBox::currentIndexChanged));

					// For example, from (0, 1, 2), setting combo 0 to 1 gives (1, 0, 2): the combo
					// that showed Fast-Time takes x's old Channels. Choosing the value a combo
					// already shows changes nothing.
					boxes[std::size_t(axis)]->setCurrentIndex(value);
					std::array<int, 3> shown{};
					for (int i = 0; i < 3; ++i)
						shown[std::size_t(i)] = boxes[std::size_t(i)]->currentIndex();
					EXPECT_EQ(shown[std::size_t(axis)], value);
					// The shown indices form a permutation exactly when together they cover 0, 1
					// and 2.
					std::array<bool, 3> seen{};
					for (int s : shown)
						seen[std::size_t(s)] = true;
					EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
					EXPECT_EQ(stream().channelDataLayout(),
					          ChannelDataLayout(Axis(shown[0]), Axis(shown[1]), Axis(shown[2])));
					EXPECT_EQ(first.count() + second.count(), 0);
				}
	}

	TEST_F(StreamPanelTest, FastTimeOnXWhileYShowsItMovesYToChannels)
	{
		// This is one traced case of the swap: x goes to Fast-Time, y takes x's old Channels, and
		// z keeps Slow-Time.
		panel->init();
		const auto boxes = layoutCombos();
		boxes[0]->setCurrentIndex(1);
		EXPECT_EQ(boxes[1]->currentIndex(), 0);
		EXPECT_EQ(boxes[2]->currentIndex(), 2);
		EXPECT_EQ(stream().channelDataLayout(), ChannelDataLayout(Axis::FastTime, Axis::Channels, Axis::SlowTime));
	}

	// Settings configured directly on the stream must appear after a refresh without any widget
	// emitting its change signal, since those signals are what send edits to the stream.
	TEST_F(StreamPanelTest, ARefreshShowsARestoredStreamSilentlyLayoutIncluded)
	{
		panel->init();
		Properties restored;
		restored.setParam("targetFrameRate", 7.5);
		restored.setParam("echoAmplitude", 2.0);
		restored.setParam("phantomType", 1);
		restored.setParam("pixelType", PixelType::Float);
		// The layout (SlowTime, Channels, FastTime) maps to combo indices 2, 0 and 1, which are
		// checked after the refresh.
		ChannelDataLayout(Axis::SlowTime, Axis::Channels, Axis::FastTime).configuration(
		    restored.addSubProperties("channelDataLayout"));
		stream().configure(&restored);
		// Each spy is held through a pointer because QSignalSpy is a QObject and can be neither
		// copied nor moved into a vector.
		std::vector<std::unique_ptr<QSignalSpy>> spies;
		for (QComboBox* box : layoutCombos())
			spies.push_back(std::make_unique<QSignalSpy>(box, qOverload<int>(&QComboBox::currentIndexChanged)));
		QSignalSpy rate(spin("targetFrameRateDoubleSpinBox"), qOverload<double>(&QDoubleSpinBox::valueChanged));

		panel->updateGUI();
		EXPECT_EQ(spin("targetFrameRateDoubleSpinBox")->value(), 7.5);
		EXPECT_EQ(spin("echoAmplitudeDoubleSpinBox")->value(), 2.0);
		EXPECT_EQ(combo("phantomTypeCompoBox")->currentIndex(), 1);
		EXPECT_EQ(combo("dataTypeComboBox")->currentIndex(), 1);
		EXPECT_EQ(layoutCombos()[0]->currentIndex(), 2);
		EXPECT_EQ(layoutCombos()[1]->currentIndex(), 0);
		EXPECT_EQ(layoutCombos()[2]->currentIndex(), 1);
		int emitted = rate.count();
		for (const auto& spy : spies)
			emitted += spy->count();
		EXPECT_EQ(emitted, 0);
		// Every pixel type but int16 shows "float".
		stream().setPixelType(PixelType::UInt8);
		panel->updateGUI();
		EXPECT_EQ(combo("dataTypeComboBox")->currentIndex(), 1);
	}

	// The stream's state changes from its worker thread, so the test pumps the event loop until
	// the button's text follows. An assert stops the test if the wait reports failure.
	TEST_F(StreamPanelTest, StartStopFollowsTheStreamsStateFromItsWorker)
	{
		panel->init();
		auto* button = child<QPushButton>(*panel, "startStopPushButton");
		ASSERT_EQ(button->text(), "Start");
		button->click();
		ASSERT_TRUE(processEventsUntil([&] { return button->text() == "Stop"; }));
		EXPECT_EQ(stream().currentState(), Stream::State::Running);
		button->click();
		ASSERT_TRUE(processEventsUntil([&] { return button->text() == "Start"; }));
		// Only "not Running" is required after Stop; the exact state the stream ends in is not
		// pinned.
		EXPECT_NE(stream().currentState(), Stream::State::Running);
	}

	TEST_F(StreamPanelTest, APanelOutlivingItsStreamIsDisabledAndTouchesNothing)
	{
		panel->init();
		// The stream is destroyed while the panel lives. Processing events lets the panel handle
		// that before the checks.
		io.resetStream();
		QCoreApplication::processEvents();
		EXPECT_EQ(panel->simulatedStream(), nullptr);
		EXPECT_FALSE(panel->isEnabled());
		// After unbinding, edits, the start/stop handler and a refresh must all leave the
		// destroyed stream alone.
		spin("echoAmplitudeDoubleSpinBox")->setValue(9);
		combo("dataLayoutXComboBox")->setCurrentIndex(2);
		panel->onStartStopClicked();
		panel->updateGUI();  // AddressSanitizer: nothing of the stream is used
	}

	// A sequence the stream refuses (past its memory budget) is shown as refused beside "Apply", as
	// a page's refusal is; the editor keeps the sequence that runs, to which "Reset" returns, and
	// the edit stays staged.
	TEST_F(StreamPanelTest, ASequenceTheStreamRefusesIsShownBesideApplyAndTheRunningOneKept)
	{
		// A refused sequence is shown as a message beside Apply, and the running sequence is kept
		// in both the stream and the editor.
		panel->init();
		AcquisitionSequenceWidget* editor = panel->acquisitionSequenceWidget();
		const AcquisitionSequence running = stream().acquisitionSequence();
		ASSERT_GT(running.numFrameAcquisitions(), 0);

		// 32 plane waves 160 mm deep on 128 elements, sampled at 80 MHz: about 2 GB of int16 samples
		// in the stream and the chain.
		FrameParameters p;
		p.eventType = EventType::PlaneWave;
		p.endDepth = 160;
		p.pulseFrequency = 5e6;
		p.pulseLength = 2;
		p.speedOfSound = 1540000;
		p.maxTransmitAperture = 128;
		p.maxReceiveAperture = 128;
		p.receiveSamplingFrequency = 80e6;
		p.planeWave = {0.3, 1, 32};
		const Transducer probe = Transducer::createLinear(128, 0.3);
		const AcquisitionSequence tooLarge({FrameAcquisition(probe, p)});
		// The test first confirms that the stream's budget check refuses this sequence, so what
		// follows really exercises refusal. The refusal text is later compared with the editor's
		// message.
		const std::optional<std::string> refusal = streamingRefusal(tooLarge, 2, 1);
		ASSERT_TRUE(refusal);

		// This stages the oversized sequence in the editor. The transducer change with true then
		// applies it.
		editor->setAcquisitionSequence(tooLarge);
		// Emissions are counted here: sequences are no QSignalSpy argument type.
		int applied = 0;
		const QMetaObject::Connection counting =
		    QObject::connect(editor, &AcquisitionSequenceWidget::acquisitionSequenceChanged, [&] { ++applied; });
		editor->setTransducer(probe, true);
		// Disconnecting limits the count to that one apply, so later clicks cannot add to it.
		QObject::disconnect(counting);
		EXPECT_EQ(applied, 1) << "applied, then refused by the stream";
		// The refusal is shown as the stream's message prefixed with "Not applied: ".
		EXPECT_EQ(editor->applyRefusal().toStdString(), "Not applied: " + *refusal);
		EXPECT_TRUE(child<QLabel>(*editor, "applyRefusalLabel")->isVisibleTo(editor));
		EXPECT_EQ(stream().acquisitionSequence(), running);
		EXPECT_EQ(editor->acquisitionSequence(), running) << "the editor keeps the sequence that runs";
		EXPECT_TRUE(child<QPushButton>(*editor, "applyButton")->isEnabled()) << "the edit stays staged";

		// Reset returns the editor to the running sequence, clears the refusal and disables Apply,
		// while the stream keeps running what it had.
		child<QPushButton>(*editor, "resetButton")->click();
		EXPECT_EQ(editor->acquisitionSequence(), running);
		EXPECT_TRUE(editor->applyRefusal().isEmpty());
		EXPECT_FALSE(child<QPushButton>(*editor, "applyButton")->isEnabled());
		EXPECT_EQ(stream().acquisitionSequence(), running);
	}
}
