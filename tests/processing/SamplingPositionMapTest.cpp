/*
 * Tests how SamplingPositionMap turns a frame geometry and a set of beamforming regions into an
 * image of millimetre positions. Each pixel holds two floats: x (lateral) in channel 0 and y
 * (depth) in channel 1. A pixel outside its region is NaN in both channels. Line regions (two
 * vertices) give one column per line, sampled down the line from its first end to its second.
 * Polygon regions give one slice per polygon over the whole pre-scan grid, built by the compute
 * program that SourceTreeShaders serves. Expected positions come either from beams written out in
 * closed form or from the geometry's own host transform in double precision. Refusals are checked
 * both by the exception's message and by the entry logged under the beamforming category.
 */
#include "processing/SamplingPositionMap.h"
#include "processing/SamplingPositionMapGl.h"

#include "ProcessingTestSupport.h"
#include "sdk/GL/GlTest.h"
#include "support/LogCapture.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/US/FrameGeometryConvex.h>
#include <velquari/US/FrameGeometryConvexSteered.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometrySector.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velquari::US
{
	namespace
	{
		using Velquari::Testing::LogCapture;
		using Polygon = Geometry::Polygon2D;

		constexpr double kPi = 3.14159265358979323846;
		// Positions are stored as floats. Near 50 mm a float step is about 4e-6 mm, so 1e-4 mm
		// absorbs rounding. It is still far below the pixel spacing used here, for example 40 /
		// 512 ≈ 0.078 mm, so a pixel taken from the wrong place fails.
		constexpr double kToleranceMm = 1e-4;
		constexpr const char* kCategory = "BeamformingAlgorithm";
		// The same text is expected both as the exception message and as the logged entry.
		constexpr const char* kInvalid = "Invalid frame geometry or beamforming ROIs";

		/// `geometry` with a float pre-scan grid of width x height.
		std::shared_ptr<FrameGeometry> withGrid(std::unique_ptr<FrameGeometry> geometry, int width, int height)
		{
			// The pre-scan descriptor sets the output grid. For polygon regions, width and height
			// become the image size. For line regions only the height is kept: the width comes
			// from the number of lines, as the LineMap test shows with width 300 and 128 columns.
			geometry->setImgDescPrescan(ImageDescriptor(PixelType::Float, width, height, 1, 1));
			// Shared ownership lets the tests compare map.geometry() with the very pointer passed
			// in.
			return std::shared_ptr<FrameGeometry>(std::move(geometry));
		}

		const TypedImage<float>& mapOf(const SamplingPositionMap& map)
		{
			// A reference dynamic_cast throws std::bad_cast if the map's memory is not a float
			// image, so a wrong pixel type ends the test instead of being read as floats.
			return dynamic_cast<const TypedImage<float>&>(map.image()->mem());
		}

		Eigen::Vector2d at(const TypedImage<float>& image, int x, int y, int z = 0)
		{
			// Channel 0 is the lateral coordinate and channel 1 the depth, both in mm, as the
			// context-free test checks at the grid's corners.
			return {image.at(x, y, z, 0), image.at(x, y, z, 1)};
		}

		// Both channels must be NaN, so a pixel with only one NaN channel counts as neither inside
		// nor outside a region.
		bool isNaN(const Eigen::Vector2d& p) { return std::isnan(p.x()) && std::isnan(p.y()); }

		/// A closed-form beam: origin (mm) and unit direction.
		struct Beam
		{
			Eigen::Vector2d origin;
			Eigen::Vector2d direction;
		};

		struct LineCase
		{
			std::string name;
			std::function<std::unique_ptr<FrameGeometry>()> make;
			/// Beam i of n, written out from the geometry's definition.
			std::function<Beam(int i, int n)> beam;
			// The pre-scan rows span this distance along the beam: row j sits at (j + 0.5) /
			// height of it.
			double depth;  ///< mm along every beam
		};

		// Lets gtest print the case by name in failure output.
		std::ostream& operator<<(std::ostream& out, const LineCase& c) { return out << c.name; }

		// The angle is measured from the depth axis towards +x, so 0 gives (0, 1), straight down.
		Eigen::Vector2d direction(double angle) { return {std::sin(angle), std::cos(angle)}; }

		const std::vector<LineCase>& lineCases()
		{
			// Function-local static, so the vector that ValuesIn reads stays alive for the whole
			// program. In the linear cases beam i starts at the centre of its 1/n share of the
			// 38.4 mm width: for i = 0 of 128, x = (0.5 / 128 - 0.5) * 38.4 ≈ -19.05 mm. The
			// steered geometry gets the depth 40 cos 0.2 ≈ 39.2 mm and the angle 0.2 rad in
			// degrees (≈ 11.46), while its beams run 40 mm along their direction.
			static const std::vector<LineCase> cases = {
			    {"Linear", [] { return std::make_unique<FrameGeometryLinear>(38.4, 40.0, 0.0); },
			     [](int i, int n) { return Beam{{((i + 0.5) / n - 0.5) * 38.4, 0.0}, {0.0, 1.0}}; }, 40.0},
			    {"LinearSteered", [] { return std::make_unique<FrameGeometryLinear>(38.4, 40.0 * std::cos(0.2), 0.2 * 180 / kPi); },
			     [](int i, int n) { return Beam{{((i + 0.5) / n - 0.5) * 38.4, 0.0}, direction(0.2)}; }, 40.0},
			    {"ConvexSteered",
			     [] { return std::make_unique<FrameGeometryConvexSteered>(40.0, 25.0, 50.0, 10.0); },
			     [](int i, int n) {
				     // Beam angles spread evenly over ±25° at the centres of n equal shares: i = 0
				     // of 128 gives (1 / 128 - 1) * 25 ≈ -24.8°. The origin lies on a 40 mm arc
				     // centred 40 mm behind the array, and the beam is turned a further 10° from
				     // the arc's normal.
				     const double theta = (2 * (i + 0.5) / n - 1) * 25.0 * kPi / 180;
				     return Beam{Eigen::Vector2d(0, -40.0) + 40.0 * direction(theta), direction(theta + 10.0 * kPi / 180)};
			     },
			     50.0},
			};
			return cases;
		}
	}

	class LineMap : public ::testing::TestWithParam<LineCase>
	{
	};

	// Line regions along the beams, starting and ending at various depths: every column runs down
	// its beam, NaN above the start and below the end.
	TEST_P(LineMap, FollowsEachLineBetweenItsEndsAndIsNaNElsewhere)
	{
		const LineCase& c = GetParam();
		constexpr int lines = 128;
		constexpr int height = 512;
		auto geometry = withGrid(c.make(), 300, height);
		auto rois = std::make_shared<BeamformingRois>();
		std::vector<double> starts, ends;
		for (int i = 0; i < lines; ++i)
		{
			const Beam beam = c.beam(i, lines);
			// Ends between pixel rows, so that the expected NaN rows are unambiguous.
			starts.push_back(c.depth * (0.03 + 0.37 * (i % 7) / 7.0) + 0.013);
			ends.push_back(c.depth * (0.6 + 0.38 * (i % 5) / 5.0) + 0.017);
			// A two-vertex polygon is a line region; its vertices are the points at the start and
			// end distances along the beam.
			rois->add(Polygon({beam.origin + starts.back() * beam.direction, beam.origin + ends.back() * beam.direction}));
		}

		const SamplingPositionMap map(geometry, rois);
		EXPECT_EQ(map.geometry(), geometry);
		EXPECT_EQ(map.rois(), rois);
		const auto& image = mapOf(map);
		// One column per line region, not the grid width of 300.
		ASSERT_EQ(image.descriptor().dimensions(), Eigen::Vector3i(lines, height, 1));
		ASSERT_EQ(image.descriptor().channels, 2);

		// All mismatches are counted but only the first five are reported, so a systematic error
		// does not flood the output.
		int failures = 0;
		int nanRows = 0;
		for (int i = 0; i < lines; ++i)
		{
			const Beam beam = c.beam(i, lines);
			for (int j = 0; j < height; ++j)
			{
				const double along = (j + 0.5) / height * c.depth;
				const Eigen::Vector2d p = at(image, i, j);
				// Both ends are inclusive, matching the map's line between its two ends.
				const bool inside = along >= starts[std::size_t(i)] && along <= ends[std::size_t(i)];
				nanRows += !inside;
				const bool ok = inside ? (p - (beam.origin + along * beam.direction)).norm() <= kToleranceMm : isNaN(p);
				if (!ok && ++failures <= 5)
					ADD_FAILURE() << c.name << " column " << i << " row " << j << " inside " << inside << ": got "
					              << p.transpose() << ", expected " << (beam.origin + along * beam.direction).transpose();
			}
		}
		EXPECT_EQ(failures, 0);
		// Each start at 3% of the depth or more leaves at least 15 of the 512 rows above it. Each
		// end at about 90% or less leaves at least 49 rows below. So every column has over 60 NaN
		// rows, and 20 per column is a loose floor proving that the ends really cut.
		EXPECT_GT(nanRows, lines * 20) << "the ends must cut rows off";
	}

	// Test names come from the case names, for example
	// Geometries/LineMap.FollowsEachLine…/ConvexSteered.
	INSTANTIATE_TEST_SUITE_P(Geometries, LineMap, ::testing::ValuesIn(lineCases()),
	                         [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

	// A line region runs from its first end down to its second: one whose first end lies deeper
	// covers no row, whatever its length.
	TEST(SamplingPositionMap, ALineWhoseEndsAreReversedGivesANaNColumn)
	{
		constexpr int height = 64;
		// Three columns, one per line. The first line's x of -5 mm places its samples, whatever
		// position the grid would give column 0.
		auto geometry = withGrid(std::make_unique<FrameGeometryLinear>(20.0, 40.0, 0.0), 3, height);
		auto rois = std::make_shared<BeamformingRois>();
		rois->add(Polygon({{-5, 10}, {-5, 30}}));
		// The second and third regions run upward. The third spans almost the whole depth yet must
		// still yield only NaN.
		rois->add(Polygon({{5, 20}, {5, 2}}));
		rois->add(Polygon({{0, 39}, {0, 0.5}}));

		const SamplingPositionMap map(geometry, rois);
		const auto& image = mapOf(map);
		int finite = 0;
		for (int j = 0; j < height; ++j)
		{
			// Row centres lie at (j + 0.5) * 0.625 mm for a 40 mm depth over 64 rows.
			const double depth = (j + 0.5) / height * 40.0;
			const Eigen::Vector2d p = at(image, 0, j);
			if (depth >= 10 && depth <= 30)
			{
				++finite;
				EXPECT_LE((p - Eigen::Vector2d(-5, depth)).norm(), kToleranceMm) << "row " << j;
			}
			else
				EXPECT_TRUE(isNaN(p)) << "row " << j;
			EXPECT_TRUE(isNaN(at(image, 1, j))) << "row " << j;
			EXPECT_TRUE(isNaN(at(image, 2, j))) << "row " << j;
		}
		// Rows whose centres lie in [10, 30] mm: (j + 0.5) * 0.625 ≥ 10 first holds at j = 16, and
		// ≤ 30 last holds at j = 47, giving 32 rows.
		EXPECT_EQ(finite, 32);
	}

	TEST(SamplingPositionMap, NullOrEmptyInputIsRefused)
	{
		auto geometry = withGrid(std::make_unique<FrameGeometryLinear>(20.0, 40.0, 0.0), 8, 8);
		auto rois = std::make_shared<BeamformingRois>();
		rois->add(Polygon({{0, 0}, {0, 10}}));
		struct Row
		{
			std::string name;
			std::shared_ptr<const FrameGeometry> geometry;
			std::shared_ptr<const BeamformingRois> rois;
		};
		// A missing geometry, missing regions and an empty region set are all refused with the
		// same message.
		const std::vector<Row> rows = {{"no geometry", nullptr, rois},
		                               {"no regions", geometry, nullptr},
		                               {"empty regions", geometry, std::make_shared<BeamformingRois>()}};
		for (const Row& row : rows)
		{
			LogCapture log;
			const std::string what = GL::Testing::exceptionMessage<std::runtime_error>(
			    [&] { SamplingPositionMap(row.geometry, row.rois); });
			EXPECT_EQ(what, kInvalid) << row.name;
			EXPECT_TRUE(log.contains(4, kCategory, kInvalid)) << row.name;
		}
	}

	TEST(SamplingPositionMap, MixedLineAndPolygonRegionsAreRefused)
	{
		auto geometry = withGrid(std::make_unique<FrameGeometryLinear>(20.0, 40.0, 0.0), 8, 8);
		// Both orders are refused, so the check does not depend on which kind comes first.
		for (bool lineFirst : {true, false})
		{
			auto rois = std::make_shared<BeamformingRois>();
			const Polygon line({{0, 0}, {0, 10}});
			const Polygon triangle({{0, 0}, {5, 10}, {-5, 10}});
			rois->add(lineFirst ? line : triangle);
			rois->add(lineFirst ? triangle : line);
			LogCapture log;
			const std::string what =
			    GL::Testing::exceptionMessage<std::runtime_error>([&] { SamplingPositionMap(geometry, rois); });
			// The exception text and the logged text differ; both are checked exactly.
			EXPECT_EQ(what, "BeamformingRois: mixed ROI types (line vs polygon). All ROIs must be either lines (two "
			                "vertices) or polygons.");
			EXPECT_TRUE(log.contains(4, kCategory,
			                         "BeamformingRois must all be of the same type (all line ROIs or all polygonal ROIs), "
			                         "but mixed types were given."));
		}
	}

	TEST(SamplingPositionMap, APreScanGridWithoutPixelsIsRefused)
	{
		auto rois = std::make_shared<BeamformingRois>();
		rois->add(Polygon({{0, 0}, {0, 10}}));
		// A width of 1 is allowed; only the zero height makes the grid empty.
		auto geometry = withGrid(std::make_unique<FrameGeometryLinear>(20.0, 40.0, 0.0), 1, 0);
		LogCapture log;
		const std::string what =
		    GL::Testing::exceptionMessage<std::runtime_error>([&] { SamplingPositionMap(geometry, rois); });
		const std::string message =
		    "Invalid pre-scan image size 1 x 0 for the sampling position map: at least 1 x 1 pixels are needed";
		EXPECT_EQ(what, message);
		EXPECT_TRUE(log.contains(4, kCategory, message));
	}

	TEST(SamplingPositionMapGl, DispatchCoversTheImageWithGroupsOf8By8)
	{
		struct Row
		{
			int width, height, x, y;
		};
		// Each axis is rounded up to whole groups of 8: 500 / 8 = 62.5 gives 63, 300 / 8 = 37.5
		// gives 38, 9 gives 2, 17 gives 3, and 1 still gives 1.
		for (const Row& r : std::vector<Row>{{500, 300, 63, 38}, {8, 8, 1, 1}, {1, 1, 1, 1}, {9, 17, 2, 3}, {512, 512, 64, 64}})
			EXPECT_EQ(samplingPositionMapGroups(r.width, r.height), Eigen::Vector2i(r.x, r.y))
			    << r.width << " x " << r.height;
	}

	namespace
	{
		struct GeometryCase
		{
			std::string name;
			std::function<std::unique_ptr<FrameGeometry>()> make;
		};

		std::ostream& operator<<(std::ostream& out, const GeometryCase& c) { return out << c.name; }

		/// A polygon holding the whole frame.
		Polygon everywhere() { return Polygon({{-1000, -1000}, {1000, -1000}, {1000, 1000}, {-1000, 1000}}); }
	}

	// Runs under GlTest's fixture, once per geometry case.
	class PolygonMapPositions : public GL::Testing::GlTest, public ::testing::WithParamInterface<GeometryCase>
	{
	};

	// Every pixel centre of a grid that is no multiple of the work-group size, against the host's
	// transform in double precision.
	TEST_P(PolygonMapPositions, MatchTheHostTransformAtEveryPixelCentre)
	{
		// 101 x 83 needs 13 x 11 groups of 8 x 8 with partly filled last groups, so the edge
		// pixels computed by those groups are checked too.
		constexpr int width = 101;
		constexpr int height = 83;
		auto geometry = withGrid(GetParam().make(), width, height);
		auto rois = std::make_shared<BeamformingRois>();
		rois->add(everywhere());
		const SamplingPositionMap map(geometry, rois);
		const auto& image = mapOf(map);
		ASSERT_EQ(image.descriptor().dimensions(), Eigen::Vector3i(width, height, 1));

		int failures = 0;
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
			{
				// Pixel centres in normalised coordinates are turned into mm by the host's
				// double-precision transform to give the reference.
				const Eigen::Vector2d uv((x + 0.5) / width, (y + 0.5) / height);
				const Eigen::Vector2d expected = geometry->transformPoint(uv, FrameGeometry::NormalizedToMm);
				const Eigen::Vector2d got = at(image, x, y);
				const double error = (got - expected).norm();
				// Written as !(error <= tol) so that a NaN error also counts as a failure.
				if (!(error <= kToleranceMm) && ++failures <= 5)
					ADD_FAILURE() << GetParam().name << " pixel (" << x << ", " << y << "): GL " << got.transpose()
					              << ", host " << expected.transpose() << ", error " << error << " mm";
			}
		EXPECT_EQ(failures, 0);
	}

	INSTANTIATE_TEST_SUITE_P(
	    Geometries, PolygonMapPositions,
	    ::testing::Values(
	        GeometryCase{"Linear", [] { return std::make_unique<FrameGeometryLinear>(38.0, 50.0, 0.0); }},
	        GeometryCase{"LinearSteered", [] { return std::make_unique<FrameGeometryLinear>(38.0, 50.0, -12.0); }},
	        GeometryCase{"Convex", [] { return std::make_unique<FrameGeometryConvex>(60.0, 30.0, 120.0); }},
	        GeometryCase{"ConvexSteered", [] { return std::make_unique<FrameGeometryConvexSteered>(40.0, 25.0, 100.0, 10.0); }},
	        GeometryCase{"Sector", [] { return std::make_unique<FrameGeometrySector>(45.0, 0.0, 120.0, 1.0); }},
	        GeometryCase{"SectorFlat", [] { return std::make_unique<FrameGeometrySector>(35.0, 8.0, 100.0, 0.0); }}),
	    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

	class PolygonMap : public GL::Testing::GlTest
	{
	};

	// Five polygons over a 512 x 512 grid: slice e keeps the positions inside polygon e only.
	TEST_F(PolygonMap, HasOneSlicePerRegionMaskedByItsPolygon)
	{
		// A 40 mm wide frame centred on x = 0, so x runs from -20 to 20 mm and depth from 0 to 40
		// mm.
		auto geometry = withGrid(std::make_unique<FrameGeometryLinear>(40.0, 40.0, 0.0), 512, 512);
		auto rois = std::make_shared<BeamformingRois>();
		rois->add(Polygon({{-20, 0}, {-10, 0}, {-10, 40}, {-20, 40}}));
		rois->add(Polygon({{-5, 5}, {15, 5}, {15, 35}, {-5, 35}}));
		rois->add(Polygon({{10, 38}, {20, 30}, {20, 40}}));
		rois->add(Polygon({{0, 0}, {20, 0}, {20, 20}, {0, 20}}));
		rois->add(Polygon({{-20, 0}, {-15, 0}, {-20, 10}}));
		const SamplingPositionMap map(geometry, rois);
		const auto& image = mapOf(map);
		ASSERT_EQ(image.descriptor().dimensions(), Eigen::Vector3i(512, 512, 5));
		ASSERT_EQ(image.descriptor().channels, 2);
		ASSERT_EQ(image.descriptor().pixelType, PixelType::Float);

		// The pixel nearest (5, 10) mm lies inside polygons 1 and 3 only.
		const int px = int((5.0 + 20.0) / 40.0 * 512);
		const int py = int(10.0 / 40.0 * 512);
		for (int e = 0; e < 5; ++e)
			EXPECT_EQ(isNaN(at(image, px, py, e)), e != 1 && e != 3) << "slice " << e;

		int failures = 0;
		// Every third pixel in both directions, 171 x 171 per slice, keeps the host check short.
		// includesPoint on the pixel centre decides whether the slice must hold a position or NaN.
		for (int e = 0; e < 5; ++e)
			for (int y = 0; y < 512; y += 3)
				for (int x = 0; x < 512; x += 3)
				{
					// For this unsteered linear frame the pixel centre maps directly: x = ((x +
					// 0.5) / 512 - 0.5) * 40 and y = (y + 0.5) / 512 * 40.
					const Eigen::Vector2d expected(((x + 0.5) / 512 - 0.5) * 40.0, (y + 0.5) / 512 * 40.0);
					const Eigen::Vector2d got = at(image, x, y, e);
					const bool inside = rois->roi(e).includesPoint(expected);
					const bool ok = inside ? (got - expected).norm() <= kToleranceMm : isNaN(got);
					if (!ok && ++failures <= 5)
						ADD_FAILURE() << "slice " << e << " pixel (" << x << ", " << y << "): got " << got.transpose()
						              << ", expected " << (inside ? "" : "NaN, ") << expected.transpose();
				}
		EXPECT_EQ(failures, 0);
	}

	// Without a context of its own the thread gets a temporary one.
	TEST(SamplingPositionMapWithoutContext, UsesATemporaryContext)
	{
		VELQUARI_REQUIRE_GL();
		// The test is only meaningful when the thread starts with no current context.
		ASSERT_FALSE(GL::ContextManager::hasCurrent());
		auto geometry = withGrid(std::make_unique<FrameGeometryLinear>(40.0, 40.0, 0.0), 16, 16);
		auto rois = std::make_shared<BeamformingRois>();
		rois->add(everywhere());
		const SamplingPositionMap map(geometry, rois);
		const auto& image = mapOf(map);
		// Pixel (0, 0) has x = (0.5 / 16 - 0.5) * 40 = -18.75 mm, and pixel (15, 15) has depth
		// 15.5 / 16 * 40 = 38.75 mm.
		EXPECT_NEAR(image.at(0, 0, 0, 0), (0.5 / 16 - 0.5) * 40.0, kToleranceMm);
		EXPECT_NEAR(image.at(15, 15, 0, 1), 15.5 / 16 * 40.0, kToleranceMm);
		// The temporary context must not be left current after the map is built.
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
	}

	TEST_F(PolygonMap, AMissingOrBrokenProgramIsRefused)
	{
		auto geometry = withGrid(std::make_unique<FrameGeometryLinear>(40.0, 40.0, 0.0), 16, 16);
		auto rois = std::make_shared<BeamformingRois>();
		rois->add(everywhere());
		const std::string message = "Failed to create compute program for sampling position map";
		// The three texts are: the repository holding no shader at all, text that does not
		// compile, and text that compiles. All three must give the same message, so a program that
		// builds can still be refused.
		const std::vector<std::optional<std::string>> texts = {
		    std::nullopt, std::string("#version 450 core\nvoid main() { this is no GLSL }\n"),
		    // Compiles, but leaves out the transform.
		    std::string("#version 450 core\nlayout(local_size_x = 8, local_size_y = 8) in;\n"
		                "layout(rg32f) uniform writeonly image2D u_samplePositionMap;\nvoid main() {}\n")};
		for (const auto& text : texts)
		{
			// Declared before the log capture, so within each iteration the shader text is
			// restored only after the capture has ended.
			Testing::ShaderOverride shader(text);
			LogCapture log;
			const std::string what =
			    GL::Testing::exceptionMessage<std::runtime_error>([&] { SamplingPositionMap(geometry, rois); });
			EXPECT_EQ(what, message) << text.value_or("(none)");
			EXPECT_TRUE(log.contains(4, kCategory, message)) << text.value_or("(none)");
		}
	}
}
