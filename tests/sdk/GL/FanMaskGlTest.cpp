/*
 * Checks that the GLSL function FanMask generates for a frame geometry matches its host maskValue
 * on every pixel, for linear, convex, sector and steered convex geometries. One fragment program
 * includes the geometry transform and two masks, named first and second, and renders into a
 * two-channel Float image two pixels wider and taller than the frame, so the one-pixel border
 * checks pixels outside the image. Only channel 0, the first mask, is compared; the second only
 * has to compile alongside it.
 */
#include <velquari/GL/Image.h>
#include <velquari/GL/ImageProgram.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/US/FanMask.h>
#include <velquari/US/FrameGeometryConvex.h>
#include <velquari/US/FrameGeometryConvexSteered.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometrySector.h>
#include <velquari/US/GlGeometricTransform.h>

#include "GlTest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Velquari;
using namespace Velquari::GL;
using Velquari::GL::Testing::GlTest;

namespace
{
	/// Texel (x, y) shows the masks at pixel (x - 1, y - 1): a border of pixels outside the image.
	/// Both fan masks and the geometry transform in one program: the transforms are defined once.
	const char* const kMaskShader = R"glsl(
#version 450 core
in vec3 v_texCoord;
layout(location = 0) out vec4 o_value;
#include "transform"
#include "first"
#include "second"
uniform ivec2 u_size;

void main()
{
	ivec3 pixel = ivec3(ivec2(floor(v_texCoord.xy * vec2(u_size))) - ivec2(1), 0);
	o_value = vec4(first(pixel, vec4(0.0)), second(pixel, vec4(0.0)), 0.0, 0.0);
}
)glsl";

	// Gives the geometry an image and shifts its offset so the bounds' centre lands at (0.3,
	// -0.2): bounds (-10, 0) to (10, 40) have centre (0, 20), giving offset (0.3, -20.2).
	std::unique_ptr<FrameGeometry> withImage(std::unique_ptr<FrameGeometry> g, int width, int height, double spacing)
	{
		ImageDescriptor d(PixelType::UInt8, width, height);
		d.spacing = {spacing, spacing, 1.0};
		g->setImgDesc(d);
		const FrameGeometry::Bounds b = g->bounds();
		g->setOffset(-0.5 * (b.min + b.max) + Eigen::Vector2d(0.3, -0.2));
		return g;
	}
}

class FanMaskGl : public GlTest
{
};

TEST_F(FanMaskGl, TheGlFormAgreesWithTheMaskOnEveryPixel)
{
	std::vector<std::unique_ptr<FrameGeometry>> geometries;
	geometries.push_back(withImage(std::make_unique<FrameGeometryLinear>(20, 30, 10), 50, 64, 0.5));
	geometries.push_back(withImage(std::make_unique<FrameGeometryConvex>(40, 30, 50), 90, 70, 1.0));
	geometries.push_back(withImage(std::make_unique<FrameGeometrySector>(40, 5, 60, 1), 100, 80, 0.8));
	geometries.push_back(withImage(std::make_unique<FrameGeometryConvexSteered>(40, 25, 45, 10), 80, 64, 1.0));
	for (std::size_t i = 0; i < geometries.size(); ++i)
	{
		const FrameGeometry& g = *geometries[i];
		SCOPED_TRACE(FrameGeometry::typeName(g.type()));
		const FanMask mask(g);
		// The second mask, of another geometry, is checked only for being defined beside the first.
		const FanMask other(*geometries[(i + 1) % geometries.size()]);
		auto program = ImageProgram::fromSource(kMaskShader, "", Program::DeferCompilation);
		program->addAbstractIncludeDefinition("transform", GlGeometricTransform::includeText(), Program::DeferCompilation);
		program->addAbstractIncludeDefinition("first", mask.glslFunction("first"), Program::DeferCompilation);
		program->addAbstractIncludeDefinition("second", other.glslFunction("second"), Program::DeferCompilation);
		const ImageDescriptor& d = g.imgDesc();
		// u_size is the bordered size; the shader maps texel 0 to pixel -1 and texel width + 1 to
		// pixel width.
		ASSERT_TRUE(program->setArgument("u_size", Eigen::Vector2i(d.width + 2, d.height + 2)));
		Image target(ImageDescriptor(PixelType::Float, d.width + 2, d.height + 2, 1, 2));
		program->compute(target);
		const auto result = target.download();
		const auto& values = static_cast<const TypedImage<float>&>(*result);

		int disagreements = 0;
		int valid = 0;
		for (int y = -1; y <= d.height; ++y)
			for (int x = -1; x <= d.width; ++x)
			{
				const float expected = mask.maskValue(x, y, 0, nullptr);
				const float got = values.at(x + 1, y + 1, 0, 0);
				// The GL mask must give exactly 0 or 255, no intermediate values.
				ASSERT_TRUE(got == 0.0f || got == 255.0f) << got;
				valid += expected == 255 ? 1 : 0;
				// Border pixels lie outside the image and must be 0.
				if (x < 0 || y < 0 || x == d.width || y == d.height)
					EXPECT_EQ(got, 0.0f) << "pixel (" << x << ", " << y << ") outside the image";
				else
					disagreements += got != expected ? 1 : 0;
			}
		// Single precision: only pixels whose centre lies on the frame's edge may differ.
		EXPECT_LE(disagreements, 2);
		// The inside area must be neither tiny nor the whole image, so an all-0 or all-255 mask
		// fails even when both forms agree.
		EXPECT_GT(valid, int(d.pixelCount() / 4));
		EXPECT_LT(valid, int(d.pixelCount()));
	}
}
