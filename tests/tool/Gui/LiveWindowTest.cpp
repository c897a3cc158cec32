#include "LiveWindow.h"
#include "SimulatedStream.h"
#include "StreamChain.h"

#include "WidgetTesting.h"
#include "support/Deadline.h"

#include <velquari/Core/PluginManager.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/StreamAlgorithmBase.h>
#include <velquari/US/UltrasoundComponents.h>

#include <QtCore/QDir>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtCore/QRegularExpression>
#include <QtWidgets/QAction>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QToolBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace Velquari::Tool::Testing
{
	namespace
	{
		using Velquari::Testing::child;
		using Velquari::Testing::processEventsUntil;

		/// Whether the plug-in, loaded once for the whole program and kept, initialised. Loaded and
		/// unloaded by each test, its library could come back where an ended thread's storage was
		/// (glibc frees thread stacks and maps libraries by calls ThreadSanitizer does not see),
		/// which the sanitizer then reports as a race with that thread.
		bool pluginInitialised()
		{
			static LoadedPlugin* const plugin = new LoadedPlugin(QUORVANE_PLUGIN_PATH);  // kept until the program ends
			static const bool initialised = plugin->init() == 0;
			return initialised;
		}

		/// The simulated stream of the tool's example plane waves (3 events, 64 elements, 20 mm
		/// deep) at 20 frames per second.
		std::unique_ptr<Algorithm> exampleStreamAlgorithm()
		{
			StreamOptions options;
			options.rate = 20;  // frames per second
			const US::AcquisitionSequence sequence(std::vector<US::FrameAcquisition>{linearPlaneWaves(64, 20, 0.1, 3)});
			return createSimulatedStreamAlgorithm(simulatedStreamConfiguration(options, sequence));
		}

		/// The frame of an executor panel's inner-algorithm controller, or null.
		QGroupBox* innerFrame(const QWidget& panel)
		{
			return panel.findChild<QGroupBox*>(QStringLiteral("dependentControllerGroupBox"));
		}
	}

	// The plug-in through its entry points, as the tool loads it; a small live chain of the
	// tool's example plane waves (3 events, 64 elements) on a point scatterer at (0, 10) mm.
	TEST(LiveWindow, ShowsThePluginsPanelsAndTheLatestFrameOfTheLiveChain)
	{
		const Velquari::Testing::Deadline deadline;
		registerUltrasoundComponents();
		ASSERT_TRUE(pluginInitialised());
		{
			const GL::ScopedContext context;
			const std::unique_ptr<Algorithm> algorithm = exampleStreamAlgorithm();
			auto* stream = dynamic_cast<ImageStream*>(dynamic_cast<StreamAlgorithmBase&>(*algorithm).stream());
			ASSERT_NE(stream, nullptr);

			ChainSettings settings;
			settings.beamformedSize = {96, 512};
			StreamChain chain(*stream, settings);
			chain.setFrameLimit(3);
			LiveWindow window(*algorithm, chain, settings.dynamicRange);
			window.show();
			ASSERT_TRUE(stream->start());
			const bool framesShown = processEventsUntil([&] { return window.framesShown() >= 3 || window.failure(); });
			stream->stop();
			ASSERT_TRUE(framesShown) << chain.executorProblems();
			ASSERT_FALSE(window.failure()) << *window.failure();

			// The stream's panel, bound to the running stream, then one executor panel per step,
			// each in a tab named after it; the two steps whose algorithms have a controller show
			// it under "Stream: " and its name, their one heading.
			ASSERT_EQ(window.controllers().size(), 4u);
			EXPECT_EQ(dynamic_cast<QWidget&>(*window.controllers()[0]).objectName(), "SimulatedChannelDataStreamController");
			EXPECT_TRUE(dynamic_cast<QWidget&>(*window.controllers()[0]).isEnabled());
			const auto panel = [&](std::size_t i) -> QWidget& { return dynamic_cast<QWidget&>(*window.controllers()[i]); };
			auto* tabs = child<QTabWidget>(window, "panels");
			const char* const tabNames[] = {"Stream", "Beamforming", "Envelope Detection",
			                                "Scan-conversion for Ultrafast Imaging"};
			ASSERT_EQ(tabs->count(), 4);
			// Every name whole and in sight at 1280 x 800 (long ones on two lines), no scroll arrows.
			EXPECT_EQ(window.size(), QSize(1280, 800));
			const QTabBar* tabBar = tabs->tabBar();
			for (const QToolButton* arrow : tabBar->findChildren<QToolButton*>())
				EXPECT_FALSE(arrow->isVisible());
			for (int i = 0; i < 4; ++i)
			{
				SCOPED_TRACE(tabNames[i]);
				EXPECT_EQ(tabs->tabText(i).replace(QLatin1Char('\n'), QLatin1Char(' ')).toStdString(), tabNames[i]);
				EXPECT_EQ(tabs->tabToolTip(i).toStdString(), tabNames[i]);
				const QRect tab = tabBar->tabRect(i);
				EXPECT_TRUE(tabBar->rect().contains(tab)) << tab.x() << "+" << tab.width() << " of " << tabBar->width();
				EXPECT_GE(tab.width(), tabBar->fontMetrics().size(0, tabs->tabText(i)).width());
				EXPECT_GE(tab.height(), tabBar->fontMetrics().size(0, tabs->tabText(i)).height());
				EXPECT_TRUE(tabs->widget(i)->isAncestorOf(&panel(std::size_t(i))));
			}
			// The controls, the status line and the figure without scrolling.
			for (const char* name : {"controls", "statusLine", "latestFrame"})
			{
				const auto* widget = child<QWidget>(window, name);
				EXPECT_TRUE(widget->isVisible()) << name;
				EXPECT_TRUE(window.rect().contains(QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size()))) << name;
			}
			const auto inner = [&](std::size_t i) { return innerFrame(panel(i)); };
			ASSERT_TRUE(processEventsUntil([&] { return inner(1) && inner(2); }));
			for (std::size_t i = 1; i < 4; ++i)
			{
				SCOPED_TRACE(tabNames[i]);
				EXPECT_EQ(panel(i).objectName(), "SingleImageStreamAlgorithmExecutorController");
				// One heading at most: nothing frames the panel in its tab.
				const QList<QGroupBox*> headings = tabs->widget(int(i))->findChildren<QGroupBox*>();
				int titled = 0;
				for (const QGroupBox* box : headings)
					titled += !box->title().isEmpty();
				EXPECT_LE(titled, 1);
			}
			EXPECT_EQ(inner(1)->title(), "Stream: Beamforming");
			EXPECT_EQ(inner(2)->title(), "Stream: Envelope Detection");
			EXPECT_EQ(inner(3), nullptr);

			// The status line counts what the chain did and how old the frame shown is.
			// It refreshes on a timer: the third frame may be shown before the line counts it.
			auto* status = child<QLabel>(window, "statusLine");
			const QRegularExpression statusPattern(QStringLiteral(
			    R"(^\d+\.\d frames/s out of the chain; (\d+) emitted, (\d+) dropped; frame shown \d+\.\d s ago$)"));
			QRegularExpressionMatch match;
			ASSERT_TRUE(processEventsUntil([&] {
				match = statusPattern.match(status->text());
				return match.hasMatch() && match.captured(1).toULongLong() >= 3u;
			})) << status->text().toStdString();
			EXPECT_LE(match.captured(2).toULongLong(), match.captured(1).toULongLong());

			// The tool bar: start and stop, and the sequence editor's Apply and Reset, reachable
			// whatever tab is shown.
			auto* controls = child<QToolBar>(window, "controls");
			EXPECT_TRUE(controls->isVisible());
			auto* startStop = child<QAction>(window, "startStopAction");
			ASSERT_TRUE(processEventsUntil([&] { return startStop->text() == "Start" && startStop->isEnabled(); }))
			    << startStop->text().toStdString();
			auto* apply = child<QAction>(window, "applyAction");
			EXPECT_FALSE(apply->isEnabled());
			tabs->setCurrentIndex(1);
			child<QDoubleSpinBox>(panel(0), "endDepthDoubleSpinBox")->setValue(15);
			ASSERT_TRUE(processEventsUntil([&] { return apply->isEnabled(); }));
			EXPECT_TRUE(child<QAction>(window, "resetAction")->isEnabled());
			apply->trigger();
			EXPECT_FALSE(child<QPushButton>(panel(0), "applyButton")->isEnabled()) << "not applied";
			ASSERT_TRUE(processEventsUntil([&] { return !apply->isEnabled(); }));

			// A probe of fewer elements than the apertures: Apply says why beside itself, and the
			// stream goes on with the last sequence applied.
			auto* refusal = child<QLabel>(window, "applyRefusal");
			EXPECT_EQ(refusal->text(), "");
			child<QSpinBox>(panel(0), "numberElementsSpinBox")->setValue(32);
			ASSERT_TRUE(processEventsUntil([&] { return apply->isEnabled(); }));
			apply->trigger();
			const QString refused = "Not applied: Frame Acquisition 1: maxTransmitAperture 64 exceeds the transducer's "
			                        "32 elements; no events computed";
			EXPECT_EQ(refusal->text(), refused);
			EXPECT_TRUE(refusal->isVisible());
			EXPECT_TRUE(apply->isEnabled());
			const std::uint64_t shownBefore = window.framesShown();
			chain.setFrameLimit(shownBefore + 2);
			ASSERT_TRUE(stream->start());
			EXPECT_TRUE(processEventsUntil([&] { return window.framesShown() >= shownBefore + 2 || window.failure(); }));
			EXPECT_FALSE(window.failure());
			stream->stop();
			child<QAction>(window, "resetAction")->trigger();
			EXPECT_TRUE(processEventsUntil([&] { return refusal->text().isEmpty(); }));

			// A sequence past the stream's memory budget (64 plane waves on the 64 elements, 160 mm
			// deep, sampled at 80 MHz: about 2 GB): the stream's refusal is said beside Apply too, and
			// Reset returns to what runs.
			child<QDoubleSpinBox>(panel(0), "endDepthDoubleSpinBox")->setValue(160);
			child<QDoubleSpinBox>(panel(0), "receiveSamplingFrequencyDoubleSpinBox")->setValue(80);
			child<QSpinBox>(panel(0), "numberPlanesSpinBox")->setValue(64);
			ASSERT_TRUE(processEventsUntil([&] { return apply->isEnabled(); }));
			apply->trigger();
			const std::string budgetRefusal = refusal->text().toStdString();
			EXPECT_EQ(budgetRefusal.rfind("Not applied: The sequence needs ", 0), 0u) << budgetRefusal;
			EXPECT_NE(budgetRefusal.find("), more than the 1024 MiB budget"), std::string::npos) << budgetRefusal;
			EXPECT_TRUE(apply->isEnabled());
			child<QAction>(window, "resetAction")->trigger();
			EXPECT_TRUE(processEventsUntil([&] { return refusal->text().isEmpty(); }));
			EXPECT_EQ(child<QDoubleSpinBox>(panel(0), "endDepthDoubleSpinBox")->value(), 15);
			// The pages Reset replaced are deleted while the plug-in that made them is loaded.
			Velquari::Testing::processDeferredDeletes();

			// The latest frame as a figure: a black background with the bright scatterer in it.
			auto* frame = child<QLabel>(window, "latestFrame");
			const QPixmap pixmap = frame->pixmap(Qt::ReturnByValue);
			ASSERT_FALSE(pixmap.isNull());
			const QImage figure = pixmap.toImage().convertToFormat(QImage::Format_Grayscale8);
			EXPECT_GE(std::max(figure.width(), figure.height()), 480);
			int brightest = 0;
			long black = 0;
			for (int y = 0; y < figure.height(); ++y)
				for (int x = 0; x < figure.width(); ++x)
				{
					const int grey = qGray(figure.pixel(x, y));
					brightest = std::max(brightest, grey);
					black += grey == 0;
				}
			EXPECT_GE(brightest, 200);
			EXPECT_GT(black, long(figure.width()) * figure.height() / 4);

			QDir().mkpath(QStringLiteral(QUORVANE_SCREENSHOT_DIR));
			EXPECT_TRUE(window.grab().save(QStringLiteral(QUORVANE_SCREENSHOT_DIR "/velquari-gui.png")));
		}
	}

	// The user sets 20 dB in envelope detection's panel, asks for rows of their own and an image
	// index the frames do not have: the figure's dB bar follows, the beamformer takes the rows,
	// and the status line says why no frame comes any more.
	TEST(LiveWindow, FollowsTheUsersSettingsAndSaysWhatGoesWrong)
	{
		const Velquari::Testing::Deadline deadline;
		registerUltrasoundComponents();
		ASSERT_TRUE(pluginInitialised());
		{
			const GL::ScopedContext context;
			const std::unique_ptr<Algorithm> algorithm = exampleStreamAlgorithm();
			auto* stream = dynamic_cast<ImageStream*>(dynamic_cast<StreamAlgorithmBase&>(*algorithm).stream());
			ASSERT_NE(stream, nullptr);
			ChainSettings settings;
			settings.beamformedSize.x() = 96;
			StreamChain chain(*stream, settings);
			LiveWindow window(*algorithm, chain, settings.dynamicRange);
			window.show();
			ASSERT_TRUE(stream->start());
			const auto panel = [&](std::size_t i) -> QWidget& { return dynamic_cast<QWidget&>(*window.controllers()[i]); };
			ASSERT_TRUE(processEventsUntil([&] { return window.framesShown() >= 1 || window.failure(); }));
			ASSERT_FALSE(window.failure()) << *window.failure();
			EXPECT_EQ(window.dynamicRangeShown(), 50);

			auto* dB = static_cast<QDoubleSpinBox*>(nullptr);
			ASSERT_TRUE(processEventsUntil([&] {
				dB = panel(2).findChild<QDoubleSpinBox*>(QStringLiteral("dynamicRange"));
				return dB != nullptr;
			}));
			dB->setValue(20);
			EXPECT_TRUE(processEventsUntil([&] { return window.dynamicRangeShown() == 20; }));

			child<QSpinBox>(window, "rowsSpinBox")->setValue(600);
			EXPECT_EQ(chain.fixedRows(), 600);
			EXPECT_EQ(chain.beamformedRows(), 600);

			child<QSpinBox>(panel(3), "spinBox_imageIndex")->setValue(3);
			auto* message = child<QLabel>(window, "lastMessage");
			EXPECT_TRUE(processEventsUntil([&] {
				return message->text().startsWith(QStringLiteral("last error: ")) &&
				       message->text().contains(QStringLiteral("Image index 3 out of bounds for SharedImageSet with 1 images."));
			})) << message->text().toStdString();
			stream->stop();
		}
	}
}

namespace Velquari::Tool::Testing
{
	namespace
	{
		/// The beamformer's "outputValueScaling" as its executor reports it.
		double outputScaling(const Algorithm& beamforming)
		{
			Properties current;
			beamforming.configuration(&current);
			double scale = std::nan("");
			if (const Properties* inner = current.subProperties("algorithmConfig"))
				inner->param("outputValueScaling", scale);
			return scale;
		}
	}

	// The user sets the beamformer's output scaling to its largest value in its panel: the int16
	// frames then clip, and the scale is lowered from the user's value (10 / 4^k), not from a copy
	// the chain would keep of its own; the panel shows the value the beamformer uses.
	TEST(LiveWindow, LowersTheOutputScalingFromTheValueTheUserSet)
	{
		const Velquari::Testing::Deadline deadline;
		registerUltrasoundComponents();
		ASSERT_TRUE(pluginInitialised());
		{
			const GL::ScopedContext context;
			const std::unique_ptr<Algorithm> algorithm = exampleStreamAlgorithm();
			auto* stream = dynamic_cast<ImageStream*>(dynamic_cast<StreamAlgorithmBase&>(*algorithm).stream());
			ASSERT_NE(stream, nullptr);
			ChainSettings settings;
			settings.beamformedSize.x() = 96;
			StreamChain chain(*stream, settings);
			LiveWindow window(*algorithm, chain, settings.dynamicRange);
			window.show();
			ASSERT_TRUE(stream->start());
			const auto panel = [&](std::size_t i) -> QWidget& { return dynamic_cast<QWidget&>(*window.controllers()[i]); };
			ASSERT_TRUE(processEventsUntil([&] { return window.framesShown() >= 1 || window.failure(); }));
			ASSERT_FALSE(window.failure()) << *window.failure();

			auto* scaling = static_cast<QDoubleSpinBox*>(nullptr);
			ASSERT_TRUE(processEventsUntil([&] {
				scaling = panel(1).findChild<QDoubleSpinBox*>(QStringLiteral("outputValueScaling"));
				return scaling != nullptr;
			}));
			scaling->setValue(10);
			const Algorithm& beamforming = *chain.steps().front().executor;
			// The beamformer has the user's value, or one already lowered from it by whole quarters:
			// frames keep coming, and one beamformed at 10 may have clipped before this line runs.
			const double stepsAtOnce = std::log(10 / outputScaling(beamforming)) / std::log(4.0);
			ASSERT_GE(stepsAtOnce, -1e-9) << outputScaling(beamforming);
			ASSERT_NEAR(stepsAtOnce, std::round(stepsAtOnce), 1e-9) << outputScaling(beamforming);
			// Frames beamformed at 10 clip and are passed over; frames out again once it is lowered.
			const std::uint64_t shown = window.framesShown();
			EXPECT_TRUE(processEventsUntil([&] { return outputScaling(beamforming) < 10 && window.framesShown() >= shown + 2; }))
			    << outputScaling(beamforming);
			const double scale = outputScaling(beamforming);
			const double steps = std::log(10 / scale) / std::log(4.0);
			EXPECT_GE(steps, 1 - 1e-9) << scale;
			EXPECT_NEAR(steps, std::round(steps), 1e-9) << scale;
			EXPECT_TRUE(processEventsUntil([&] { return std::abs(scaling->value() - scale) <= 0.01; }))
			    << scaling->value() << " shown, " << scale << " used";
			stream->stop();
		}
	}
}
