#include "BModeFigure.h"
#include "Commands.h"
#include "DistinctFiles.h"
#include "InputFiles.h"
#include "LiveWindow.h"
#include "Messages.h"
#include "OutputFiles.h"
#include "PluginSession.h"
#include "QtMessageFilter.h"
#include "ScanConversionRows.h"
#include "SimulatedStream.h"
#include "StreamChain.h"
#include "ToolError.h"

#include <velquari/Core/StandardStreams.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/StreamAlgorithmBase.h>

#include <QtCore/QTimer>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStatusBar>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace Velquari::Tool
{
	namespace
	{
		/// Longest wait for the next frame out of the chain with --frames (the first one includes
		/// creating the executors' algorithms on their workers).
		constexpr std::chrono::seconds kFrameTimeout{60};

		/// The process's Qt application: the desktop's platform, or the offscreen one where there
		/// is no display (and none is named), so that --screenshot works without one.
		QApplication& application()
		{
			filterRoutineQtMessages();
			if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
			    qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
				qputenv("QT_QPA_PLATFORM", "offscreen");
			// Kept for the life of the process, like the figures' application (the offscreen
			// platform does not free its screen when an application goes).
			static int argc = 1;
			static char name[] = "velquari";
			static char* argv[] = {name, nullptr};
			static QApplication* app = new QApplication(argc, argv);
			return *app;
		}

		/// How long the window may take to appear before the run goes on regardless.
		constexpr std::chrono::seconds kShowTimeout{5};

		/// Shows `window` and waits until it is on the screen and painted.
		void showAndPaint(QWidget& window)
		{
			window.show();
			const auto deadline = std::chrono::steady_clock::now() + kShowTimeout;
			QCoreApplication::processEvents();
			while (!(window.windowHandle() && window.windowHandle()->isExposed()) &&
			       std::chrono::steady_clock::now() < deadline)
				QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
			window.repaint();
		}
	}

	void runGui(const Arguments& arguments)
	{
		const StreamOptions& options = arguments.stream;
		checkBeamformedRows(options);
		InputFiles inputs;
		std::optional<OutputTarget> screenshot;
		if (arguments.screenshot)
		{
			if (options.sequence)
				inputs.add("SEQUENCE", *options.sequence);
			if (!arguments.plugin.empty())
				inputs.add("--plugin", arguments.plugin);
			screenshot = outputTarget(*arguments.screenshot, Messages::writePng);
			checkDistinctFiles(inputs, {{"--screenshot", *screenshot}});
			checkWritable(*screenshot, Messages::writePng);
		}
		const US::AcquisitionSequence sequence =
		    options.sequence ? readSequence(*options.sequence) : defaultSequence();
		checkScanConvertibleRows(options.rows, sequence, ChainSettings{}.beamformedSize.x(), ChainSettings{}.decimation);
		// SIMUS is switched on once the window shows: a simulation may take minutes, and runs on
		// the GUI thread. Until then the stream has its simple echoes.
		const bool simus = options.echoSimulator == "simus";
		StreamOptions simpleEchoes = options;
		simpleEchoes.echoSimulator = "simple";
		const Properties configuration = simulatedStreamConfiguration(simpleEchoes, sequence);
		QApplication& app = application();

		// The panel offers SIMUS at any time: its interpreter runs from the start (see EmbeddedPython).
		const EmbeddedPython python;
		// What the plug-in creates goes before its library is unloaded.
		PluginSession session(arguments.plugin);
		// The simulated stream compiles its GL program on the thread that creates it.
		GL::ScopedContext context;
		// The panel of the stream belongs to the algorithm that made it: it stays.
		const std::unique_ptr<Algorithm> streamAlgorithm = createSimulatedStreamAlgorithm(configuration);
		auto* stream = dynamic_cast<ImageStream*>(dynamic_cast<StreamAlgorithmBase&>(*streamAlgorithm).stream());

		ChainSettings settings;
		settings.beamformedSize.y() = options.rows.value_or(0);
		StreamChain chain(*stream, settings);
		if (options.frames)
			chain.setFrameLimit(std::uint64_t(*options.frames));
		LiveWindow window(*streamAlgorithm, chain, settings.dynamicRange);
		showAndPaint(window);
		tell(stderr, Messages::guiWindowShown);
		if (simus)
		{
			const std::string running =
			    fmt::format(Messages::guiSimusRunning, options.simusTimeLimit.value_or(kDefaultSimusTimeLimit));
			window.statusBar()->showMessage(QString::fromStdString(running));
			window.statusBar()->repaint();
			tell(stderr, Messages::guiStatus, running);
			// As the user would choose it: the panel shows the simulator the stream ends up with
			// (simple echoes again when the simulation fails or runs out of time).
			if (!window.chooseSimus())
			{
				Properties useSimus;
				useSimus.setParam("useSIMUS", true);
				stream->configure(&useSimus);
			}
			window.statusBar()->clearMessage();
		}

		if (!stream->start())
			throw ToolError(AlgorithmFailed, fmt::format(Messages::algorithmFailed, stream->name(), 1));
		const StopOnExit stopOnExit(*stream);

		// With --frames: ends after that many frames (or when they stop coming); otherwise when the
		// window is closed.
		QTimer timeout;
		timeout.setSingleShot(true);
		bool timedOut = false;
		if (options.frames)
		{
			QObject::connect(&timeout, &QTimer::timeout, &app, [&] {
				timedOut = true;
				app.quit();
			});
			timeout.start(std::chrono::milliseconds(kFrameTimeout));
			QObject::connect(&window, &LiveWindow::frameShown, &app, [&] {
				timeout.start(std::chrono::milliseconds(kFrameTimeout));
				if (window.failure() || window.framesShown() >= std::uint64_t(*options.frames))
					app.quit();
			});
		}
		app.exec();

		if (window.failure())
			throw ToolError(AlgorithmFailed, *window.failure());
		if (timedOut)
		{
			const std::string problems = chain.executorProblems();
			throw ToolError(AlgorithmFailed, fmt::format(Messages::noFrameOut, kFrameTimeout.count(), chain.framesEmitted(),
			                                             problems.empty() ? "" : "; " + problems));
		}
		tell(stderr, Messages::guiSummary, window.framesShown());
		if (arguments.screenshot)
		{
			// The last status text laid out, as it shows.
			QCoreApplication::processEvents();
			std::string error;
			if (!writePngFile(window.grab().toImage(), *screenshot, &error))
				throw ToolError(FileError, fmt::format(Messages::writePng, *arguments.screenshot, error));
			tell(stdout, Messages::written, *arguments.screenshot);
		}
		std::fflush(stdout);
	}
}
