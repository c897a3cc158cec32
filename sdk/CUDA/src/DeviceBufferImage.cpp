/*
 * Holds an image as one pitched device buffer of height × slices rows, each width ×
 * bytesPerElement bytes. One constructor allocates that buffer, zeroed unless told otherwise; the
 * other aliases the pixels of a host MemImage, which it keeps alive in m_viewed, and the
 * destructor frees only memory it allocated. convertFromMem uploads a host image into a new
 * buffer, convertToMem synchronises and downloads it again. forReading and keepForReading pick
 * between reusing an existing representation, a host view in the CPU build and an upload in the
 * CUDA build. An image with no rows or no bytes per row keeps no pointer, and every copy is
 * skipped for it.
 */
#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/CUDA/Runtime.h>
#include <velquari/CUDA/Utils.h>
#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <stdexcept>

namespace Velquari::CUDA
{
	namespace
	{
		constexpr const char* kUnknownPixelType = "DeviceBufferImage needs a known pixel type, got {}";
		constexpr const char* kBadShape =
		    "DeviceBufferImage needs extents of at least 0 and at least one channel, got {} x {} x {} with {} channels";
		constexpr const char* kTooLarge = "DeviceBufferImage: {} channels of {} bytes per element exceed the address range";
		constexpr const char* kAllocationFailed =
		    "DeviceBufferImage could not allocate {} rows of {} bytes of device memory: {}";
		constexpr const char* kUploadFailed = "DeviceBufferImage: the copy to the device failed: {}";
		constexpr const char* kDownloadFailed = "DeviceBufferImage: the copy from the device failed: {}";

		/// Bytes of one element, after checking the descriptor.
		int checkedBytesPerElement(const ImageDescriptor& d)
		{
			// An unknown type gives a size of 0 or less; it is rejected first, so the division by
			// typeSize below never divides by zero.
			const int typeSize = pixelTypeSize(d.pixelType);
			if (typeSize <= 0)
				throw std::invalid_argument(fmt::format(kUnknownPixelType, d.pixelType));
			// Zero extents are accepted as an empty image; zero channels are not.
			if (d.channels < 1 || d.width < 0 || d.height < 0 || d.slices < 0)
				throw std::invalid_argument(fmt::format(kBadShape, d.width, d.height, d.slices, d.channels));
			// Keeps channels × typeSize within int: with 4-byte elements at most INT_MAX / 4 =
			// 536870911 channels pass.
			if (d.channels > INT_MAX / typeSize)
				throw std::invalid_argument(fmt::format(kTooLarge, d.channels, typeSize));
			return d.channels * typeSize;
		}

		std::size_t rowBytes(const ImageDescriptor& d, int bytesPerElement)
		{
			// Widened before multiplying, so the product cannot overflow int: width 1920 at 12
			// bytes per element gives 23040 bytes.
			return std::size_t(d.width) * std::size_t(bytesPerElement);
		}
		// All slices share one allocation: height 480 with 4 slices gives 1920 rows.
		std::size_t rowCount(const ImageDescriptor& d) { return std::size_t(d.height) * std::size_t(d.slices); }
	}

	DeviceBufferImage::DeviceBufferImage(const ImageDescriptor& descriptor) : DeviceBufferImage(descriptor, true) {}

	DeviceBufferImage::DeviceBufferImage(const ImageDescriptor& descriptor, bool zeroFill)
	    : m_descriptor(descriptor), m_bytesPerElement(checkedBytesPerElement(descriptor))
	{
		const std::size_t width = rowBytes(descriptor, m_bytesPerElement);
		const std::size_t rows = rowCount(descriptor);
		// The unpadded width is stored first so that an empty image still has a pitch;
		// cudaMallocPitch replaces it with the padded pitch.
		m_rowPitch = width;
		if (width == 0 || rows == 0)
			return;
		cudaError_t error = cudaMallocPitch(&m_pointer, &m_rowPitch, width, rows);
		if (error != cudaSuccess)
		{
			m_pointer = nullptr;
			throw std::runtime_error(fmt::format(kAllocationFailed, rows, width, cudaGetErrorString(error)));
		}
		// Only `width` bytes of each row are cleared. The buffer is freed here because the
		// destructor does not run when a constructor throws.
		if (zeroFill && (error = cudaMemset2D(m_pointer, m_rowPitch, 0, width, rows)) != cudaSuccess)
		{
			cudaFree(m_pointer);
			throw std::runtime_error(fmt::format(kAllocationFailed, rows, width, cudaGetErrorString(error)));
		}
	}

	DeviceBufferImage::DeviceBufferImage(std::shared_ptr<const MemImage> host)
	    : m_descriptor(host->descriptor()), m_viewed(std::move(host)),
	      m_bytesPerElement(checkedBytesPerElement(m_descriptor))
	{
		// Host pixels are taken as packed rows, so the pitch is the row width.
		m_rowPitch = rowBytes(m_descriptor, m_bytesPerElement);
		if (m_rowPitch != 0 && rowCount(m_descriptor) != 0)
			m_pointer = const_cast<void*>(m_viewed->data());
	}

	DeviceBufferImage::~DeviceBufferImage()
	{
		// A view does not own its memory, so only allocated buffers are freed; a failure is
		// logged, not thrown.
		if (m_pointer && !m_viewed)
			Utils::printError(cudaFree(m_pointer), __FILE__, __LINE__);
	}

	std::shared_ptr<DeviceBufferImage> DeviceBufferImage::convertFromMem(const MemImage& image)
	{
		// Every byte is overwritten by the upload, so the memory is not cleared first.
		std::shared_ptr<DeviceBufferImage> device(new DeviceBufferImage(image.descriptor(), false));
		const std::size_t width = rowBytes(device->m_descriptor, device->m_bytesPerElement);
		const std::size_t rows = rowCount(device->m_descriptor);
		// Nothing to copy for an empty image.
		if (!device->m_pointer)
			return device;
		// The source pitch is the width, because host rows are packed; the destination uses the
		// padded pitch.
		const cudaError_t error = cudaMemcpy2D(device->m_pointer, device->m_rowPitch, image.data(), width, width, rows,
		                                       cudaMemcpyHostToDevice);
		if (error != cudaSuccess)
			throw std::runtime_error(fmt::format(kUploadFailed, cudaGetErrorString(error)));
		return device;
	}

	std::shared_ptr<DeviceBufferImage> DeviceBufferImage::forReading(const SharedImage& image)
	{
		// An existing device representation is returned as it is, without a copy.
		if (auto device = image.representation<DeviceBufferImage>())
			return device;
#if VELQUARI_CUDA_CPU
		// Device memory is host memory in this build, so the host pixels are viewed in place.
		return std::shared_ptr<DeviceBufferImage>(new DeviceBufferImage(image.sharedMem()));
#else
		// Uploads a new copy on every call; keepForReading attaches one to the image so that the
		// next call finds it.
		return convertFromMem(image.mem());
#endif
	}

	void DeviceBufferImage::keepForReading(SharedImage& image)
	{
#if !VELQUARI_CUDA_CPU
		// Attaches the upload once; the CPU build needs none, since forReading views the host data
		// anyway.
		if (!image.representation<DeviceBufferImage>())
			image.addRepresentation(convertFromMem(image.mem()));
#else
		(void)image;
#endif
	}

	std::unique_ptr<MemImage> DeviceBufferImage::convertToMem() const
	{
		// A fault of an earlier kernel is reported here; the copy below then tells whether the data survived.
		Utils::printError(cudaDeviceSynchronize(), __FILE__, __LINE__);
		// Null means the pixel type has no host representation.
		auto image = MemImage::create(m_descriptor);
		if (!image)
			throw std::invalid_argument(fmt::format(kUnknownPixelType, m_descriptor.pixelType));
		if (!m_pointer)
			return image;
		const std::size_t width = rowBytes(m_descriptor, m_bytesPerElement);
		// A pitched source is copied into packed host rows.
		const cudaError_t error = cudaMemcpy2D(image->data(), width, m_pointer, m_rowPitch, width,
		                                       rowCount(m_descriptor), cudaMemcpyDeviceToHost);
		if (error != cudaSuccess)
			throw std::runtime_error(fmt::format(kDownloadFailed, cudaGetErrorString(error)));
		return image;
	}

	KernelBuffer DeviceBufferImage::kernelBuffer() const
	{
		KernelBuffer buffer;
		buffer.dimX = m_descriptor.width;
		buffer.dimY = m_descriptor.height;
		buffer.dimZ = m_descriptor.slices;
		buffer.devicePointer = reinterpret_cast<std::uintptr_t>(m_pointer);
		// Kernels must step rows by rowPitch, not dimX × bytesPerElement: the CPU layer pads a
		// 100-byte row to a pitch of 128.
		buffer.rowPitch = m_rowPitch;
		buffer.bytesPerElement = m_bytesPerElement;
		return buffer;
	}
}
