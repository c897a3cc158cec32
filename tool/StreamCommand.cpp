#include "Commands.h"
#include "Messages.h"
#include "OutputFiles.h"
#include "PluginSession.h"
#include "SimulatedStream.h"
#include "StreamChain.h"
#include "ToolError.h"

#include <velquari/Core/Log.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/ImageFile.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

namespace Velquari::Tool
{
	namespace
	{
		using Clock = std::chrono::steady_clock;
		constexpr int kDefaultFrames = 20;
		/// Longest wait for a frame out of the chain (the first one includes creating the
		/// executors' algorithms on their workers).
		constexpr std::chrono::seconds kFrameTimeout{60};
		constexpr std::chrono::milliseconds kProgressInterval{500};

		double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

		/// "bmode.png", frame 12 -> "bmode-000012.png" beside it.
		std::string numberedPng(const std::string& png, std::uint64_t frame)
		{
			const std::filesystem::path path(png);
			std::filesystem::path numbered = path;
			numbered.replace_filename(fmt::format("{}-{:06}{}", path.stem().string(), frame, path.extension().string()));
			return numbered.string();
		}
	}

	void runStream(const Arguments& arguments)
	{
		const StreamOptions& options = arguments.stream;
		const std::optional<std::string>& png = arguments.png;
		if (png)
			checkWritable(options.every > 0 ? numberedPng(*png, 0) : *png, Messages::writePng);
		if (options.record)
			checkWritable(*options.record, Messages::writeSet);
		const US::AcquisitionSequence sequence =
		    options.sequence ? readSequence(*options.sequence) : defaultSequence();
		const Properties configuration = simulatedStreamConfiguration(options, sequence);

		// SIMUS runs in the host's embedded Python, which the stream finds among the host's plug-ins.
		// Started only when asked for: it imports numpy and stays until the process ends.
		std::optional<EmbeddedPython> python;
		if (options.echoSimulator == "simus")
			python.emplace();
		// Declared after the interpreter: what the plug-in creates goes before its library is
		// unloaded, and the stream's SIMUS bridge before the interpreter.
		PluginSession session(arguments.plugin);
		// The simulated stream compiles its GL program on the thread that creates it.
		GL::ScopedContext context;
		const std::unique_ptr<ImageStream> stream = createSimulatedStream(configuration);

		ChainSettings settings;
		settings.beamformedSize.y() = options.rows.value_or(0);
		StreamChain chain(*stream, settings);
		if (options.record)
			chain.record();
		const bool byDuration = options.duration.has_value();
		const std::uint64_t frameCount = byDuration ? UINT64_MAX : std::uint64_t(options.frames.value_or(kDefaultFrames));
		chain.setFrameLimit(frameCount);

		const Clock::time_point start = Clock::now();
		const Clock::time_point end =
		    byDuration ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*options.duration))
		               : Clock::time_point::max();
		if (!stream->start())
			throw ToolError(AlgorithmFailed, fmt::format(Messages::algorithmFailed, stream->name(), 1));
		std::optional<StopOnExit> stopOnExit;
		stopOnExit.emplace(*stream);

		std::optional<StreamChain::Frame> last;
		std::uint64_t framesOut = 0;
		Clock::time_point firstOut{}, lastOut{}, lastProgress = start;
		while (framesOut < frameCount)
		{
			const Clock::time_point now = Clock::now();
			if (now >= end)
				break;
			std::optional<StreamChain::Frame> frame = chain.waitForFrame(std::min(end, now + kFrameTimeout));
			if (const std::optional<std::string> failure = chain.failure())
				throw ToolError(AlgorithmFailed, *failure);
			if (!frame)
			{
				if (Clock::now() >= end)
					break;
				const std::string problems = chain.executorProblems();
				throw ToolError(AlgorithmFailed, fmt::format(Messages::noFrameOut, kFrameTimeout.count(),
				                                             chain.framesEmitted(),
				                                             problems.empty() ? "" : "; " + problems));
			}
			lastOut = Clock::now();
			if (framesOut++ == 0)
				firstOut = lastOut;
			if (png && options.every > 0 && framesOut % std::uint64_t(options.every) == 0)
			{
				const std::string path = numberedPng(*png, framesOut);
				writePngImage(*frame->set, path, settings.dynamicRange);
				fmt::print(Messages::written, path);
			}
			last = std::move(frame);
			if (lastOut - lastProgress >= kProgressInterval)
			{
				lastProgress = lastOut;
				fmt::print(stderr, Messages::streamProgress, framesOut, chain.framesEmitted(),
				           framesOut / seconds(lastOut - start));
			}
		}
		stopOnExit.reset();
		const double elapsed = seconds(lastOut - start);
		const std::uint64_t emitted = chain.framesEmitted();
		if (!last)
			throw ToolError(AlgorithmFailed, fmt::format(Messages::noFrameOut, seconds(Clock::now() - start), emitted, ""));
		// The rate once the chain runs: the first frame also waited for the executors' algorithms.
		const double rate = framesOut > 1 ? (framesOut - 1) / seconds(lastOut - firstOut) : framesOut / elapsed;
		fmt::print(stderr, Messages::streamSummary, framesOut, elapsed, seconds(firstOut - start), rate, emitted,
		           emitted / seconds(Clock::now() - start));

		if (options.record)
		{
			std::string error;
			if (!writeImageSet(*chain.recorded(), *options.record, &error))
				throw ToolError(FileError, fmt::format(Messages::writeSet, *options.record, error));
			fmt::print(Messages::written, *options.record);
		}
		if (png && options.every == 0)
		{
			writePngImage(*last->set, *png, settings.dynamicRange);
			fmt::print(Messages::written, *png);
		}
		std::fflush(stdout);
	}
}
