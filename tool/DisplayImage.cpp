/*
 * Turns a shared image into what the tool draws, and places it in millimetres. displayMagnitude
 * and bmodeImage read slice 0 pixel by pixel, and hasValidPixel reads every slice. Each of them
 * asks the image's mask about each pixel, passing that pixel's samples. Placement goes through one
 * frame geometry, found among the image's components before the set's. placeByGeometry turns that
 * geometry into an extent and prescanLateralSpacing into a column spacing. When no geometry places
 * the image, bmodeImage falls back to an extent scaled by the pixel spacing.
 */
#include "DisplayImage.h"

#include <velquari/Lib/PixelType.h>
#include <velquari/US/FrameGeometry.h>
#include <velquari/US/FrameGeometryMetadata.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velquari::Tool
{
	std::unique_ptr<MemImage> displayMagnitude(const SharedImage& image)
	{
		const MemImage& mem = image.mem();
		const ImageDescriptor& in = mem.descriptor();
		ImageDescriptor outDescriptor(PixelType::Float, in.width, in.height, 1, 1);
		outDescriptor.spacing = in.spacing;
		auto out = std::make_unique<TypedImage<float>>(outDescriptor);
		const Mask* mask = image.mask().get();

		// visitPixelType reports whether it found a sample type for the pixel type; without one,
		// the partly built output is dropped and null returned.
		const bool typed = visitPixelType(in.pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			const T* samples = static_cast<const T*>(mem.data());
			for (int y = 0; y < in.height; ++y)
				for (int x = 0; x < in.width; ++x)
				{
					// Samples are interleaved: index gives the pixel number, which is multiplied
					// by the channel count to reach the pixel's first sample.
					const T* pixel = samples + in.index(x, y, 0) * std::size_t(in.channels);
					if (mask && mask->maskValue(x, y, 0, pixel) == 0)
					{
						out->at(x, y) = std::numeric_limits<float>::quiet_NaN();
						continue;
					}
					// Summing in double keeps integer samples from overflowing. Two channels 3 and
					// 4 give sqrt(9 + 16) = 5, and one channel of -7 gives 7.
					double sum = 0;
					for (int k = 0; k < in.channels; ++k)
						sum += double(pixel[k]) * double(pixel[k]);
					out->at(x, y) = float(std::sqrt(sum));
				}
		});
		if (!typed)
			return nullptr;
		return out;
	}

	bool hasValidPixel(const SharedImage& image)
	{
		const MemImage& mem = image.mem();
		const ImageDescriptor& d = mem.descriptor();
		const Mask* mask = image.mask().get();
		// Stays true when visitPixelType finds no sample type, so pixels it cannot read are not
		// judged empty.
		bool valid = true;
		visitPixelType(d.pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			const T* samples = static_cast<const T*>(mem.data());
			// The loops stop at the first unmasked pixel with a non-NaN channel. Integer samples
			// are never NaN, so any unmasked integer pixel counts.
			valid = false;
			for (int z = 0; z < d.slices && !valid; ++z)
				for (int y = 0; y < d.height && !valid; ++y)
					for (int x = 0; x < d.width && !valid; ++x)
					{
						const T* pixel = samples + d.index(x, y, z) * std::size_t(d.channels);
						if (mask && mask->maskValue(x, y, z, pixel) == 0)
							continue;
						for (int k = 0; k < d.channels && !valid; ++k)
							valid = !std::isnan(double(pixel[k]));
					}
		});
		return valid;
	}

	namespace
	{
		const FrameGeometry* frameGeometry(const DataComponentList& imageComponents,
		                                   const DataComponentList& setComponents)
		{
			// The image's own metadata wins. Metadata that holds no geometry is skipped, not taken
			// as the answer.
			for (const DataComponentList* list : {&imageComponents, &setComponents})
				if (const auto* metadata = list->getExact<FrameGeometryMetadata>())
					if (metadata->frameGeometry())
						return metadata->frameGeometry();
			return nullptr;
		}

		bool sameSize(const ImageDescriptor& a, const ImageDescriptor& b)
		{
			// Only width and height are compared, not spacing or pixel type; an invalid descriptor
			// `a` never matches.
			return a.isValid() && a.width == b.width && a.height == b.height;
		}

		/// The extent in mm of an image without a frame geometry that places it: centred
		/// laterally, from depth 0, scaled by its pixel spacing.
		void setExtent(BModeImage& out, const ImageDescriptor& d, const FrameGeometry* geometry)
		{
			// A geometry that places the image overrides the fallback below.
			if (const std::optional<ImageExtent> placed = placeByGeometry(d, geometry))
			{
				out.left = placed->left;
				out.right = placed->right;
				out.top = placed->top;
				out.bottom = placed->bottom;
				return;
			}
			// Fallback: 100 columns at 0.3 mm give left -15 and right 15. Depth runs from 0 to the
			// rows times the y spacing.
			const double w = d.width * d.spacing.x(), h = d.height * d.spacing.y();
			out.left = -w / 2;
			out.right = w / 2;
			out.top = 0;
			out.bottom = h;
		}
	}

	std::optional<ImageExtent> placeByGeometry(const ImageDescriptor& d, const FrameGeometry* geometry)
	{
		if (!geometry)
			return std::nullopt;
		const double w = d.width * d.spacing.x(), h = d.height * d.spacing.y();
		// An image that also matches the pre-scan size is not taken as scan-converted here; it can
		// only be placed by the linear pre-scan branch.
		if (sameSize(geometry->imgDesc(), d) && !sameSize(geometry->imgDescPrescan(), d))
		{
			// Image coordinates are centred on the image; the probe frame lies at them minus the offset.
			const double left = -w / 2 - geometry->offset().x(), top = -h / 2 - geometry->offset().y();
			// With w = 40 mm, h = 60 mm and offset (0, -30), this gives left -20, right 20, top 0
			// and bottom 60.
			return ImageExtent{left, left + w, top, top + h};
		}
		if (geometry->type() == FrameGeometry::Type::Linear && sameSize(geometry->imgDescPrescan(), d) && d.width > 1 &&
		    d.height > 1)
		{
			const Eigen::Vector2d first = geometry->transformPoint({0, 0}, FrameGeometry::PrescanPixelToMm);
			const Eigen::Vector2d last =
			    geometry->transformPoint({d.width - 1, d.height - 1}, FrameGeometry::PrescanPixelToMm);
			// Pitch between pixel centres: first.x -19.9 and last.x 19.9 over 200 columns give dx
			// 0.2. The extent then adds half a pixel on each side, from -20 to 20.
			const double dx = (last.x() - first.x()) / (d.width - 1), dy = (last.y() - first.y()) / (d.height - 1);
			// A frame running backwards, or a degenerate one, yields no extent.
			if (std::isfinite(dx) && std::isfinite(dy) && dx > 0 && dy > 0)
				return ImageExtent{first.x() - dx / 2, last.x() + dx / 2, first.y() - dy / 2, last.y() + dy / 2};
		}
		return std::nullopt;
	}

	std::optional<ImageExtent> placeImage(const ImageDescriptor& descriptor, const DataComponentList& imageComponents,
	                                      const DataComponentList& setComponents)
	{
		return placeByGeometry(descriptor, frameGeometry(imageComponents, setComponents));
	}

	std::optional<LateralSpacing> prescanLateralSpacing(const ImageDescriptor& d, const DataComponentList& imageComponents,
	                                                    const DataComponentList& setComponents)
	{
		const FrameGeometry* geometry = frameGeometry(imageComponents, setComponents);
		if (!geometry || !sameSize(geometry->imgDescPrescan(), d) || d.width < 2 || d.height < 2)
			return std::nullopt;
		const auto mm = [&](int x, int y) { return geometry->transformPoint({x, y}, FrameGeometry::PrescanPixelToMm); };
		if (geometry->type() == FrameGeometry::Type::Linear)
		{
			// Distance along the first row, from the first column to the last, divided by the
			// number of gaps between columns.
			const double dx = (mm(d.width - 1, 0) - mm(0, 0)).norm() / (d.width - 1);
			return std::isfinite(dx) ? std::optional<LateralSpacing>(LateralSpacing{dx, false}) : std::nullopt;
		}
		// The beams of neighbouring columns, from the first row to the last.
		const Eigen::Vector2d first = mm(0, d.height - 1) - mm(0, 0);
		const Eigen::Vector2d second = mm(1, d.height - 1) - mm(1, 0);
		// Clamping keeps rounding just past ±1 out of acos. A beam of zero length gives a
		// non-finite angle, and then nothing is returned.
		const double cosine = first.dot(second) / (first.norm() * second.norm());
		const double degrees = std::acos(std::clamp(cosine, -1.0, 1.0)) * 180 / 3.14159265358979323846;
		return std::isfinite(degrees) ? std::optional<LateralSpacing>(LateralSpacing{degrees, true}) : std::nullopt;
	}

	std::optional<BModeImage> bmodeImage(const SharedImage& image, const SharedImageSet& set, double dynamicRange)
	{
		const MemImage& mem = image.mem();
		const ImageDescriptor& d = mem.descriptor();
		// Float images are read as decibels only when the range is positive and finite; 8-bit
		// images are copied whatever the range.
		const bool decibels = d.pixelType == PixelType::Float && std::isfinite(dynamicRange) && dynamicRange > 0;
		if (d.channels != 1 || (d.pixelType != PixelType::UInt8 && !decibels) || d.width < 1 || d.height < 1)
			return std::nullopt;
		BModeImage out;
		out.width = d.width;
		out.height = d.height;
		out.dynamicRange = dynamicRange;
		out.grey.resize(std::size_t(d.width) * std::size_t(d.height));
		const Mask* mask = image.mask().get();
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				std::uint8_t grey = 0;
				if (d.pixelType == PixelType::UInt8)
				{
					const auto* pixel = static_cast<const std::uint8_t*>(mem.data()) + d.index(x, y);
					if (!mask || mask->maskValue(x, y, 0, pixel) != 0)
						grey = *pixel;
				}
				else
				{
					const auto* pixel = static_cast<const float*>(mem.data()) + d.index(x, y);
					// With a range of 60 dB, -30 dB maps to lround(0.5 * 255) = 128. 0 dB and
					// above map to 255, and -60 dB and below map to 0.
					if ((!mask || mask->maskValue(x, y, 0, pixel) != 0) && !std::isnan(*pixel))
						grey = std::uint8_t(std::lround(std::clamp((*pixel + dynamicRange) / dynamicRange, 0.0, 1.0) * 255));
				}
				// Row-major, one byte per pixel, matching the size reserved above.
				out.grey[std::size_t(y) * std::size_t(d.width) + std::size_t(x)] = grey;
			}
		// The extent is set last; it needs only the descriptor and the geometry, not the pixels.
		setExtent(out, d, frameGeometry(image.components(), set.components()));
		return out;
	}
}
