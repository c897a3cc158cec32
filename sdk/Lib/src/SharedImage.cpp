#include <velquari/Lib/SharedImage.h>

#include <stdexcept>

namespace Velquari
{
	SharedImage::SharedImage(std::unique_ptr<MemImage> image) : m_mem(std::move(image))
	{
		if (!m_mem)
			throw std::invalid_argument("SharedImage: the image is null");
	}

	SharedImage::SharedImage(const SharedImage& other) : m_mem(other.m_mem->clone()), m_components(other.m_components)
	{
	}

	SharedImage::~SharedImage() = default;
}
