#pragma once

#include <velquari/CUDA/KernelBuffer.h>
#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/Lib/ImageRepresentation.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImage.h>

#include <cstddef>
#include <memory>

namespace Velquari::CUDA
{
	/// A device copy of an image: width x height x slices elements of `channels` samples, in
	/// device memory allocated with cudaMallocPitch (host memory on the CPU device layer), rows
	/// `rowPitch()` bytes apart. Kernels reach it through `kernelBuffer()`.
	///
	/// Transfers are synchronous copies of the runtime; `convertToMem` first waits for the
	/// kernels queued before it, so it sees their results. Not copyable; share it by pointer. As
	/// an `ImageRepresentation` it is a copy of a `SharedImage`'s samples on the device.
	class DeviceBufferImage : public ImageRepresentation
	{
	public:
		/// Allocates zero-filled device memory for `descriptor` (spacing kept). Throws
		/// std::invalid_argument for an unknown pixel type, a negative extent, fewer than one
		/// channel or sizes beyond the address range, and std::runtime_error when the device
		/// memory cannot be allocated.
		explicit DeviceBufferImage(const ImageDescriptor& descriptor);
		~DeviceBufferImage() override;
		DeviceBufferImage(const DeviceBufferImage&) = delete;
		DeviceBufferImage& operator=(const DeviceBufferImage&) = delete;

		/// Uploads an image; throws like the constructor, and std::runtime_error when the copy fails.
		static std::shared_ptr<DeviceBufferImage> convertFromMem(const MemImage& image);
		/// The samples of `image` for kernels to read (never to write): its device copy when it has
		/// one, else its host copy uploaded now. On the CPU device layer, where device memory is host
		/// memory, the host copy itself is handed out instead of a second copy (the result keeps it
		/// alive). Throws like `convertFromMem`.
		static std::shared_ptr<DeviceBufferImage> forReading(const SharedImage& image);
		/// Gives `image` a device copy that every later `forReading` hands out, when it has none and
		/// the device needs one (not on the CPU device layer). Throws like `convertFromMem`.
		static void keepForReading(SharedImage& image);
		/// Downloads the image into a new `MemImage` of the same descriptor, after waiting for the
		/// device; throws std::runtime_error when the copy fails.
		std::unique_ptr<MemImage> convertToMem() const;
		/// The same as `convertToMem`, for the `SharedImage` that holds this copy.
		std::unique_ptr<MemImage> download() const override { return convertToMem(); }

		const ImageDescriptor& descriptor() const override { return m_descriptor; }
		/// The linear form of this image for kernels.
		KernelBuffer kernelBuffer() const;
		/// Device address of element (0, 0, 0); null for an image without elements.
		void* devicePointer() const { return m_pointer; }
		/// Bytes from one row to the next.
		std::size_t rowPitch() const { return m_rowPitch; }
		/// Bytes of one element (channels times the sample size).
		int bytesPerElement() const { return m_bytesPerElement; }

	private:
		DeviceBufferImage(const ImageDescriptor& descriptor, bool zeroFill);
		/// A view of a host image's samples (CPU device layer only).
		explicit DeviceBufferImage(std::shared_ptr<const MemImage> host);

		ImageDescriptor m_descriptor;
		/// The host image whose memory this views; null when the memory is this object's own.
		std::shared_ptr<const MemImage> m_viewed;
		void* m_pointer = nullptr;
		std::size_t m_rowPitch = 0;
		int m_bytesPerElement = 0;
	};
}
