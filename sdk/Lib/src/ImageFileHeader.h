#pragma once

// The XML header of the host's image file: what it holds, shared by the writer and the reader.
// The layout itself is documented in sdk/Lib/ImageFileFormat.md.

#include <velquari/Core/Properties.h>
#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/SharedImageSet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Velquari::detail::ImageFileHeader
{
	constexpr int version = 1;
	/// Magic (4 bytes) and header length (uint32).
	constexpr std::uint64_t prefixSize = 8;
	constexpr std::uint64_t alignment = ImageFile::alignment;

	constexpr std::uint64_t alignUp(std::uint64_t offset) { return (offset + alignment - 1) / alignment * alignment; }

	// Keys of the root block.
	inline const std::string rootName = "QXF";
	inline const std::string keyVersion = "version";
	inline const std::string keyKind = "kind";
	inline const std::string keyModality = "modality";
	inline const std::string keyName = "name";
	inline const std::string keyFocus = "focus";
	inline const std::string keySelection = "selection";
	inline const std::string blockProperties = "properties";
	inline const std::string blockComponents = "components";
	inline const std::string blockImage = "image";
	// Keys of an "image" block.
	inline const std::string keyPixelType = "pixelType";
	inline const std::string keyChannels = "channels";
	inline const std::string keyWidth = "width";
	inline const std::string keyHeight = "height";
	inline const std::string keySlices = "slices";
	inline const std::string keySpacing = "spacing";
	inline const std::string keyShift = "shift";
	inline const std::string keyScale = "scale";
	inline const std::string keyTimestamp = "timestamp";
	// An image's own modality uses keyModality.
	inline const std::string keyOffset = "offset";
	inline const std::string keyLength = "length";
	/// The first sample of the pixels that hold no value (an image with an intensity mask).
	inline const std::string keyMaskedValue = "maskedValue";

	/// Why an image of `d`'s shape cannot be in a file (see ImageFile::maxExtent), or empty.
	std::string shapeRefusal(const ImageDescriptor& d);

	/// Why no image file holds an image described by `d` (an unknown pixel type, a negative extent,
	/// no channel, or a shape out of bounds), or empty: the rule readers apply to every image.
	std::string descriptorRefusal(const ImageDescriptor& d);

	/// Byte size of the samples of `d`, or false when it overflows 64 bits (or has a negative extent).
	bool checkedByteSize(const ImageDescriptor& d, std::uint64_t& bytes);

	/// What the header says of an image besides its components.
	struct ImageFields
	{
		ImageDescriptor descriptor;
		int modality = 0;
		double timestamp = 0;
		std::uint64_t length = 0;
		/// The value an `IntensityMask` of the image's pixel type masks, when the image has one.
		std::optional<double> maskedValue;
	};
	ImageFields imageFields(const SharedImage& image, double timestamp);
	/// Adds a block with `fields` (its samples at `offset` in the data section) to `root`, without
	/// components; returns it.
	Properties* addImageFields(Properties& root, const ImageFields& fields, std::uint64_t offset);
	/// Adds a "components" block holding the configuration of each of `components` to `parent`.
	/// Throws std::runtime_error when a component cannot be saved.
	void addComponents(const DataComponentList& components, Properties& parent);

	/// The header's root with the set's own fields, properties and components, without images.
	/// Throws std::runtime_error when a component cannot be saved.
	Properties headerRoot(const SharedImageSet& set);
	/// Adds the block of `image` (its samples at `offset` in the data section) to `root`; returns it.
	/// Throws std::runtime_error when a component cannot be saved.
	Properties* addImageBlock(Properties& root, const SharedImage& image, double timestamp, std::uint64_t offset);

	/// How many of the latest distinct blocks a block is compared with: the cost per image stays
	/// the same however long the file.
	constexpr std::size_t distinctLookBack = 16;
	/// The index of `block` in `distinct`, where it is appended unless one of the latest
	/// `distinctLookBack` there equals it: a recording's frames mostly share their components,
	/// which are then kept once.
	std::size_t distinctIndex(std::vector<Properties>& distinct, Properties block);
}
