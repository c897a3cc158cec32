/*
 * Allocates the zeroed sample bytes of an in-memory image after checking its descriptor, and
 * builds the typed image that matches a pixel type. checkedByteSize multiplies the sample size by
 * width, height, slices and channels with overflow checks, and allocateSamples turns an
 * out-of-memory failure into an AllocationFailure that names the image. create picks TypedImage<T>
 * through visitPixelType and stores half floats as 16-bit words; clone and operator== work on the
 * descriptor and the raw bytes.
 */
#include <velquari/Lib/MemImage.h>

#include <velquari/Core/MemoryBudget.h>

#include <fmt/format.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

namespace Velquari
{
	namespace
	{
		bool hasValidShape(const ImageDescriptor& d)
		{
			// Zero extents are allowed and give an empty image; a pixel needs at least one
			// channel.
			return d.width >= 0 && d.height >= 0 && d.slices >= 0 && d.channels >= 1;
		}

		/// Bytes of the image, checked: the descriptor's own byteSize() wraps silently.
		std::size_t checkedByteSize(const ImageDescriptor& d)
		{
			if (!isKnownPixelType(d.pixelType))
				throw std::invalid_argument(fmt::format("MemImage: unknown pixel type {}", d.pixelType));
			if (!hasValidShape(d))
				throw std::invalid_argument(fmt::format(
				    "MemImage: invalid shape {} x {} x {} with {} channels; extents must be >= 0 and channels >= 1",
				    d.width, d.height, d.slices, d.channels));
			std::size_t bytes = std::size_t(d.typeSize());
			bool overflow = false;
			// Once one product overflows, the || skips the rest. For example, 4-byte floats of 512
			// x 512 x 100 with 2 channels give 209,715,200 bytes.
			for (int factor : {d.width, d.height, d.slices, d.channels})
				overflow = overflow || __builtin_mul_overflow(bytes, std::size_t(factor), &bytes);
			// std::vector cannot hold more than PTRDIFF_MAX bytes either.
			if (overflow || bytes > std::size_t(PTRDIFF_MAX))
				throw std::invalid_argument(fmt::format(
				    "MemImage: {} x {} x {} pixels x {} channels x {} bytes per sample exceed the addressable memory",
				    d.width, d.height, d.slices, d.channels, d.typeSize()));
			return bytes;
		}

		/// The zeroed samples of an image of `d`; a failed allocation says what it was for.
		std::vector<std::uint8_t> allocateSamples(const ImageDescriptor& d)
		{
			const std::size_t bytes = checkedByteSize(d);
			try
			{
				return std::vector<std::uint8_t>(bytes);
			}
			catch (const std::bad_alloc&)
			{
				// The plural "s" is dropped only for a single channel.
				throw AllocationFailure(bytes, fmt::format("an image of {} x {} x {} pixels, {} channel{}, {} bytes a sample",
				                                           d.width, d.height, d.slices, d.channels,
				                                           d.channels == 1 ? "" : "s", d.typeSize()));
			}
		}
	}

	MemImage::MemImage(const ImageDescriptor& descriptor)
	    : m_descriptor(descriptor), m_bytes(allocateSamples(descriptor))
	{
	}

	void MemImage::throwElementMismatch(int pixelType, int elementPixelType)
	{
		// An element pixel type of 0 gets the size message; any other value names both types.
		if (elementPixelType == 0)
			throw std::invalid_argument(
			    fmt::format("TypedImage: pixel type {} does not match the size of the element type", pixelType));
		throw std::invalid_argument(fmt::format(
		    "TypedImage: pixel type {} does not match the element type's pixel type {}", pixelType, elementPixelType));
	}

	std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& descriptor)
	{
		// A bad shape gives null rather than an exception. An unknown pixel type also returns
		// null, because neither branch assigns the image.
		if (!hasValidShape(descriptor))
			return nullptr;
		std::unique_ptr<MemImage> image;
		if (!visitPixelType(descriptor.pixelType, [&](auto tag) {
			    image = std::make_unique<TypedImage<typename decltype(tag)::type>>(descriptor);
		    }) &&
		    descriptor.pixelType == PixelType::HalfFloat)
			image = std::make_unique<TypedImage<std::uint16_t>>(descriptor);
		return image;
	}

	std::unique_ptr<MemImage> MemImage::clone() const
	{
		auto copy = create(m_descriptor);
		// The descriptor is equal, so the copied bytes replace a zeroed buffer of the same size.
		copy->m_bytes = m_bytes;
		return copy;
	}

	bool MemImage::operator==(const MemImage& other) const
	{
		// Byte-wise, so for floats +0 and -0 differ while NaNs with the same bits compare equal.
		return m_descriptor == other.m_descriptor && m_bytes == other.m_bytes;
	}
}
