#include "BModeFigure.h"
#include "Commands.h"
#include "LiveWindow.h"
#include "Messages.h"
#include "OutputFiles.h"
#include "PluginSession.h"
#include "SimulatedStream.h"
#include "StreamChain.h"
#include "ToolError.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/StreamAlgorithmBase.h>

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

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
	}

	void runGui(const Arguments& arguments)
	{
		const StreamOptions& options = arguments.stream;
		if (arguments.screenshot)
			checkWritable(*arguments.screenshot, Messages::writePng);
		const US::AcquisitionSequence sequence =
		    options.sequence ? readSequence(*options.sequence) : defaultSequence();
		const Properties configuration = simulatedStreamConfiguration(options, sequence);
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
		window.show();
		app.exec();

		if (window.failure())
			throw ToolError(AlgorithmFailed, *window.failure());
		if (timedOut)
		{
			const std::string problems = chain.executorProblems();
			throw ToolError(AlgorithmFailed, fmt::format(Messages::noFrameOut, kFrameTimeout.count(), chain.framesEmitted(),
			                                             problems.empty() ? "" : "; " + problems));
		}
		fmt::print(stderr, Messages::guiSummary, window.framesShown());
		if (arguments.screenshot)
		{
			std::string error;
			if (!writePngFile(window.grab().toImage(), *arguments.screenshot, &error))
				throw ToolError(FileError, fmt::format(Messages::writePng, *arguments.screenshot, error));
			fmt::print(Messages::written, *arguments.screenshot);
		}
		std::fflush(stdout);
	}
}
