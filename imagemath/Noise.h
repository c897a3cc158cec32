#pragma once

#include <imagemath/Array.h>
#include <imagemath/ExprBase.h>
#include <imagemath/Scalar.h>

#include <velquari/ImageMath/NoiseGlBase.h>
#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/Lib/SharedImage.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace Velquari::ImageMath
{
	/// What a noise leaf generates per element; a and b are its two parameters, g a standard normal
	/// sample and u a uniform one in [0, 1]. Other values generate 0.
	enum class NoiseType : std::int32_t
	{
		/// a + b g: mean a, standard deviation b.
		Gaussian = 0,
		/// a + (b - a) u.
		Uniform = 1,
		/// max(0, a + g sqrt(a) b) for a >= 0 (a Gaussian stand-in for Poisson counts of mean a,
		/// scaled by b); a itself for a < 0.
		PoissonApprox = 2
	};

	namespace detail
	{
		/// The output permutation (RXS-M-XS) of the 32-bit PCG generator applied to state `s`.
		constexpr std::uint32_t pcgOutput(std::uint32_t s)
		{
			const std::uint32_t w = ((s >> ((s >> 28u) + 4u)) ^ s) * 277803737u;
			return (w >> 22u) ^ w;
		}
		/// One LCG step, then the output permutation (O'Neill, "PCG: A Family of Simple Fast
		/// Space-Efficient Statistically Good Algorithms for Random Number Generation", 2014).
		constexpr std::uint32_t pcgHash(std::uint32_t x) { return pcgOutput(x * 747796405u + 2891336453u); }
		/// The hash of element `i` under a seed: the seed hash enters the state before the output step.
		constexpr std::uint32_t elementHash(std::uint32_t i, std::uint32_t seedHash)
		{
			return pcgOutput(seedHash + i * 747796405u + 2891336453u);
		}
		/// h / 2^32 with h rounded to the nearest float: in [0, 1], 1 for h >= 2^32 - 128.
		inline float unitInterval(std::uint32_t h) { return float(h) * 0x1p-32f; }
		/// The even (cosine) or odd (sine) half of a Box-Muller pair of the index pair (2j, 2j + 1).
		inline float gaussianSample(std::uint32_t i, std::uint32_t seedHash)
		{
			const std::uint32_t m = i & ~1u;
			const float u1 = unitInterval(elementHash(m, seedHash));
			const float u2 = unitInterval(elementHash(m + 1u, seedHash));
			// 1e-12 keeps the logarithm finite for u1 = 0 (r is then about 7.43).
			const float r = std::sqrt(-2.0f * std::log(u1 + 1e-12f));
			const float phi = u2 * 6.2831855f;
			return (i & 1u) ? r * std::sin(phi) : r * std::cos(phi);
		}
	}

	template <class Image, class A = Scalar<float>, class B = Scalar<float>>
	class Noise;

	namespace internal
	{
		/// GLSL side of a noise leaf: hands the leaf's parameters, shape, type, seed hash and strides to
		/// the host's generator; the two parameters are uniforms of their own.
		template <class N>
		class NoiseGl : public NoiseGlBase
		{
		public:
			std::string evalString(bool retag) const override
			{
				const std::string a = self().paramA.evalString(false);
				const std::string b = self().paramB.evalString(false);
				return evalStringImpl(retag, a, b, self().shape().channels, int(self().noiseType));
			}
			void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override
			{
				self().paramA.tagAndAssignNames(names, counters, prefix);
				self().paramB.tagAndAssignNames(names, counters, prefix);
				tagAndAssignNamesImpl(names, counters, prefix, identity());
			}
			void getUniformDefinitionList(std::string& out, const std::vector<int>& indices,
			                              const std::string& prefix) const override
			{
				self().paramA.getUniformDefinitionList(out, indices, prefix);
				self().paramB.getUniformDefinitionList(out, indices, prefix);
				getUniformDefinitionListImpl(out, indices, prefix);
			}
			void getVariableDefinitionList(std::string& out, const std::vector<int>& indices,
			                               const std::string& prefix) const override
			{
				self().paramA.getVariableDefinitionList(out, indices, prefix);
				self().paramB.getVariableDefinitionList(out, indices, prefix);
				getVariableDefinitionListImpl(out, indices, prefix, int(self().noiseType));
			}
			/// Nothing (0) unless this leaf binds its uniforms; else the generator's uniforms, then b, then a.
			int setArguments(GL::Program& program, const std::vector<int>& indices,
			                 const std::string& prefix) const override
			{
				if (!bindsUniforms())
					return 0;
				const std::vector<int> list = indices.empty() ? std::vector<int>{0} : indices;
				const ImageDescriptor d = self().shape();
				const auto& s = self().strides;
				const int generator = setArgumentsImpl(program, prefix,
				                                       Eigen::Vector3f(float(d.width), float(d.height), float(d.slices)),
				                                       Eigen::Vector3i(int(s[0]), int(s[1]), int(s[2])), self().seedHash);
				const int b = self().paramB.setArguments(program, list, prefix);
				const int a = self().paramA.setArguments(program, list, prefix);
				return generator + b + a;
			}
			/// a, then b.
			std::vector<const GlExprInterface*> children() const override { return {&self().paramA, &self().paramB}; }
			std::vector<GlExprInterface*> children() override { return {&self().paramA, &self().paramB}; }

		private:
			const N& self() const { return static_cast<const N&>(*this); }
			N& self() { return static_cast<N&>(*this); }
			/// Distinct for every live leaf and stable while it lives: where its descriptors are kept.
			std::uint64_t identity() const { return reinterpret_cast<std::uintptr_t>(&self().descriptors); }
		};
	}

	/// A leaf that generates noise shaped like an image (its first descriptor: extents and channels)
	/// without reading any image. Element (x, y, z, c) gets index i = x * strides[0] + y * strides[1] +
	/// z * strides[2] + c (modulo 2^32), with an even channel stride so that channels 0 and 1 of a pixel
	/// are the two halves of one Gaussian pair. The values depend only on the seed, the type, the two
	/// parameters and i: the same on every run and any number of threads. `Image` (`SharedImage const`
	/// or `TypedImage<T> const`) only matches the leaf to the other leaves of a tree.
	template <class Image, class A, class B>
	class Noise : public ExprBaseTpl<Noise<Image, A, B>>, public ExprInterface, public internal::NoiseGl<Noise<Image, A, B>>
	{
		static_assert(std::is_same_v<A, Scalar<float>> && std::is_same_v<B, Scalar<float>>,
		              "the noise parameters are float scalars");
		static_assert(std::is_const_v<Image>, "noise is read, never assigned");

	public:
		static constexpr bool typed = !detail::LeafImage<Image>::shared;

		/// Takes over `shapes` (left empty); the first descriptor gives the noise its shape.
		Noise(std::vector<ImageDescriptor>&& shapes, int type, const Scalar<float>& a, const Scalar<float>& b,
		      int seedValue)
		    : paramA(a), paramB(b), descriptors(std::move(shapes)), noiseType(NoiseType(type)), seed(seedValue),
		      seedHash(detail::pcgHash(std::uint32_t(seedValue)))
		{
			shapes.clear();
			const ImageDescriptor d = shape();
			const int evenChannels = d.channels + d.channels % 2;
			strides[0] = std::uint32_t(evenChannels);
			strides[1] = strides[0] * std::uint32_t(d.width);
			strides[2] = strides[1] * std::uint32_t(d.height);
			strides[3] = 1u;
		}
		Noise(const Noise&) = default;
		Noise& operator=(const Noise&) = delete;

		/// The first descriptor (a default one, 0 x 0 pixels, when the leaf was given none).
		ImageDescriptor imgDesc() const override { return shape(); }
		int numImages() const override { return int(descriptors.size()); }
		int deviceStrategy() const override { return DeviceStrategy::CpuOrGl; }

		/// The same noise in a tree over typed images of element type U (seed hash and strides recomputed).
		template <class U>
		auto convertToTyped() const
		{
			if constexpr (typed)
				return *this;
			else
				return Noise<const TypedImage<U>, A, B>(std::vector<ImageDescriptor>(descriptors), int(noiseType), paramA,
				                                        paramB, seed);
		}

		/// The noise value of element index i.
		float value(std::uint32_t i) const
		{
			const float a = paramA.value;
			const float b = paramB.value;
			switch (noiseType)
			{
				case NoiseType::Gaussian: return a + b * detail::gaussianSample(i, seedHash);
				case NoiseType::Uniform: return detail::unitInterval(detail::elementHash(i, seedHash)) * (b - a) + a;
				case NoiseType::PoissonApprox:
				{
					if (a < 0.0f)
						return a;
					const float t = std::sqrt(std::max(0.0f, a)) * b;
					return std::max(0.0f, detail::gaussianSample(i, seedHash) * t + a);
				}
				default: return 0.0f;
			}
		}
		double eval(const Element& e) const
		{
			const std::uint32_t i = std::uint32_t(e.x) * strides[0] + std::uint32_t(e.y) * strides[1] +
			                        std::uint32_t(e.z) * strides[2] + std::uint32_t(e.c) * strides[3];
			return double(value(i));
		}
		/// The noise is generated per element of its own shape, so it fills outputs of that shape only.
		std::string shapeMismatch(const ImageDescriptor& output, int channels) const
		{
			return detail::shapeMismatch("noise", shape(), output, channels);
		}
		int threadCapacity() const { return internal::kUnlimitedThreads; }

		ImageDescriptor shape() const { return descriptors.empty() ? ImageDescriptor() : descriptors.front(); }

		Scalar<float> paramA;
		Scalar<float> paramB;
		std::vector<ImageDescriptor> descriptors;
		NoiseType noiseType;
		std::int32_t seed;
		/// pcgHash(seed), the seed taken as unsigned.
		std::uint32_t seedHash;
		/// Element-index strides of x, y, z and the channel: (n, n W, n W H, 1), n the channel count
		/// rounded up to even, in 32-bit arithmetic.
		std::array<std::uint32_t, 4> strides{};
	};

	/// Noise shaped like `image` (its descriptor now): `type` with parameters a and b, from `seed`.
	inline Noise<const SharedImage> makeNoise(const SharedImage& image, NoiseType type, float a, float b, int seed)
	{
		return Noise<const SharedImage>({image.descriptor()}, int(type), Scalar<float>(a), Scalar<float>(b), seed);
	}
}
