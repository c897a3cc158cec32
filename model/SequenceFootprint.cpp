/*
 * Estimates the memory that streaming an acquisition sequence needs and decides whether to refuse
 * it. `sequenceFootprint` walks the frame acquisitions and sizes each one from the receive
 * aperture and sample count of its first event and from how often the event order fires it. It
 * sums channel data, pulse locations and records with saturating arithmetic, so an oversized
 * sequence reads as `kMax` instead of wrapping to a small figure. `streamingRefusal` first rejects
 * acquisitions without events or frames, then checks the footprint total against the budget.
 */
#include "model/SequenceFootprint.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kNoEvents = "FrameAcquisition {} has no events";
		constexpr const char* kNoFrames =
		    "FrameAcquisition {} gives no frames: its first event has {} receiving elements and {} samples "
		    "(receive sampling frequency times end time)";
		constexpr const char* kPastBudget =
		    "The sequence needs {:.1f} MiB ({} MiB of channel data, {} MiB of pulse locations, {} MiB of "
		    "acquisitions and event order), more than the {} MiB budget";

		constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
		constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

		/// a x b, saturating.
		std::uint64_t times(std::uint64_t a, std::uint64_t b) { return (b != 0 && a > kMax / b) ? kMax : a * b; }
		std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

		// Size of an inclusive aperture: [5, 8] gives 4, and the empty default (0, -1) gives 0.
		std::uint64_t apertureSize(int first, int last) { return last >= first ? std::uint64_t(last) - first + 1 : 0; }

		/// Samples per trace of the acquisition's frame: fs x end time of its first event; NaN or
		/// infinite when those are.
		double samplesOf(const PulseEchoEvent& first) { return first.receive.samplingFrequency * first.receive.endTime; }

		/// Whole samples, saturating.
		std::uint64_t wholeSamples(double samples)
		{
			// Sample counts too large for the integer conversion saturate to `kMax`; callers only
			// pass counts above 0.
			return samples >= 18446744073709551615.0 ? kMax : std::uint64_t(samples);
		}

		/// Fired events of every acquisition: its entries in the event order.
		std::vector<std::uint64_t> firedEvents(const AcquisitionSequence& sequence)
		{
			// Entries whose acquisition index is out of range are skipped, so an acquisition the
			// order never fires counts 0 events and gets no channel data or pulse locations.
			std::vector<std::uint64_t> fired(std::size_t(sequence.numFrameAcquisitions()), 0);
			for (const AcquisitionSequence::EventIndex& entry : sequence.eventOrder())
				if (entry.acquisitionIndex >= 0 && entry.acquisitionIndex < sequence.numFrameAcquisitions())
					++fired[std::size_t(entry.acquisitionIndex)];
			return fired;
		}

		std::uint64_t recordBytes(const FrameAcquisition& acquisition)
		{
			std::uint64_t bytes = sizeof(FrameAcquisition);
			for (const PulseEchoEvent& event : acquisition.events())
				bytes = plus(bytes, sizeof(PulseEchoEvent) + event.receive.elementToChannelMapping.size() * sizeof(std::int32_t));
			if (const BeamformingRois* rois = acquisition.rois())
				bytes = plus(bytes, times(std::uint64_t(rois->size()), 4 * 2 * sizeof(double)));  // four 2-D vertices
			return bytes;
		}
	}

	std::uint64_t SequenceFootprint::total() const { return plus(plus(channelData, pulseLocations), records); }

	SequenceFootprint sequenceFootprint(const AcquisitionSequence& sequence, int pixelBytes, int scatterers)
	{
		SequenceFootprint footprint;
		const std::vector<std::uint64_t> fired = firedEvents(sequence);
		const auto& acquisitions = sequence.frameAcquisitions();
		for (std::size_t i = 0; i < acquisitions.size(); ++i)
		{
			footprint.records = plus(footprint.records, times(recordBytes(acquisitions[i]), 2));
			// An acquisition without events still adds its records, but nothing else.
			if (acquisitions[i].events().empty())
				continue;
			const PulseEchoEvent& first = acquisitions[i].events().front();
			const std::uint64_t channels = apertureSize(first.receive.apertureFirst, first.receive.apertureLast);
			const double samples = samplesOf(first);
			// Example: 128 receiving channels fired 64 times give 8192 traces.
			const std::uint64_t traces = times(channels, fired[i]);
			// Samples beyond every count (an infinite end time) saturate the figure.
			if (samples > 0)
			{
				// A pixel size below 1 is counted as 1 byte.
				const std::uint64_t pixel = std::uint64_t(std::max(pixelBytes, 1));
				// Only the first frame acquisition goes through the chain.
				const std::uint64_t bytesPerSample =
				    i == 0 ? pixel * (kStreamCopies + kChainCopies) + kChainFloatBytes : pixel * kStreamCopies;
				// Example with 2-byte pixels: the first acquisition costs 2 × (2 + 5) + 16 = 30
				// bytes per sample, and each other one costs 2 × 2 = 4.
				footprint.channelData =
				    plus(footprint.channelData, times(times(traces, wholeSamples(samples)), bytesPerSample));
			}
			const std::uint64_t transmitters = apertureSize(first.transmit.apertureFirst, first.transmit.apertureLast);
			// A negative scatterer count is treated as 0. Example: 64 transmitting elements and 10
			// scatterers give 1 + 640 = 641 pulses per trace.
			const std::uint64_t pulses = plus(1, times(transmitters, std::uint64_t(std::max(scatterers, 0))));
			footprint.pulseLocations =
			    plus(footprint.pulseLocations, times(times(traces, pulses), sizeof(std::int32_t)));
		}
		// Each event-order entry adds its index and an optional delay.
		footprint.records = plus(footprint.records, times(std::uint64_t(sequence.eventOrder().size()),
		                                                   sizeof(AcquisitionSequence::EventIndex) + sizeof(std::optional<double>)));
		return footprint;
	}

	std::optional<std::string> streamingRefusal(const AcquisitionSequence& sequence, int pixelBytes, int scatterers)
	{
		const auto& acquisitions = sequence.frameAcquisitions();
		for (std::size_t i = 0; i < acquisitions.size(); ++i)
		{
			if (acquisitions[i].events().empty())
				return fmt::format(kNoEvents, i);
			const PulseEchoEvent& first = acquisitions[i].events().front();
			const std::uint64_t channels = apertureSize(first.receive.apertureFirst, first.receive.apertureLast);
			const double samples = samplesOf(first);
			// `!(samples >= 1)` also rejects NaN. These checks run before the footprint, so a
			// refused sequence is never sized.
			if (channels < 1 || !(samples >= 1) || std::isinf(samples))
				return fmt::format(kNoFrames, i, channels, samples);
		}
		const SequenceFootprint footprint = sequenceFootprint(sequence, pixelBytes, scatterers);
		// Only the headline figure keeps its fraction; the per-part MiB figures are truncated
		// integer divisions, so they may not add up to it.
		if (footprint.total() > kSequenceMemoryBudget)
			return fmt::format(kPastBudget, double(footprint.total()) / kMiB, footprint.channelData / kMiB,
			                   footprint.pulseLocations / kMiB, footprint.records / kMiB, kSequenceMemoryBudget / kMiB);
		return std::nullopt;
	}
}
