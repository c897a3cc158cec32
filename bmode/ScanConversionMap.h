#pragma once

#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/US/FrameGeometry.h>

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace Velquari
{
	class Mask;
	class MemImage;
}

namespace Velquari::US
{
	/// The CPU form of the scan conversion's fragment program, for renderers that run on the CPU
	/// anyway (a plain loop beats a software rasterizer by far).
	///
	/// What the program works out for every texel from the geometry alone (whether the texel shows
	/// the frame, the four input samples around its position, their weights and the nearest of
	/// them) does not change from frame to frame: it is computed once per geometry and input shape,
	/// in double precision, and `convert` only interpolates. The values are the program's: the
	/// same clamping at the frame's edges, the same mask rule (a texel whose nearest sample is
	/// invalid is masked; invalid samples take no part, the others' weights rescaled; an infinite
	/// sample of positive weight gives its infinity, NaN where +inf meets -inf), the same
	/// single-precision arithmetic and the same integer stores (NaN to 0, halves away from zero,
	/// clamped to the type). Positions differ from the program's single-precision ones by about
	/// 1e-6 pixel, so an integer output may differ by 1 where the interpolated value lies within
	/// about 1e-4 of a half, a float output in its last bits, and a texel within about 1e-5 mm of
	/// the frame's edge may fall either way.
	class ScanConversionMap
	{
	public:
		/// For output `geometry` (image descriptor, frame, pre-scan descriptor) and an input of the
		/// extents of `input` whose pixels are `pitch` pre-scan pixels apart.
		ScanConversionMap(const FrameGeometry& geometry, const ImageDescriptor& input, const Eigen::Vector2d& pitch);
		~ScanConversionMap();

		/// Whether the map was made for these arguments (the geometry compared with its descriptors).
		bool fits(const FrameGeometry& geometry, const ImageDescriptor& input, const Eigen::Vector2d& pitch) const;

		/// Pixel types the CPU form converts: float and 8- and 16-bit integers.
		static bool converts(int pixelType);

		/// `input` (of the shape the map was made for) scan-converted into a new image of the
		/// output descriptor, with texels without a valid sample set to `maskValue`; `mask`, when
		/// given, marks the input's invalid pixels.
		std::unique_ptr<MemImage> convert(const MemImage& input, const Mask* mask, float maskValue) const;

	private:
		/// One output texel: the input pixel below-left of its position (index within a slice; -1 off
		/// the frame) and the weights of its right and lower neighbours, whose sign bits tell which of
		/// the four samples is nearest (set: the right one, the lower one). 12 bytes: the map of a
		/// 1270 x 1060 output is read whole for every frame.
		struct Texel
		{
			std::int32_t lower = -1;
			float tx = 0;
			float ty = 0;
		};

		template <class T>
		void convertTyped(const MemImage& input, const std::vector<std::uint8_t>* valid, float maskValue,
		                  MemImage& output) const;

		std::unique_ptr<FrameGeometry> m_geometry;
		ImageDescriptor m_input;
		Eigen::Vector2d m_pitch;
		std::vector<Texel> m_texels;
		/// The steps from a texel's input pixel to its right and lower neighbours: 1 and the input's
		/// width, 0 for an input one pixel wide or high.
		std::int32_t m_right = 0;
		std::int32_t m_down = 0;
	};
}
