#pragma once

#include <velquari/Core/OutputTarget.h>

#include <cstdint>
#include <string>
#include <vector>

class QImage;

namespace Velquari::Tool
{
	/// A grey-scale B-mode image with what it takes to draw it for users: its extent in mm and the
	/// decibel range of its grey levels.
	struct BModeImage
	{
		int width = 0;
		int height = 0;
		/// Grey levels row by row (x fastest), the top row (shallowest) first; masked pixels 0.
		std::vector<std::uint8_t> grey;
		/// Lateral position of the left and right image edges and depth of the top and bottom
		/// edges (mm; pixel edges, not centres). right > left and bottom > top.
		double left = 0;
		double right = 0;
		double top = 0;
		double bottom = 0;
		/// Grey 255 is 0 dB and grey 0 is -dynamicRange dB; NaN when unknown (the bar is then
		/// labelled in grey levels).
		double dynamicRange = 0;
	};

	/// Where a figure puts its parts (pixels of the figure, y downwards).
	struct FigureLayout
	{
		int width = 0;
		int height = 0;
		/// The image area: pixel (x, y) of the image covers [imageX + x * w / width, ...) with
		/// w = imageWidth, equally in y; its pixels are square in mm.
		int imageX = 0;
		int imageY = 0;
		int imageWidth = 0;
		int imageHeight = 0;
		/// The grey bar: 255 at its top, 0 at its bottom.
		int barX = 0;
		int barY = 0;
		int barWidth = 0;
		int barHeight = 0;
	};

	/// A drawn figure: grey levels row by row (x fastest) and its layout.
	struct Figure
	{
		FigureLayout layout;
		std::vector<std::uint8_t> grey;
	};

	/// Draws `image` as ultrasound software shows it: black background, the image in its true
	/// aspect ratio (the longer side `imageSize` pixels, nearest-neighbour, grey levels as they
	/// are), a lateral axis below and a depth axis left of it in mm with ticks and labels, and a
	/// grey bar labelled in dB on the right. Uses Qt's offscreen platform (no display needed).
	/// Throws std::invalid_argument for an image without pixels, grey levels of another count,
	/// or an extent that is not finite and positive; AllocationFailure where memory for the figure
	/// cannot be had.
	Figure drawBModeFigure(const BModeImage& image, int imageSize = 720);

	/// Draws and writes the figure as an 8-bit grey PNG file; false with a message on failure.
	bool writeBModeFigure(const BModeImage& image, const OutputTarget& target, std::string* error = nullptr);

	/// Writes `image` as a PNG file through `OutputFile` (QImage::save would not see a failed
	/// final flush and would leave a partial file); false with a message on failure.
	bool writePngFile(const QImage& image, const OutputTarget& target, std::string* error = nullptr);
}
