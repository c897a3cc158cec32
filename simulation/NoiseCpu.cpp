// Built with the CPU kernels' instruction set: the element loops are vector loops.
#include "simulation/NoiseCpu.h"

#include <imagemath/ElementIO.h>
#include <imagemath/Noise.h>

#include <velquari/Lib/PixelType.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace Velquari::US::Simulation
{
	namespace
	{
		using ImageMath::detail::storeElement;

		std::uint32_t bitsOf(float x)
		{
			std::uint32_t bits;
			std::memcpy(&bits, &x, sizeof bits);
			return bits;
		}

		float floatOf(std::uint32_t bits)
		{
			float x;
			std::memcpy(&x, &bits, sizeof x);
			return x;
		}

		/// log x = e ln 2 + log(1 + f), with x = 2^e (1 + f) and sqrt(1/2) <= 1 + f < sqrt(2); then
		/// log(1 + f) = f - f^2 / 2 + s (f^2 / 2 + R(s^2)), s = f / (2 + f), R the series of
		/// 2 atanh(s) / s - 2 beyond its first term: |s| <= 0.172, so five terms leave an error far
		/// below a float's last bit. ln 2 is split so that e times its high part is exact.
		inline float logOfNormal(float x)
		{
			constexpr std::uint32_t kSqrt2Mantissa = 0x3504f3u;
			constexpr float kLn2High = 0.693145751953125f;       // 0x3f317180: low 7 bits zero
			constexpr float kLn2Low = 1.42860676533018985e-06f; // ln 2 - kLn2High
			const std::uint32_t bits = bitsOf(x);
			const std::uint32_t mantissa = bits & 0x7fffffu;
			const std::uint32_t above = mantissa > kSqrt2Mantissa ? 1u : 0u;
			const float e = float(int((bits >> 23) & 0xffu) - 127 + int(above));
			// 1 + f in [sqrt(1/2), sqrt(2)): the exponent of 1, or of 1/2 above sqrt(2).
			const float f = floatOf(mantissa | (0x3f800000u - (above << 23))) - 1.0f;
			const float s = f / (2.0f + f);
			const float z = s * s;
			const float series = z * (2.0f / 3.0f + z * (2.0f / 5.0f + z * (2.0f / 7.0f + z * (2.0f / 9.0f + z * (2.0f / 11.0f)))));
			const float halfSquare = 0.5f * f * f;
			return e * kLn2High - ((halfSquare - (s * (halfSquare + series) + e * kLn2Low)) - f);
		}

		/// sin(phi) or cos(phi) for 0 <= phi <= 2 pi: phi = k pi / 2 + y with |y| <= pi / 4 (pi / 2 in
		/// three parts, k at most 4, so that k times the first two is exact), then the Taylor series
		/// of sin y and cos y (their first omitted terms are below 2e-9) and the quadrant's choice.
		inline float sinOrCosOfPhase(float phi, bool sine)
		{
			constexpr float kTwoOverPi = 0.636619772367581343f;
			constexpr float kHalfPi1 = 1.5703125f;
			constexpr float kHalfPi2 = 4.837512969970703125e-4f;
			constexpr float kHalfPi3 = 7.54978995489188216e-8f;
			const float k = std::floor(phi * kTwoOverPi + 0.5f);
			const float y = ((phi - k * kHalfPi1) - k * kHalfPi2) - k * kHalfPi3;
			const float z = y * y;
			const float sinY = y + y * z * (-1.0f / 6.0f + z * (1.0f / 120.0f + z * (-1.0f / 5040.0f + z * (1.0f / 362880.0f))));
			const float cosY =
			    1.0f - 0.5f * z + z * z * (1.0f / 24.0f + z * (-1.0f / 720.0f + z * (1.0f / 40320.0f + z * (-1.0f / 3628800.0f))));
			// sin(k pi / 2 + y) is sin y, cos y, -sin y, -cos y for k = 0, 1, 2, 3 modulo 4; the
			// cosine is the sine a quadrant on.
			const std::uint32_t quadrant = std::uint32_t(int(k)) + (sine ? 0u : 1u);
			const float magnitude = (quadrant & 1u) ? cosY : sinY;
			return (quadrant & 2u) ? -magnitude : magnitude;
		}

		/// As `ImageMath::detail::gaussianSample`, with the functions above.
		inline float gaussianOf(std::uint32_t i, std::uint32_t seedHash)
		{
			using ImageMath::detail::elementHash;
			using ImageMath::detail::unitInterval;
			const std::uint32_t m = i & ~1u;
			const float u1 = unitInterval(elementHash(m, seedHash));
			const float u2 = unitInterval(elementHash(m + 1u, seedHash));
			// 1e-12 keeps the logarithm finite for u1 = 0 (r is then about 7.43).
			const float r = std::sqrt(-2.0f * logOfNormal(u1 + 1e-12f));
			const float phi = u2 * 6.2831855f;
			return r * sinOrCosOfPhase(phi, (i & 1u) != 0u);
		}

		constexpr std::size_t kBlock = 8192;

		/// Samples [0, n) of a one-channel frame: sample p is element index 2p (the channel stride is
		/// even), the cosine half of its pair.
		template <class T>
		void fillOneChannel(T* samples, std::size_t n, float a, float b, std::uint32_t seedHash)
		{
			const auto blocks = std::ptrdiff_t((n + kBlock - 1) / kBlock);
#pragma omp parallel for schedule(static) if (blocks > 1)
			for (std::ptrdiff_t block = 0; block < blocks; ++block)
			{
				const std::size_t first = std::size_t(block) * kBlock;
				const std::size_t end = std::min(n, first + kBlock);
				T* out = samples + first;
				const std::uint32_t firstIndex = std::uint32_t(first) * 2u;
#pragma omp simd
				for (std::size_t p = 0; p < end - first; ++p)
					out[p] = storeElement<T>(double(a + b * gaussianOf(firstIndex + std::uint32_t(p) * 2u, seedHash)));
			}
		}

		/// Any channel count: pixel q's channel c is element index q n + c, n the channel count
		/// rounded up to even.
		template <class T>
		void fillChannels(T* samples, std::size_t pixels, int channels, float a, float b, std::uint32_t seedHash)
		{
			const std::uint32_t stride = std::uint32_t(channels + channels % 2);
			const auto count = std::ptrdiff_t(pixels);
#pragma omp parallel for schedule(static) if (pixels * std::size_t(channels) > kBlock)
			for (std::ptrdiff_t q = 0; q < count; ++q)
				for (int c = 0; c < channels; ++c)
					samples[std::size_t(q) * std::size_t(channels) + std::size_t(c)] =
					    storeElement<T>(double(a + b * gaussianOf(std::uint32_t(q) * stride + std::uint32_t(c), seedHash)));
		}
	}

	namespace detail
	{
		float noiseLog(float x) { return logOfNormal(x); }
		float noiseSinOrCos(float phi, bool sine) { return sinOrCosOfPhase(phi, sine); }
		float noiseGaussian(std::uint32_t i, std::uint32_t seedHash) { return gaussianOf(i, seedHash); }
	}

	void fillWithNoiseCpu(MemImage& frame, float amplitude, std::int32_t seed)
	{
		const ImageDescriptor& d = frame.descriptor();
		if (d.channels < 1)
			return;
		// As image math's noise leaf: mean a = 0, deviation b, the seed hashed as unsigned.
		const float a = 0.0f;
		const float b = amplitude;
		const std::uint32_t seedHash = ImageMath::detail::pcgHash(std::uint32_t(seed));
		visitPixelType(d.pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			T* samples = static_cast<T*>(frame.data());
			if (d.channels == 1)
				fillOneChannel(samples, d.pixelCount(), a, b, seedHash);
			else
				fillChannels(samples, d.pixelCount(), d.channels, a, b, seedHash);
		});
	}
}
