/*
 * Applies a one-dimensional convolution along one axis of an image, either on the GPU through a
 * fragment program or on the CPU with the same arithmetic. setKernel reads the taps from a kernel
 * image that extends along at most one axis and records that axis. Both compute methods throw
 * until a kernel is set. The GPU path keeps the taps in a one-row float texture, rebuilt lazily
 * after each setKernel, and one program whose defines choose the axis and 2-D or 3-D sampling on
 * each call. Both paths treat samples outside the image as zero and centre the kernel at index
 * length / 2.
 */
#include <velquari/GL/GlConvolutionFilter.h>

#include <velquari/GL/Image.h>
#include <velquari/GL/ImageProgram.h>
#include <velquari/GL/TexelStore.h>
#include <velquari/Lib/PixelType.h>

#include "Messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace Velquari
{
	namespace
	{
		// Each fragment sums the taps over its neighbours along AXIS (0 x, 1 y, 2 z); samples
		// beyond the image are zero. LAYERED for 3-D images.
		const char* const kFilterSource = R"glsl(#version 450 core
in vec3 v_texCoord;
#ifdef LAYERED
uniform sampler3D u_input;
#define FETCH(q) texelFetch(u_input, q, 0)
#else
uniform sampler2D u_input;
#define FETCH(q) texelFetch(u_input, q.xy, 0)
#endif
uniform sampler2D u_taps;
layout(location = 0) out vec4 o_value;

#if AXIS == 0
#define ALONG x
#elif AXIS == 1
#define ALONG y
#else
#define ALONG z
#endif

void main()
{
#ifdef LAYERED
	ivec3 size = textureSize(u_input, 0);
#else
	ivec3 size = ivec3(textureSize(u_input, 0), 1);
#endif
	ivec3 p = ivec3(v_texCoord * vec3(size));
	int length = textureSize(u_taps, 0).x;
	int h = length / 2;
	int i = p.ALONG;
	int first = max(-h, -i);
	int last = min(length - h, size.ALONG - i);
	vec4 sum = vec4(0.0);
	ivec3 q = p;
	for (int k = first; k < last; ++k)
	{
		q.ALONG = i + k;
		sum = fma(vec4(texelFetch(u_taps, ivec2(k + h, 0), 0).x), FETCH(q), sum);
	}
	o_value = sum;
}
)glsl";

		// Takes only the first channel of each kernel pixel, converted to float, in pixel order.
		template <class T>
		void readTaps(const MemImage& image, std::vector<float>& taps)
		{
			const auto& typed = static_cast<const TypedImage<T>&>(image);
			const std::size_t count = image.descriptor().pixelCount();
			taps.resize(count);
			for (std::size_t i = 0; i < count; ++i)
				taps[i] = float(typed.pointer()[i * std::size_t(image.descriptor().channels)]);
		}

		// The filter never resamples: input and output must have the same extent and channel
		// count, while their pixel types may differ.
		void checkShapes(const ImageDescriptor& in, const ImageDescriptor& out)
		{
			if (in.dimensions() != out.dimensions() || in.channels != out.channels)
				throw std::invalid_argument(fmt::format(GL::messages::filterMismatch, out.width, out.height, out.slices,
				                                        out.channels, in.width, in.height, in.slices, in.channels));
		}
	}

	GlConvolutionFilter::GlConvolutionFilter() = default;
	GlConvolutionFilter::~GlConvolutionFilter() = default;

	void GlConvolutionFilter::setKernel(const MemImage& taps)
	{
		const Eigen::Vector3i extent = taps.descriptor().dimensions();
		// Counts the axes longer than one: a 5×1×1 kernel passes, a 5×3×1 kernel or any zero
		// extent throws, as do half-float and unknown pixel types.
		const int extended = int((extent.array() > 1).count());
		if (extended > 1 || (extent.array() < 1).any() || !isKnownPixelType(taps.descriptor().pixelType) ||
		    taps.descriptor().pixelType == PixelType::HalfFloat)
			throw std::invalid_argument(
			    fmt::format(GL::messages::invalidKernel, extent.x(), extent.y(), extent.z(), taps.descriptor().pixelType));
		std::vector<float> values;
		visitPixelType(taps.descriptor().pixelType, [&](auto tag) { readTaps<typename decltype(tag)::type>(taps, values); });
		int axis = 0;
		// The longest axis is the filter axis; with a single tap every axis gives the same result,
		// since h is 0 and only k = 0 runs.
		extent.maxCoeff(&axis);
		m_taps = std::move(values);
		m_axis = axis;
		// Dropping the tap texture makes the next GPU compute rebuild it from the new taps.
		m_tapImage.reset();
	}

	void GlConvolutionFilter::compute(const GL::Image& input, GL::Image& output)
	{
		if (m_axis < 0)
			throw std::logic_error(GL::messages::noKernel);
		checkShapes(input.descriptor(), output.descriptor());
		if (!m_tapImage)
		{
			// One texel per tap in a width × 1 float image, read by the program with texelFetch at
			// (k + h, 0); needs a current context.
			TypedImage<float> taps(ImageDescriptor(PixelType::Float, int(m_taps.size()), 1));
			std::copy(m_taps.begin(), m_taps.end(), taps.pointer());
			m_tapImage = std::make_unique<GL::Image>(taps);
		}
		const std::string defines =
		    fmt::format("#define AXIS {}\n{}", m_axis, input.isLayered() ? "#define LAYERED\n" : "");
		// Compiled once; setDefines on each call lets the axis and the layering change between
		// calls.
		if (!m_program)
			m_program = GL::ImageProgram::fromSource(kFilterSource, defines);
		m_program->setDefines(defines);
		m_program->setImage("u_input", input);
		m_program->setImage("u_taps", *m_tapImage);
		m_program->compute(output);
		m_program->clearImages();
	}
}

namespace Velquari
{
	void GlConvolutionFilter::compute(const MemImage& input, MemImage& output) const
	{
		if (m_axis < 0)
			throw std::logic_error(GL::messages::noKernel);
		const ImageDescriptor& in = input.descriptor();
		const ImageDescriptor& out = output.descriptor();
		checkShapes(in, out);

		const std::size_t count = in.pixelCount() * std::size_t(in.channels);
		std::vector<float> values(count);
		for (std::size_t i = 0; i < count; ++i)
			values[i] = float(sampleAsDouble(in.pixelType, input.data(), i));

		const Eigen::Vector3i extent = in.dimensions();
		const std::size_t strides[3] = {std::size_t(in.channels), std::size_t(in.width) * std::size_t(in.channels),
		                                std::size_t(in.width) * std::size_t(in.height) * std::size_t(in.channels)};
		// Step in samples between neighbours along the filter axis; channels are interleaved, so
		// stepping by whole pixels filters each channel separately.
		const std::size_t stride = strides[m_axis];
		const int length = int(m_taps.size());
		// An even length centres one sample low: 4 taps give h = 2, so k runs -2..1.
		const int h = length / 2;
		const int n = extent[m_axis];
		std::vector<float> sums(count);
		for (std::size_t e = 0; e < count; ++e)
		{
			// Position of element e along the axis: for width 4, height 3, 2 channels and axis y,
			// stride is 8 and n is 3, so e = 13 lies in row 13 / 8 % 3 = 1.
			const int i = int((e / stride) % std::size_t(n));
			// Clips the tap range to the image instead of reading zeros: with 5 taps (h = 2) at i
			// = 0 of n = 10, k runs 0..2 (taps 2..4); at i = 9 it runs -2..0 (taps 0..2).
			const int first = std::max(-h, -i);
			const int last = std::min(length - h, n - i);
			float sum = 0.0f;
			for (int k = first; k < last; ++k)
			{
				const std::size_t at = std::size_t(std::ptrdiff_t(e) + std::ptrdiff_t(k) * std::ptrdiff_t(stride));
				// Each product rounded before it is added (the build fuses nothing it is not told
				// to): what the program's multiply-add gives on the software renderer.
				sum = m_taps[std::size_t(k + h)] * values[at] + sum;
			}
			sums[e] = sum;
		}
		// Half-float outputs get the sums encoded as raw 16-bit words, the form a half-float
		// texture keeps.
		if (out.pixelType == PixelType::HalfFloat)
		{
			auto* words = static_cast<std::uint16_t*>(output.data());
			for (std::size_t e = 0; e < count; ++e)
				words[e] = encodeHalf(sums[e]);
			return;
		}
		// Float outputs take the sums as they are; integer outputs are rounded and clamped as the
		// program's texel stores are.
		visitPixelType(out.pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			T* samples = static_cast<T*>(output.data());
			for (std::size_t e = 0; e < count; ++e)
				samples[e] = GL::storeAsTexel<T>(sums[e]);
		});
	}
}
