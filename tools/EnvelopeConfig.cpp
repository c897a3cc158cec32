// envelope-config: writes the configuration of envelope detection for a beamformed image set.
//
//     envelope-config BEAMFORMED.qxf ENVELOPE.xml [--dynamic-range DB]
//
// The frequencies come from the first image's row spacing and the speed of sound and pulse
// frequency of its frame acquisition (see EnvelopeConfiguration.h: fd / fs = 2 f0 dz / c), 0 dB
// is the largest beamformed magnitude; rows more than a quarter wavelength apart are refused.
// "velquari stream" configures its envelope detection with the same code.

#include "EnvelopeConfiguration.h"

#include "model/FrameAcquisition.h"

#include <velquari/Lib/DataComponentFactory.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/US/UltrasoundComponents.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

int main(int argc, char** argv)
{
	using namespace Velquari;
	CLI::App app("Envelope detection's configuration for beamformed data.", "envelope-config");
	std::string input, output;
	double dynamicRange = 50;
	app.add_option("BEAMFORMED", input, "beamformed image set (.qxf)")->required();
	app.add_option("ENVELOPE", output, "configuration to write (.xml)")->required();
	app.add_option("--dynamic-range", dynamicRange, "dB shown (default 50)")->check(CLI::Range(1e-3, 1e3));
	CLI11_PARSE(app, argc, argv);

	registerUltrasoundComponents();
	DataComponentFactory::get().registerComponent("FrameAcquisition",
	                                              [] { return std::make_unique<US::FrameAcquisition>(); });
	std::string error;
	const std::unique_ptr<SharedImageSet> set = readImageSet(input, &error);
	if (!set || set->size() == 0)
	{
		fmt::print(stderr, "envelope-config: {} holds no image{}\n", input, error.empty() ? "" : ": " + error);
		return 1;
	}
	const SharedImage& image = *set->get(0);
	// The acquisition is the image's own, or the set's.
	const DataComponentList& components =
	    image.components().byId("FrameAcquisition") ? image.components() : set->components();
	try
	{
		const Tool::EnvelopeSettings settings = Tool::envelopeSettings(image, components, input);
		if (!Tool::envelopeConfiguration(settings, dynamicRange).writeXmlFile(output))
		{
			fmt::print(stderr, "envelope-config: cannot write {}\n", output);
			return 1;
		}
		fmt::print("envelope detection: {}\n", Tool::describeEnvelopeSettings(settings));
	}
	catch (const std::exception& e)
	{
		fmt::print(stderr, "envelope-config: {}\n", e.what());
		return 1;
	}
	return 0;
}
