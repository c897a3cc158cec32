/*
 * Builds new images from an existing MemImage by padding it with zeros or by cropping a region out
 * of it. Both functions check their arguments first and throw std::invalid_argument on bad input.
 * They then copy the descriptor, change only its dimensions, create the new image and fill it
 * through copyRegion. Because of that copy, source and target always share pixel type and channel
 * count.
 */
#include <velquari/Lib/ImageProcessing.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Velquari::ImageProcessing
{
	namespace
	{
		constexpr const char* kNegativePadding = "ImageProcessing::createPadded: negative padding ({}, {}, {}) / ({}, {}, {})";
		constexpr const char* kUnknownMode = "ImageProcessing::createPadded: unknown padding mode {}";
		constexpr const char* kTooLarge = "ImageProcessing::createPadded: a padded image of {} x {} x {} pixels is too large";
		constexpr const char* kOutside =
		    "ImageProcessing::createCropped: the region of {} x {} x {} pixels at ({}, {}, {}) is empty or leaves the "
		    "image of {} x {} x {} pixels";

		/// Copies the rows of `extent` pixels from `from` at `fromOrigin` to `to` at `toOrigin`.
		void copyRegion(const MemImage& from, const Eigen::Vector3i& fromOrigin, MemImage& to,
		                const Eigen::Vector3i& toOrigin, const Eigen::Vector3i& extent)
		{
			const ImageDescriptor& s = from.descriptor();
			const ImageDescriptor& d = to.descriptor();
			// One pixel is channels times the sample size, taken from the source. This is valid
			// for the target too, because callers only change the dimensions of a copied
			// descriptor.
			const std::size_t pixelBytes = std::size_t(s.channels) * std::size_t(s.typeSize());
			const auto* source = static_cast<const std::uint8_t*>(from.data());
			auto* target = static_cast<std::uint8_t*>(to.data());
			// Each row of extent.x pixels is one memcpy, so every row must be contiguous in both
			// images. Only the extent is copied; any other pixels of the target keep whatever
			// create gave them.
			for (int z = 0; z < extent.z(); ++z)
				for (int y = 0; y < extent.y(); ++y)
					std::memcpy(target + d.index(toOrigin.x(), toOrigin.y() + y, toOrigin.z() + z) * pixelBytes,
					            source + s.index(fromOrigin.x(), fromOrigin.y() + y, fromOrigin.z() + z) * pixelBytes,
					            std::size_t(extent.x()) * pixelBytes);
		}
	}

	std::unique_ptr<MemImage> createPadded(const MemImage& image, PaddingMode mode, const Eigen::Vector3i& before,
	                                       const Eigen::Vector3i& after)
	{
		if (before.minCoeff() < 0 || after.minCoeff() < 0)
			throw std::invalid_argument(
			    fmt::format(kNegativePadding, before.x(), before.y(), before.z(), after.x(), after.y(), after.z()));
		if (mode != PaddingMode::Zero)
			throw std::invalid_argument(fmt::format(kUnknownMode, int(mode)));
		ImageDescriptor d = image.descriptor();
		// The sum is done in 64 bits so that a large padding cannot overflow int before the check.
		// For example, a width of 2147483640 padded by 10 on each side gives 2147483660, which
		// exceeds int's maximum and is refused.
		const Eigen::Matrix<std::int64_t, 3, 1> extent =
		    d.dimensions().cast<std::int64_t>() + before.cast<std::int64_t>() + after.cast<std::int64_t>();
		if (extent.maxCoeff() > std::numeric_limits<int>::max())
			throw std::invalid_argument(fmt::format(kTooLarge, extent.x(), extent.y(), extent.z()));
		const Eigen::Vector3i original = d.dimensions();
		d.setDimensions(extent.cast<int>());
		auto padded = MemImage::create(d);
		// The original sits at offset `before` in the padded image. For example, width 5 with
		// before 2 and after 3 gives width 10, and the source row lands at x = 2 through 6.
		copyRegion(image, Eigen::Vector3i::Zero(), *padded, before, original);
		return padded;
	}

	std::unique_ptr<MemImage> createCropped(const MemImage& image, const Eigen::Vector3i& origin,
	                                        const Eigen::Vector3i& size)
	{
		ImageDescriptor d = image.descriptor();
		const Eigen::Vector3i dims = d.dimensions();
		const Eigen::Matrix<std::int64_t, 3, 1> end = origin.cast<std::int64_t>() + size.cast<std::int64_t>();
		// Every axis needs origin at least 0, size at least 1 and origin plus size within the
		// image, with the end computed in 64 bits. For example, on a width of 10, origin 8 with
		// size 3 ends at 11 and is refused, while origin 7 with size 3 ends at 10 and is accepted.
		if (origin.minCoeff() < 0 || size.minCoeff() < 1 || (end.array() > dims.cast<std::int64_t>().array()).any())
			throw std::invalid_argument(fmt::format(kOutside, size.x(), size.y(), size.z(), origin.x(), origin.y(),
			                                        origin.z(), dims.x(), dims.y(), dims.z()));
		d.setDimensions(size);
		auto cropped = MemImage::create(d);
		copyRegion(image, origin, *cropped, Eigen::Vector3i::Zero(), size);
		return cropped;
	}
}
