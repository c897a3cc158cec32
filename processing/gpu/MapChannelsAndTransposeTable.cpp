/*
 * Builds the int32 table that the channel-remapping kernel reads. It checks that the two
 * acquisitions agree event by event, then sizes the table from the output's first receive
 * aperture. It fills every cell with -1, then, per event, writes each aperture position's input
 * channel into the column that the output mapping names. Every check except the output-channel
 * range runs before allocation; that last check throws mid-fill, and the unique_ptr frees the
 * partial table.
 */
#include "processing/gpu/MapChannelsAndTransposeTable.h"

#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Velquari::US::GPU
{
	const char* const kAcquisitionsDoNotMatch = "Input and output FrameAcquisition do not match";
	const char* const kEmptyInputAcquisition = "Empty input FrameAcquisition";
	const char* const kInconsistentReceiveChannels = "Inconsistent receive channels across output FrameAcquisition";

	namespace
	{
		constexpr const char* kEmptyAperture =
		    "Cannot remap channels: the receive aperture of event 0 is empty (elements {} to {}).";
		constexpr const char* kMappingTooShort =
		    "Cannot remap channels: the {} mapping of event {} has {} entries, but its receive aperture has {} "
		    "elements.";
		constexpr const char* kOutputChannelOutOfRange =
		    "Cannot remap channels: the output mapping of event {} sends aperture position {} to channel {}, but the "
		    "output channels are 0 to {}.";

		/// Elements of a receive aperture (0 or less when empty), without overflow.
		std::int64_t apertureSize(const PulseEchoEvent::Receive& rx)
		{
			// Widened before subtracting so extreme int32 ends cannot overflow; ends 10 and 73
			// give 64, ends 10 and 9 give 0.
			return std::int64_t(rx.apertureLast) - rx.apertureFirst + 1;
		}

		/// Everything but the mappings; doubles compared exactly, so NaN never matches.
		bool sameEvent(const PulseEchoEvent& a, const PulseEchoEvent& b)
		{
			return a.transmit == b.transmit && a.receive.apertureFirst == b.receive.apertureFirst &&
			       a.receive.apertureLast == b.receive.apertureLast &&
			       a.receive.samplingFrequency == b.receive.samplingFrequency &&
			       a.receive.startTime == b.receive.startTime && a.receive.endTime == b.receive.endTime;
		}

		void checkMappingLength(const char* which, std::size_t event, const std::vector<std::int32_t>& mapping,
		                        std::int64_t n)
		{
			// Longer mappings are accepted; only their first n entries are read.
			if (std::int64_t(mapping.size()) < n)
				throw std::runtime_error(fmt::format(kMappingTooShort, which, event, mapping.size(), n));
		}
	}

	std::unique_ptr<TypedImage<std::int32_t>> makeChannelTable(const FrameAcquisition& input,
	                                                           const FrameAcquisition& output)
	{
		const auto& inEvents = input.events();
		const auto& outEvents = output.events();
		if (input.transducer() != output.transducer() || inEvents.size() != outEvents.size())
			throw std::runtime_error(kAcquisitionsDoNotMatch);
		if (inEvents.empty())
			throw std::runtime_error(kEmptyInputAcquisition);

		// Taken from the first output event. The loop then requires every event on both sides to
		// have this size, because sameEvent also matches the input aperture ends.
		const std::int64_t n = apertureSize(outEvents.front().receive);
		for (std::size_t k = 0; k < outEvents.size(); ++k)
		{
			if (!sameEvent(inEvents[k], outEvents[k]))
				throw std::runtime_error(kAcquisitionsDoNotMatch);
			if (apertureSize(outEvents[k].receive) != n)
				throw std::runtime_error(kInconsistentReceiveChannels);
		}
		// Tested only after the match checks, so mismatched acquisitions report that first.
		if (n < 1)
			throw std::runtime_error(
			    fmt::format(kEmptyAperture, outEvents.front().receive.apertureFirst, outEvents.front().receive.apertureLast));
		// Checked before the allocation: mappings that exist bound the table's size.
		for (std::size_t k = 0; k < outEvents.size(); ++k)
		{
			checkMappingLength("input", k, inEvents[k].receive.elementToChannelMapping, n);
			checkMappingLength("output", k, outEvents[k].receive.elementToChannelMapping, n);
		}

		// n fits int32: both aperture ends do, and n is at most a mapping's length.
		auto table = std::make_unique<TypedImage<std::int32_t>>(
		    ImageDescriptor(PixelType::Int32, int(n), int(outEvents.size()), 1, 1));
		// Cells no aperture position sets must yield 0, not the samples of input channel 0.
		for (std::size_t i = 0; i < table->size(); ++i)
			table->pointer()[i] = -1;
		// A column named by several positions keeps the last one: output mapping {1, 0, 1} with
		// input mapping {5, 6, 7} gives column 0 = 6, column 1 = 7, column 2 = -1.
		for (std::size_t k = 0; k < outEvents.size(); ++k)
		{
			const auto& inMapping = inEvents[k].receive.elementToChannelMapping;
			const auto& outMapping = outEvents[k].receive.elementToChannelMapping;
			for (std::int64_t m = 0; m < n; ++m)
			{
				const std::int32_t column = outMapping[std::size_t(m)];
				if (column < 0 || column >= n)
					throw std::runtime_error(fmt::format(kOutputChannelOutOfRange, k, m, column, n - 1));
				// Input channels are not range-checked here; remappedSample returns a zero sample
				// for negative ones and for ones beyond the input's extent.
				table->at(column, int(k)) = inMapping[std::size_t(m)];
			}
		}
		return table;
	}
}
