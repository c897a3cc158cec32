#pragma once

#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImage.h>

#include <Eigen/Core>

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace Velquari::US::Testing
{
	/// Hamming-windowed sinc low-pass taps written out here: centre 2 fc / fs, others
	/// sin(2 pi (fc / fs) l) / (pi l), l = i - (L - 1) / 2, times 0.54 - 0.46 cos(2 pi i / (L - 1)),
	/// with fc / fs formed in single precision and each tap stored as float.
	std::vector<float> lowpassTaps(double samplingFrequency, double cutoff, int length);

	/// 2 exp(-j 2 pi fd i / fs), i = 0 .. count - 1, with the phase in single precision as the
	/// carrier is defined: theta_i = (float(i) / fs) * ((f + f) * 3.1415927f), f = -fd.
	std::vector<std::complex<float>> mixingCarrier(double samplingFrequency, double demodulationFrequency, int count);

	/// The IQ demodulation of channel 0 of `input` along `axis` by brute force: mix with the
	/// carrier, filter with the taps (samples outside the image are zero), keep every D-th sample.
	struct DemodulationReference
	{
		Eigen::Vector3i dimensions;
		/// I and Q interleaved per output pixel, x fastest.
		std::vector<double> iq;
		/// Per output value, the sum of |carrier * sample * tap| over its terms: the scale of the
		/// rounding error of a single-precision sum.
		std::vector<double> scale;
	};
	DemodulationReference bruteForceDemodulation(const MemImage& input, int axis, double samplingFrequency,
	                                             double demodulationFrequency, int decimationFactor,
	                                             double cutoffFactor, int filterLength);

	/// An image of `dimensions` with `channels` channels of uniform random samples in [low, high]
	/// (rounded for int16).
	std::unique_ptr<MemImage> randomImage(int pixelType, const Eigen::Vector3i& dimensions, int channels,
	                                      std::uint32_t seed, double low, double high);

	/// Sample k of every pixel of an int16 or float image as double, pixels x fastest, channels
	/// interleaved.
	std::vector<double> samplesOf(const MemImage& image);

	/// Rounds half away from zero and saturates to int16, NaN to 0.
	double int16Reference(double v);
}
