/*
 * Builds reference values for the GPU IQ demodulation tests without touching the GPU. It produces
 * windowed-sinc taps and a complex carrier that repeat single-precision roundings, then mixes,
 * filters and decimates a MemImage by brute force. It also makes seeded random input images and
 * models int16 rounding. bruteForceDemodulation reads the samples with samplesOf and builds the
 * taps and carrier with the two generators. It then sums each output in double and keeps a sum of
 * absolute terms beside it, so callers can set a tolerance for each value.
 */
#include "IqDemodulationReference.h"

#include <velquari/Lib/PixelType.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>

namespace Velquari::US::Testing
{
	std::vector<float> lowpassTaps(double samplingFrequency, double cutoff, int length)
	{
		const double pi = 3.141592653589793;
		// The ratio is divided in float and then widened, so the taps follow the same
		// single-precision fc / fs. For example 7.5e6 / 40e6 gives exactly 0.375.
		const double f = double(float(cutoff) / float(samplingFrequency));
		std::vector<float> taps(static_cast<std::size_t>(length), 0.0f);
		for (int i = 0; i < length; ++i)
		{
			// l is the offset from the middle tap. For L = 31 it runs from -15 to 15, and it is 0
			// only at i = 15.
			const double l = i - (length - 1) / 2.0;
			// At l = 0 the sinc is replaced by its limit 2 f, which avoids a division by zero.
			const double ideal = l == 0 ? 2 * f : std::sin(2 * pi * f * l) / (pi * l);
			// A single tap would divide by L - 1 = 0, so its window is fixed at 1.
			const double window = length == 1 ? 1.0 : 0.54 - 0.46 * std::cos(2 * pi * i / (length - 1));
			// The ideal value is rounded to float before the window is applied, and the product is
			// rounded again when it is stored.
			taps[std::size_t(i)] = float(double(float(ideal)) * window);
		}
		return taps;
	}

	std::vector<std::complex<float>> mixingCarrier(double samplingFrequency, double demodulationFrequency, int count)
	{
		// Negating fd gives the exp(-j ...) sign. The operations are kept in float and in this
		// order, (f + f) * pi and then i / fs times w, so each phase rounds as the header
		// describes.
		const float f = float(-demodulationFrequency);
		const float w = (f + f) * 3.1415927f;
		std::vector<std::complex<float>> carrier(static_cast<std::size_t>(count));
		for (int i = 0; i < count; ++i)
		{
			const float theta = (float(i) / float(samplingFrequency)) * w;
			carrier[std::size_t(i)] = {2.0f * std::cos(theta), 2.0f * std::sin(theta)};
		}
		return carrier;
	}

	std::vector<double> samplesOf(const MemImage& image)
	{
		const ImageDescriptor& d = image.descriptor();
		// Every channel of every pixel is copied, so the count is pixels times channels. An image
		// with no samples returns an empty vector and never reaches the type check.
		const std::size_t count = d.pixelCount() * std::size_t(d.channels);
		std::vector<double> samples(count);
		for (std::size_t i = 0; i < count; ++i)
		{
			if (d.pixelType == PixelType::Int16)
				samples[i] = static_cast<const std::int16_t*>(image.data())[i];
			else if (d.pixelType == PixelType::Float)
				samples[i] = static_cast<const float*>(image.data())[i];
			else
				throw std::invalid_argument("samplesOf: int16 or float only");
		}
		return samples;
	}

	DemodulationReference bruteForceDemodulation(const MemImage& input, int axis, double samplingFrequency,
	                                             double demodulationFrequency, int decimationFactor,
	                                             double cutoffFactor, int filterLength)
	{
		const ImageDescriptor& d = input.descriptor();
		const std::vector<double> samples = samplesOf(input);
		const Eigen::Vector3i in = d.dimensions();
		// n is the input length along the demodulated axis, and the carrier is built for exactly n
		// samples.
		const int n = in[axis];
		const std::vector<float> taps = lowpassTaps(samplingFrequency, cutoffFactor * demodulationFrequency, filterLength);
		const std::vector<std::complex<float>> carrier = mixingCarrier(samplingFrequency, demodulationFrequency, n);
		// Integer halving, so for L = 101 the taps reach 50 samples to each side of the centre
		// sample.
		const int half = filterLength / 2;

		DemodulationReference r;
		r.dimensions = in;
		// The output length is the ceiling of n / D. For example 2000 samples with D = 3 give 667
		// outputs.
		r.dimensions[axis] = (n + decimationFactor - 1) / decimationFactor;
		const std::size_t outputs = std::size_t(r.dimensions.prod());
		r.iq.assign(2 * outputs, 0.0);
		r.scale.assign(2 * outputs, 0.0);
		for (int z = 0; z < r.dimensions.z(); ++z)
			for (int y = 0; y < r.dimensions.y(); ++y)
				for (int x = 0; x < r.dimensions.x(); ++x)
				{
					const std::size_t o = (std::size_t(z) * r.dimensions.y() + y) * r.dimensions.x() + x;
					Eigen::Vector3i at(x, y, z);
					// Output position p is centred on input sample p * D. With D = 4, output 3
					// reads samples 12 - half through 12 + half.
					const int centre = at[axis] * decimationFactor;
					for (int tap = 0; tap < filterLength; ++tap)
					{
						const int s = centre + tap - half;
						// Taps that fall before the first or after the last sample add nothing,
						// which treats the samples outside the image as zero.
						if (s < 0 || s >= n)
							continue;
						// Only the axis coordinate changes per tap. The centre was taken before
						// the loop, so overwriting at[axis] is harmless.
						at[axis] = s;
						// Multiplying the pixel index by the channel count reads channel 0 only.
						const double sample = samples[d.index(at.x(), at.y(), at.z()) * std::size_t(d.channels)];
						const double i = double(carrier[std::size_t(s)].real()) * sample * taps[std::size_t(tap)];
						const double q = double(carrier[std::size_t(s)].imag()) * sample * taps[std::size_t(tap)];
						r.iq[2 * o] += i;
						r.iq[2 * o + 1] += q;
						// These are sums of absolute term sizes, used as the scale of the expected
						// float rounding error.
						r.scale[2 * o] += std::abs(i);
						r.scale[2 * o + 1] += std::abs(q);
					}
				}
		return r;
	}

	std::unique_ptr<MemImage> randomImage(int pixelType, const Eigen::Vector3i& dimensions, int channels,
	                                      std::uint32_t seed, double low, double high)
	{
		auto image = MemImage::create(ImageDescriptor(pixelType, dimensions.x(), dimensions.y(), dimensions.z(), channels));
		// A fixed seed makes equal arguments give identical images across calls and runs.
		std::mt19937 generator(seed);
		std::uniform_real_distribution<double> distribution(low, high);
		const std::size_t count = image->descriptor().pixelCount() * std::size_t(channels);
		for (std::size_t i = 0; i < count; ++i)
		{
			const double v = distribution(generator);
			// Int16 samples are rounded with lround, and every other pixel type is written as
			// float.
			if (pixelType == PixelType::Int16)
				static_cast<std::int16_t*>(image->data())[i] = std::int16_t(std::lround(v));
			else
				static_cast<float*>(image->data())[i] = float(v);
		}
		return image;
	}

	double int16Reference(double v)
	{
		// NaN is mapped to 0 before rounding.
		if (std::isnan(v))
			return 0;
		const double r = std::round(v);  // half away from zero
		// Values are clamped to the int16 range, so 40000.4 becomes 32767 and -40000 becomes
		// -32768.
		return std::min(32767.0, std::max(-32768.0, r));
	}
}
