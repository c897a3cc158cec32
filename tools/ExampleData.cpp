// quorvane-example-data: writes channel data of a few point scatterers as an image file (.qxf),
// for trying the processing chain without a scanner.
//
//   quorvane-example-data --output FILE [--mode plane|focused|diverging] [--type int16|float] [--iq]
//                         [--events N]
//
// Linear array of 128 elements, pitch 0.3 mm; 5 MHz pulses of 2 cycles; c = 1540000 mm/s;
// sampled at 20 MHz down to 40 mm. Plane: 11 angles over 0.3 rad; diverging: 11 angles over
// 0.3 rad from 20 mm behind the array (--events sets the number of angles, 1 to 4096);
// focused: 64 beams focused at 20 mm, apertures of 64.

#include "support/PointScatterers.h"

#include <velquari/Core/StandardStreams.h>
#include <velquari/Lib/ImageFile.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace
{
	using namespace Velquari;
	using namespace Velquari::US;

	struct Options
	{
		std::string output;
		EventType mode = EventType::PlaneWave;
		int pixelType = PixelType::Int16;
		bool iq = false;
		/// Angles of plane and diverging waves.
		int events = 11;
	};

	constexpr const char* usage =
	    "usage: quorvane-example-data --output FILE [--mode plane|focused|diverging] [--type int16|float] [--iq]\n"
	    "                             [--events N]\n";

	/// Parses the command line; returns false with a message for anything it does not know.
	bool parse(int argc, char** argv, Options& options, std::string& message)
	{
		auto refuse = [&](std::string text) {
			message = std::move(text);
			return false;
		};
		for (int i = 1; i < argc; ++i)
		{
			const std::string arg = argv[i];
			const bool hasValue = i + 1 < argc;
			if (arg == "--iq")
				options.iq = true;
			else if (arg == "--output" && hasValue)
				options.output = argv[++i];
			else if (arg == "--mode" && hasValue)
			{
				const std::string mode = argv[++i];
				if (mode == "plane")
					options.mode = EventType::PlaneWave;
				else if (mode == "focused")
					options.mode = EventType::Focused;
				else if (mode == "diverging")
					options.mode = EventType::DivergingWave;
				else
					return refuse("unknown mode \"" + mode + "\"");
			}
			else if (arg == "--type" && hasValue)
			{
				const std::string type = argv[++i];
				if (type == "int16")
					options.pixelType = PixelType::Int16;
				else if (type == "float")
					options.pixelType = PixelType::Float;
				else
					return refuse("unknown sample type \"" + type + "\"");
			}
			else if (arg == "--events" && hasValue)
			{
				const std::string events = argv[++i];
				char* end = nullptr;
				const long n = std::strtol(events.c_str(), &end, 10);
				if (events.empty() || *end != '\0' || n < 1 || n > 4096)
					return refuse("--events needs a number of angles from 1 to 4096, not \"" + events + "\"");
				options.events = int(n);
			}
			else
				return refuse("unexpected argument \"" + arg + "\"");
		}
		if (options.output.empty())
			return refuse("--output is required");
		return true;
	}

	FrameParameters frameParameters(EventType mode, int events)
	{
		FrameParameters p;
		p.eventType = mode;
		p.endDepth = 40;
		p.pulseFrequency = 5e6;
		p.pulseLength = 2;
		p.speedOfSound = 1540000;
		p.maxTransmitAperture = 128;
		p.maxReceiveAperture = 128;
		p.receiveSamplingFrequency = 20e6;
		p.planeWave = {events > 1 ? 0.3 : 0.0, 1, events};
		p.divergingWave = {20, events > 1 ? 0.3 : 0.0, 1, events};
		if (mode == EventType::Focused)
		{
			p.maxTransmitAperture = 64;
			p.maxReceiveAperture = 64;
			p.focused = {20, 0, 64};
		}
		return p;
	}
}

int main(int argc, char** argv)
{
	// Before anything is opened: a file must never take the place of standard output or error.
	if (!Velquari::openClosedStandardDescriptors())
		return 1;
	Options options;
	std::string message;
	if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
	{
		std::cout << usage;
		return 0;
	}
	if (!parse(argc, argv, options, message))
	{
		std::cerr << "quorvane-example-data: " << message << "\n" << usage;
		return 2;
	}

	const FrameAcquisition acquisition(Transducer::createLinear(128, 0.3), frameParameters(options.mode, options.events));
	const std::vector<Testing::PointScatterer> scatterers = {
	    {{0, 10}, 1}, {{-6, 20}, 1}, {{6, 20}, 1}, {{0, 25}, 0.5}, {{-12, 32}, 1}, {{12, 32}, 1}, {{0, 38}, 1}};
	Testing::ChannelDataFormat format;
	format.pixelType = options.pixelType;
	format.iq = options.iq;
	try
	{
		const auto set = Testing::pointScattererSet(acquisition, scatterers, format);
		std::string error;
		if (!writeImageSet(*set, options.output, &error))
		{
			std::cerr << "quorvane-example-data: " << error << "\n";
			return 1;
		}
	}
	catch (const std::exception& e)
	{
		std::cerr << "quorvane-example-data: " << e.what() << "\n";
		return 1;
	}
	return 0;
}
