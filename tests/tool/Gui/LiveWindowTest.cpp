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
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace Velquari::Tool::Testing
{
	namespace
	{
		using Velquari::Testing::child;
		using Velquari::Testing::processEventsUntil;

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
		LoadedPlugin plugin(QUORVANE_PLUGIN_PATH);
		ASSERT_EQ(plugin.init(), 0);
		{
			const GL::ScopedContext context;
			StreamOptions options;
			options.rate = 20;  // frames per second
			const US::AcquisitionSequence sequence(
			    std::vector<US::FrameAcquisition>{linearPlaneWaves(64, 20, 0.1, 3)});
			const std::unique_ptr<Algorithm> algorithm =
			    createSimulatedStreamAlgorithm(simulatedStreamConfiguration(options, sequence));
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

			// The stream's panel, bound to the running stream, then one executor panel per step;
			// the two steps whose algorithms have a controller show it under "Stream: " and its name.
			ASSERT_EQ(window.controllers().size(), 4u);
			EXPECT_EQ(dynamic_cast<QWidget&>(*window.controllers()[0]).objectName(), "SimulatedChannelDataStreamController");
			EXPECT_TRUE(dynamic_cast<QWidget&>(*window.controllers()[0]).isEnabled());
			const auto panel = [&](std::size_t i) -> QWidget& { return dynamic_cast<QWidget&>(*window.controllers()[i]); };
			const char* const steps[] = {"Beamforming", "Envelope Detection", "Scan-conversion for Ultrafast Imaging"};
			for (std::size_t i = 0; i < 3; ++i)
			{
				SCOPED_TRACE(steps[i]);
				EXPECT_EQ(panel(i + 1).objectName(), "SingleImageStreamAlgorithmExecutorController");
				auto* box = qobject_cast<QGroupBox*>(panel(i + 1).parentWidget());
				ASSERT_NE(box, nullptr);
				EXPECT_EQ(box->title().toStdString(), std::string("Executor: ") + steps[i]);
			}
			const auto inner = [&](std::size_t i) { return innerFrame(panel(i)); };
			ASSERT_TRUE(processEventsUntil([&] { return inner(1) && inner(2) && inner(1)->isVisible() && inner(2)->isVisible(); }));
			EXPECT_EQ(inner(1)->title(), "Stream: Beamforming");
			EXPECT_EQ(inner(2)->title(), "Stream: Envelope Detection");
			EXPECT_EQ(inner(3), nullptr);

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
}
