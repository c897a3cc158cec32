// envelope-config: writes the configuration of envelope detection for a beamformed image set.
//
//     envelope-config BEAMFORMED.qxf ENVELOPE.xml [--dynamic-range DB]
//
// The frequencies come from the first image's row spacing and the speed of sound and pulse
// frequency of its frame acquisition (see EnvelopeConfiguration.h: fd / fs = 2 f0 dz / c), 0 dB
// is the largest magnitude of its envelope, every slice, as the plug-in's envelope detection
// computes it (the plug-in of this build tree is loaded for that); rows more than a quarter
// wavelength apart are refused. "velquari stream" configures its envelope detection with the
// same code.

#include "DistinctFiles.h"
#include "EnvelopeConfiguration.h"

#include "model/BeamformingRois.h"
#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"
#include "model/PulseEchoEvent.h"
#include "model/Transducer.h"

#include <velquari/Core/OutputFile.h>
#include <velquari/Core/PluginManager.h>
#include <velquari/Core/StandardStreams.h>
#include <velquari/Lib/DataComponentFactory.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/US/UltrasoundComponents.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include <cstdio>

namespace
{
	constexpr const char* kDynamicRangeOutside =
	    "envelope-config: --dynamic-range {} dB is outside what envelope detection shows: 5 to 100 dB\n";
	constexpr const char* kClipped =
	    "envelope-config: {} of {} samples of {} are clipped at +-32767: their echoes peak above 0 dB, which "
	    "shows them flattened; beamform with a smaller \"outputValueScaling\"\n";
#ifdef VELQUARI_DEFAULT_PLUGIN
	constexpr const char* kPluginPath = VELQUARI_DEFAULT_PLUGIN;
#else
	constexpr const char* kPluginPath = nullptr;
#endif

	template <class T>
	void registerComponent(const std::string& id)
	{
		Velquari::DataComponentFactory::get().registerComponent(id, [] { return std::make_unique<T>(); });
	}

	/// The acquisition model's components, under the ids the plug-in registers them with, so that
	/// the file's components all load with this program's own code.
	void registerModelComponents()
	{
		using namespace Velquari::US;
		registerComponent<ChannelDataLayout>(ChannelDataLayout().id());
		registerComponent<FrameAcquisition>(FrameAcquisition().id());
		registerComponent<PulseEchoEvent>(PulseEchoEvent().id());
		registerComponent<Transducer>(Transducer().id());
		registerComponent<BeamformingRois>(BeamformingRois().id());
		registerComponent<FrameAcquisition>("PulseEchoSequence");
		registerComponent<BeamformingRois>("UltrafastBeamformingRois");
	}
}

int main(int argc, char** argv)
{
	using namespace Velquari;
	// Before anything is opened: a file must never take the place of standard output or error.
	if (!openClosedStandardDescriptors())
		return 1;
	CLI::App app("Envelope detection's configuration for beamformed data.", "envelope-config");
	std::string input, output;
	double dynamicRange = 50;
	app.add_option("BEAMFORMED", input, "beamformed image set (.qxf)")->required();
	app.add_option("ENVELOPE", output, "configuration to write (.xml)")->required();
	app.add_option("--dynamic-range", dynamicRange, "dB shown, 5 to 100 (default 50)");
	CLI11_PARSE(app, argc, argv);
	// The range envelope detection accepts: a configuration outside it would be refused only when run.
	if (!(dynamicRange >= 5 && dynamicRange <= 100))
	{
		tell(stderr, kDynamicRangeOutside, dynamicRange);
		return 2;
	}

	// The input is held open and the output resolved once: it is written through what it
	// resolved to, compared with what the input is.
	Tool::InputFiles inputs;
	OutputTarget target;
	try
	{
		inputs.add("BEAMFORMED", input);
		std::string error;
		if (!resolveOutputTarget(output, target, &error))
			throw std::runtime_error(fmt::format("cannot write {}: {}", output, error));
		Tool::checkDistinctFiles(inputs, {{"ENVELOPE", target}});
	}
	catch (const std::exception& e)
	{
		tell(stderr, "envelope-config: {}\n", e.what());
		return 1;
	}
	// Envelope detection measures the envelope's peak. Loaded first: what it makes (and the
	// file's components, should its creators serve them) goes before its code does.
	std::unique_ptr<LoadedPlugin> plugin;
	try
	{
		if (!kPluginPath)
			throw std::runtime_error("this build has no plug-in to measure the envelope with");
		registerUltrasoundComponents();
		plugin = std::make_unique<LoadedPlugin>(kPluginPath);
		if (const int result = plugin->init(); result != 0)
			throw std::runtime_error(fmt::format("the plug-in's init returned {}", result));
	}
	catch (const std::exception& e)
	{
		tell(stderr, "envelope-config: cannot load the plug-in: {}\n", e.what());
		return 1;
	}
	registerModelComponents();
	std::string error;
	// The first image only: the settings come from it and the set's components.
	const std::unique_ptr<SharedImageSet> set = readFirstImage(input, &error);
	if (!set || set->size() == 0)
	{
		tell(stderr, "envelope-config: {} holds no image{}\n", input, error.empty() ? "" : ": " + error);
		return 1;
	}
	const SharedImage& image = *set->get(0);
	// The acquisition is the image's own, or the set's.
	const DataComponentList& components =
	    image.components().byId("FrameAcquisition") ? image.components() : set->components();
	try
	{
		const Tool::EnvelopeSettings settings = Tool::envelopeSettings(image, components, input);
		const std::string xml = Tool::envelopeConfiguration(settings, dynamicRange).toXml();
		if (!writeOutputFile(target, xml.data(), xml.size(), &error))
		{
			tell(stderr, "envelope-config: cannot write {}: {}\n", output, error);
			return 1;
		}
		tell(stdout, "envelope detection: {}\n", Tool::describeEnvelopeSettings(settings));
		if (settings.clippedSamples > 0)
			tell(stderr, kClipped, settings.clippedSamples, image.descriptor().pixelCount(), input);
	}
	catch (const std::exception& e)
	{
		tell(stderr, "envelope-config: {}\n", e.what());
		return 1;
	}
	return 0;
}
