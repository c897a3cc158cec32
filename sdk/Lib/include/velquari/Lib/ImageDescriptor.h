#pragma once

#include <Eigen/Core>

#include <cstddef>

namespace Velquari
{
	/// Shape and element type of an image: width x height x slices pixels (x fastest),
	/// each of `channels` interleaved samples of `pixelType`, with a pixel spacing in mm.
	/// `shift` and `scale` describe an intensity mapping applied to the stored samples (0 and 1: none).
	struct ImageDescriptor
	{
		int pixelType = 5126;
		int channels = 1;
		int width = 0;
		int height = 0;
		int slices = 1;
		Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
		/// Intensity shift applied to the stored samples.
		double shift = 0.0;
		/// Intensity scale applied to the stored samples.
		double scale = 1.0;

		ImageDescriptor() = default;
		ImageDescriptor(int pixelType, int width, int height, int slices = 1, int channels = 1)
		    : pixelType(pixelType), channels(channels), width(width), height(height), slices(slices)
		{
		}

		/// (width, height, slices).
		Eigen::Vector3i dimensions() const { return {width, height, slices}; }
		void setDimensions(const Eigen::Vector3i& d)
		{
			width = d[0];
			height = d[1];
			slices = d[2];
		}
		/// Whether it describes an image: a known pixel type, 1 or more channels and extents of at
		/// least 1 (a default-constructed descriptor is not valid).
		bool isValid() const;
		/// Maps texture coordinates (s, t, r, 1), [0, 1] across the image from edge to edge, to
		/// image coordinates in mm: the image centred on the origin, axes scaled by the spacing.
		Eigen::Matrix4d textureToImageMatrix() const;

		/// 1, 2 or 3: the number of extents above 1 counted from x (a 1 x 1 x 1 image is 1-D).
		int dimension() const { return slices > 1 ? 3 : (height > 1 ? 2 : 1); }

		std::size_t pixelCount() const { return std::size_t(width) * height * slices; }
		/// Bytes of one sample.
		int typeSize() const;
		/// Bytes of the whole image.
		std::size_t byteSize() const { return pixelCount() * channels * std::size_t(typeSize()); }
		/// Linear pixel index of (x, y, z); multiply by `channels` for the first sample.
		std::size_t index(int x, int y, int z = 0) const { return (std::size_t(z) * height + y) * width + x; }

		/// Whether the samples carry an intensity mapping: shift other than 0 or scale other than 1
		/// (NaN counts as other).
		bool hasShiftOrScale() const { return !(shift == 0.0) || !(scale == 1.0); }
		/// The original intensity of a stored sample value: stored / scale - shift (exact without a mapping).
		double storageToOriginal(double stored) const { return stored / scale - shift; }
		/// The stored sample value of an original intensity: (original + shift) * scale.
		double originalToStorage(double original) const { return (original + shift) * scale; }

		/// Shape, type and channels equal; spacing, shift and scale are not compared.
		bool isCompatible(const ImageDescriptor& o) const
		{
			return pixelType == o.pixelType && channels == o.channels && width == o.width && height == o.height &&
			       slices == o.slices;
		}
		/// Compatible with equal spacing, shift and scale (a NaN shift or scale equals nothing).
		bool operator==(const ImageDescriptor& o) const
		{
			return isCompatible(o) && spacing == o.spacing && shift == o.shift && scale == o.scale;
		}
		bool operator!=(const ImageDescriptor& o) const { return !(*this == o); }
	};
}
