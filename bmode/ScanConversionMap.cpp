#include "bmode/ScanConversionMap.h"

#include <velquari/GL/TexelStore.h>
#include <velquari/Lib/Mask.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Velquari::US
{
	namespace
	{
		/// `GL::storeAsTexel` of a value known to lie within the type's range (no clamp, no NaN).
		template <class T>
		inline T storeInRange(float v)
		{
			if constexpr (std::is_floating_point_v<T>)
				return v;
			else
				return T(std::round(v));
		}

		inline float lerp(float a, float b, float t) { return a + (b - a) * t; }

		/// a + (b - a) t, and exactly a or b at t = 0 or 1, as the program interpolates; between
		/// them an infinite sample gives a + b, as the weighted sum (1 - t) a + t b does: that
		/// infinity, or NaN for +inf and -inf.
		inline float interpolate(float a, float b, float t)
		{
			if (t <= 0.0f)
				return a;
			if (t >= 1.0f)
				return b;
			if (std::isinf(a) || std::isinf(b))
				return a + b;
			return a + (b - a) * t;
		}

		/// A texel as the conversion reads it: its input pixel, the steps to the right and lower
		/// neighbours, their weights and which of the four samples is nearest (bit 0: right, bit 1:
		/// lower).
		struct Corners
		{
			std::int32_t lower;
			std::int32_t right;
			std::int32_t down;
			float tx;
			float ty;
			std::uint8_t nearest;
		};

		template <class Texel>
		inline Corners cornersOf(const Texel& t, std::int32_t right, std::int32_t down)
		{
			return {t.lower,
			        right,
			        down,
			        std::fabs(t.tx),
			        std::fabs(t.ty),
			        std::uint8_t((std::signbit(t.tx) ? 1 : 0) | (std::signbit(t.ty) ? 2 : 0))};
		}

		/// The texel's value from its four samples, all valid: the program's interpolation and store.
		template <class T>
		inline T bilinear(const T* s, const Corners& t)
		{
			if constexpr (std::is_integral_v<T>)
			{
				// Finite samples: the plain form gives the same values at t = 0 and 1, and stays
				// within the two samples, so within the type.
				const float top = lerp(float(s[0]), float(s[t.right]), t.tx);
				const float bottom = lerp(float(s[t.down]), float(s[t.down + t.right]), t.tx);
				return storeInRange<T>(lerp(top, bottom, t.ty));
			}
			else
			{
				const float top = interpolate(float(s[0]), float(s[t.right]), t.tx);
				const float bottom = interpolate(float(s[t.down]), float(s[t.down + t.right]), t.tx);
				return GL::storeAsTexel<T>(interpolate(top, bottom, t.ty));
			}
		}

		/// The bilinear weights of the four samples (`corner` order), those of invalid samples 0;
		/// returns their sum, added as the program adds it.
		inline float validWeights(const Corners& t, const std::uint8_t* valid, const std::int32_t corner[4], float w[4])
		{
			w[0] = (1.0f - t.tx) * (1.0f - t.ty);
			w[1] = t.tx * (1.0f - t.ty);
			w[2] = (1.0f - t.tx) * t.ty;
			w[3] = t.tx * t.ty;
			for (int k = 0; k < 4; ++k)
				w[k] *= float(valid[corner[k]]);
			return ((w[0] + w[1]) + w[2]) + w[3];
		}

		/// One channel, the common case, with or without a mask (`Masked`: `valid` marks the input's
		/// valid pixels), kept short so that it runs at memory speed.
		template <bool Masked, class T, class Texel>
		void convertOneChannel(const std::vector<Texel>& texels, std::int32_t right, std::int32_t down, const T* samples,
		                       const std::uint8_t* valid, T masked, T* destination)
		{
			const auto count = static_cast<std::int64_t>(texels.size());
#pragma omp parallel for schedule(static)
			for (std::int64_t i = 0; i < count; ++i)
			{
				const Corners t = cornersOf(texels[std::size_t(i)], right, down);
				if (t.lower < 0)
				{
					destination[i] = masked;
					continue;
				}
				const T* s = samples + t.lower;
				if constexpr (Masked)
				{
					const std::uint8_t* v = valid + t.lower;
					const std::int32_t nearest = ((t.nearest & 1) ? t.right : 0) + ((t.nearest & 2) ? t.down : 0);
					if (!v[nearest])
					{
						destination[i] = masked;
						continue;
					}
					if (!(v[0] && v[t.right] && v[t.down] && v[t.down + t.right]))
					{
						const std::int32_t corner[4] = {0, t.right, t.down, t.down + t.right};
						float w[4];
						const float total = validWeights(t, v, corner, w);
						float sum = 0;
						for (int k = 0; k < 4; ++k)
							if (w[k] > 0)
								sum += w[k] * float(s[corner[k]]);
						destination[i] = GL::storeAsTexel<T>(sum / total);
						continue;
					}
				}
				destination[i] = bilinear(s, t);
			}
		}

		/// The input slice an output slice reads, as the program picks it.
		int inputSlice(int z, int outputSlices, int inputSlices)
		{
			const float coord = (float(z) + 0.5f) / float(outputSlices);
			return std::clamp(int(coord * float(inputSlices)), 0, inputSlices - 1);
		}
	}

	ScanConversionMap::ScanConversionMap(const FrameGeometry& geometry, const ImageDescriptor& input,
	                                     const Eigen::Vector2d& pitch)
	    : m_geometry(geometry.clone()), m_input(input), m_pitch(pitch)
	{
		const ImageDescriptor& out = geometry.imgDesc();
		const ImageDescriptor& prescan = geometry.imgDescPrescan();
		const Eigen::Matrix4d toImage = out.textureToImageMatrix();
		const double lastX = input.width - 1, lastY = input.height - 1;
		const int lowerLimitX = std::max(input.width - 2, 0), lowerLimitY = std::max(input.height - 2, 0);
		m_texels.resize(std::size_t(out.width) * out.height);
		m_right = input.width > 1 ? 1 : 0;
		m_down = input.height > 1 ? input.width : 0;
#pragma omp parallel for schedule(static)
		for (int y = 0; y < out.height; ++y)
			for (int x = 0; x < out.width; ++x)
			{
				Texel& texel = m_texels[std::size_t(y) * out.width + x];
				const Eigen::Vector4d texCoord((x + 0.5) / out.width, (y + 0.5) / out.height, 0, 1);
				const Eigen::Vector2d p = (toImage * texCoord).head<2>();
				const Eigen::Vector2d uv = geometry.transformPoint(p, FrameGeometry::MmToNormalized);
				// Written so that NaN counts as off the frame.
				if (!(uv.x() >= 0 && uv.x() <= 1 && uv.y() >= 0 && uv.y() <= 1))
					continue;
				const double qx = std::clamp((uv.x() * prescan.width - 0.5) / pitch.x(), 0.0, lastX);
				const double qy = std::clamp((uv.y() * prescan.height - 0.5) / pitch.y(), 0.0, lastY);
				const int lx = std::min(int(std::floor(qx)), lowerLimitX);
				const int ly = std::min(int(std::floor(qy)), lowerLimitY);
				// lx <= width - 2 and ly <= height - 2: the neighbours' steps are the map's.
				texel.lower = ly * input.width + lx;
				texel.tx = std::copysign(float(qx - lx), std::floor(qx + 0.5) > lx ? -1.0f : 1.0f);
				texel.ty = std::copysign(float(qy - ly), std::floor(qy + 0.5) > ly ? -1.0f : 1.0f);
			}
	}

	ScanConversionMap::~ScanConversionMap() = default;

	bool ScanConversionMap::fits(const FrameGeometry& geometry, const ImageDescriptor& input,
	                             const Eigen::Vector2d& pitch) const
	{
		return pitch == m_pitch && input.dimensions() == m_input.dimensions() &&
		       geometry.isSimilar(*m_geometry, true, 0) && geometry.offset() == m_geometry->offset();
	}

	bool ScanConversionMap::converts(int pixelType)
	{
		switch (pixelType)
		{
			case PixelType::Float:
			case PixelType::UInt8:
			case PixelType::Int8:
			case PixelType::UInt16:
			case PixelType::Int16:
				return true;
			default:
				return false;
		}
	}

	std::unique_ptr<MemImage> ScanConversionMap::convert(const MemImage& input, const Mask* mask, float maskValue) const
	{
		const ImageDescriptor& in = input.descriptor();
		ImageDescriptor descriptor = m_geometry->imgDesc();
		descriptor.pixelType = in.pixelType;
		descriptor.channels = in.channels;
		std::unique_ptr<MemImage> output = MemImage::create(descriptor);

		// Which input pixels the mask leaves valid, asked once per pixel rather than per texel.
		std::vector<std::uint8_t> valid;
		if (mask)
		{
			valid.resize(in.pixelCount());
			const auto* bytes = static_cast<const std::uint8_t*>(input.data());
			const std::size_t pixelBytes = std::size_t(in.channels) * in.typeSize();
#pragma omp parallel for schedule(static)
			for (int z = 0; z < in.slices; ++z)
				for (int y = 0; y < in.height; ++y)
					for (int x = 0; x < in.width; ++x)
					{
						const std::size_t i = in.index(x, y, z);
						valid[i] = mask->maskValue(x, y, z, bytes + i * pixelBytes) > 0 ? 1 : 0;
					}
		}
		const std::vector<std::uint8_t>* validity = mask ? &valid : nullptr;
		switch (in.pixelType)
		{
			case PixelType::Float: convertTyped<float>(input, validity, maskValue, *output); break;
			case PixelType::UInt8: convertTyped<std::uint8_t>(input, validity, maskValue, *output); break;
			case PixelType::Int8: convertTyped<std::int8_t>(input, validity, maskValue, *output); break;
			case PixelType::UInt16: convertTyped<std::uint16_t>(input, validity, maskValue, *output); break;
			case PixelType::Int16: convertTyped<std::int16_t>(input, validity, maskValue, *output); break;
			default: return nullptr;
		}
		return output;
	}

	template <class T>
	void ScanConversionMap::convertTyped(const MemImage& input, const std::vector<std::uint8_t>* valid, float maskValue,
	                                     MemImage& output) const
	{
		const ImageDescriptor& in = input.descriptor();
		const ImageDescriptor& out = output.descriptor();
		const int channels = in.channels;
		const std::size_t inSlice = std::size_t(in.width) * in.height;
		const std::size_t outSlice = std::size_t(out.width) * out.height;
		const T* source = static_cast<const T*>(input.data());
		T* target = static_cast<T*>(output.data());
		const T masked = GL::storeAsTexel<T>(maskValue);
		const auto texels = static_cast<std::int64_t>(m_texels.size());
		for (int z = 0; z < out.slices; ++z)
		{
			const std::size_t slice = std::size_t(inputSlice(z, out.slices, in.slices)) * inSlice;
			const T* samples = source + slice * channels;
			const std::uint8_t* validSlice = valid ? valid->data() + slice : nullptr;
			T* destination = target + std::size_t(z) * outSlice * channels;
			if (channels == 1)
			{
				if (validSlice)
					convertOneChannel<true>(m_texels, m_right, m_down, samples, validSlice, masked, destination);
				else
					convertOneChannel<false>(m_texels, m_right, m_down, samples, nullptr, masked, destination);
				continue;
			}
#pragma omp parallel for schedule(static)
			for (std::int64_t i = 0; i < texels; ++i)
			{
				const Corners t = cornersOf(m_texels[std::size_t(i)], m_right, m_down);
				T* result = destination + std::size_t(i) * channels;
				if (t.lower < 0)
				{
					for (int c = 0; c < channels; ++c)
						result[c] = masked;
					continue;
				}
				const std::int32_t corner[4] = {t.lower, t.lower + t.right, t.lower + t.down, t.lower + t.right + t.down};
				const auto sample = [&](int k, int c) { return float(samples[std::size_t(corner[k]) * channels + c]); };
				if (validSlice && !validSlice[corner[t.nearest]])
				{
					for (int c = 0; c < channels; ++c)
						result[c] = masked;
					continue;
				}
				if (!validSlice ||
				    (validSlice[corner[0]] && validSlice[corner[1]] && validSlice[corner[2]] && validSlice[corner[3]]))
				{
					for (int c = 0; c < channels; ++c)
						result[c] = GL::storeAsTexel<T>(interpolate(interpolate(sample(0, c), sample(1, c), t.tx),
						                                 interpolate(sample(2, c), sample(3, c), t.tx), t.ty));
					continue;
				}
				float w[4];
				const float total = validWeights(t, validSlice, corner, w);
				for (int c = 0; c < channels; ++c)
				{
					float sum = 0;
					for (int k = 0; k < 4; ++k)
						if (w[k] > 0)
							sum += w[k] * sample(k, c);
					result[c] = GL::storeAsTexel<T>(sum / total);
				}
			}
		}
	}
}
