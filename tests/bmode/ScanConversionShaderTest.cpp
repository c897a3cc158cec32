/*
 * Checks the scan-conversion GL program against a double-precision CPU reference. `convert` clones
 * a pre-scan image and asks `computeOutputGeometry` for the output geometry. It then builds an
 * `ImageProgram` from the defines, the transform and mask includes and the uniforms, renders once
 * into a GL image and downloads the result. The tests run float, Int16, UInt8 and three-slice
 * inputs over every geometry case through `expectEqualsReference`, check in millimetres where
 * single pre-scan pixels land, and compare the output's NaN texels with the output geometry's
 * `FanMask`.
 */
#include "bmode/ScanConversionGeometry.h"
#include "bmode/ScanConversionShader.h"
#include "ScanConversionTestSupport.h"

#include <velquari/Core/Resource.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/ImageProgram.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/SharedImage.h>
#include <velquari/US/FanMask.h>
#include <velquari/US/FrameGeometryConvex.h>
#include <velquari/US/FrameGeometryConvexSteered.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometrySector.h>
#include <velquari/US/GlGeometricTransform.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

using namespace Velquari;
using namespace Velquari::US;
using namespace Velquari::US::Testing;

namespace
{
	/// Marks every pre-scan pixel of an odd column invalid.
	const char* const kOddColumnsMasked = "float maskValue(ivec3 pixel, vec4 value) { return pixel.x % 2 == 1 ? 0.0 : 255.0; }\n";

	// The result of one render. The output geometry is kept beside the image because
	// `expectEqualsReference` and `FanMask` need the geometry that sized that image; both stay
	// null when `computeOutputGeometry` fails.
	struct Converted
	{
		std::unique_ptr<FrameGeometry> geometry;
		std::unique_ptr<MemImage> image;
	};

	class ScanConversionShader : public ScanConversionGlTest
	{
	protected:
		/// Runs the program as the scan conversion does: the output geometry of `input` for the
		/// pre-scan image, the defines, both includes, the uniforms and one render.
		static Converted convert(const MemImage& prescan, const FrameGeometry& input,
		                         const std::string& mask = everyPixelValidMask())
		{
			// `computeOutputGeometry` takes a `SharedImage`, so a clone is wrapped and the
			// caller's `prescan` is left as it is.
			const SharedImage image(prescan.clone());
			UltrasoundMetadata metadata;
			// Empty metadata is passed in, and only the returned geometry is used below; the
			// returned metadata is only checked to be present.
			auto [geometry, outputMetadata] = computeOutputGeometry(image, input, metadata);
			EXPECT_TRUE(geometry && outputMetadata);
			// On failure an empty `Converted` comes back after the `EXPECT` above has recorded the
			// cause; tests that `ASSERT` on `c.image` stop there.
			if (!geometry)
				return {};
			const ImageDescriptor& output = geometry->imgDesc();

			// Every step passes `DeferCompilation`, so nothing is compiled until the defines and
			// both abstract includes have been supplied.
			GL::ImageProgram program(kScanConversionProgram, "", GL::Program::DeferCompilation);
			program.setDefines(scanConversionDefines(output), GL::Program::DeferCompilation);
			EXPECT_TRUE(program.addAbstractIncludeDefinition(kScanConversionTransform, GlGeometricTransform::includeText(),
			                                                 GL::Program::DeferCompilation));
			EXPECT_TRUE(program.addAbstractIncludeDefinition(kScanConversionMask, mask, GL::Program::DeferCompilation));
			// The output geometry fills in the arguments of the transform include, so the shader
			// maps output texels through this very geometry.
			EXPECT_TRUE(geometry->glGeometricTransform()->setIncludeArguments(program, kScanConversionTransform));
			const GL::Image source(prescan);
			EXPECT_TRUE(program.setImage("u_prescanInput", source));
			// Maps output texture coordinates to image millimetres; `referenceTexel` multiplies by
			// the same matrix before its `transformPoint`.
			EXPECT_TRUE(program.setArgument("u_textureToImageMatrix", output.textureToImageMatrix()));
			EXPECT_TRUE(program.setArgument("u_outputMaskValue", outputMaskValue(output.pixelType)));
			// A pitch of 1 on both axes: these pre-scan images are undecimated, which matches the
			// reference's default pitch.
			EXPECT_TRUE(program.setArgument("u_inputPixelPitch", Eigen::Vector2f(1, 1)));
			GL::Image target(output);
			// One render writes every texel of `target`; `download` then copies it into a
			// `MemImage` for the CPU comparison.
			program.compute(target);
			return {std::move(geometry), target.download()};
		}

	};
}

TEST(ScanConversionShaderSettings, MaskValuesAndDefinesFollowTheOutput)
{
	// Int16 outputs are masked with the type's lowest value, floats with NaN, and every other
	// listed type with 0.
	EXPECT_EQ(outputMaskValue(PixelType::Int16), -32768.0f);
	const float nan = outputMaskValue(PixelType::Float);
	std::uint32_t bits = 0;
	// NaN never compares equal to anything, so the float's bits are copied into an integer and
	// compared instead; `memcpy` avoids reading a float through an integer pointer.
	std::memcpy(&bits, &nan, sizeof bits);
	EXPECT_EQ(bits, 0x7FC00000u);
	for (int type : {PixelType::UInt8, PixelType::Int8, PixelType::UInt16, PixelType::Int32, PixelType::HalfFloat})
		EXPECT_EQ(outputMaskValue(type), 0.0f) << type;

	ImageDescriptor d(PixelType::Float, 4, 4, 3);
	// The defines follow the slice count only: 3 slices define `MULTIPLE_IMAGES`, 1 slice
	// undefines it, and 0 slices give an empty string.
	EXPECT_EQ(scanConversionDefines(d), "#define MULTIPLE_IMAGES");
	d.slices = 1;
	EXPECT_EQ(scanConversionDefines(d), "#undef MULTIPLE_IMAGES");
	d.slices = 0;
	EXPECT_EQ(scanConversionDefines(d), "");
}

TEST_F(ScanConversionShader, EqualsTheReferenceForEveryGeometryTypeInFloat)
{
	// Distinct values, and NaN in one row: masked beamformer output passes as it is.
	const auto prescan = prescanImage<float>(48, 96, 1, 0.35, [](int x, int y, int) {
		// Row 40 is NaN so the comparison also covers NaN samples, which `referenceTexel` passes
		// on to any texel that gives them positive weight. The offset of 2500.5 makes the values
		// negative and non-integer.
		return y == 40 ? std::numeric_limits<float>::quiet_NaN() : float(x + 100 * y) - 2500.5f;
	});
	for (const GeometryCase& g : geometryCases())
	{
		SCOPED_TRACE(g.name);
		// `g.make()` builds a fresh geometry for each case; `convert` reads it only during the
		// call and returns its own output geometry.
		const Converted c = convert(*prescan, *g.make());
		expectEqualsReference(*c.geometry, *c.image, *prescan);
	}
}

TEST_F(ScanConversionShader, Int16KeepsItsValuesAndMasksWithMinus32768)
{
	const auto prescan = prescanImage<std::int16_t>(64, 128, 1, 0.3, [](int x, int y, int) {
		// Columns 3, 10, 17, … hold 32767 and rows 5, 16, 27, … hold -32767, so interpolation
		// reaches both ends of the range. The ramp stays within -31750 to 31500, so -32768 can
		// only come from the mask.
		return std::int16_t(x % 7 == 3 ? 32767 : (y % 11 == 5 ? -32767 : x * 500 - y * 250));
	});
	for (const GeometryCase& g : geometryCases())
	{
		SCOPED_TRACE(g.name);
		const Converted c = convert(*prescan, *g.make());
		ASSERT_EQ(c.image->descriptor().pixelType, PixelType::Int16);
		expectEqualsReference(*c.geometry, *c.image, *prescan);
		// Fans leave the image's corners off the frame.
		if (g.make()->type() != FrameGeometry::Type::Linear)
		{
			// `(0, height - 1)` is the bottom-left texel. Finding -32768 there shows the shader
			// wrote the mask value, which the input never contains.
			EXPECT_EQ(static_cast<const TypedImage<std::int16_t>&>(*c.image).at(0, c.image->descriptor().height - 1),
			          -32768);
		}
	}
}

TEST_F(ScanConversionShader, TheInputMaskIsAskedAtTheNearestPrescanPixel)
{
	// 23 columns: no midway line between two columns (where the nearest sample changes) runs
	// through texel centres.
	const auto prescan = prescanImage<std::uint8_t>(23, 60, 1, 0.4, [](int x, int y, int) {
		// Values run from 1 to 250 and are never 0, so a 0 in the UInt8 output can only be the
		// mask value.
		return std::uint8_t(1 + (x * 13 + y * 7) % 250);
	});
	// The CPU twin of `kOddColumnsMasked`. The reference asks it at the nearest sample, with
	// halves rounded up, just as the shader asks its `maskValue`.
	const auto oddColumns = [](int x, int) { return x % 2 == 1; };
	for (const GeometryCase& g : geometryCases())
	{
		SCOPED_TRACE(g.name);
		// This include takes the place of the default `everyPixelValidMask`.
		const Converted c = convert(*prescan, *g.make(), kOddColumnsMasked);
		expectEqualsReference(*c.geometry, *c.image, *prescan, oddColumns);
	}
}

TEST_F(ScanConversionShader, SlicesAreConvertedOneByOne)
{
	// Each slice adds 10000, so a texel that read the wrong slice would be thousands off the
	// reference.
	const auto prescan = prescanImage<float>(16, 40, 3, 0.5,
	                                         [](int x, int y, int z) { return float(x + 100 * y + 10000 * z); });
	const Converted c = convert(*prescan, FrameGeometrySector(35, 10, 30, 1));
	ASSERT_EQ(c.image->descriptor().slices, 3);
	// `expectEqualsReference` walks all three slices and takes the input slice from the texel's z
	// texture coordinate.
	expectEqualsReference(*c.geometry, *c.image, *prescan);
}

TEST_F(ScanConversionShader, APrescanPixelLandsWhereItsPositionInMillimetresSays)
{
	// A coarse pre-scan grid and fine output pixels: the output pixel holding a pre-scan pixel's
	// centre shows that pixel's value, give or take the interpolation over half an output pixel
	// (at most 0.07 of a pre-scan pixel on either axis; neighbours differ by 1 across and 9 along).
	const int width = 9;
	const int height = 13;
	const double spacing = 0.3;
	// The value `1 + x + 9y` changes by 1 between columns and by 9 between rows. The tolerance of
	// 0.8 below is smaller than either step, so a texel one pre-scan pixel off fails.
	const auto prescan = prescanImage<float>(width, height, 1, spacing,
	                                         [](int x, int y, int) { return float(1 + x + width * y); });
	for (const GeometryCase& g : geometryCases())
	{
		SCOPED_TRACE(g.name);
		const Converted c = convert(*prescan, *g.make());
		ASSERT_TRUE(c.image);
		const ImageDescriptor& out = c.geometry->imgDesc();
		// The output pitch must equal the pre-scan row spacing, because the millimetre-to-pixel
		// step below divides by `spacing`.
		ASSERT_EQ(out.spacing.x(), spacing);
		const auto& result = static_cast<const TypedImage<float>&>(*c.image);
		for (int j = 0; j < height; j += 3)
			for (int i = 0; i < width; i += 2)
			{
				// The pixel centre in normalised frame coordinates, turned into probe-frame
				// millimetres by the case's closed form.
				const Eigen::Vector2d mm = g.position((i + 0.5) / width, (j + 0.5) / height);
				// Image coordinates: the probe frame shifted by the offset, the image centred on 0.
				const Eigen::Vector2d q = (mm + c.geometry->offset()) / spacing +
				                          0.5 * Eigen::Vector2d(out.width, out.height);
				// `floor` picks the texel whose square contains `q`, so 12.7 gives texel 12.
				// Clamping keeps points on the border inside the image.
				const int x = std::clamp(int(std::floor(q.x())), 0, out.width - 1);
				const int y = std::clamp(int(std::floor(q.y())), 0, out.height - 1);
				EXPECT_NEAR(result.at(x, y), float(1 + i + width * j), 0.8)
				    << "pre-scan pixel (" << i << ", " << j << ") at (" << mm.x() << ", " << mm.y() << ") mm";
			}
	}
}

TEST_F(ScanConversionShader, TheOutputsFanMaskMarksTheTexelsWithoutInput)
{
	const auto prescan = prescanImage<float>(32, 64, 1, 0.25, [](int x, int y, int) { return float(x - y); });
	for (const GeometryCase& g : geometryCases())
	{
		SCOPED_TRACE(g.name);
		const Converted c = convert(*prescan, *g.make());
		ASSERT_TRUE(c.image);
		// A `FanMask` of the output geometry gives the CPU's view of which texels lie on the
		// frame.
		const FanMask mask(*c.geometry);
		const ImageDescriptor& d = c.geometry->imgDesc();
		const auto& result = static_cast<const TypedImage<float>&>(*c.image);
		int disagreements = 0;
		int masked = 0;
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const bool valid = mask.maskValue(x, y, 0, nullptr) == 255;
				masked += valid ? 0 : 1;
				// A valid texel holding NaN, or a masked texel holding a number, counts as a
				// disagreement. The input `x - y` has no NaN, so NaN in the output comes only from
				// masking.
				disagreements += valid == std::isnan(result.at(x, y)) ? 1 : 0;
			}
		// Only texels whose centre lies on the frame's edge, within single precision, may differ.
		EXPECT_LE(disagreements, 2) << "of " << d.pixelCount() << " texels";
		// A linear frame can cover the whole output, so the floor of 5% masked texels is checked
		// for fans only.
		if (c.geometry->type() != FrameGeometry::Type::Linear)
		{
			EXPECT_GT(masked, int(d.pixelCount() / 20));
		}
	}
}
