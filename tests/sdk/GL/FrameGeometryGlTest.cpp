/*
 * Compares the GLSL forward and inverse frame geometry transforms with the host transformPoint on
 * a 64x64 uv grid, for each of the twelve geometries. The host's forward results, rounded to
 * float, are uploaded as the inverse's inputs; one compute dispatch writes both GL results into
 * two-channel float images. Each grid point must agree within 1e-4 mm in both directions, the
 * inverse measured after taking both uv results back to millimetres on the host. Only the first
 * five failures of a geometry are reported in detail.
 */
#include <velquari/GL/Functions.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/Program.h>
#include <velquari/US/FrameGeometryConvex.h>
#include <velquari/US/FrameGeometryConvexSteered.h>
#include <velquari/US/FrameGeometryGlsl.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometrySector.h>

#include "GlTest.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Velquari;
using namespace Velquari::GL;
using Velquari::GL::Testing::GlTest;

namespace
{
	/// Forward transform of a uv grid (u = x / (n - 1), v = y / (n - 1)) and inverse transform of
	/// given millimetre points, through the shared GLSL text.
	const char* const transformShader = R"glsl(
#version 450 core
layout(local_size_x = 8, local_size_y = 8) in;
#include "FrameGeometryTransform"
layout(rg32f) uniform writeonly image2D u_mm;
layout(rg32f) uniform readonly image2D u_points;
layout(rg32f) uniform writeonly image2D u_normalized;
uniform int u_type;
uniform vec4 u_params;
void main()
{
	ivec2 p = ivec2(gl_GlobalInvocationID.xy);
	ivec2 size = imageSize(u_mm);
	if (any(greaterThanEqual(p, size)))
		return;
	vec2 uv = vec2(p) / vec2(size - 1);
	imageStore(u_mm, p, vec4(fgNormalizedToMm(u_type, uv, u_params), 0.0, 0.0));
	imageStore(u_normalized, p, vec4(fgMmToNormalized(u_type, imageLoad(u_points, p).xy, u_params), 0.0, 0.0));
}
)glsl";

	// Must be a multiple of 8: the dispatch is gridSize / 8 groups of 8x8 without rounding up, 64
	// giving 8x8 groups.
	constexpr int gridSize = 64;
	// Applies to both the forward error and the inverse error, each measured in millimetres.
	constexpr double toleranceMm = 1e-4;

	// name labels failure messages and, through the instantiation's naming lambda, the test name;
	// make builds a fresh geometry for each test.
	struct GeometryCase
	{
		std::string name;
		std::function<std::unique_ptr<FrameGeometry>()> make;
	};

	std::ostream& operator<<(std::ostream& out, const GeometryCase& c) { return out << c.name; }

	// Same mapping as the shader's vec2(p) / vec2(size - 1): x = 0 gives 0, x = 63 gives 1, so the
	// grid reaches both frame edges.
	Eigen::Vector2d uvOf(int x, int y) { return {x / double(gridSize - 1), y / double(gridSize - 1)}; }
}

class FrameGeometryGl : public GlTest, public ::testing::WithParamInterface<GeometryCase>
{
};

TEST_P(FrameGeometryGl, TheGlslTransformsMatchTheHostTransformsOnAGrid)
{
	const auto geometry = GetParam().make();
	// Only the first four packed values reach the shader, as the vec4 u_params.
	const auto params = geometry->packedParameters();

	// Inverse inputs: the host's forward transform of the grid, as the shader sees them (float).
	const ImageDescriptor descriptor(PixelType::Float, gridSize, gridSize, 1, 2);
	TypedImage<float> points(descriptor);
	for (int y = 0; y < gridSize; ++y)
		for (int x = 0; x < gridSize; ++x)
		{
			const Eigen::Vector2d p = geometry->transformPoint(uvOf(x, y), FrameGeometry::NormalizedToMm);
			points.at(x, y, 0, 0) = float(p.x());
			points.at(x, y, 0, 1) = float(p.y());
		}

	auto program = Program::createCompute(transformShader, "", Program::DeferCompilation);
	EXPECT_TRUE(program->addAbstractIncludeDefinition("FrameGeometryTransform", frameGeometryTransformGlsl()));
	// The shader selects the geometry's transform from this integer type.
	ASSERT_TRUE(program->setArgument("u_type", int(geometry->type())));
	ASSERT_TRUE(program->setArgument("u_params", Eigen::Vector4d(params[0], params[1], params[2], params[3])));
	Image mm(descriptor);
	Image pointImage(points);
	Image normalized(descriptor);
	program->bindImage("u_mm", mm, Access::WriteOnly);
	program->bindImage("u_points", pointImage, Access::ReadOnly);
	program->bindImage("u_normalized", normalized, Access::WriteOnly);
	program->dispatchCompute(gridSize / 8, gridSize / 8, 1);
	program->unbindImages();
	memoryBarrier(Barrier::All);
	auto mmResult = mm.download();
	auto normalizedResult = normalized.download();
	// dynamic_cast throws std::bad_cast if a download is not a float image, failing the test
	// instead of reading wrong memory.
	const auto& forward = dynamic_cast<const TypedImage<float>&>(*mmResult);
	const auto& inverse = dynamic_cast<const TypedImage<float>&>(*normalizedResult);

	int failures = 0;
	for (int y = 0; y < gridSize; ++y)
		for (int x = 0; x < gridSize; ++x)
		{
			const Eigen::Vector2d expectedMm = geometry->transformPoint(uvOf(x, y), FrameGeometry::NormalizedToMm);
			const Eigen::Vector2d glMm(forward.at(x, y, 0, 0), forward.at(x, y, 0, 1));
			const double forwardError = (glMm - expectedMm).norm();

			// The inverse is compared where it matters, in millimetres: both normalised results
			// are taken back to the frame by the host (near a fan's apex every u is the same point).
			const Eigen::Vector2d point(points.at(x, y, 0, 0), points.at(x, y, 0, 1));
			// Taken from the float-rounded point, the same input the GL inverse received, so
			// rounding does not count as error.
			const Eigen::Vector2d expectedUv = geometry->transformPoint(point, FrameGeometry::MmToNormalized);
			const Eigen::Vector2d glUv(inverse.at(x, y, 0, 0), inverse.at(x, y, 0, 1));
			const double inverseError = (geometry->transformPoint(glUv, FrameGeometry::NormalizedToMm) -
			                             geometry->transformPoint(expectedUv, FrameGeometry::NormalizedToMm))
			                                .norm();

			const bool ok = forwardError <= toleranceMm && inverseError <= toleranceMm;
			// failures counts every bad point; only the first five add a detailed message, the
			// total goes to the final check.
			if (!ok && ++failures <= 5)
				ADD_FAILURE() << GetParam().name << " at uv (" << uvOf(x, y).transpose() << "): forward GL ("
				              << glMm.transpose() << ") host (" << expectedMm.transpose() << "), error " << forwardError
				              << " mm; inverse GL uv (" << glUv.transpose() << ") host uv (" << expectedUv.transpose()
				              << "), error " << inverseError << " mm";
		}
	EXPECT_EQ(failures, 0) << GetParam().name;
}

// Each instantiation is named after its case, so the names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Geometries, FrameGeometryGl,
    ::testing::Values(
        GeometryCase{"LinearStraight", [] { return std::make_unique<FrameGeometryLinear>(38.0, 50.0, 0.0); }},
        GeometryCase{"LinearSteeredRight", [] { return std::make_unique<FrameGeometryLinear>(38.0, 60.0, 15.0); }},
        GeometryCase{"LinearSteeredLeft", [] { return std::make_unique<FrameGeometryLinear>(20.0, 40.0, -20.0); }},
        GeometryCase{"ConvexSteeredStraight",
                     [] { return std::make_unique<FrameGeometryConvexSteered>(60.0, 30.0, 150.0, 0.0); }},
        GeometryCase{"ConvexSteeredRight",
                     [] { return std::make_unique<FrameGeometryConvexSteered>(40.0, 25.0, 100.0, 10.0); }},
        GeometryCase{"ConvexSteeredLeft",
                     [] { return std::make_unique<FrameGeometryConvexSteered>(60.0, 35.0, 120.0, -15.0); }},
        GeometryCase{"SectorRound", [] { return std::make_unique<FrameGeometrySector>(45.0, 0.0, 150.0, 1.0); }},
        GeometryCase{"SectorFlat", [] { return std::make_unique<FrameGeometrySector>(40.0, 5.0, 120.0, 0.0); }},
        GeometryCase{"SectorHalfCurved", [] { return std::make_unique<FrameGeometrySector>(30.0, 10.0, 100.0, 0.5); }},
        GeometryCase{"ConvexWide", [] { return std::make_unique<FrameGeometryConvex>(60.0, 30.0, 150.0); }},
        GeometryCase{"ConvexSmallRadius", [] { return std::make_unique<FrameGeometryConvex>(20.0, 40.0, 80.0); }},
        GeometryCase{"ConvexNarrow", [] { return std::make_unique<FrameGeometryConvex>(100.0, 10.0, 50.0); }}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });
