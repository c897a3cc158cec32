#pragma once

#include "bmode/LogCompressionAlgorithm.h"

#include <velquari/Lib/SharedImage.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Velquari::US::LogCompressionCpu
{
	/// Whether `compress` takes `image`: float samples as stored (no intensity mapping), 1 or 2
	/// channels, no mask.
	bool applies(const SharedImage& image);

	/// The log compression of `image` (which `applies` takes) in one pass on all cores, with the
	/// values of the image-math expression's CPU evaluation: every step in double, in the same
	/// order, the same comparisons for the floor and the clamp (NaN passes them), stored as that
	/// evaluation stores 8 bits or floats. The frame's whole envelope costs one pass instead of a
	/// walk of the expression tree per pixel. Parameters are checked by the caller. The same pass
	/// counts into `aboveReference` (when given) the pixels whose magnitude lies above the reference.
	std::shared_ptr<SharedImage> compress(const SharedImage& image, const LogCompressionAlgorithm::Parameters& parameters,
	                                      LogCompressionAlgorithm::AboveReference* aboveReference = nullptr);

	/// The clamped decibels of a magnitude, step by step as the expression evaluates them.
	struct Decibels
	{
		/// Ten times the smallest normal float, the expression's floor of the magnitude.
		double floor;
		/// The reference amplitude in single precision, as the expression holds it.
		double reference;
		/// log 10 in single precision.
		double ln10;
		/// Minus the dynamic range.
		double lowest;

		explicit Decibels(const LogCompressionAlgorithm::Parameters& parameters);

		/// max and min as the expression's functors take them (a < b ? b : a, b < a ? b : a): NaN passes.
		double operator()(double m) const
		{
			double v = m < floor ? floor : m;
			v = std::log(v / reference);
			v = (v / ln10) * 20.0;
			v = v < lowest ? lowest : v;
			return 0.0 < v ? 0.0 : v;
		}
	};

	class GreyLevels;

	/// The same computation for I and Q held in rows of their own, a row at a time: what envelope
	/// detection uses to compress each row as soon as it is filtered, so that no IQ image is made.
	/// The values are those of `LogCompressionAlgorithm::logCompression` of the float IQ image the
	/// rows belong to; with `masked`, of that image under an `IntensityMask` for NaN (masked pixels
	/// 0 or NaN, valid 8-bit levels 1 to 255). Parameters are checked by the caller.
	class RowCompression
	{
	public:
		RowCompression(const LogCompressionAlgorithm::Parameters& parameters, bool masked);
		~RowCompression();

		/// UInt8 for grey levels, Float for decibels.
		int pixelType() const;

		/// Compresses `count` pixels of I and Q into `out` (of `pixelType`). With `masked`, a pixel is
		/// masked where `valid` (if given) holds 0 or its I is NaN, as the IQ image's mask says.
		/// Returns the pixels not masked whose magnitude lies above the reference amplitude (clipped
		/// to 0 dB).
		LogCompressionAlgorithm::AboveReference operator()(const float* i, const float* q, const std::uint8_t* valid,
		                                                   std::size_t count, void* out) const;

	private:
		bool m_masked;
		Decibels m_decibels;
		/// Null for decibels.
		std::shared_ptr<const GreyLevels> m_levels;
	};
}
