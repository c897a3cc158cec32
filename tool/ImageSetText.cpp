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
			default: return fmt::format("pixel type {}", pixelType);
		}
	}

	std::string describe(const ImageDescriptor& d)
	{
		return fmt::format("{}, {} channel{}, {} x {} x {}, spacing {} x {} x {} mm", pixelTypeName(d.pixelType),
		                   d.channels, d.channels == 1 ? "" : "s", d.width, d.height, d.slices, d.spacing.x(),
		                   d.spacing.y(), d.spacing.z());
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

	std::string describe(const SharedImageSet& set)
	{
		std::string text = fmt::format("name: {}\nkind: {}\nmodality: {}\n", set.name(), set.kind(), set.modality());
		for (const auto& [key, value] : set.properties())
			text += fmt::format("property: {} = {}\n", key, value);
		text += fmt::format("set components: {}\nimages: {}\n", componentIds(set.components()), set.size());
		for (int i = 0; i < set.size(); ++i)
		{
			const auto image = set.get(i);
			text += fmt::format("image {}: {}; components: {}; mask: {}\n", i, describe(image->descriptor()),
			                    componentIds(image->components()), image->mask() ? "yes" : "none");
			if (const std::optional<ImageExtent> extent = placeImage(*image, set))
				text += fmt::format("image {} lies at: lateral {:.3f} to {:.3f} mm, depth {:.3f} to {:.3f} mm "
				                    "(pixel edges, from its frame geometry)\n",
				                    i, extent->left, extent->right, extent->top, extent->bottom);
		}
		return text;
	}
}
