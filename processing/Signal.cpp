/*
 * Builds one-dimensional signals as float images laid along x, y or z: windowed-sinc FIR taps and
 * real or complex sinusoids. createSignalImage fixes the extent and the sample spacing 1 /
 * samplingFrequency, sampleAt addresses sample i along the chosen axis, and the filter path
 * computes the ideal taps and then multiplies them by a Hamming window.
 */
#include "processing/Signal.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace Velquari::US::Signal
{
	namespace
	{
		constexpr const char* kEvenLength = "Even filter length is not supported. Given length: {}";
		constexpr const char* kNegativeLength = "Filter length must be positive. Given length: {}";
		constexpr const char* kUnknownType = "Unknown filter type {}: expected 0 (Lowpass), 1 (Highpass) or 2 (Bandpass)";
		constexpr const char* kNegativeCount = "Sample count must not be negative. Given count: {}";
		constexpr const char* kBadDimension = "Signal dimension must be 0, 1 or 2. Given dimension: {}";

		constexpr double kPi = 3.141592653589793;
		/// The carriers' phase is computed in single precision with this constant.
		constexpr float kPiF = 3.1415927f;

		/// A 1 x 1 x 1 float image stretched to `count` samples along `dimension`, with the
		/// spacing 1 / samplingFrequency on that axis.
		TypedImage<float> createSignalImage(float samplingFrequency, int count, int dimension, int channels)
		{
			if (dimension < 0 || dimension > 2)
				throw std::invalid_argument(fmt::format(kBadDimension, dimension));
			Eigen::Vector3i extents = Eigen::Vector3i::Ones();
			extents[dimension] = count;
			ImageDescriptor descriptor(PixelType::Float, extents[0], extents[1], extents[2], channels);
			// With a sampling frequency of 40 the spacing along that axis is 0.025.
			descriptor.spacing[dimension] = 1.0 / double(samplingFrequency);
			return TypedImage<float>(descriptor);
		}

		float& sampleAt(TypedImage<float>& image, int dimension, int i, int channel = 0)
		{
			Eigen::Vector3i position = Eigen::Vector3i::Zero();
			position[dimension] = i;
			return image.at(position[0], position[1], position[2], channel);
		}

		/// sin(2 pi f l) / (pi l): the ideal low-pass impulse response at offset l, f in cycles/sample.
		double sinc(double f, double l) { return std::sin(2 * kPi * f * l) / (kPi * l); }

		double idealTap(FilterType type, double lo, double hi, double l)
		{
			switch (type)
			{
				case FilterType::Lowpass: return sinc(hi, l);
				case FilterType::Highpass: return -sinc(lo, l);
				case FilterType::Bandpass: return sinc(hi, l) - sinc(lo, l);
			}
			return 0;
		}

		double idealCentreTap(FilterType type, double lo, double hi)
		{
			switch (type)
			{
				// These are the limits of the off-centre formulas at l = 0, since sin(2 pi f l) /
				// (pi l) tends to 2f.
				case FilterType::Lowpass: return 2 * hi;
				case FilterType::Highpass: return 1 - 2 * lo;
				case FilterType::Bandpass: return 2 * hi - 2 * lo;
			}
			return 0;
		}

		/// Hamming weight of tap i of n; a single tap (0 / 0 in the formula) keeps weight 1.
		double hamming(int i, int n)
		{
			if (n == 1)
				return 1;
			// For n = 5 and g = 2, taps 0 and 4 weigh 0.08 and the centre tap weighs 1.
			const double g = (n - 1) / 2.0;
			return 0.54 + 0.46 * std::cos(kPi * (i - g) / g);
		}

		TypedImage<float> sinusoid(float samplingFrequency, float frequency, int count, float amplitude, float phase,
		                           int dimension, int channels)
		{
			if (count < 0)
				throw std::invalid_argument(fmt::format(kNegativeCount, count));
			TypedImage<float> image = createSignalImage(samplingFrequency, count, dimension, channels);
			// Written as (f + f) x pi in single precision.
			const float w = (frequency + frequency) * kPiF;
			for (int i = 0; i < count; ++i)
			{
				// With samplingFrequency 40 and frequency 5, sample 1 has theta = 0.025 x 31.416 +
				// phase, about pi/4 + phase.
				const float theta = (float(i) / samplingFrequency) * w + phase;
				sampleAt(image, dimension, i, 0) = amplitude * std::cos(theta);
				// The two channels hold the cos and the sin of the same phase, forming the complex
				// carrier amplitude x e^(i theta).
				if (channels == 2)
					sampleAt(image, dimension, i, 1) = amplitude * std::sin(theta);
			}
			return image;
		}
	}

	TypedImage<float> createFirFilter(FilterType type, float samplingFrequency, float lowerCutoff, float upperCutoff,
	                                  int length, int dimension)
	{
		// Length 0 is even and is refused here; a negative odd length reaches the next check.
		if (length % 2 == 0)
			throw std::invalid_argument(fmt::format(kEvenLength, length));
		if (length < 0)
			throw std::invalid_argument(fmt::format(kNegativeLength, length));
		if (type != FilterType::Lowpass && type != FilterType::Highpass && type != FilterType::Bandpass)
			throw std::invalid_argument(fmt::format(kUnknownType, static_cast<std::int32_t>(type)));

		TypedImage<float> taps = createSignalImage(samplingFrequency, length, dimension, 1);
		// Normalised in single precision, as the taps' reference values are.
		const double lo = double(lowerCutoff / samplingFrequency);
		// For a cutoff of 5 at a sampling frequency of 40, hi is 0.125 cycles per sample and the
		// low-pass centre tap is 0.25.
		const double hi = double(upperCutoff / samplingFrequency);
		// For an odd length the centre index has offset l = 0: length 5 gives offsets -2 to 2,
		// with the centre at index 2.
		const int centre = (length - 1) / 2;
		for (int i = 0; i < length; ++i)
		{
			const double l = i - (length - 1) * 0.5;
			sampleAt(taps, dimension, i) = float(i == centre ? idealCentreTap(type, lo, hi) : idealTap(type, lo, hi, l));
		}
		// The window scales the stored taps.
		for (int i = 0; i < length; ++i)
		{
			float& tap = sampleAt(taps, dimension, i);
			tap = float(tap * hamming(i, length));
		}
		return taps;
	}

	TypedImage<float> sinusoidReal(float samplingFrequency, float frequency, int count, float amplitude, float phase,
	                               int dimension)
	{
		return sinusoid(samplingFrequency, frequency, count, amplitude, phase, dimension, 1);
	}

	TypedImage<float> sinusoidComplex(float samplingFrequency, float frequency, int count, float amplitude,
	                                  float phase, int dimension)
	{
		return sinusoid(samplingFrequency, frequency, count, amplitude, phase, dimension, 2);
	}
}
