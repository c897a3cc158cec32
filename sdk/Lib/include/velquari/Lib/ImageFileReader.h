#pragma once

#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/Lib/SharedImageSet.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Velquari
{
	/// Reads an image file (".qxf", see ImageFile.h) image by image, for files larger than memory
	/// holds: `open` reads the header and checks every image's shape and place against the bytes
	/// the file really has (nothing is allocated for samples), so what it describes is then there
	/// to read; `read` takes the samples of one image.
	///
	/// Components are recreated through `DataComponentFactory`: the set's in `open`, an image's
	/// when it is read; an unknown id, or a component whose `configure` throws, is skipped with a
	/// warning in category "ImageFile". Errors return false or null with the reason, the file's
	/// path first; nothing throws. Not thread-safe: one thread at a time.
	class ImageFileReader
	{
	public:
		ImageFileReader();
		~ImageFileReader();
		ImageFileReader(const ImageFileReader&) = delete;
		ImageFileReader& operator=(const ImageFileReader&) = delete;

		bool open(const std::string& path, std::string* error = nullptr);
		/// `open` for a regular file the caller opened (read through a duplicate of `fd`, which the
		/// caller may close); `name` stands for its path in messages.
		bool openDescriptor(int fd, const std::string& name, std::string* error = nullptr);
		/// `open` for the bytes of a whole file in memory, which must outlive the reader.
		bool openBytes(const std::string& bytes, std::string* error = nullptr);

		/// The set's kind, modality, name, selection, properties and components, without images
		/// (an empty set before a file is open).
		const SharedImageSet& fields() const;
		/// Images in the file.
		int images() const;
		/// What the header says of image `index` (0 <= index < images()).
		const ImageDescriptor& descriptor(int index) const;
		int modality(int index) const;
		/// The value that marks masked pixels of image `index` (its intensity mask; NaN for NaN);
		/// empty for an image without a mask.
		std::optional<double> maskedValue(int index) const;
		/// Acquisition time, s.
		double timestamp(int index) const;
		/// Bytes of the samples of image `index`.
		std::uint64_t byteSize(int index) const;
		/// The components of image `index`, recreated from the header.
		DataComponentList components(int index) const;

		/// Image `index` with its samples, components and modality; null with the reason when the
		/// samples cannot be read.
		std::shared_ptr<SharedImage> read(int index, std::string* error = nullptr);

	private:
		struct Contents;
		std::unique_ptr<Contents> m_contents;
	};
}
