#pragma once

// What streaming an acquisition sequence costs, worked out from the sequence alone before anything
// is built: whether every frame acquisition gives a frame at all, and the memory its frames, pulse
// locations and records take. The simulated stream and the host tool refuse a sequence past the
// budget, at once and with the figure.
#include "model/AcquisitionSequence.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Velquari::US
{
	/// Memory a sequence may need for streaming: 1 GiB.
	inline constexpr std::uint64_t kSequenceMemoryBudget = std::uint64_t(1) << 30;

	/// Copies of every channel-data sample that the stream holds, each of the frame's pixel size:
	/// the frame it keeps of every frame acquisition and the one it emits (measured with `velquari
	/// stream`: about 1.6).
	inline constexpr std::uint64_t kStreamCopies = 2;
	/// Further copies, of the frame's pixel size, of the samples of the first frame acquisition,
	/// the one the chain behind the stream images: the emitted sets queued in its executors and its
	/// uploads.
	inline constexpr std::uint64_t kChainCopies = 5;
	/// Bytes per sample of the first frame acquisition that the chain converts to float (noise,
	/// upload and beamforming). With the copies above, measured: about 28 bytes per int16 sample
	/// and 38 per float sample of the first frame acquisition, 3 and 6 per sample of the others.
	inline constexpr std::uint64_t kChainFloatBytes = 16;

	/// The memory a sequence needs, in bytes (saturating, never wrapping), beyond what the stream
	/// and the chain need for any sequence.
	struct SequenceFootprint
	{
		/// Channel data: for every frame acquisition, its fired events x receiving channels x
		/// samples (receive sampling frequency x end time of its first event) x pixel size, times
		/// `kStreamCopies`; for the first, also times `kChainCopies`, and `kChainFloatBytes` per
		/// sample.
		std::uint64_t channelData = 0;
		/// One int32 start per pulse, channel and fired event: the transmit pulse, and one echo per
		/// scatterer and transmitting element.
		std::uint64_t pulseLocations = 0;
		/// The acquisitions' events (with their element-to-channel mappings) and regions, twice
		/// (the stored sequence and the effective acquisitions), the event order and its delays.
		std::uint64_t records = 0;

		std::uint64_t total() const;
	};

	/// The footprint of `sequence` streamed with `pixelBytes` per sample and `scatterers` point
	/// scatterers.
	SequenceFootprint sequenceFootprint(const AcquisitionSequence& sequence, int pixelBytes, int scatterers);

	/// Why `sequence` cannot be streamed: a frame acquisition without events, one that gives no
	/// frames (no receiving element, or fewer than one or infinitely many samples: a receive
	/// sampling frequency or end time of 0, too small or not finite), or a footprint past `kSequenceMemoryBudget`. Nothing
	/// when it can.
	std::optional<std::string> streamingRefusal(const AcquisitionSequence& sequence, int pixelBytes, int scatterers);
}
