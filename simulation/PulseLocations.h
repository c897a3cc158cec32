#pragma once

// Where the simulated stream's pulses start in a channel-data frame: the frame's shape, the length
// of the pulse, and the start sample of every pulse on every channel of every event. Pure
// computations on the acquisition, without GL, shared by the GL and CPU overlays and their tests.
//
// A frame is [channels (x)][fast-time samples (y)][events (z)]: channel c of event e records the
// receiving element mapped to c; sample n lies at time n / fs after the event's transmit time zero.
#include "model/FrameAcquisition.h"

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace Velquari::US::Simulation
{
	/// The marker of "no pulse" in a location list. Real starts may be negative (a pulse that began
	/// before the first sample adds its tail), so no small value can serve.
	inline constexpr std::int32_t kNoPulse = std::numeric_limits<std::int32_t>::min();

	/// More location entries than any sensible sequence needs (512 MiB of int32): refused.
	inline constexpr std::int64_t kMaximumPulseLocations = std::int64_t(1) << 27;
	/// More samples than any frame of the stream may hold: refused.
	inline constexpr std::int64_t kMaximumFrameSamples = std::int64_t(1) << 31;

	/// Extents of a frame: receiving channels (R), fast-time samples (H), events (N).
	struct FrameShape
	{
		int channels = 0;
		int samples = 0;
		int events = 0;

		std::int64_t sampleCount() const { return std::int64_t(channels) * samples * events; }
	};

	/// The frame of `acquisition` from its first event: R = receive aperture size, H = fs x endTime
	/// truncated toward zero, N = the number of events. Nothing when there are no events, when R or H
	/// is below 1 (including fs x endTime below 1 or not finite) or when the frame would hold more
	/// than `kMaximumFrameSamples` samples.
	std::optional<FrameShape> frameShape(const FrameAcquisition& acquisition);

	/// Whether the first event's receive sampling frequency and pulse frequency are usable
	/// (both at least DBL_EPSILON; NaN is not).
	bool hasValidFrequencies(const PulseEchoEvent& first);

	/// Samples of a pulse: fs / f0 x pulseLength (cycles) of the first event, rounded to the nearest
	/// integer with halves away from zero; 0 when that is below 1, not finite or beyond int range.
	int pulseSampleCount(const PulseEchoEvent& first);

	/// The start sample of a pulse that starts `time` seconds after time zero, sampled at `fs`:
	/// (int)(time x fs), truncated toward zero; `kNoPulse` when the pulse of `pulseLength` samples
	/// lies wholly outside [0, frameSamples) or the time is not finite.
	std::int32_t startSample(double time, double fs, int pulseLength, int frameSamples);

	/// Start samples of a frame's pulses: entry (c + e x R) x P + p is pulse p of channel c in
	/// event e, or `kNoPulse`.
	struct PulseLocations
	{
		/// P: pulses per channel and event.
		int pulsesPerTrace = 0;
		std::vector<std::int32_t> starts;
	};

	/// Number of entries of a location list for `shape` with P pulses per trace, in 64 bits.
	inline std::int64_t locationCount(const FrameShape& shape, std::int64_t pulsesPerTrace)
	{
		return std::int64_t(shape.channels) * shape.events * pulsesPerTrace;
	}

	/// Pulses per trace of the simple echoes: the largest transmit aperture of the events times the
	/// number of scatterers.
	std::int64_t echoPulsesPerTrace(const FrameAcquisition& acquisition, std::size_t scatterers);

	/// The transmit pulse as the receiving channels record it (P = 1): on the channel of a receiving
	/// element that transmits too, the pulse starts at fs_e x its transmit delay (the event's own
	/// receive sampling frequency); other channels, channels beyond the frame and elements without a
	/// delay get `kNoPulse`.
	PulseLocations transmitPulseLocations(const FrameAcquisition& acquisition, const FrameShape& shape,
	                                      int pulseLength);

	/// The echoes of point scatterers, one pulse per scatterer and transmit element:
	/// for event e, receiving element rx on channel ch, transmit element k (delay tau_k) and scatterer
	/// s displaced by `displacements[e]` (mm), pulse p = s x D + k (D = `echoPulsesPerTrace` /
	/// scatterers) starts at (|pos(tx) - s'| / c + tau_k + |pos(rx) - s'| / c) x fs_e. Channels beyond
	/// the frame, elements outside the transducer and transmit elements without a delay add nothing.
	/// The caller checks `locationCount` against `kMaximumPulseLocations` first.
	PulseLocations echoPulseLocations(const FrameAcquisition& acquisition, const FrameShape& shape, int pulseLength,
	                                  const std::vector<Eigen::Vector3d>& scatterers,
	                                  const std::vector<Eigen::Vector3d>& displacements);
}
