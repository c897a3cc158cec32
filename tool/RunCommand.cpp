#include "AlgorithmLookup.h"
#include "Commands.h"
#include "ComputeWithOpenGl.h"
#include "Configuration.h"
#include "DisplayImage.h"
#include "DistinctFiles.h"
#include "InputFiles.h"
#include "OutputFiles.h"
#include "Messages.h"
#include "InterruptSignals.h"
#include "PluginSession.h"
#include "RunOutput.h"
#include "SetDescription.h"
#include "ToolError.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>
#include <velquari/Core/StandardStreams.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/ImageFileReader.h>
#include <velquari/Lib/PngExport.h>
#include <velquari/Lib/Progress.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

namespace Velquari::Tool
{
	namespace
	{
		/// A step's progress over the whole input while it runs on frame `frame` of `frames` (a set of
		/// one frame; with no frames, the empty set itself).
		void printProgress(const Progress::Task& task, int frame, int frames)
		{
			int done = task.currentStep();
			int steps = task.steps();
			if (frames > 0 && steps > 0)
			{
				done = frame * steps + done;
				steps *= frames;
			}
			const int percent = steps > 0 ? done * 100 / steps : 0;
			// Called from inside the step: a line that cannot be written must not fail it.
			tell(stderr, "[progress] {}: {}/{} ({}%)\n", task.name(), done, steps, percent);
		}

		/// One step of a chain: the set it runs on, its progress and its algorithm (destroyed
		/// first: it points at both), and its latest output.
		struct Step
		{
			std::unique_ptr<SharedImageSet> input = std::make_unique<SharedImageSet>();
			std::unique_ptr<Progress> progress;
			std::unique_ptr<Algorithm> algorithm;
			OwningDataList output;
		};

		/// `target` becomes `source`: its description and its frames, shared, not copied.
		void refill(SharedImageSet& target, const SharedImageSet& source)
		{
			target.clearImages();
			copyDescription(target, source);
			for (int k = 0; k < source.size(); ++k)
				addFrame(target, source, k);
		}

		/// Computes and checks the status.
		void compute(Algorithm& algorithm, const std::string& fullId)
		{
			try
			{
				computeWithOpenGl(algorithm);
			}
			catch (const std::exception& e)
			{
				throw ToolError(AlgorithmFailed, fmt::format(Messages::algorithmThrew, fullId, e.what()));
			}
			if (algorithm.status() != Algorithm::Success)
				throw ToolError(AlgorithmFailed, fmt::format(Messages::algorithmFailed, fullId, algorithm.status()));
		}

		/// The first image set of an algorithm's output.
		SharedImageSet& firstImageSet(const OwningDataList& output, const std::string& fullId)
		{
			for (int i = 0; i < output.size(); ++i)
				if (auto* set = dynamic_cast<SharedImageSet*>(output.at(i)))
					return *set;
			throw ToolError(AlgorithmFailed, fmt::format(Messages::noOutput, fullId));
		}

		/// Throws ToolError(AlgorithmFailed) for a result image without a valid pixel: a failed
		/// computation (such as nonsense parameters) must not pass for a black image.
		/// `result` holds frames from `first` on of `total`.
		void checkValidPixels(const SharedImageSet& result, const std::string& fullId, int first, int total)
		{
			for (int i = 0; i < result.size(); ++i)
				if (!hasValidPixel(*result.get(i)))
					throw ToolError(AlgorithmFailed, fmt::format(Messages::noValidPixel, fullId, first + i, total));
		}

		/// The "dynamicRange" an algorithm is configured with (log compression, envelope detection),
		/// or nothing.
		std::optional<double> dynamicRangeOf(const Algorithm& algorithm)
		{
			Properties configuration;
			algorithm.configuration(&configuration);
			double range = 0;
			if (configuration.param("dynamicRange", range))
				return range;
			return std::nullopt;
		}
	}

	void runAlgorithm(const Arguments& arguments)
	{
		const std::string& inputPath = *arguments.input;
		const std::string& outputPath = *arguments.output;
		const std::optional<std::string>& pngPath = arguments.png;
		// Before anything is computed: the inputs are opened and held, the outputs resolved once;
		// each output is compared with what the inputs are and written through what it resolved to.
		InputFiles inputs;
		inputs.add("--input", inputPath);
		for (const RunStep& step : arguments.steps)
			if (step.config)
				inputs.add("--config", *step.config);
		if (!arguments.plugin.empty())
			inputs.add("--plugin", arguments.plugin);
		std::vector<NamedOutput> outputs{{"--output", outputTarget(outputPath, Messages::writeSet)}};
		if (pngPath)
			outputs.push_back({"--png", outputTarget(*pngPath, Messages::writePng)});
		checkDistinctFiles(inputs, outputs);
		checkWritable(outputs[0].target, Messages::writeSet);
		if (pngPath)
			checkWritable(outputs[1].target, Messages::writePng);

		// Declared first: what the plug-in creates below goes before its library is unloaded.
		PluginSession session(arguments.plugin);
		std::vector<std::string> fullIds;
		for (const RunStep& step : arguments.steps)
			fullIds.push_back(resolveAlgorithmId(step.id));

		// The header now, the samples one frame at a time.
		ImageFileReader input;
		std::string error;
		if (!input.open(inputPath, &error))
			throw ToolError(FileError, fmt::format(Messages::readSet, inputPath, error));
		std::vector<std::unique_ptr<Properties>> configs;
		for (const RunStep& step : arguments.steps)
			configs.push_back(step.config ? readConfiguration(*step.config) : nullptr);

		// Frame by frame through every step, so that no step holds more than the frame it works
		// on: a step's algorithm runs on a set of one frame, which the step before refills, and
		// each result frame goes to the output file as it comes.
		const int frames = input.images();
		// Declared before the steps, whose progress reports read it.
		int frame = 0;
		SharedImageSet inputFrame = input.fields();
		std::vector<Step> steps(fullIds.size());
		// Ctrl-C or SIGTERM stops between frames and leaves the output as it was before the run
		// (noted from before the output is made, so that no signal leaves a partial file).
		const InterruptSignals interrupt;
		RunOutput output(outputs[0].target, std::uint64_t(frames));
		const auto stopIfInterrupted = [&] {
			if (const int signal = interrupt.received())
			{
				output.abandon();
				tell(stderr, Messages::runInterrupted, InterruptSignals::name(signal), frame, frames);
				std::fflush(stderr);
				// Ends the tool as the signal would have (its handler was for the first one only).
				std::raise(signal);
			}
		};
		double dynamicRange = std::numeric_limits<double>::quiet_NaN();
		// An empty input still runs each step once, on the empty set.
		for (frame = 0; frame < std::max(frames, 1); ++frame)
		{
			stopIfInterrupted();
			if (frames > 0)
			{
				std::shared_ptr<SharedImage> image = input.read(frame, &error);
				if (!image)
					throw ToolError(FileError, fmt::format(Messages::readSet, inputPath, error));
				inputFrame.add(std::move(image));
				inputFrame.setTimestamp(0, input.timestamp(frame));
			}
			const SharedImageSet* data = &inputFrame;
			std::string dataName = inputPath;
			for (std::size_t i = 0; i < fullIds.size(); ++i)
			{
				const std::string& fullId = fullIds[i];
				Step& step = steps[i];
				refill(*step.input, *data);
				if (!step.algorithm)
				{
					// Outlives the algorithm, which keeps a pointer to it; reports frames of the whole input.
					step.progress = std::make_unique<Progress>(
					    [&frame, frames](const Progress::Task& task) { printProgress(task, frame, frames); });
					step.algorithm = createAlgorithm(fullId, *step.input, dataName);
					if (const Properties* config = configs[i].get())
					{
						checkAlgorithmConfiguration(*step.algorithm, *config, *arguments.steps[i].config, fullId);
						applyConfiguration(*step.algorithm, *config, *arguments.steps[i].config, fullId);
					}
					if (const std::optional<double> range = dynamicRangeOf(*step.algorithm))
						dynamicRange = *range;
					step.algorithm->setProgress(step.progress.get());
				}
				compute(*step.algorithm, fullId);
				// The frame this step worked on may go now; its output feeds the next step.
				step.output = step.algorithm->takeOutput();
				step.input->clearImages();
				if (i > 0)
					steps[i - 1].output = OwningDataList();
				else
					inputFrame.clearImages();
				data = &firstImageSet(step.output, fullId);
				if (frames > 0)
					checkValidPixels(*data, fullId, frame, frames);
				else
					checkValidPixels(*data, fullId, 0, data->size());
				dataName = fmt::format(Messages::stepOutput, i + 1, fullId);
			}
			output.append(*data);
			steps.back().output = OwningDataList();
		}

		stopIfInterrupted();
		if (pngPath && output.first().size() == 0)
			throw ToolError(AlgorithmFailed, fmt::format(Messages::emptyOutput, fullIds.back()));
		output.finish();
		tell(stdout, Messages::written, outputPath);
		if (pngPath)
		{
			writePngImage(output.first(), outputs[1].target, dynamicRange);
			tell(stdout, Messages::written, *pngPath);
		}
		std::fflush(stdout);
	}
}
