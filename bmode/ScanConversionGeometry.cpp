/*
 * Works out the geometry and metadata a scan conversion produces, as new copies of the given ones.
 * The metadata's scan-converted flag chooses the direction. The inverse direction only clears the
 * flag and fills in a missing image descriptor. The forward direction fills in a missing pre-scan
 * descriptor and sizes a missing image descriptor with `sizeFromPrescan`. It then checks through
 * `inputPixelPitch` and `withinOutputBound` that the geometry describes the image. Any failure
 * logs an error and returns a pair of nulls.
 */
#include "bmode/ScanConversionGeometry.h"

#include <velquari/Core/Log.h>
#include <velquari/Lib/SharedImage.h>

#include <algorithm>
#include <cmath>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "ScanConversionUltrafastImaging";
		constexpr const char* kNotInImageCoordinates =
		    "Input frame geometry is not in image coordinate system, but no spacing was given. Resulting geometry "
		    "might be incorrect.";
		constexpr const char* kInvalidSpacing =
		    "Cannot size the scan-converted image: the pre-scan y spacing {} mm must be positive and finite.";
		constexpr const char* kNotItsPrescan =
		    "Cannot scan-convert an image of {} x {} pixels (spacing {} x {} mm): the frame geometry's pre-scan "
		    "image of {} x {} pixels (spacing {} x {} mm) is neither it nor a decimation of it.";
		constexpr const char* kOutputTooLarge =
		    "Cannot scan-convert an image of {} pixels into {} x {} x {} pixels: the frame geometry asks for more "
		    "than {} output pixels per input pixel.";
		constexpr const char* kTooLarge =
		    "Cannot size the scan-converted image: the frame's bounds ({} x {} mm) at a spacing of {} mm need more "
		    "than {} pixels on an axis.";

		/// Sizes the image descriptor of `geometry` from its pre-scan spacing and centres the frame
		/// on it. False (logged) when the spacing or bounds cannot size an image.
		bool sizeFromPrescan(FrameGeometry& geometry)
		{
			const ImageDescriptor& prescan = geometry.imgDescPrescan();
			const double s = prescan.spacing.y();
			// Written so that NaN fails the first test as well as zero and negative spacings.
			if (!(s > 0) || !std::isfinite(s))
			{
				Log::write(Log::Error, kLogCategory, kInvalidSpacing, s);
				return false;
			}
			const FrameGeometry::Bounds bounds = geometry.bounds();
			// For example, bounds 40 mm wide at s = 0.1 mm give ceil(400) = 400 pixels.
			const int width = scanConvertedPixels(bounds.width(), s);
			const int height = scanConvertedPixels(bounds.height(), s);
			if (width < 0 || height < 0)
			{
				Log::write(Log::Error, kLogCategory, kTooLarge, bounds.width(), bounds.height(), s,
				           kMaxScanConvertedExtent);
				return false;
			}
			ImageDescriptor descriptor = prescan;
			descriptor.width = width;
			descriptor.height = height;
			// A pre-scan descriptor with 0 slices still yields a one-slice image.
			descriptor.slices = std::max(1, prescan.slices);
			descriptor.spacing = {s, s, 1.0};
			geometry.setImgDesc(descriptor);
			// Moving the offset back by the centre of the bounds puts the frame's middle at the
			// image's middle. For example, y bounds from 0 to 60 mm lower the offset by 30 mm in
			// y.
			geometry.setOffset(geometry.offset() - 0.5 * (bounds.min + bounds.max));
			return true;
		}
	}

	namespace
	{
		/// Pre-scan pixels per image pixel along one axis of `image` samples at spacing `imageSpacing`
		/// taken from `prescan` samples at `prescanSpacing`; 0 when the image is no decimation of them.
		double axisPitch(int image, double imageSpacing, int prescan, double prescanSpacing)
		{
			// Equal counts give pitch 1 whatever the spacings, so the pre-scan image itself needs
			// no matching spacing.
			if (image == prescan)
				return 1;
			const double pitch = imageSpacing / prescanSpacing;
			// A decimation must have a pitch above 1; a NaN or infinite pitch also fails here.
			if (!(image >= 1) || !std::isfinite(pitch) || !(pitch > 1))
				return 0;
			// How the decimation counts its samples, with room for a spacing rounded in a file.
			const double kept = std::floor((prescan - 1) / pitch + 1e-6) + 1;
			return kept == image ? pitch : 0;
		}
	}

	std::optional<Eigen::Vector2d> inputPixelPitch(const ImageDescriptor& image, const ImageDescriptor& prescan)
	{
		const Eigen::Vector2d pitch(axisPitch(image.width, image.spacing.x(), prescan.width, prescan.spacing.x()),
		                            axisPitch(image.height, image.spacing.y(), prescan.height, prescan.spacing.y()));
		if (pitch.x() > 0 && pitch.y() > 0)
			return pitch;
		Log::write(Log::Error, kLogCategory, kNotItsPrescan, image.width, image.height, image.spacing.x(),
		           image.spacing.y(), prescan.width, prescan.height, prescan.spacing.x(), prescan.spacing.y());
		return std::nullopt;
	}

	std::pair<std::unique_ptr<FrameGeometry>, std::unique_ptr<UltrasoundMetadata>> computeOutputGeometry(
	    const SharedImage& image, const FrameGeometry& geometry, const UltrasoundMetadata& metadata)
	{
		std::unique_ptr<FrameGeometry> output = geometry.clone();
		auto outputMetadata = std::make_unique<UltrasoundMetadata>(metadata);

		// The inverse direction runs none of the forward direction's checks.
		if (metadata.scanConverted)
		{
			outputMetadata->scanConverted = false;
			if (!output->imgDesc().isValid())
				output->setImgDesc(image.descriptor());
			return {std::move(output), std::move(outputMetadata)};
		}

		outputMetadata->scanConverted = true;
		// This must come before `sizeFromPrescan`, which reads the pre-scan descriptor.
		if (!output->imgDescPrescan().isValid())
			output->setImgDescPrescan(image.descriptor());
		if (!output->imgDesc().isValid())
		{
			// This only warns; sizing goes ahead in the frame's own coordinates.
			if (output->coordinateSystem() != FrameGeometry::kImageCoordinateSystem)
				Log::write(Log::Warning, kLogCategory, "{}", kNotInImageCoordinates);
			if (!sizeFromPrescan(*output))
				return {nullptr, nullptr};
		}
		else if (output->coordinateSystem() != FrameGeometry::kImageCoordinateSystem)
			output = output->convertTo(FrameGeometry::kImageCoordinateSystem);
		// The check runs whether or not the image descriptor was given.
		if (!inputPixelPitch(image.descriptor(), output->imgDescPrescan()))
			return {nullptr, nullptr};
		const ImageDescriptor& d = output->imgDesc();
		const double inputPixels = double(image.descriptor().pixelCount());
		// For example, an input of 128 x 32 = 4096 pixels allows max(65536, 256 x 4096) = 1048576
		// output pixels. A 1270 x 1060 output of 1346200 pixels is refused.
		if (!withinOutputBound(double(d.pixelCount()), inputPixels))
		{
			Log::write(Log::Error, kLogCategory, kOutputTooLarge, image.descriptor().pixelCount(), d.width, d.height,
			           d.slices, kMaxOutputPixelsPerInputPixel);
			return {nullptr, nullptr};
		}
		return {std::move(output), std::move(outputMetadata)};
	}
}
