/*
 * Turns image headers into readable text: pixelTypeName and describe summarise one descriptor,
 * componentIds joins component ids, and describeFields and describeImage build the set's lines and
 * each image's line. Both whole-set forms share these helpers, so a loaded SharedImageSet and a
 * file opened only for its header print the same lines; the file form prints as it goes instead of
 * returning a string.
 */
#include "ImageSetText.h"

#include "DisplayImage.h"

#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

namespace Velquari::Tool
{
	std::string pixelTypeName(int pixelType)
	{
		switch (pixelType)
		{
			case PixelType::Int8: return "int8";
			case PixelType::UInt8: return "uint8";
			case PixelType::Int16: return "int16";
			case PixelType::UInt16: return "uint16";
			case PixelType::Int32: return "int32";
			case PixelType::UInt32: return "uint32";
			case PixelType::Float: return "float";
			case PixelType::Double: return "double";
			case PixelType::HalfFloat: return "half float";
			// An unlisted code still prints, as its number: 42 gives "pixel type 42".
			default: return fmt::format("pixel type {}", pixelType);
		}
	}

	std::string describe(const ImageDescriptor& d) { return describe(d, std::nullopt); }

	std::string describe(const ImageDescriptor& d, const std::optional<LateralSpacing>& lateral)
	{
		// Only x can change: 0.5 with degrees set gives "0.5 degrees", and 0.150004 without gives
		// "0.15" (four significant digits). With no lateral spacing the descriptor's x prints in
		// full, while y and z always come from the descriptor.
		const std::string x = !lateral            ? fmt::format("{}", d.spacing.x())
		                      : lateral->degrees ? fmt::format("{:.4g} degrees", lateral->value)
		                                         : fmt::format("{:.4g}", lateral->value);
		// The plural s is dropped only for exactly one channel, so 0 gives "0 channels".
		return fmt::format("{}, {} channel{}, {} x {} x {}, spacing {} x {} x {} mm", pixelTypeName(d.pixelType),
		                   d.channels, d.channels == 1 ? "" : "s", d.width, d.height, d.slices, x, d.spacing.y(),
		                   d.spacing.z());
	}

	std::string componentIds(const DataComponentList& components)
	{
		if (components.empty())
			return "none";
		std::string ids;
		for (int i = 0; i < components.size(); ++i)
			ids += (i ? ", " : "") + components.at(i)->id();
		return ids;
	}

	namespace
	{
		/// The lines before the images'.
		std::string describeFields(const SharedImageSet& set, int images)
		{
			std::string text = fmt::format("name: {}\nkind: {}\nmodality: {}\n", set.name(), set.kind(), set.modality());
			for (const auto& [key, value] : set.properties())
				text += fmt::format("property: {} = {}\n", key, value);
			// The image count is passed in rather than read from the set, so the file form can
			// give its header's count.
			text += fmt::format("set components: {}\nimages: {}\n", componentIds(set.components()), images);
			return text;
		}

		/// The image's line, and where it lies in mm when a frame geometry places it.
		std::string describeImage(int index, const ImageDescriptor& descriptor, const DataComponentList& components,
		                          const DataComponentList& setComponents, bool masked)
		{
			const std::optional<LateralSpacing> lateral = prescanLateralSpacing(descriptor, components, setComponents);
			std::string text = fmt::format("image {}: {}; components: {}; mask: {}\n", index, describe(descriptor, lateral),
			                               componentIds(components), masked ? "yes" : "none");
			if (const std::optional<ImageExtent> extent = placeImage(descriptor, components, setComponents))
				text += fmt::format("image {} lies at: lateral {:.3f} to {:.3f} mm, depth {:.3f} to {:.3f} mm "
				                    "(pixel edges, from its frame geometry)\n",
				                    index, extent->left, extent->right, extent->top, extent->bottom);
			return text;
		}
	}

	std::string describe(const SharedImageSet& set)
	{
		std::string text = describeFields(set, set.size());
		for (int i = 0; i < set.size(); ++i)
		{
			const auto image = set.get(i);
			text += describeImage(i, image->descriptor(), image->components(), set.components(),
			                      image->mask() != nullptr);
		}
		return text;
	}

	void describe(const ImageFileReader& file, std::FILE* out)
	{
		// Each image's lines are printed as soon as they are built, so only one image's text is
		// held at a time.
		fmt::print(out, "{}", describeFields(file.fields(), file.images()));
		for (int i = 0; i < file.images(); ++i)
			fmt::print(out, "{}",
			           describeImage(i, file.descriptor(i), file.components(i), file.fields().components(),
			                         file.maskedValue(i).has_value()));
	}
}
