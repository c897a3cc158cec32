#pragma once

// Images without samples, as every step's tests hand them over: one extent 0, the others from
// small to as large as they come. Anything sized by the other extents (counting the 0 as 1) would
// take up to terabytes, so a step must pass such an image by or refuse it before any work.

#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>

#include <Eigen/Core>
#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Velquari::Testing
{
	/// Extents in pixels; one of them is 0.
	struct EmptyShape
	{
		int width, height, slices;

		Eigen::Vector3i extents() const { return {width, height, slices}; }
	};

	/// "width x height x slices", as messages and traces say it.
	inline std::string extentsText(const EmptyShape& s) { return fmt::format("{} x {} x {}", s.width, s.height, s.slices); }

	inline std::ostream& operator<<(std::ostream& out, const EmptyShape& s) { return out << extentsText(s); }

	/// Shapes an image file may declare (each extent at most 65536, at most 2^31 - 1 samples counting
	/// the 0 as 1): what a reader hands on as it is.
	inline const EmptyShape kEmptyShapesInAFile[] = {
	    {0, 64, 3}, {16, 0, 3}, {16, 64, 0}, {3, 0, 2}, {4, 0, 1}, {0, 400, 65536},
	    // The largest a file holds.
	    {65536, 0, 32767}, {0, 65535, 32768}};

	/// Shapes only an image in memory has: extents up to 2^31 - 1.
	inline const EmptyShape kEmptyShapesInMemory[] = {
	    {0, 2147483647, 65536}, {0, 2147483647, 1},     {2147483647, 0, 300}, {65536, 0, 2147483647},
	    {2147483647, 65536, 0}, {65536, 2147483647, 0}, {3, 2147483647, 0},   {0, 65536, 2147483647}};

	/// Every shape above, those of a file first.
	inline std::vector<EmptyShape> allEmptyShapes()
	{
		std::vector<EmptyShape> shapes(std::begin(kEmptyShapesInAFile), std::end(kEmptyShapesInAFile));
		shapes.insert(shapes.end(), std::begin(kEmptyShapesInMemory), std::end(kEmptyShapesInMemory));
		return shapes;
	}

	/// A pixel type the steps take, with its name as messages give it.
	struct StepPixelType
	{
		int code;
		const char* name;
	};

	inline const StepPixelType kStepPixelTypes[] = {{PixelType::Int16, "int16 (5122)"},
	                                                {PixelType::Float, "float (5126)"}};

	/// A one-channel image of `shape` at 1 mm spacing, as messages describe it.
	inline std::string emptyImageText(const EmptyShape& shape, const StepPixelType& type)
	{
		return fmt::format("{}, 1 channel, {} pixels, spacing 1 x 1 x 1 mm", type.name, extentsText(shape));
	}

	/// How a step refuses such an image (its log category aside).
	inline std::string noSamplesMessage(const EmptyShape& shape, const StepPixelType& type)
	{
		return fmt::format("The image holds no samples ({}): a step needs at least 1 pixel along each axis and 1 "
		                   "channel",
		                   emptyImageText(shape, type));
	}

	/// A one-channel image of `shape`, without samples.
	inline std::unique_ptr<MemImage> emptyMemImage(const EmptyShape& shape, int pixelType)
	{
		return MemImage::create(ImageDescriptor(pixelType, shape.width, shape.height, shape.slices));
	}
}
