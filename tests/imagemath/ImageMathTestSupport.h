#pragma once

#include <imagemath/ImageMath.h>

#include "support/LogCapture.h"

#include <velquari/Core/Log.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace Velquari::ImageMath::Testing
{
	using Input = Array<SharedImage const>;

	/// A host image of element type T filled with `values` (cycled).
	template <class T>
	std::unique_ptr<SharedImage> imageOf(int w, int h, int s, int channels, const std::vector<double>& values)
	{
		auto mem = MemImage::create(ImageDescriptor(pixelTypeOf<T>(), w, h, s, channels));
		T* p = static_cast<T*>(mem->data());
		const std::size_t n = std::size_t(w) * h * s * channels;
		for (std::size_t i = 0; i < n; ++i)
			p[i] = T(values[i % values.size()]);
		return std::make_unique<SharedImage>(std::move(mem));
	}

	/// Random samples spanning T's range (floats: [-1000, 1000]), with every 7th sample 0.
	template <class T>
	std::unique_ptr<SharedImage> randomImage(int w, int h, int s, int channels, unsigned seed)
	{
		std::mt19937 rng(seed);
		std::vector<double> values(std::size_t(w) * h * s * channels);
		for (std::size_t i = 0; i < values.size(); ++i)
		{
			if constexpr (std::is_floating_point_v<T>)
				values[i] = std::uniform_real_distribution<double>(-1000.0, 1000.0)(rng);
			else
				values[i] = double(std::uniform_int_distribution<long long>(std::numeric_limits<T>::lowest(),
				                                                            std::numeric_limits<T>::max())(rng));
			if (i % 7 == 3)
				values[i] = 0.0;
		}
		return imageOf<T>(w, h, s, channels, values);
	}

	/// Sample k of pixel p of a host image, as double (half floats decoded).
	inline double sampleAt(const SharedImage& image, std::size_t element)
	{
		const MemImage& mem = image.mem();
		return detail::readElement(mem.descriptor().pixelType, mem.data(), element);
	}

	/// The log-compression settings of the tests.
	struct LogSettings
	{
		double dynamicRange = 50.0;
		float reference = 100.0f;
	};

	/// The decibel expression of log compression over a magnitude: clamp(20 log10(max(m, floor) / ref)).
	template <class M>
	auto decibels(const ExprBaseTpl<M>& magnitude, const LogSettings& s)
	{
		const float floorValue = 1.1754944e-37f;
		auto db = (log(max(magnitude, Scalar<float>(floorValue)) / Scalar<float>(s.reference)) /
		           Scalar<float>(std::log(10.0f))) *
		          Scalar<float>(20.0f);
		return db.clamp(-s.dynamicRange, 0);
	}

	/// The 8-bit normalisation of the decibels: (d + DR) * 254 / DR + 1.
	template <class D>
	auto normalised(const ExprBaseTpl<D>& db, const LogSettings& s)
	{
		return ((db.derived() + s.dynamicRange) * (254.0 / s.dynamicRange)) + 1.0f;
	}

	/// The same arithmetic written out for one pixel's magnitude.
	inline double referenceDecibels(double magnitude, const LogSettings& s)
	{
		const double m = magnitude < double(1.1754944e-37f) ? double(1.1754944e-37f) : magnitude;
		double d = std::log(m / double(s.reference)) / double(std::log(10.0f)) * 20.0;
		d = d < -s.dynamicRange ? -s.dynamicRange : d;
		return 0.0 < d ? 0.0 : d;
	}
	inline double referenceNormalised(double magnitude, const LogSettings& s)
	{
		return (referenceDecibels(magnitude, s) + s.dynamicRange) * (254.0 / s.dynamicRange) + 1.0;
	}
	/// round half away from zero, low 8 bits of the int32 (NaN and out of range: 0).
	inline int referenceUInt8(double v)
	{
		const double r = std::round(v);
		if (!(r >= -2147483648.0 && r < 2147483648.0))
			return 0;
		return int(std::uint32_t(std::int64_t(r)) & 0xffu);
	}

	using Velquari::Testing::LogCapture;

	/// A mask that masks pixels whose x is odd, without a GL form, counting its destructions and the
	/// OpenMP threads that ask it.
	class OddColumnMask : public Mask
	{
	public:
		explicit OddColumnMask(std::atomic<int>* destroyed = nullptr) : m_destroyed(destroyed) {}
		~OddColumnMask() override
		{
			if (m_destroyed)
				++*m_destroyed;
		}
		std::uint8_t maskValue(int x, int, int, const void*) const override
		{
			int seen = m_highestThread.load();
			const int self = omp_get_thread_num();
			while (self > seen && !m_highestThread.compare_exchange_weak(seen, self))
			{
			}
			return (x % 2) ? 0 : 255;
		}
		int highestThread() const { return m_highestThread.load(); }

	private:
		std::atomic<int>* m_destroyed;
		mutable std::atomic<int> m_highestThread{-1};
	};
}
