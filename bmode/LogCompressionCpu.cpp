#include "bmode/LogCompressionCpu.h"

#include "bmode/IqDemodulationCpu.h"

#include <imagemath/ElementIO.h>

#include <velquari/Lib/PixelType.h>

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

		std::uint64_t bitsOf(double v)
		{
			std::uint64_t bits;
			std::memcpy(&bits, &v, sizeof bits);
			return bits;
		}

		double fromBits(std::uint64_t bits)
		{
			double v;
			std::memcpy(&v, &bits, sizeof v);
			return v;
		}

		/// How decibels become 8 bits: (dB + dr) x scale + offset, rounded as the expression stores.
		/// Unmasked levels span 0 to 255 (scale 255 / dr); masked inputs keep 0 for masked pixels
		/// and put valid ones on 1 to 255 (scale 254 / dr, offset 1).
		struct LevelMapping
		{
			double dr;
			double scale;
			double offset;

			bool operator==(const LevelMapping& other) const
			{
				return dr == other.dr && scale == other.scale && offset == other.offset;
			}
		};

		LevelMapping levelMapping(double dr, bool masked)
		{
			return masked ? LevelMapping{dr, 254.0 / dr, 1.0} : LevelMapping{dr, 255.0 / dr, 0.0};
		}

		std::uint8_t exactLevel(const Decibels& decibels, const LevelMapping& mapping, double m)
		{
			return ImageMath::detail::storeElement<std::uint8_t>(((decibels(m) + mapping.dr) * mapping.scale) +
			                                                     mapping.offset);
		}

		bool sameDecibels(const Decibels& a, const Decibels& b)
		{
			return a.floor == b.floor && a.reference == b.reference && a.ln10 == b.ln10 && a.lowest == b.lowest;
		}

		/// Calls `store(p, m)` for every pixel's magnitude, blocks of pixels on all cores, and counts
		/// the magnitudes above `reference` in the same pass (each block apart, added up at its end).
		template <int Channels, class Store>
		LogCompressionAlgorithm::AboveReference forEachMagnitude(const float* samples, std::size_t pixels,
		                                                          double reference, Store store)
		{
			std::mutex mutex;
			LogCompressionAlgorithm::AboveReference above;
			IqDemodulationCpu::forEachBlock(pixels, [&](std::size_t begin, std::size_t end) {
				LogCompressionAlgorithm::AboveReference block;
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
					block.addAbove(m, reference);
					store(p, m);
				}
				if (block.pixels == 0)
					return;
				std::lock_guard<std::mutex> lock(mutex);
				above.add(block);
			});
			return above;
		}
	}

	Decibels::Decibels(const LogCompressionAlgorithm::Parameters& p)
	    : floor(magnitudeFloor()),
	      reference(double(float(p.referenceAmplitude))),
	      ln10(double(logf(10.0f))),
	      lowest(-p.dynamicRange)
	{
	}

	/// The grey level rises with the magnitude: level k starts at the magnitude `start[k]`, found
	/// once per parameter set by bisection over the exact computation, so that a pixel costs a table
	/// look-up by its magnitude's leading bits and a comparison instead of a logarithm. A magnitude
	/// within a hair of a bound (where the logarithm's last bit could matter) is computed exactly, as
	/// are NaN and infinity.
	class GreyLevels
	{
	public:
		GreyLevels(const Decibels& decibels, const LevelMapping& mapping)
		    : m_decibels(decibels), m_mapping(mapping), m_lowestLevel(exactLevel(decibels, mapping, 0.0))
		{
			// Below the floor every magnitude has the level of 0.
			for (int k = 0; k <= m_lowestLevel; ++k)
				m_start[std::size_t(k)] = 0.0;
			for (int k = m_lowestLevel + 1; k < 256; ++k)
			{
				// Non-negative doubles order as their bit patterns: bisect those for the first m whose
				// level reaches k (infinity reaches the top of the mapping).
				std::uint64_t low = 0, high = bitsOf(std::numeric_limits<double>::infinity());
				while (high - low > 1)
				{
					const std::uint64_t middle = low + (high - low) / 2;
					if (exactLevel(decibels, mapping, fromBits(middle)) >= k)
						high = middle;
					else
						low = middle;
				}
				m_start[std::size_t(k)] = fromBits(high);
			}
			if (m_lowestLevel == 255)
				return;
			// Buckets of magnitudes that share exponent and first 8 mantissa bits, from the first
			// bound above the lowest level to level 255's: each holds the level of its lowest magnitude.
			m_firstBucket = bitsOf(m_start[std::size_t(m_lowestLevel + 1)]) >> kBucketShift;
			const std::uint64_t lastBucket = bitsOf(m_start[255]) >> kBucketShift;
			m_bucketLevel.resize(std::size_t(lastBucket - m_firstBucket + 1));
			std::size_t level = std::size_t(m_lowestLevel);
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
			if (!(m < std::numeric_limits<double>::infinity()) || m_lowestLevel == 255)
				return exactLevel(m_decibels, m_mapping, m);
			std::size_t k;
			if (!(m >= m_start[std::size_t(m_lowestLevel + 1)]))
				k = std::size_t(m_lowestLevel);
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
			const bool nearStart = k > std::size_t(m_lowestLevel) && m - m_start[k] <= kHair * m;
			const bool nearNext = k < 255 && m_start[k + 1] - m <= kHair * m_start[k + 1];
			if (nearStart || nearNext)
				return exactLevel(m_decibels, m_mapping, m);
			return std::uint8_t(k);
		}

		bool fits(const Decibels& decibels, const LevelMapping& mapping) const
		{
			return m_mapping == mapping && sameDecibels(m_decibels, decibels);
		}

		/// The bounds of the last parameter sets: a stream keeps its parameters from frame to frame,
		/// and a masked and an unmasked chain may run side by side.
		static std::shared_ptr<const GreyLevels> cached(const Decibels& decibels, const LevelMapping& mapping)
		{
			static std::mutex mutex;
			static std::array<std::shared_ptr<const GreyLevels>, 2> last;
			std::lock_guard<std::mutex> lock(mutex);
			std::shared_ptr<const GreyLevels>& slot = last[mapping.offset == 0.0 ? 0 : 1];
			if (!slot || !slot->fits(decibels, mapping))
				slot = std::make_shared<const GreyLevels>(decibels, mapping);
			return slot;
		}

	private:
		static constexpr int kBucketShift = 44;

		Decibels m_decibels;
		LevelMapping m_mapping;
		int m_lowestLevel;
		std::array<double, 256> m_start{};
		std::uint64_t m_firstBucket = 0;
		std::vector<std::uint8_t> m_bucketLevel;
	};

	bool applies(const SharedImage& image)
	{
		const ImageDescriptor& d = image.descriptor();
		return !image.mask() && d.pixelType == PixelType::Float && !d.hasShiftOrScale() &&
		       (d.channels == 1 || d.channels == 2);
	}

	std::shared_ptr<SharedImage> compress(const SharedImage& image, const LogCompressionAlgorithm::Parameters& p,
	                                      LogCompressionAlgorithm::AboveReference* aboveReference)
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
		const Decibels decibels(p);
		const float* samples = static_cast<const float*>(source.data());
		const std::size_t pixels = d.pixelCount();
		LogCompressionAlgorithm::AboveReference above;
		const auto runOnMagnitudes = [&](auto store) {
			above = channels == 1 ? forEachMagnitude<1>(samples, pixels, decibels.reference, store)
			                      : forEachMagnitude<2>(samples, pixels, decibels.reference, store);
		};
		if (p.normalizeEnvelope)
		{
			auto* grey = static_cast<std::uint8_t*>(out->data());
			const std::shared_ptr<const GreyLevels> levels =
			    GreyLevels::cached(decibels, levelMapping(p.dynamicRange, false));
			runOnMagnitudes([&](std::size_t i, double m) { grey[i] = (*levels)(m); });
		}
		else
		{
			auto* values = static_cast<float*>(out->data());
			runOnMagnitudes([&](std::size_t i, double m) { values[i] = float(decibels(m)); });
		}
		if (aboveReference)
			*aboveReference = above;
		auto result = std::make_shared<SharedImage>(std::move(out));
		result->setModality(image.modality());
		return result;
	}

	RowCompression::RowCompression(const LogCompressionAlgorithm::Parameters& p, bool masked)
	    : m_masked(masked), m_decibels(p)
	{
		if (p.normalizeEnvelope)
			m_levels = GreyLevels::cached(m_decibels, levelMapping(p.dynamicRange, masked));
	}

	RowCompression::~RowCompression() = default;

	int RowCompression::pixelType() const { return m_levels ? PixelType::UInt8 : PixelType::Float; }

	LogCompressionAlgorithm::AboveReference RowCompression::operator()(const float* i, const float* q,
	                                                                   const std::uint8_t* valid, std::size_t count,
	                                                                   void* out) const
	{
		const auto isMasked = [&](std::size_t x) { return m_masked && ((valid && !valid[x]) || std::isnan(i[x])); };
		const auto magnitude = [&](std::size_t x) {
			const double a = double(i[x]);
			const double b = double(q[x]);
			return std::sqrt(a * a + b * b);
		};
		LogCompressionAlgorithm::AboveReference above;
		if (m_levels)
		{
			auto* grey = static_cast<std::uint8_t*>(out);
			for (std::size_t x = 0; x < count; ++x)
			{
				if (isMasked(x))
				{
					grey[x] = 0;
					continue;
				}
				const double m = magnitude(x);
				above.addAbove(m, m_decibels.reference);
				grey[x] = (*m_levels)(m);
			}
		}
		else
		{
			auto* decibels = static_cast<float*>(out);
			for (std::size_t x = 0; x < count; ++x)
			{
				if (isMasked(x))
				{
					decibels[x] = std::numeric_limits<float>::quiet_NaN();
					continue;
				}
				const double m = magnitude(x);
				above.addAbove(m, m_decibels.reference);
				decibels[x] = float(m_decibels(m));
			}
		}
		return above;
	}
}
