#pragma once

#include <velquari/Lib/ImageDescriptor.h>

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <string>

namespace Velquari
{
	/// The GLSL form of a mask, for programs that evaluate it per pixel on the GPU.
	class GlMask
	{
	public:
		virtual ~GlMask() = default;
		/// The GLSL definition of `float <name>(ivec3 position, vec4 values)`, returning the mask value
		/// (0 to 255) of the pixel at `position` whose first channels' original intensities are `values`;
		/// it must agree with `Mask::maskValue` for the same arguments.
		virtual std::string glslFunction(const std::string& name) const = 0;
	};

	/// Marks pixels of an image as invalid.
	class Mask
	{
	public:
		virtual ~Mask() = default;
		/// 255 for a valid pixel, 0 for a masked one; `pixel` points at the pixel's first stored sample
		/// (may be null). Called from many threads at once.
		virtual std::uint8_t maskValue(int x, int y, int z, const void* pixel) const = 0;
		/// The mask value of the pixel at `position` whose first channels' original intensities are
		/// `values` (components past the image's channel count are 0). Called from many threads at once.
		/// Masks that look only at the position keep this default, which asks the form above without
		/// samples (such a subclass hides this overload for callers of its own type: `using Mask::maskValue;`).
		virtual std::uint8_t maskValue(const Eigen::Vector3i& position, const Eigen::Vector4f& values) const
		{
			(void)values;
			return maskValue(position.x(), position.y(), position.z(), nullptr);
		}
		/// The GLSL form, or null when the mask has none (image math then stays on the CPU).
		virtual const GlMask* glMask() const { return nullptr; }
	};

	/// Masks the pixels whose first sample equals `maskedValue` (NaN: masks NaN samples).
	/// Samples are compared as doubles (half floats decoded); a masked value that the pixel
	/// type cannot hold masks nothing.
	class IntensityMask : public Mask, public GlMask
	{
	public:
		/// Throws std::invalid_argument for an unknown pixel type.
		IntensityMask(int pixelType, double maskedValue);
		int pixelType() const { return m_pixelType; }
		double maskedValue() const { return m_maskedValue; }
		std::uint8_t maskValue(int x, int y, int z, const void* pixel) const override;
		/// Compares the first value: the query's values are single precision, so a masked value that
		/// no float holds masks nothing.
		std::uint8_t maskValue(const Eigen::Vector3i& position, const Eigen::Vector4f& values) const override;
		const GlMask* glMask() const override { return this; }
		std::string glslFunction(const std::string& name) const override;

		/// The mask value of a pixel whose first sample is `sample`: both overloads of `maskValue` give
		/// this for their sample. Not virtual, for evaluations that find the mask to be exactly an
		/// `IntensityMask` and query it per pixel without a call.
		std::uint8_t sampleMaskValue(double sample) const
		{
			const bool masked = std::isnan(m_maskedValue) ? std::isnan(sample) : sample == m_maskedValue;
			return masked ? 0 : 255;
		}

	private:
		int m_pixelType;
		double m_maskedValue;
	};
}
