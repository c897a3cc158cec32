/*
 * Holds one image in up to two forms, a host copy and a list of other representations, all guarded
 * by one mutex. memLocked downloads the host copy lazily from the first representation.
 * setDirtyMem drops the representations once the host copy has changed, and assign replaces
 * whichever form was there. clone either deep-copies the host data or shares the same host copy
 * and representations.
 */
#include <velquari/Lib/SharedImage.h>

#include <stdexcept>

namespace Velquari
{
	SharedImage::SharedImage(std::unique_ptr<MemImage> image)
	{
		assign(std::move(image));
	}

	SharedImage::SharedImage(std::shared_ptr<ImageRepresentation> representation)
	{
		assign(std::move(representation));
	}

	SharedImage::SharedImage(const SharedImage& other)
	    : m_components(other.m_components), m_mask(other.m_mask), m_modality(other.m_modality)
	{
		std::lock_guard<std::mutex> lock(other.m_mutex);
		m_descriptor = other.m_descriptor;
		// The copy holds only a host copy: other downloads one first if it had none, and no
		// representation is carried over.
		m_mem = other.memLocked().clone();
	}

	SharedImage::~SharedImage() = default;

	const ImageDescriptor& SharedImage::descriptor() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// A host copy may carry a spacing set after creation; it is the reference when present.
		return m_mem ? m_mem->descriptor() : m_descriptor;
	}

	MemImage& SharedImage::memLocked() const
	{
		// The first caller downloads and later callers reuse the result; callers must already hold
		// m_mutex.
		if (!m_mem)
		{
			// Constructors and assign guarantee at least one copy.
			std::unique_ptr<MemImage> downloaded = m_representations.front()->download();
			if (!downloaded)
				throw std::runtime_error("SharedImage: the image could not be downloaded to host memory");
			m_mem = std::move(downloaded);
		}
		return *m_mem;
	}

	MemImage& SharedImage::mem()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return memLocked();
	}

	const MemImage& SharedImage::mem() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return memLocked();
	}

	bool SharedImage::hasMem() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_mem != nullptr;
	}

	std::shared_ptr<MemImage> SharedImage::sharedMem()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Ensures a host copy exists before sharing its pointer.
		memLocked();
		return m_mem;
	}

	std::shared_ptr<const MemImage> SharedImage::sharedMem() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		memLocked();
		return m_mem;
	}

	void SharedImage::setDirtyMem()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		memLocked();
		// After this the host copy is the only valid form of the image.
		m_representations.clear();
	}

	void SharedImage::addRepresentation(std::shared_ptr<ImageRepresentation> representation)
	{
		if (!representation)
			throw std::invalid_argument("SharedImage: the representation is null");
		std::lock_guard<std::mutex> lock(m_mutex);
		m_representations.push_back(std::move(representation));
	}

	void SharedImage::assign(std::unique_ptr<MemImage> image)
	{
		if (!image)
			throw std::invalid_argument("SharedImage: the image is null");
		std::lock_guard<std::mutex> lock(m_mutex);
		// The descriptor is cached for when the host copy is gone.
		m_descriptor = image->descriptor();
		m_mem = std::move(image);
		m_representations.clear();
	}

	void SharedImage::assign(std::shared_ptr<ImageRepresentation> representation)
	{
		if (!representation)
			throw std::invalid_argument("SharedImage: the representation is null");
		std::lock_guard<std::mutex> lock(m_mutex);
		m_descriptor = representation->descriptor();
		m_mem.reset();
		// The representation becomes the only form; the host copy is downloaded again on demand.
		m_representations.assign(1, std::move(representation));
	}

	std::shared_ptr<SharedImage> SharedImage::clone(bool shareContent) const
	{
		if (!shareContent)
			return std::make_shared<SharedImage>(*this);
		std::shared_ptr<SharedImage> copy(new SharedImage());
		std::lock_guard<std::mutex> lock(m_mutex);
		copy->m_descriptor = m_descriptor;
		// Shared pointers, so changes to the host data show in both images.
		copy->m_mem = m_mem;
		copy->m_representations = m_representations;
		copy->m_components = m_components;
		copy->m_mask = m_mask;
		copy->m_modality = m_modality;
		return copy;
	}
}
