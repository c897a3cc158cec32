#pragma once

/// Fixed messages of the image-math evaluation (fmt format strings), logged under `kCategory`.
namespace Velquari::ImageMath::internal
{
	inline constexpr const char* kCategory = "ImageMath";
	inline constexpr const char* kShapeMismatch = "Expression not evaluated, the output is left unchanged: {}";
	inline constexpr const char* kOutputTypeMismatch =
	    "Expression not evaluated: the output image holds pixel type {}, its leaf writes pixel type {}";
}
