#pragma once

#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/SharedImage.h>

#include <memory>
#include <utility>

namespace Velquari
{
	/// An algorithm that can process images one at a time; every executor relies on it.
	class SequentialImageProcessor
	{
	public:
		using Result = std::pair<std::shared_ptr<SharedImage>, DataComponentList>;

		virtual ~SequentialImageProcessor() = default;
		/// Processes one image with its components (the image's own and its set's). A null image
		/// with an empty list reports failure. May run on several threads at once.
		virtual Result processImage(std::shared_ptr<SharedImage> image, const DataComponentList& components) const = 0;

		void setSequentialMode(bool on) { m_sequentialMode = on; }
		bool isSequentialMode() const { return m_sequentialMode; }

	private:
		bool m_sequentialMode = false;
	};
}
