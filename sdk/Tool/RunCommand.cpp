#include "Commands.h"
#include "Configuration.h"
#include "DisplayImage.h"
#include "Messages.h"
#include "PluginSession.h"
#include "ToolError.h"
#include "ToolLog.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/PngExport.h>
#include <velquari/Lib/Progress.h>

#include <fmt/format.h>

#include <cstdio>

namespace Velquari::Tool
{
	namespace
	{
		/// The full id of `requested`: itself when an algorithm has that full id, else the one
		/// algorithm whose id is its factory's name, a point and `requested`.
		std::string resolveAlgorithmId(const std::string& requested)
		{
			std::vector<std::string> shortMatches;
			for (const AlgorithmFactory* factory : FactoryRegistry::instance().algorithmFactories())
				for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
				{
					if (d.id == requested)
						return d.id;
					if (!factory->name().empty() && d.id == factory->name() + "." + requested)
						shortMatches.push_back(d.id);
				}
			if (shortMatches.empty())
				throw ToolError(UnknownId, fmt::format(Messages::unknownAlgorithm, requested));
			if (shortMatches.size() > 1)
				throw ToolError(UnknownId, fmt::format(Messages::ambiguousAlgorithm, requested, fmt::join(shortMatches, ", ")));
			return shortMatches.front();
		}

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

		/// The algorithm `fullId` for the set read from `inputPath`, created through the factory
		/// registry; throws when the factory declines the data or the creation fails.
		std::unique_ptr<Algorithm> createAlgorithm(const std::string& fullId, SharedImageSet& input,
		                                           const std::string& inputPath)
		{
			const int errorsBefore = ToolLog::errorCount();
			std::unique_ptr<Algorithm> algorithm =
			    FactoryRegistry::instance().createAlgorithm(fullId, DataList{&input});
			if (!algorithm && ToolLog::errorCount() != errorsBefore)
				throw ToolError(AlgorithmFailed, fmt::format(Messages::creationFailed, fullId));
			if (!algorithm)
				throw ToolError(IncompatibleData, fmt::format(Messages::incompatibleData, fullId, inputPath, input.kind(),
				                                              input.modality(), input.size()));
			return algorithm;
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
		const SharedImageSet& firstImageSet(const OwningDataList& output, const std::string& fullId)
		{
			for (int i = 0; i < output.size(); ++i)
				if (const auto* set = dynamic_cast<const SharedImageSet*>(output.at(i)))
					return *set;
			throw ToolError(AlgorithmFailed, fmt::format(Messages::noOutput, fullId));
		}

		void writePngImage(const SharedImage& image, const std::string& path)
		{
			std::unique_ptr<MemImage> magnitude = displayMagnitude(image);
			PngOptions options;
			options.mapping = PngOptions::Mapping::Decibel;
			options.dynamicRange = 60;
			std::string error;
			if (!writePng(magnitude ? *magnitude : image.mem(), path, &error, options))
				throw ToolError(FileError, fmt::format(Messages::writePng, path, error));
		}
	}

	void runAlgorithm(const CommandLine& line, const std::string& pluginPath)
	{
		line.check({"--input", "--config", "--output", "--png"}, {"--input", "--output"}, 1, "one ALGORITHM_ID");
		const std::string inputPath = *line.option("--input");
		const std::string outputPath = *line.option("--output");
		const std::optional<std::string> configPath = line.option("--config");
		const std::optional<std::string> pngPath = line.option("--png");

		// Declared first: what the plug-in creates below goes before its library is unloaded.
		PluginSession session(pluginPath);
		const std::string fullId = resolveAlgorithmId(line.positional.front());

		std::string error;
		const std::unique_ptr<SharedImageSet> input = readImageSet(inputPath, &error);
		if (!input)
			throw ToolError(FileError, fmt::format(Messages::readSet, inputPath, error));
		const std::unique_ptr<Properties> config = configPath ? readConfiguration(*configPath) : nullptr;

		// Outlives the algorithm, which keeps a pointer to it.
		Progress progress(&printProgress);
		const std::unique_ptr<Algorithm> algorithm = createAlgorithm(fullId, *input, inputPath);
		if (config)
			applyConfiguration(*algorithm, *config, *configPath, fullId);
		algorithm->setProgress(&progress);
		compute(*algorithm, fullId);

		const OwningDataList output = algorithm->takeOutput();
		const SharedImageSet& result = firstImageSet(output, fullId);
		if (!writeImageSet(result, outputPath, &error))
			throw ToolError(FileError, fmt::format(Messages::writeSet, outputPath, error));
		fmt::print(Messages::written, outputPath);
		if (pngPath)
		{
			if (result.size() == 0)
				throw ToolError(AlgorithmFailed, fmt::format(Messages::emptyOutput, fullId));
			writePngImage(*result.get(0), *pngPath);
			fmt::print(Messages::written, *pngPath);
		}
		std::fflush(stdout);
	}
}
