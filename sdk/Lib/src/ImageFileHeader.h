#pragma once

// The XML header of the host's image file: what it holds, shared by the writer and the reader.
// The layout itself is documented in sdk/Lib/ImageFileFormat.md.

#include <velquari/Core/Properties.h>
#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/Lib/ImageFile.h>

#include <cstdint>
#include <string>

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

	/// Byte size of the samples of `d`, or false when it overflows 64 bits (or has a negative extent).
	bool checkedByteSize(const ImageDescriptor& d, std::uint64_t& bytes);
}
