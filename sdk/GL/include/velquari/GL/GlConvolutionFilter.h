#pragma once

#include <velquari/Lib/MemImage.h>

#include <memory>
#include <vector>

namespace Velquari
{
	namespace GL
	{
		class Image;
		class ImageProgram;
	}

	/// A 1-D FIR filter along one image axis, run by a GL fragment program.
	///
	/// Output sample i (along the axis) = sum over k of tap[k + h] * input[i + k], k from -h to
	/// L - h - 1 with h = L / 2: the taps are applied as a correlation centred on tap h (for
	/// symmetric taps the same as a convolution), samples outside the image count as zero. Every
	/// channel is filtered alike, in single precision; integer outputs are rounded (halves away
	/// from zero) and clamped to their type.
	///
	/// `compute` on GL images needs a current GL context; one thread at a time uses a filter.
	class GlConvolutionFilter
	{
	public:
		GlConvolutionFilter();
		~GlConvolutionFilter();
		GlConvolutionFilter(const GlConvolutionFilter&) = delete;
		GlConvolutionFilter& operator=(const GlConvolutionFilter&) = delete;

		/// The taps: an image whose samples lie along the axis to filter (extent L on it, 1 on the
		/// others; a single tap filters along x), first channel, read as floats. Throws
		/// std::invalid_argument for an image extended along more than one axis.
		void setKernel(const MemImage& taps);
		/// 0, 1 or 2; -1 before `setKernel`.
		int axis() const { return m_axis; }
		const std::vector<float>& taps() const { return m_taps; }

		/// Filters `input` into `output`, which must have the same extents and channels (1, 2 or
		/// 4). Throws std::logic_error without kernel and std::invalid_argument for images that do
		/// not match.
		void compute(const GL::Image& input, GL::Image& output);
		/// The same filter on the CPU, for images that no texture holds: the same sums in the same
		/// order, in single precision; integer outputs rounded (halves away from zero, NaN to 0) and
		/// clamped to their type. Any channel count; throws as `compute` above does.
		void compute(const MemImage& input, MemImage& output) const;

	private:
		std::vector<float> m_taps;
		int m_axis = -1;
		std::unique_ptr<GL::ImageProgram> m_program;
		/// The taps as an L x 1 float texture, made on the first `compute` after `setKernel`.
		std::unique_ptr<GL::Image> m_tapImage;
	};
}
