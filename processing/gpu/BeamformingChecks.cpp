/*
 * Checks a beamforming request before launch and returns a readable reason, or an empty string
 * when nothing is wrong. inspectAcquisition walks every event's receive aperture and channel
 * mapping, keeping the first problem it finds and the largest mapped channel plus one.
 * checkBeamformingShapes then checks the axis layout, the event and channel counts of the channel
 * data, the output and finally the sampling map, stopping at the first failure.
 * isSupportedBeamformingInput is a separate test that accepts float or int16 samples with one or
 * two channels.
 */
#include "processing/gpu/BeamformingChecks.h"

#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <algorithm>

namespace Velquari::US::GPU
{
	const char* const kUnsupportedBeamformingInput = "Unsupported input data type for beamforming.";

	namespace
	{
		constexpr const char* kApertureOutsideTransducer =
		    "Cannot beamform: event {} receives on elements {} to {}, but the transducer has elements 0 to {}.";
		constexpr const char* kMappingTooShort =
		    "Cannot beamform: event {} maps {} elements to channels, but its receive aperture has {} elements.";
		constexpr const char* kNegativeChannel =
		    "Cannot beamform: event {} maps element {} to channel {}; channels are numbered from 0.";
		constexpr const char* kLayoutNotPermutation =
		    "Cannot beamform: the channel-data layout must put channels, fast time and slow time on three different "
		    "image axes.";
		constexpr const char* kEventCountMismatch =
		    "Cannot beamform: the channel data holds {} events along its slow-time axis, but the acquisition has {} "
		    "events.";
		constexpr const char* kTooFewChannels =
		    "Cannot beamform: the acquisition maps elements to channel {}, but the channel data holds {} channels.";
		constexpr const char* kOutputTypeMismatch =
		    "Cannot beamform: the output must have the input's pixel type {} with {} channels, got pixel type {} with "
		    "{} channels.";
		constexpr const char* kOutputTooSmall =
		    "Cannot beamform: the output needs at least 1 x 2 x 1 pixels, got {} x {} x {}.";
		constexpr const char* kOutputWidthPerEvent =
		    "Cannot beamform: one output column per event needs an output width of {} (the event count), got {}.";
		constexpr const char* kOutputSlicesPerEvent =
		    "Cannot beamform: one output slice per event needs {} output slices (the event count), got {}.";
		constexpr const char* kOutputSingleSlice =
		    "Cannot beamform: one output column per event and compounded events need 1 output slice, got {}.";
		constexpr const char* kMapType =
		    "Cannot beamform: the sampling-position map must hold 2 float channels (x and y in mm), got pixel type {} "
		    "with {} channels.";
		constexpr const char* kMapSize =
		    "Cannot beamform: the sampling-position map has {} x {} pixels, but the output has {} x {}.";
		constexpr const char* kMapSlices =
		    "Cannot beamform: the sampling-position map must have 1 slice or one per event ({}), got {}.";

		// Callers pass an axis index already checked to be at most 2, so it indexes one of the
		// three image dimensions.
		int extentAlong(const ImageDescriptor& d, int axis) { return d.dimensions()[axis]; }

		std::string checkOutput(const BeamformingShapes& s)
		{
			const ImageDescriptor& in = s.channelData;
			const ImageDescriptor& out = s.output;
			if (out.pixelType != in.pixelType || out.channels != in.channels)
				return fmt::format(kOutputTypeMismatch, in.pixelType, in.channels, out.pixelType, out.channels);
			if (out.width < 1 || out.height < 2 || out.slices < 1)
				return fmt::format(kOutputTooSmall, out.width, out.height, out.slices);
			// Work-mode rules: EventPerColumn needs one column per event, EventPerSlice one slice
			// per event, and every other mode, EventPerColumn included, exactly one slice; e.g. 64
			// events in EventPerSlice need 64 slices.
			if (s.workmode == Workmode::EventPerColumn && out.width != s.numEvents)
				return fmt::format(kOutputWidthPerEvent, s.numEvents, out.width);
			if (s.workmode == Workmode::EventPerSlice && out.slices != s.numEvents)
				return fmt::format(kOutputSlicesPerEvent, s.numEvents, out.slices);
			if (s.workmode != Workmode::EventPerSlice && out.slices != 1)
				return fmt::format(kOutputSingleSlice, out.slices);
			return {};
		}

		std::string checkMap(const BeamformingShapes& s)
		{
			const ImageDescriptor& map = s.samplingMap;
			if (map.pixelType != PixelType::Float || map.channels != 2)
				return fmt::format(kMapType, map.pixelType, map.channels);
			if (map.width != s.output.width || map.height != s.output.height)
				return fmt::format(kMapSize, map.width, map.height, s.output.width, s.output.height);
			// A single slice is shared by all events; otherwise there must be one slice per event,
			// so 3 events accept 1 or 3 slices but reject 2.
			if (map.slices != 1 && map.slices != s.numEvents)
				return fmt::format(kMapSlices, s.numEvents, map.slices);
			return {};
		}
	}

	bool isSupportedBeamformingInput(const ImageDescriptor& d)
	{
		return d.channels >= 1 && d.channels <= 2 && (d.pixelType == PixelType::Float || d.pixelType == PixelType::Int16);
	}

	AcquisitionReach inspectAcquisition(const FrameAcquisition& acquisition)
	{
		AcquisitionReach reach;
		const int lastElement = acquisition.transducer().numElements() - 1;
		const auto& events = acquisition.events();
		for (int i = 0; i < int(events.size()); ++i)
		{
			const PulseEchoEvent::Receive& receive = events[std::size_t(i)].receive;
			// An empty aperture (last before first) is skipped entirely: it is not checked and
			// adds no channels.
			if (receive.apertureLast < receive.apertureFirst)
				continue;
			const auto& mapping = receive.elementToChannelMapping;
			// Computed in 64 bits so that last - first + 1 cannot overflow int at extreme element
			// indices.
			const long long apertureSize = (long long)receive.apertureLast - receive.apertureFirst + 1;
			// Only the first problem is kept, but the loop goes on so that channelsNeeded still
			// covers every event.
			if (reach.problem.empty() && (receive.apertureFirst < 0 || receive.apertureLast > lastElement))
				reach.problem =
				    fmt::format(kApertureOutsideTransducer, i, receive.apertureFirst, receive.apertureLast, lastElement);
			if (reach.problem.empty() && (long long)mapping.size() < apertureSize)
				reach.problem = fmt::format(kMappingTooShort, i, mapping.size(), apertureSize);
			// Reading stops at the shorter of the aperture and the mapping, so a mapping that is
			// too short is never indexed past its end.
			const std::size_t used = std::size_t(std::min<long long>(apertureSize, (long long)mapping.size()));
			for (std::size_t k = 0; k < used; ++k)
			{
				if (reach.problem.empty() && mapping[k] < 0)
					reach.problem = fmt::format(kNegativeChannel, i, receive.apertureFirst + (long long)k, mapping[k]);
				// Mapped channels {3, 7, 2} give 8; negative channels never raise the count above
				// its starting 0.
				reach.channelsNeeded = std::max(reach.channelsNeeded, std::int64_t(mapping[k]) + 1);
			}
		}
		return reach;
	}

	std::string checkBeamformingShapes(const BeamformingShapes& s)
	{
		const int channelsAxis = s.layout.channelsAxisIndex();
		const int fastTimeAxis = s.layout.fastTimeAxisIndex();
		const int slowTimeAxis = s.layout.slowTimeAxisIndex();
		if (channelsAxis > 2 || fastTimeAxis > 2 || slowTimeAxis > 2)
			return kLayoutNotPermutation;

		const int events = extentAlong(s.channelData, slowTimeAxis);
		if (events != s.numEvents)
			return fmt::format(kEventCountMismatch, events, s.numEvents);
		const int channels = extentAlong(s.channelData, channelsAxis);
		// The message names the highest channel index, hence channelsNeeded - 1: needing 8 when
		// the data holds 6 reports channel 7 against 6 channels.
		if (channels < s.channelsNeeded)
			return fmt::format(kTooFewChannels, s.channelsNeeded - 1, channels);

		// The map is checked only after the output passes, because its size is compared with the
		// output's width and height.
		std::string problem = checkOutput(s);
		if (problem.empty())
			problem = checkMap(s);
		return problem;
	}
}
