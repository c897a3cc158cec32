#pragma once

#include <velquari/Lib/Data.h>

#include <vector>

namespace Velquari
{
	class ImageStream;
	class SharedImageSet;

	/// The data a user selected for an algorithm; the list does not own its items.
	class DataList
	{
	public:
		DataList() = default;
		DataList(std::initializer_list<Data*> items) : m_items(items) {}

		void add(Data* item) { m_items.push_back(item); }
		int size() const { return int(m_items.size()); }
		Data* at(int i) const { return m_items.at(std::size_t(i)); }
		const std::vector<Data*>& items() const { return m_items; }

		/// Image sets of that kind (0: any) and modality (-1: any), in order.
		std::vector<SharedImageSet*> getImages(int kind = 0, int modality = -1) const;

		/// Image streams of that kind (0: any), in order: the items of type `Data::Type::Stream`
		/// whose dynamic type is an `S`. Image streams live in the host's stream library: callers
		/// include <velquari/Stream/ImageStream.h>, so this library does not depend on it.
		template <class S = ImageStream>
		std::vector<S*> getImageStreams(int kind = 0) const
		{
			std::vector<S*> streams;
			for (Data* item : m_items)
				if (item && item->dataType() == Data::Type::Stream)
					if (auto* stream = dynamic_cast<S*>(item); stream && (kind == 0 || stream->kind() == kind))
						streams.push_back(stream);
			return streams;
		}

	private:
		std::vector<Data*> m_items;
	};
}
