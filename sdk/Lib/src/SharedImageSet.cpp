/*
 * Holds an ordered list of shared images plus a timestamp list that is kept the same length as it,
 * along with the set's kind, modality, name, selection, components and properties. The copy
 * constructor builds a new SharedImage from each source image, so the two sets never hold the same
 * image objects. Assignment builds that copy first and then takes its members. Frame accessors
 * throw std::out_of_range for a bad index, while `get` returns null instead.
 */
#include <velquari/Lib/SharedImageSet.h>

#include <stdexcept>

namespace Velquari
{
	SharedImageSet::SharedImageSet(const SharedImageSet& other)
	    : Data(other),
	      m_kind(other.m_kind),
	      m_modality(other.m_modality),
	      m_name(other.m_name),
	      m_timestamps(other.m_timestamps),
	      m_selection(other.m_selection),
	      m_components(other.m_components),
	      m_properties(other.m_properties)
	{
		// Reserving first means the loop never reallocates; each new SharedImage is constructed
		// from the source image, not shared with it.
		m_images.reserve(other.m_images.size());
		for (const auto& image : other.m_images)
			m_images.push_back(std::make_shared<SharedImage>(*image));
	}

	SharedImageSet& SharedImageSet::operator=(const SharedImageSet& other)
	{
		// Copy first: a failed copy leaves this set as it was.
		SharedImageSet copy(other);
		m_kind = copy.m_kind;
		m_modality = copy.m_modality;
		// Swapping moves the copy's members into this set, and the temporary destroys the old
		// contents when the function returns.
		m_name.swap(copy.m_name);
		m_images.swap(copy.m_images);
		m_timestamps.swap(copy.m_timestamps);
		m_selection = copy.m_selection;
		m_components = std::move(copy.m_components);
		std::swap(m_properties, copy.m_properties);
		return *this;
	}

	SharedImageSet::~SharedImageSet() = default;

	void SharedImageSet::add(std::shared_ptr<SharedImage> image)
	{
		if (!image)
			throw std::invalid_argument("SharedImageSet: cannot add a null image");
		// The timestamp first, taken back if the image cannot follow: the two stay in step, and
		// both grow geometrically (a reserve of one more on every add copied the whole list).
		m_timestamps.push_back(0.0);
		try
		{
			m_images.push_back(std::move(image));
		}
		catch (...)
		{
			// Without this pop, a failed image push would leave one more timestamp than images and
			// shift every later frame's time.
			m_timestamps.pop_back();
			throw;
		}
	}

	void SharedImageSet::clearImages()
	{
		m_images.clear();
		m_timestamps.clear();
	}

	double SharedImageSet::timestamp(int i) const
	{
		if (i < 0 || i >= size())
			throw std::out_of_range("SharedImageSet: frame index out of range");
		return m_timestamps[std::size_t(i)];
	}

	void SharedImageSet::setTimestamp(int i, double seconds)
	{
		if (i < 0 || i >= size())
			throw std::out_of_range("SharedImageSet: frame index out of range");
		m_timestamps[std::size_t(i)] = seconds;
	}

	int SharedImageSet::kindOfImages() const
	{
		// An empty set reports kind 0.
		if (m_images.empty())
			return 0;
		bool volume = false;
		for (const auto& image : m_images)
			volume = volume || image->descriptor().slices > 1;
		const bool several = m_images.size() > 1;
		// Kind 1 is a single 2D image, 2 a single volume, 3 several 2D images and 4 several images
		// with at least one volume; three images where one has 5 slices give 4.
		return volume ? (several ? 4 : 2) : (several ? 3 : 1);
	}

	std::shared_ptr<SharedImage> SharedImageSet::get(int i) const
	{
		if (i < 0 || i >= size())
			return nullptr;
		return m_images[std::size_t(i)];
	}

	DataComponentList& SharedImageSet::components(int i)
	{
		if (i < 0 || i >= size())
			throw std::out_of_range("SharedImageSet: frame index out of range");
		return m_images[std::size_t(i)]->components();
	}

	const DataComponentList& SharedImageSet::components(int i) const
	{
		// Reuses the non-const overload, which does not change the set itself.
		return const_cast<SharedImageSet*>(this)->components(i);
	}
}
