#include "Commands.h"
#include "DistinctFiles.h"
#include "InputFiles.h"
#include "InterruptSignals.h"
#include "Messages.h"
#include "OutputFiles.h"
#include "PluginSession.h"
#include "ScanConversionRows.h"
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

		/// Opens the recording at `path` (given as `given`) and has the chain write its frames to it.
		void openRecording(ImageFileRecorder& recorder, StreamChain& chain, const OutputTarget& path,
		                   const std::string& given)
		{
			std::string error;
			if (!recorder.openResumable(path, chain.recordedFields(), &error))
				throw ToolError(FileError, fmt::format(Messages::writeSet, given, error));
			chain.record(recorder);
		}

		/// Where the run stands on the frames out of the chain.
		struct FrameLoop
		{
			Clock::time_point start;
			/// The end of the run's duration, or the end of time.
			Clock::time_point end;
			double timeoutSeconds = 0;
			Clock::duration frameTimeout{};
			/// The signal that stopped the run, or 0.
			int stopSignal = 0;
			std::optional<StreamChain::Frame> last;
			std::uint64_t framesOut = 0;
			Clock::time_point firstOut{}, lastOut{}, lastProgress{}, frameDeadline{};
		};

		/// The loop's clocks, started now.
		FrameLoop startFrameLoop(const StreamOptions& options)
		{
			FrameLoop loop;
			loop.timeoutSeconds = options.timeout.value_or(kDefaultFrameTimeout);
			loop.frameTimeout =
			    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(loop.timeoutSeconds));
			loop.start = Clock::now();
			loop.end = options.duration ? after(loop.start, *options.duration) : Clock::time_point::max();
			loop.lastProgress = loop.start;
			loop.frameDeadline = loop.start + loop.frameTimeout;
			return loop;
		}

		/// Starts the stream unless a signal came while the run was set up: that one stops it before
		/// the stream starts, and nothing is recorded then. Returns that signal, or 0.
		int startStream(ImageStream& stream, const InterruptSignals& interrupt, std::optional<StopOnExit>& stopOnExit)
		{
			const int stopSignal = interrupt.received();
			if (stopSignal)
			{
				tell(stderr, Messages::interrupted, InterruptSignals::name(stopSignal), 0);
				return stopSignal;
			}
			if (!stream.start())
				throw ToolError(AlgorithmFailed, fmt::format(Messages::algorithmFailed, stream.name(), 1));
			stopOnExit.emplace(stream);
			return 0;
		}

		/// After a wait that brought no frame: true to wait again, false when the run's time is up.
		/// Throws when a step fails on every frame, or when no frame came out in time.
		bool waitAgain(const FrameLoop& loop, const StreamChain& chain, const InterruptSignals& interrupt)
		{
			// A step that fails on every frame would fail the same way until the timeout; before
			// any frame came out, its first error is reason enough (frames may take long).
			if (loop.framesOut == 0)
			{
				if (const std::optional<std::string> error = ToolLog::repeatedError(1))
					throw ToolError(AlgorithmFailed, fmt::format(Messages::failsFirstFrame, *error));
			}
			else if (const std::optional<std::string> error = ToolLog::repeatedError(kFailuresInARow))
				throw ToolError(AlgorithmFailed, fmt::format(Messages::failsEveryFrame, kFailuresInARow, *error));
			if (Clock::now() < loop.frameDeadline || interrupt.received())
				return true;
			if (Clock::now() >= loop.end)
				return false;
			const std::string problems = chain.executorProblems();
			// Said at once: stopping the chain on the way out waits for a step still busy.
			throw ToolError(AlgorithmFailed, fmt::format(Messages::noFrameOut, loop.timeoutSeconds, chain.framesEmitted(),
			                                             problems.empty() ? "" : "; " + problems))
			    .reportNow();
		}

		/// Counts a frame out of the chain, writes its PNG when its number is due, keeps it as the
		/// last one and tells the progress now and then.
		void takeFrame(FrameLoop& loop, std::optional<StreamChain::Frame> frame, const StreamChain& chain,
		               const Arguments& arguments, const StreamFiles& files, const ChainSettings& settings)
		{
			const StreamOptions& options = arguments.stream;
			loop.lastOut = Clock::now();
			ToolLog::markProgress();
			loop.frameDeadline = loop.lastOut + loop.frameTimeout;
			if (loop.framesOut++ == 0)
				loop.firstOut = loop.lastOut;
			if (arguments.png && options.every > 0 && loop.framesOut % std::uint64_t(options.every) == 0)
			{
				const OutputTarget target = numberedPngTarget(files.inputs, files.outputs, *files.numbered, loop.framesOut);
				writePngImage(*frame->set, target, settings.dynamicRange);
				tell(stdout, Messages::written, target.given);
			}
			loop.last = std::move(frame);
			if (loop.lastOut - loop.lastProgress >= kProgressInterval)
			{
				loop.lastProgress = loop.lastOut;
				tell(stderr, Messages::streamProgress, loop.framesOut, chain.framesEmitted(),
				     loop.framesOut / seconds(loop.lastOut - loop.start));
			}
		}

		/// Takes frames out of the chain until `frameCount` came, the run's time is up, a signal stops
		/// it or the recording fails.
		void takeFrames(FrameLoop& loop, std::uint64_t frameCount, StreamChain& chain, const InterruptSignals& interrupt,
		                const Arguments& arguments, const StreamFiles& files, const ChainSettings& settings)
		{
			while (!loop.stopSignal && loop.framesOut < frameCount)
			{
				const Clock::time_point now = Clock::now();
				if (now >= loop.end)
					break;
				if (const int signal = interrupt.received())
				{
					tell(stderr, Messages::interrupted, InterruptSignals::name(signal), loop.framesOut);
					loop.stopSignal = signal;
					break;
				}
				std::optional<StreamChain::Frame> frame =
				    chain.waitForFrame(std::min({loop.end, loop.frameDeadline, now + kSignalPoll}));
				if (const std::optional<std::string> failure = chain.failure())
					throw ToolError(AlgorithmFailed, *failure);
				if (chain.recordingFailure())
					break;
				if (frame)
					takeFrame(loop, std::move(frame), chain, arguments, files, settings);
				else if (!waitAgain(loop, chain, interrupt))
					break;
			}
		}

		/// Keeps the frames recorded whatever ended the run; when that fails too, the run's own
		/// error, if any, is what the run ends with (it comes last, as the reason it ended).
		void keepRecording(ImageFileRecorder& recorder, const StreamChain& chain, const std::string& path,
		                   const std::exception_ptr& runError)
		{
			try
			{
				finishRecording(recorder, chain, path);
			}
			catch (const ToolError& e)
			{
				if (!runError)
					throw;
				tell(stderr, Messages::alsoFailed, e.what());
			}
		}

		/// Sums the run up once the stream has stopped (after `streamSeconds` s), and writes the last
		/// frame's PNG; a run without frames out fails.
		void reportRun(const FrameLoop& loop, const StreamChain& chain, double streamSeconds, const Arguments& arguments,
		               const StreamFiles& files, const ChainSettings& settings)
		{
			const double elapsed = seconds(loop.lastOut - loop.start);
			const std::uint64_t emitted = chain.framesEmitted();
			// The user stopped it before a frame came out: no time-out, and the tool ends as the
			// signal would have ended it, once what was recorded is kept.
			if (!loop.last && loop.stopSignal)
				throw ToolError(AlgorithmFailed,
				                fmt::format(Messages::stoppedBeforeFrames, InterruptSignals::name(loop.stopSignal), emitted))
				    .endBySignal(loop.stopSignal);
			if (!loop.last)
				throw ToolError(AlgorithmFailed,
				                fmt::format(Messages::noFrameOut, seconds(Clock::now() - loop.start), emitted, ""))
				    .reportNow();
			// Over the whole run, as the progress lines: the frames between the first and the last out
			// come as fast as the chain drains its queues, which says nothing of the rate on short runs.
			const double rate = loop.framesOut / elapsed;
			tell(stderr, Messages::streamSummary, loop.framesOut, elapsed, seconds(loop.firstOut - loop.start), rate,
			     emitted, emitted / streamSeconds);
			if (arguments.png && arguments.stream.every == 0)
			{
				writePngImage(*loop.last->set, *files.png, settings.dynamicRange);
				tell(stdout, Messages::written, *arguments.png);
			}
		}
	}

	void runStream(const Arguments& arguments)
	{
		const StreamOptions& options = arguments.stream;
		const std::uint64_t frameCount =
		    options.duration ? UINT64_MAX : std::uint64_t(options.frames.value_or(kDefaultFrames));
		checkBeamformedRows(options);
		StreamFiles files;
		openStreamFiles(files, arguments, frameCount);
		const US::AcquisitionSequence sequence =
		    options.sequence ? readSequence(*options.sequence) : defaultSequence();
		checkScanConvertibleRows(options.rows, sequence, ChainSettings{}.beamformedSize.x(), ChainSettings{}.decimation);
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
			openRecording(recorder, chain, *files.record, *options.record);
		chain.setFrameLimit(frameCount);

		FrameLoop loop = startFrameLoop(options);
		std::optional<StopOnExit> stopOnExit;
		loop.stopSignal = startStream(*stream, interrupt, stopOnExit);
		// Whatever ends the run, the frames recorded so far are kept: an error waits for the file.
		std::exception_ptr runError;
		try
		{
			takeFrames(loop, frameCount, chain, interrupt, arguments, files, settings);
		}
		catch (...)
		{
			runError = std::current_exception();
		}
		stopOnExit.reset();
		// The stream has stopped: what it emitted, over the time it ran (finishing a recording is not part of it).
		const double streamSeconds = seconds(Clock::now() - loop.start);
		chain.stopRecording();
		if (options.record)
			keepRecording(recorder, chain, *options.record, runError);
		if (runError)
			std::rethrow_exception(runError);
		reportRun(loop, chain, streamSeconds, arguments, files, settings);
		std::fflush(stdout);
	}
}
