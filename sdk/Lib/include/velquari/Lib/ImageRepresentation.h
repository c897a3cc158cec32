#pragma once

#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/Lib/MemImage.h>

#include <memory>

namespace Velquari
{
	/// A copy of an image's samples kept outside host memory (a CUDA device buffer, a GL
	/// texture). A `SharedImage` holds any number of them next to its host copy.
	class ImageRepresentation
	{
	public:
		virtual ~ImageRepresentation() = default;
		virtual const ImageDescriptor& descriptor() const = 0;
		/// The samples in a new host image; waits for pending device work on them first.
		virtual std::unique_ptr<MemImage> download() const = 0;
	};
}
