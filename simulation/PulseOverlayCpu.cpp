// The CPU form of the pulse overlay, built with the CPU kernels' instruction set: each pulse's
// samples are added as one vector loop.
#include "simulation/PulseOverlay.h"

#include <velquari/Lib/PixelType.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace Velquari::US::Simulation
{
	namespace
	{
		/// old + pulse: floats summed; integers rounded half away from zero and clamped, in float for
		/// 8- and 16-bit samples (as the program does) and in double for 32-bit ones.
		template <class T>
		T addSample(T old, float pulse)
		{
			if constexpr (std::is_floating_point_v<T>)
				return T(old + pulse);
			else
			{
				using Wide = std::conditional_t<(sizeof(T) < 4), float, double>;
				// Without branches, so that a loop of them vectorises; a NaN sum keeps the sample.
				const Wide sum = Wide(old) + Wide(pulse);
				const Wide rounded = std::copysign(std::floor(std::fabs(sum) + Wide(0.5)), sum);
				const Wide clamped = std::min(std::max(rounded, Wide(std::numeric_limits<T>::min())),
				                              Wide(std::numeric_limits<T>::max()));
				return std::isnan(sum) ? old : T(clamped);
			}
		}

		/// Where a block of traces gets pulses: samples [first, end) of its traces, none when empty.
		struct SampleRange
		{
			int first;
			int end;
		};

		/// The samples the pulses of traces [firstTrace, endTrace) reach in a frame of `height`
		/// samples (starts `pulses` apart).
		SampleRange reachedSamples(const std::int32_t* starts, std::size_t firstTrace, std::size_t endTrace, int pulses,
		                           int pulseLength, int height)
		{
			SampleRange range{height, 0};
			for (std::size_t i = firstTrace * std::size_t(pulses); i < endTrace * std::size_t(pulses); ++i)
			{
				const std::int32_t start = starts[i];
				if (start == kNoPulse || start >= height || start <= -pulseLength)
					continue;
				range.first = std::min(range.first, std::max(0, start));
				range.end = std::max(range.end, int(std::min<std::int64_t>(height, std::int64_t(start) + pulseLength)));
			}
			return range;
		}

		/// Adds a trace's pulses to its samples `trace` (consecutive, `range` of the frame's).
		template <class T>
		void addPulses(T* trace, SampleRange range, const std::int32_t* starts, int pulses, const float* pulse,
		               int pulseLength)
		{
			for (int p = 0; p < pulses; ++p)
			{
				const std::int32_t start = starts[p];
				if (start == kNoPulse || start >= range.end || start <= -pulseLength)
					continue;
				// Pulse samples [first, end) land on the trace's samples from start + first on.
				const int first = std::max(0, -start);
				const int end = std::min(pulseLength, range.end - start);
				T* samples = trace + (start + first - range.first);
				const float* values = pulse + first;
#pragma omp simd
				for (int n = 0; n < end - first; ++n)
					samples[n] = addSample(samples[n], values[n]);
			}
		}

		/// Traces are independent, and pulse after pulse within one. The frame holds channels next to
		/// each other, so a trace's samples lie a row apart: a block of neighbouring channels of one
		/// event is copied into consecutive samples trace by trace (only the samples its pulses reach),
		/// its pulses added there, and copied back; each thread writes whole rows of its block.
		template <class T>
		void overlayTyped(T* samples, const ImageDescriptor& d, const float* pulse, int pulseLength,
		                  const PulseLocations& locations)
		{
			constexpr int kBlockChannels = 32;
			const int pulses = locations.pulsesPerTrace;
			const std::size_t traces = std::min(std::size_t(d.width) * std::size_t(d.slices),
			                                    locations.starts.size() / std::size_t(pulses));
			const int blocksPerEvent = (d.width + kBlockChannels - 1) / kBlockChannels;
			const auto blocks = std::ptrdiff_t(blocksPerEvent) * d.slices;
			const std::int32_t* starts = locations.starts.data();
#pragma omp parallel if (traces * std::size_t(pulses) > 4096)
			{
				std::vector<T> buffer;
#pragma omp for schedule(dynamic, 1)
				for (std::ptrdiff_t block = 0; block < blocks; ++block)
				{
					const int e = int(block / blocksPerEvent);
					const int c0 = int(block % blocksPerEvent) * kBlockChannels;
					const std::size_t firstTrace = std::size_t(e) * std::size_t(d.width) + std::size_t(c0);
					const std::size_t endTrace = std::min(traces, firstTrace + std::size_t(std::min(kBlockChannels, d.width - c0)));
					if (firstTrace >= endTrace)
						continue;
					const SampleRange range = reachedSamples(starts, firstTrace, endTrace, pulses, pulseLength, d.height);
					if (range.first >= range.end)
						continue;
					const int channels = int(endTrace - firstTrace);
					const std::size_t length = std::size_t(range.end - range.first);
					buffer.resize(std::size_t(channels) * length);
					for (int y = range.first; y < range.end; ++y)
					{
						const T* row = samples + d.index(c0, y, e);
						for (int c = 0; c < channels; ++c)
							buffer[std::size_t(c) * length + std::size_t(y - range.first)] = row[c];
					}
					for (int c = 0; c < channels; ++c)
						addPulses(buffer.data() + std::size_t(c) * length, range,
						          starts + (firstTrace + std::size_t(c)) * std::size_t(pulses), pulses, pulse, pulseLength);
					for (int y = range.first; y < range.end; ++y)
					{
						T* row = samples + d.index(c0, y, e);
						for (int c = 0; c < channels; ++c)
							row[c] = buffer[std::size_t(c) * length + std::size_t(y - range.first)];
					}
				}
			}
		}
	}

	void overlayPulsesCpu(MemImage& frame, const TypedImage<float>& pulse, const PulseLocations& locations)
	{
		const ImageDescriptor& d = frame.descriptor();
		const int pulseLength = int(pulse.descriptor().pixelCount());
		if (locations.pulsesPerTrace < 1 || pulseLength < 1 || d.channels != 1)
			return;
		visitPixelType(d.pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			overlayTyped(static_cast<T*>(frame.data()), d, pulse.pointer(), pulseLength, locations);
		});
	}
}
