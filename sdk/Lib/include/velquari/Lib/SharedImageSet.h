#pragma once

#include <velquari/Lib/Data.h>
#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/SharedImage.h>
#include <velquari/Lib/detail/PropertyList.h>

#include <memory>
#include <string>
#include <vector>

namespace Velquari
{
	/// Which frames of a set are selected, and the one in focus.
	class Selection
	{
	public:
		int focus() const { return m_focus; }
		void setFocus(int index) { m_focus = index; }
		const std::vector<int>& indices() const { return m_indices; }
		void setIndices(std::vector<int> indices) { m_indices = std::move(indices); }

	private:
		int m_focus = 0;
		std::vector<int> m_indices;
	};

	/// A set of images (frames) with a kind, a modality, a selection and set-wide components.
	/// Kinds are the host's numbers (1 to 4 are the image kinds processing accepts);
	/// modality 4 marks ultrasound channel data.
	class SharedImageSet : public Data
	{
	public:
		SharedImageSet() = default;
		/// Deep copy: images (samples and components), timestamps and set components.
		SharedImageSet(const SharedImageSet& other);
		/// Deep, like the copy constructor: the two sets never share images.
		SharedImageSet& operator=(const SharedImageSet& other);
		~SharedImageSet() override;

		Type dataType() const override { return Type::ImageSet; }
		int kind() const override { return m_kind; }
		void setKind(int kind) { m_kind = kind; }
		int modality() const override { return m_modality; }
		void setModality(int modality) { m_modality = modality; }
		const std::string& name() const { return m_name; }
		void setName(std::string name) { m_name = std::move(name); }

		int size() const { return int(m_images.size()); }
		/// Appends a frame with timestamp 0; throws std::invalid_argument for a null image.
		void add(std::shared_ptr<SharedImage> image);
		/// Removes every frame (image and timestamp); the set's description (kind, modality, name,
		/// selection, set components, properties) stays.
		void clearImages();
		/// Frame i, or null when out of range.
		std::shared_ptr<SharedImage> get(int i) const;
		const std::vector<std::shared_ptr<SharedImage>>& images() const { return m_images; }

		/// Acquisition time of frame i in s (0 unless set); throws std::out_of_range for a bad index.
		double timestamp(int i) const;
		void setTimestamp(int i, double seconds);

		Selection& selection() { return m_selection; }
		const Selection& selection() const { return m_selection; }
		/// Frame index -1 stands for the selection's focus.
		int resolveIndex(int index) const { return index == -1 ? m_selection.focus() : index; }

		/// Components of the whole set.
		DataComponentList& components() { return m_components; }
		const DataComponentList& components() const { return m_components; }
		/// Components of frame i (the frame's own); throws std::out_of_range for a bad index.
		DataComponentList& components(int i);
		const DataComponentList& components(int i) const;

		/// Free-form set properties the host keeps with the set ("topDown"...), in the order their
		/// keys were first set; setting a key again replaces its value in place.
		void setProperty(const std::string& key, const std::string& value) { m_properties.set(key, value); }
		/// The value of `key`, or null.
		const std::string* property(const std::string& key) const { return m_properties.find(key); }
		const std::vector<std::pair<std::string, std::string>>& properties() const { return m_properties.entries(); }

		/// The host's kind of a set made of these images, whatever `kind()` holds: 1 for one 2-D
		/// image, 3 for several, 2 for one 3-D image (more than one slice), 4 for several (any
		/// 3-D image counts); 0 for none.
		int kindOfImages() const;

	private:
		int m_kind = 0;
		int m_modality = 0;
		std::string m_name;
		std::vector<std::shared_ptr<SharedImage>> m_images;
		/// One per image, in step with m_images.
		std::vector<double> m_timestamps;
		Selection m_selection;
		DataComponentList m_components;
		detail::PropertyList<> m_properties;
	};
}
