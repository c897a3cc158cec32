#pragma once

#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/ImageRepresentation.h>
#include <velquari/Lib/Mask.h>
#include <velquari/Lib/MemImage.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace Velquari
{
	/// One image of a set: its samples, held in host memory and/or in other representations
	/// (CUDA device buffers, GL textures), its own data components and an optional mask.
	///
	/// All copies that exist are in sync: `assign` replaces the content and drops every other
	/// copy; `mem` downloads the host copy from a representation on first use (once, also when
	/// several threads ask at the same time). Writing samples through `mem` does not update
	/// the other representations: code that writes in place calls `assign` (or drops them)
	/// instead. The sample accessors are thread-safe, but the references they return are valid
	/// only until the next `assign`; the component list is not thread-safe (it belongs to the
	/// image's owner).
	class SharedImage
	{
	public:
		/// Throws std::invalid_argument for a null image.
		explicit SharedImage(std::unique_ptr<MemImage> image);
		/// An image whose only copy lives in `representation`; throws for null.
		explicit SharedImage(std::shared_ptr<ImageRepresentation> representation);
		/// A literal null is refused like a null image (std::invalid_argument).
		explicit SharedImage(std::nullptr_t) : SharedImage(std::unique_ptr<MemImage>()) {}
		/// Deep copy: samples (as a host copy), components, mask and modality.
		SharedImage(const SharedImage& other);
		SharedImage& operator=(const SharedImage&) = delete;
		~SharedImage();

		const ImageDescriptor& descriptor() const;

		/// The host copy, downloaded from a representation when there is none yet.
		MemImage& mem();
		const MemImage& mem() const;
		/// Whether a host copy exists now (no download).
		bool hasMem() const;
		/// The host copy as a shared pointer (downloaded like `mem`), so that it outlives a later
		/// `assign` for the holder.
		std::shared_ptr<MemImage> sharedMem();
		std::shared_ptr<const MemImage> sharedMem() const;
		/// Marks the host copy as the newest after it was written in place: every other copy is dropped.
		void setDirtyMem();

		/// The first representation of type R, or null.
		template <class R>
		std::shared_ptr<R> representation() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			for (const auto& r : m_representations)
				if (auto typed = std::dynamic_pointer_cast<R>(r))
					return typed;
			return nullptr;
		}
		/// Adds a copy of the current content (for instance an upload to the GPU).
		void addRepresentation(std::shared_ptr<ImageRepresentation> representation);

		/// Replaces the content; every other copy is dropped. Throws std::invalid_argument for null.
		void assign(std::unique_ptr<MemImage> image);
		void assign(std::shared_ptr<ImageRepresentation> representation);
		void assign(std::nullptr_t) { assign(std::unique_ptr<MemImage>()); }

		/// A new image with the same components, mask and modality. With `shareContent` it holds the same
		/// copies (cheap: writes through an existing host copy show on both sides until one of
		/// them `assign`s; a host copy downloaded later belongs to the side that downloaded it),
		/// else a deep host copy.
		std::shared_ptr<SharedImage> clone(bool shareContent) const;

		DataComponentList& components() { return m_components; }
		const DataComponentList& components() const { return m_components; }

		const std::shared_ptr<Mask>& mask() const { return m_mask; }
		void setMask(std::shared_ptr<Mask> mask) { m_mask = std::move(mask); }

		/// The host's modality number of this image (0 by default; 4: ultrasound channel data).
		int modality() const { return m_modality; }
		void setModality(int modality) { m_modality = modality; }

	private:
		SharedImage() = default;
		MemImage& memLocked() const;

		mutable std::mutex m_mutex;
		ImageDescriptor m_descriptor;
		mutable std::shared_ptr<MemImage> m_mem;
		std::vector<std::shared_ptr<ImageRepresentation>> m_representations;
		DataComponentList m_components;
		std::shared_ptr<Mask> m_mask;
		int m_modality = 0;
	};
}
