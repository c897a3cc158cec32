#include "bmode/LogCompressionCpu.h"

#include "bmode/IqDemodulationCpu.h"

#include <imagemath/ElementIO.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace Velquari::US::LogCompressionCpu
{
	namespace
	{
		/// Ten times the smallest normal float, as the expression's floor holds it.
		double magnitudeFloor()
		{
			const std::uint32_t bits = 0x02200000u;
			float value;
			std::memcpy(&value, &bits, sizeof value);
			return double(value);
		}

		/// The clamped decibels of one pixel's magnitude `m`, step by step as the expression
		/// evaluates them (a < b ? b : a for max, b < a ? b : a for min).
		struct Decibels
		{
			double floor;
			double reference;
			double ln10;
			double lowest;

			double operator()(double m) const
			{
				double v = m < floor ? floor : m;
				v = std::log(v / reference);
				v = (v / ln10) * 20.0;
				v = v < lowest ? lowest : v;
				return 0.0 < v ? 0.0 : v;
			}
		};

		/// The 8-bit grey level of magnitude `m`, as the expression stores it.
		std::uint8_t greyLevel(const Decibels& decibels, double dr, double m)
		{
			return ImageMath::detail::storeElement<std::uint8_t>(((decibels(m) + dr) * (255.0 / dr)) + 0.0);
		}

		/// The grey level rises with the magnitude: level k starts at the magnitude `start[k]`, found
		/// once per parameter set by bisection over the exact computation, so that a pixel costs a
		/// table look-up by its magnitude's leading bits and a comparison instead of a logarithm. A magnitude within a hair of a bound (where
		/// the logarithm's last bit could matter) is computed exactly, as is NaN.
		class GreyLevels
		{
		public:
			GreyLevels(const Decibels& decibels, double dr) : m_decibels(decibels), m_dr(dr)
			{
				m_start[0] = 0.0;
				for (int k = 1; k < 256; ++k)
				{
					// Non-negative doubles order as their bit patterns: bisect those for the first m
					// whose level reaches k (every level is reached: infinity gives 255).
					std::uint64_t low = 0, high = bitsOf(std::numeric_limits<double>::infinity());
					while (high - low > 1)
					{
						const std::uint64_t middle = low + (high - low) / 2;
						if (greyLevel(decibels, dr, fromBits(middle)) >= k)
							high = middle;
						else
							low = middle;
					}
					m_start[std::size_t(k)] = fromBits(high);
				}
				// Buckets of magnitudes that share exponent and first 8 mantissa bits, from level 1's
				// bound to level 255's: each holds the level of its lowest magnitude.
				m_firstBucket = bitsOf(m_start[1]) >> kBucketShift;
				const std::uint64_t lastBucket = bitsOf(m_start[255]) >> kBucketShift;
				m_bucketLevel.resize(std::size_t(lastBucket - m_firstBucket + 1));
				std::size_t level = 0;
				for (std::size_t b = 0; b < m_bucketLevel.size(); ++b)
				{
					const double lowest = fromBits((m_firstBucket + b) << kBucketShift);
					while (level < 255 && m_start[level + 1] <= lowest)
						++level;
					m_bucketLevel[b] = std::uint8_t(level);
				}
			}

			std::uint8_t operator()(double m) const
			{
				constexpr double kHair = 1e-9;
				std::size_t k;
				if (!(m >= m_start[1]))
					k = 0;
				else if (m >= m_start[255])
					k = 255;
				else
				{
					// The bucket's lowest level, then up past the bounds inside the bucket (one at most
					// unless the dynamic range is below a few dB).
					k = m_bucketLevel[(bitsOf(m) >> kBucketShift) - m_firstBucket];
					while (m_start[k + 1] <= m)
						++k;
				}
				const bool nearStart = k > 0 && m - m_start[k] <= kHair * m;
				const bool nearNext = k < 255 && m_start[k + 1] - m <= kHair * m_start[k + 1];
				if (std::isnan(m) || nearStart || nearNext)
					return greyLevel(m_decibels, m_dr, m);
				return std::uint8_t(k);
			}

			bool fits(const Decibels& decibels, double dr) const
			{
				return m_dr == dr && m_decibels.floor == decibels.floor && m_decibels.reference == decibels.reference &&
				       m_decibels.ln10 == decibels.ln10 && m_decibels.lowest == decibels.lowest;
			}

		private:
			static std::uint64_t bitsOf(double v)
			{
				std::uint64_t bits;
				std::memcpy(&bits, &v, sizeof bits);
				return bits;
			}
			static double fromBits(std::uint64_t bits)
			{
				double v;
				std::memcpy(&v, &bits, sizeof v);
				return v;
			}

			static constexpr int kBucketShift = 44;

			Decibels m_decibels;
			double m_dr;
			std::array<double, 256> m_start{};
			std::uint64_t m_firstBucket = 0;
			std::vector<std::uint8_t> m_bucketLevel;
		};

		/// The bounds of the last parameter set: a stream keeps its parameters from frame to frame.
		std::shared_ptr<const GreyLevels> greyLevels(const Decibels& decibels, double dr)
		{
			static std::mutex mutex;
			static std::shared_ptr<const GreyLevels> last;
			std::lock_guard<std::mutex> lock(mutex);
			if (!last || !last->fits(decibels, dr))
				last = std::make_shared<const GreyLevels>(decibels, dr);
			return last;
		}

		template <int Channels, class Store>
		void forEachMagnitude(const float* samples, std::size_t pixels, Store store)
		{
			IqDemodulationCpu::forEachBlock(pixels, [&](std::size_t begin, std::size_t end) {
				for (std::size_t p = begin; p < end; ++p)
				{
					double m;
					if constexpr (Channels == 1)
					{
						const double a = double(samples[p]);
						m = a < 0 ? -a : a;
					}
					else
					{
						const double i = double(samples[2 * p]);
						const double q = double(samples[2 * p + 1]);
						m = std::sqrt(i * i + q * q);
					}
					store(p, m);
				}
			});
		}
	}

	bool applies(const SharedImage& image)
	{
		const ImageDescriptor& d = image.descriptor();
		return !image.mask() && d.pixelType == PixelType::Float && !d.hasShiftOrScale() &&
		       (d.channels == 1 || d.channels == 2);
	}

	std::shared_ptr<SharedImage> compress(const SharedImage& image, const LogCompressionAlgorithm::Parameters& p)
	{
		const MemImage& source = image.mem();
		ImageDescriptor d = source.descriptor();
		const int channels = d.channels;
		d.channels = 1;
		d.pixelType = p.normalizeEnvelope ? PixelType::UInt8 : PixelType::Float;
		d.shift = 0.0;
		d.scale = 1.0;
		std::unique_ptr<MemImage> out = MemImage::create(d);
		if (!out)
			return nullptr;
		const double dr = p.dynamicRange;
		const Decibels decibels{magnitudeFloor(), double(float(p.referenceAmplitude)), double(logf(10.0f)), -dr};
		const float* samples = static_cast<const float*>(source.data());
		const std::size_t pixels = d.pixelCount();
		const auto runOnMagnitudes = [&](auto store) {
			if (channels == 1)
				forEachMagnitude<1>(samples, pixels, store);
			else
				forEachMagnitude<2>(samples, pixels, store);
		};
		if (p.normalizeEnvelope)
		{
			auto* grey = static_cast<std::uint8_t*>(out->data());
			const std::shared_ptr<const GreyLevels> levels = greyLevels(decibels, dr);
			runOnMagnitudes([&](std::size_t i, double m) { grey[i] = (*levels)(m); });
		}
		else
		{
			auto* values = static_cast<float*>(out->data());
			runOnMagnitudes([&](std::size_t i, double m) { values[i] = float(decibels(m)); });
		}
		auto result = std::make_shared<SharedImage>(std::move(out));
		result->setModality(image.modality());
		return result;
	}
}
