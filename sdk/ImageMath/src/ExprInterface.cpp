/*
 * Pushes filter and wrap settings down to every child node, starts a naming pass, merges several
 * image descriptors into one output descriptor, and builds the GLSL text of the add operation.
 */
#include <velquari/ImageMath/ExprInterface.h>
#include <velquari/ImageMath/ImgOps.h>
#include <velquari/Lib/PixelType.h>

#include <algorithm>

namespace Velquari::ImageMath
{
	namespace internal
	{
		bool GlExprInterface::setMagFilter(MagFilter filter)
		{
			bool changed = false;
			// The child call comes before the || so that it never short-circuits once a sibling
			// has reported a change: every child gets the filter.
			for (GlExprInterface* child : children())
				changed = child->setMagFilter(filter) || changed;
			return changed;
		}

		bool GlExprInterface::setWrap(Wrap wrap)
		{
			bool changed = false;
			for (GlExprInterface* child : children())
				changed = child->setWrap(wrap) || changed;
			return changed;
		}

		const ExprInterface& GlExprInterface::exprInterface() const
		{
			// Every node derives from both faces, so the complete object has the tree side.
			return dynamic_cast<const ExprInterface&>(*this);
		}

		void tagAndAssignNamesHelper(const GlExprInterface& node, const std::string& prefix)
		{
			// Fresh maps for each pass, so numbering restarts at 0 and no name left from an
			// earlier pass is adopted.
			NameMap names;
			CounterMap counters;
			node.tagAndAssignNames(names, counters, prefix);
		}

		namespace
		{
			// Rank for the widest pixel type: floats above integers, then by size.
			int widthRank(int pixelType)
			{
				const bool isFloat = pixelType == PixelType::Float || pixelType == PixelType::Double ||
				                     pixelType == PixelType::HalfFloat;
				// The +16 ranks a float type above an integer type whenever their sizes differ by
				// less than 16.
				return (isFloat ? 16 : 0) + pixelTypeSize(pixelType);
			}
		}

		ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool widestPixelType,
		                                        std::optional<int> pixelType)
		{
			if (descriptors.empty())
				return {};
			ImageDescriptor result = descriptors.front();
			// Extents and channel count each take their own maximum over all inputs, so 640x480
			// and 320x720 give 640x720; a pixel type replaces the current one only when strictly
			// wider, so ties keep the earlier one.
			for (const ImageDescriptor& d : descriptors)
			{
				result.width = std::max(result.width, d.width);
				result.height = std::max(result.height, d.height);
				result.slices = std::max(result.slices, d.slices);
				result.channels = std::max(result.channels, d.channels);
				if (widestPixelType && widthRank(d.pixelType) > widthRank(result.pixelType))
					result.pixelType = d.pixelType;
			}
			if (pixelType)
				result.pixelType = *pixelType;
			return result;
		}
	}

	namespace ImgOps
	{
		std::string add::evalString(const std::string& a, const std::string& b) const
		{
			std::string text;
			// The 5 covers the two pairs of parentheses and the plus sign; the parentheses keep
			// each operand's precedence intact.
			text.reserve(a.size() + b.size() + 5);
			text.append("(").append(a).append(")+(").append(b).append(")");
			return text;
		}
	}
}
