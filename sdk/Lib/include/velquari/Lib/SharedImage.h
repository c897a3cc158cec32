#pragma once

#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/MemImage.h>

#include <memory>

namespace Velquari
{
	/// One image of a set: its samples (host memory here; GPU copies are added by the
	/// GL and CUDA layers) and its own data components.
	class SharedImage
	{
	public:
		/// Throws std::invalid_argument for a null image.
		explicit SharedImage(std::unique_ptr<MemImage> image);
		/// Deep copy: samples and components.
		SharedImage(const SharedImage& other);
		~SharedImage();

		const ImageDescriptor& descriptor() const { return m_mem->descriptor(); }
		MemImage& mem() { return *m_mem; }
		const MemImage& mem() const { return *m_mem; }

		DataComponentList& components() { return m_components; }
		const DataComponentList& components() const { return m_components; }

	private:
		std::unique_ptr<MemImage> m_mem;
		DataComponentList m_components;
	};
}
