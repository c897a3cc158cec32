#include "AlgorithmLookup.h"
#include "Commands.h"
#include "Configuration.h"
#include "DisplayImage.h"
#include "OutputFiles.h"
#include "Messages.h"
#include "PluginSession.h"
#include "ToolError.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/PngExport.h>
#include <velquari/Lib/Progress.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include <unistd.h>

namespace Velquari::Tool
{
	namespace
	{
		void printProgress(const Progress::Task& task)
		{
			const int steps = task.steps();
			const int percent = steps > 0 ? task.currentStep() * 100 / steps : 0;
			fmt::print(stderr, "[progress] {}: {}/{} ({}%)\n", task.name(), task.currentStep(), steps, percent);
		}

		/// Runs `compute` with a current OpenGL context on this thread (GL programs such as the
		/// sampling-position map need one); without a usable display the algorithm runs anyway
		/// and reports what it cannot do.
		void computeWithOpenGl(Algorithm& algorithm)
		{
			bool haveOpenGl = true;
			try
			{
				GL::ContextManager::get();
			}
			catch (const std::exception& e)
			{
				Log::write(Log::Warning, "velquari", Messages::noOpenGl, e.what());
				haveOpenGl = false;
			}
			if (haveOpenGl)
				GL::runWithOpenGL([&] { algorithm.compute(); }, true);
			else
				algorithm.compute();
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
		void checkValidPixels(const SharedImageSet& result, const std::string& fullId)
		{
			for (int i = 0; i < result.size(); ++i)
				if (!hasValidPixel(*result.get(i)))
					throw ToolError(AlgorithmFailed, fmt::format(Messages::noValidPixel, fullId, i, result.size()));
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
		// Before anything is computed.
		checkWritable(outputPath, Messages::writeSet);
		if (pngPath)
			checkWritable(*pngPath, Messages::writePng);

		// Declared first: what the plug-in creates below goes before its library is unloaded.
		PluginSession session(arguments.plugin);
		std::vector<std::string> fullIds;
		for (const RunStep& step : arguments.steps)
			fullIds.push_back(resolveAlgorithmId(step.id));

		std::string error;
		const std::unique_ptr<SharedImageSet> input = readImageSet(inputPath, &error);
		if (!input)
			throw ToolError(FileError, fmt::format(Messages::readSet, inputPath, error));
		std::vector<std::unique_ptr<Properties>> configs;
		for (const RunStep& step : arguments.steps)
			configs.push_back(step.config ? readConfiguration(*step.config) : nullptr);

		// Each step reads the output of the one before, which therefore outlives its algorithm.
		OwningDataList output;
		SharedImageSet* data = input.get();
		std::string dataName = inputPath;
		double dynamicRange = std::numeric_limits<double>::quiet_NaN();
		for (std::size_t i = 0; i < fullIds.size(); ++i)
		{
			const std::string& fullId = fullIds[i];
			OwningDataList stepOutput;
			{
				// Outlives the algorithm, which keeps a pointer to it.
				Progress progress(&printProgress);
				const std::unique_ptr<Algorithm> algorithm = createAlgorithm(fullId, *data, dataName);
				if (const Properties* config = configs[i].get())
				{
					checkAlgorithmConfiguration(*algorithm, *config, *arguments.steps[i].config, fullId);
					applyConfiguration(*algorithm, *config, *arguments.steps[i].config, fullId);
				}
				if (const std::optional<double> range = dynamicRangeOf(*algorithm))
					dynamicRange = *range;
				algorithm->setProgress(&progress);
				compute(*algorithm, fullId);
				stepOutput = algorithm->takeOutput();
			}
			output = std::move(stepOutput);
			data = &firstImageSet(output, fullId);
			checkValidPixels(*data, fullId);
			dataName = fmt::format(Messages::stepOutput, i + 1, fullId);
		}

		const SharedImageSet& result = *data;
		if (pngPath && result.size() == 0)
			throw ToolError(AlgorithmFailed, fmt::format(Messages::emptyOutput, fullIds.back()));
		if (!writeImageSet(result, outputPath, &error))
			throw ToolError(FileError, fmt::format(Messages::writeSet, outputPath, error));
		fmt::print(Messages::written, outputPath);
		if (pngPath)
		{
			writePngImage(result, *pngPath, dynamicRange);
			fmt::print(Messages::written, *pngPath);
		}
		std::fflush(stdout);
	}
}
