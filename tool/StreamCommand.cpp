#include "Commands.h"
#include "DistinctFiles.h"
#include "InputFiles.h"
#include "InterruptSignals.h"
#include "Messages.h"
#include "OutputFiles.h"
#include "PluginSession.h"
#include "SimulatedStream.h"
#include "StreamChain.h"
#include "ToolError.h"
#include "ToolLog.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/StandardStreams.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/ImageFileRecorder.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Velquari::Tool
{
	namespace
	{
		using Clock = std::chrono::steady_clock;
		constexpr int kDefaultFrames = 20;
		/// Longest wait for a frame out of the chain unless --timeout says otherwise (the first one
		/// includes creating the executors' algorithms on their workers).
		constexpr double kDefaultFrameTimeout = 60;
		constexpr std::chrono::milliseconds kProgressInterval{500};
		/// How soon a run notices Ctrl-C or SIGTERM.
		constexpr std::chrono::milliseconds kSignalPoll{100};
		/// The same error on this many frames with none out meanwhile ends a run.
		constexpr int kFailuresInARow = 3;
		/// The stream's frame rate when it is not given.

		double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

		/// `start` + `duration` s, or the end of time for durations past what the clock holds.
		Clock::time_point after(Clock::time_point start, double duration)
		{
			// A second short of the clock's end: the conversion to its ticks rounds.
			const double room = seconds(Clock::time_point::max() - start) - 1;
			if (!(duration < room))
				return Clock::time_point::max();
			return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
		}

		/// The stream's files: its sequence and plug-in, held open; its outputs, resolved once.
		struct StreamFiles
		{
			InputFiles inputs;
			std::vector<NamedOutput> outputs;
			std::optional<OutputTarget> png;
			std::optional<OutputTarget> record;
			std::optional<NumberedPngs> numbered;
		};

		/// Opens and resolves the stream's files, and refuses outputs that would replace the
		/// sequence or one another.
		void openStreamFiles(StreamFiles& files, const Arguments& arguments, std::uint64_t frameCount)
		{
			const StreamOptions& options = arguments.stream;
			const std::optional<std::string>& png = arguments.png;
			if (options.sequence)
				files.inputs.add("SEQUENCE", *options.sequence);
			if (!arguments.plugin.empty())
				files.inputs.add("--plugin", arguments.plugin);
			std::optional<OutputTarget> firstNumbered;
			if (png && options.every > 0)
			{
				// The frames' PNGs go to the folder of --png as it is now.
				firstNumbered = outputTarget(numberedPng(*png, 0), Messages::writePng);
				OutputTarget folder;
				std::string error;
				if (!resolveOutputFolder(*png, folder, &error))
					throw ToolError(FileError, fmt::format(Messages::writePng, *png, error));
				files.numbered = NumberedPngs{folder, std::uint64_t(options.every), frameCount};
			}
			else if (png)
			{
				files.png = outputTarget(*png, Messages::writePng);
				files.outputs.push_back({"--png", *files.png});
			}
			if (options.record)
			{
				files.record = outputTarget(*options.record, Messages::writeSet);
				files.outputs.push_back({"--record", *files.record});
			}
			checkDistinctFiles(files.inputs, files.outputs, files.numbered);
			if (firstNumbered)
				checkWritable(*firstNumbered, Messages::writePng);
			if (files.png)
				checkWritable(*files.png, Messages::writePng);
			if (files.record)
				checkRecordable(*files.record);
		}

		/// Puts the frames recorded in place. After a failed write (a full disk) the frames before
		/// it are kept, when there are any, and the run fails saying how many. When the file cannot
		/// be finished (the disk has not even room for its header), it stays unfinished beside the
		/// path, and the message says how to finish it. A recording without frames is dropped.
		void finishRecording(ImageFileRecorder& recorder, const StreamChain& chain, const std::string& path)
		{
			const std::optional<std::string> failure = chain.recordingFailure();
			if (recorder.images() == 0)
			{
				// An empty file would replace what is there for nothing (a run stopped before its
				// first frame, by a signal or its duration).
				recorder.abandon();
				if (failure)
					throw ToolError(FileError, fmt::format(Messages::writeSet, path, *failure));
				tell(stderr, Messages::nothingRecorded, path);
				return;
			}
			tell(stderr, Messages::finishingRecording, recorder.images());
			std::string error;
			if (!recorder.finish(chain.recordedFields(), &error))
			{
				const std::string reason = failure ? *failure + "; then " + error : error;
				if (!recorder.keptPartial().empty())
					throw ToolError(FileError, fmt::format(Messages::recordingUnfinished, path, reason, recorder.keptImages(),
					                                       recorder.keptPartial(), recorder.keptPartial()));
				throw ToolError(FileError, fmt::format(Messages::writeSet, path, reason));
			}
			if (failure)
				throw ToolError(FileError, fmt::format(Messages::recordingCut, path, *failure, recorder.images()));
			tell(stdout, Messages::written, path);
		}
	}

	void runStream(const Arguments& arguments)
	{
		const StreamOptions& options = arguments.stream;
		const std::optional<std::string>& png = arguments.png;
		const bool byDuration = options.duration.has_value();
		const std::uint64_t frameCount = byDuration ? UINT64_MAX : std::uint64_t(options.frames.value_or(kDefaultFrames));
		checkBeamformedRows(options);
		StreamFiles files;
		openStreamFiles(files, arguments, frameCount);
		const US::AcquisitionSequence sequence =
		    options.sequence ? readSequence(*options.sequence) : defaultSequence();
		const Properties configuration = simulatedStreamConfiguration(options, sequence);

		// SIMUS runs in the host's embedded Python, which the stream finds among the host's plug-ins.
		// Started only when asked for: it imports numpy and stays until the process ends.
		std::optional<EmbeddedPython> python;
		if (options.echoSimulator == "simus")
			python.emplace();
		// While frames are recorded no signal ends the tool: it finishes the file first. Noted from
		// before the plug-in is loaded: a stop asked for while the run is set up stops it before
		// the stream starts.
		const InterruptSignals interrupt(options.record.has_value());
		// Declared after the interpreter: what the plug-in creates goes before its library is
		// unloaded, and the stream's SIMUS bridge before the interpreter.
		PluginSession session(arguments.plugin);
		// The simulated stream compiles its GL program on the thread that creates it.
		GL::ScopedContext context;
		const std::unique_ptr<ImageStream> stream = createSimulatedStream(configuration);

		// Frames go to the file as they come; declared before the chain, which writes to it.
		ImageFileRecorder recorder;
		ChainSettings settings;
		settings.beamformedSize.y() = options.rows.value_or(0);
		StreamChain chain(*stream, settings);
		if (options.record)
		{
			std::string error;
			if (!recorder.openResumable(*files.record, chain.recordedFields(), &error))
				throw ToolError(FileError, fmt::format(Messages::writeSet, *options.record, error));
			chain.record(recorder);
		}
		chain.setFrameLimit(frameCount);

		const double timeoutSeconds = options.timeout.value_or(kDefaultFrameTimeout);
		const auto frameTimeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));

		const Clock::time_point start = Clock::now();
		const Clock::time_point end = byDuration ? after(start, *options.duration) : Clock::time_point::max();
		// The signal that stopped the run, or 0. One that came while the run was set up stops it
		// before the stream starts: nothing is recorded then.
		int stopSignal = interrupt.received();
		std::optional<StopOnExit> stopOnExit;
		if (stopSignal)
			tell(stderr, Messages::interrupted, InterruptSignals::name(stopSignal), 0);
		else
		{
			if (!stream->start())
				throw ToolError(AlgorithmFailed, fmt::format(Messages::algorithmFailed, stream->name(), 1));
			stopOnExit.emplace(*stream);
		}

		std::optional<StreamChain::Frame> last;
		std::uint64_t framesOut = 0;
		Clock::time_point firstOut{}, lastOut{}, lastProgress = start;
		Clock::time_point frameDeadline = start + frameTimeout;
		// Whatever ends the run, the frames recorded so far are kept: an error waits for the file.
		std::exception_ptr runError;
		try
		{
			while (!stopSignal && framesOut < frameCount)
			{
				const Clock::time_point now = Clock::now();
				if (now >= end)
					break;
				if (const int signal = interrupt.received())
				{
					tell(stderr, Messages::interrupted, InterruptSignals::name(signal), framesOut);
					stopSignal = signal;
					break;
				}
				std::optional<StreamChain::Frame> frame =
				    chain.waitForFrame(std::min({end, frameDeadline, now + kSignalPoll}));
				if (const std::optional<std::string> failure = chain.failure())
					throw ToolError(AlgorithmFailed, *failure);
				if (chain.recordingFailure())
					break;
				if (!frame)
				{
					// A step that fails on every frame would fail the same way until the timeout; before
					// any frame came out, its first error is reason enough (frames may take long).
					if (framesOut == 0)
					{
						if (const std::optional<std::string> error = ToolLog::repeatedError(1))
							throw ToolError(AlgorithmFailed, fmt::format(Messages::failsFirstFrame, *error));
					}
					else if (const std::optional<std::string> error = ToolLog::repeatedError(kFailuresInARow))
						throw ToolError(AlgorithmFailed, fmt::format(Messages::failsEveryFrame, kFailuresInARow, *error));
					if (Clock::now() < frameDeadline || interrupt.received())
						continue;
					if (Clock::now() >= end)
						break;
					const std::string problems = chain.executorProblems();
					// Said at once: stopping the chain on the way out waits for a step still busy.
					throw ToolError(AlgorithmFailed, fmt::format(Messages::noFrameOut, timeoutSeconds,
					                                             chain.framesEmitted(),
					                                             problems.empty() ? "" : "; " + problems))
					    .reportNow();
				}
				lastOut = Clock::now();
				ToolLog::markProgress();
				frameDeadline = lastOut + frameTimeout;
				if (framesOut++ == 0)
					firstOut = lastOut;
				if (png && options.every > 0 && framesOut % std::uint64_t(options.every) == 0)
				{
					const OutputTarget target =
					    numberedPngTarget(files.inputs, files.outputs, *files.numbered, framesOut);
					writePngImage(*frame->set, target, settings.dynamicRange);
					tell(stdout, Messages::written, target.given);
				}
				last = std::move(frame);
				if (lastOut - lastProgress >= kProgressInterval)
				{
					lastProgress = lastOut;
					tell(stderr, Messages::streamProgress, framesOut, chain.framesEmitted(),
					    framesOut / seconds(lastOut - start));
				}
			}
		}
		catch (...)
		{
			runError = std::current_exception();
		}
		stopOnExit.reset();
		// The stream has stopped: what it emitted, over the time it ran (finishing a recording is not part of it).
		const double streamSeconds = seconds(Clock::now() - start);
		chain.stopRecording();
		// Kept whatever comes next: every frame recorded so far is in the file.
		if (options.record)
		{
			try
			{
				finishRecording(recorder, chain, *options.record);
			}
			catch (const ToolError& e)
			{
				if (!runError)
					throw;
				// The run's own error comes last, as the reason it ended.
				tell(stderr, Messages::alsoFailed, e.what());
			}
		}
		if (runError)
			std::rethrow_exception(runError);
		const double elapsed = seconds(lastOut - start);
		const std::uint64_t emitted = chain.framesEmitted();
		// The user stopped it before a frame came out: no time-out, and the tool ends as the
		// signal would have ended it, once what was recorded is kept.
		if (!last && stopSignal)
			throw ToolError(AlgorithmFailed,
			                fmt::format(Messages::stoppedBeforeFrames, InterruptSignals::name(stopSignal), emitted))
			    .endBySignal(stopSignal);
		if (!last)
			throw ToolError(AlgorithmFailed, fmt::format(Messages::noFrameOut, seconds(Clock::now() - start), emitted, ""))
			    .reportNow();
		// Over the whole run, as the progress lines: the frames between the first and the last out
		// come as fast as the chain drains its queues, which says nothing of the rate on short runs.
		const double rate = framesOut / elapsed;
		tell(stderr, Messages::streamSummary, framesOut, elapsed, seconds(firstOut - start), rate, emitted,
		    emitted / streamSeconds);

		if (png && options.every == 0)
		{
			writePngImage(*last->set, *files.png, settings.dynamicRange);
			tell(stdout, Messages::written, *png);
		}
		std::fflush(stdout);
	}
}
