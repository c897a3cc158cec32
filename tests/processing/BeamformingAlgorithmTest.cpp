/*
 * Tests BeamformingAlgorithm on synthetic channel data inside a GL test fixture. It covers the
 * parameters, the output's size, pixel type, mask and geometry, the inputs and overrides the
 * algorithm refuses (each with its exact log message), the caching of the beamformer and the
 * sampling position map, and compute over whole sets with progress, cancellation and timestamps.
 * Most tests build one frame with channelData from a linear plane-wave or focused acquisition and
 * then call processImage through run or runWith, which pass the frame's component list merged with
 * the set's. Refusals are checked with expectRefused. Each LogCapture is declared just before the
 * call it checks, so it holds only that call's messages.
 */
#include "processing/BeamformingAlgorithm.h"

#include "model/ChannelData.h"
#include "processing/gpu/Beamforming.h"

#include "ProcessingTestSupport.h"
#include "sdk/GL/GlTest.h"
#include "support/LogCapture.h"
#include "support/PointScatterers.h"

#include <velquari/Core/Properties.h>
#include <velquari/GL/Image.h>
#include <velquari/Lib/Progress.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/UltrasoundMetadata.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Velquari::US
{
	namespace
	{
		using Velquari::Testing::LogCapture;
		using Polygon = Geometry::Polygon2D;
		using namespace Velquari::US::Testing;

		// This is the log category of the algorithm's own messages. Refusals are matched on level,
		// category and message text together.
		constexpr const char* kCategory = "BeamformingAlgorithm";

		/// Point-scatterer channel data of one frame (the set holds the acquisition and the layout).
		std::unique_ptr<SharedImageSet> channelData(const FrameAcquisition& acquisition, int pixelType = PixelType::Int16,
		                                            bool iq = false)
		{
			// Only the pixel type and the IQ flag are set; the rest of ChannelDataFormat keeps its
			// defaults. The whole frame comes from the single entry {{0, 15}, 1}.
			ChannelDataFormat format;
			format.pixelType = pixelType;
			format.iq = iq;
			return pointScattererSet(acquisition, {{{0, 15}, 1}}, format);
		}

		/// The components `compute` hands to `processImage` for frame i.
		DataComponentList componentsOf(const SharedImageSet& set, int i = 0)
		{
			// The frame's own list comes first and the set-wide components are appended as clones.
			// For example, a Transducer added to frame 0 ends up ahead of the set's
			// FrameAcquisition, as the output-components test expects.
			DataComponentList list = set.components(i);
			for (int c = 0; c < set.components().size(); ++c)
				list.add(set.components().at(c)->clone());
			return list;
		}

		const FrameGeometry& outputGeometry(const DataComponentList& list)
		{
			// Throwing instead of returning null makes a test that reads the geometry fail at
			// once, with a clear message, when the output has none.
			const auto* metadata = list.findComponent<FrameGeometryMetadata>();
			if (!metadata || !metadata->frameGeometry())
				throw std::runtime_error("no output frame geometry");
			return *metadata->frameGeometry();
		}

		/// A small plane-wave acquisition: 16 elements, `events` waves.
		FrameAcquisition planeWaves(int events = 5) { return linearAcquisition(EventType::PlaneWave, events, 16, 16); }
		/// `beams` focused beams on as many elements, receive apertures of 16.
		FrameAcquisition focusedBeams(int beams) { return linearAcquisition(EventType::Focused, beams, beams, 16); }
	}

	// The GlTest base provides the OpenGL setup that the algorithm needs for its images and for
	// the sampling position map.
	class BeamformingAlgorithmTest : public GL::Testing::GlTest
	{
	protected:
		/// processImage of frame i of `set` with the set's components.
		SequentialImageProcessor::Result run(const BeamformingAlgorithm& algorithm, const SharedImageSet& set, int i = 0)
		{
			// processImage is called on a const algorithm, yet the cache tests show it fills
			// cachedBeamformer and cachedSamplingPositionMap. Caching therefore happens behind the
			// const interface.
			return algorithm.processImage(set.get(i), componentsOf(set, i));
		}

		/// processImage with an extra component added to the frame's list.
		SequentialImageProcessor::Result runWith(const BeamformingAlgorithm& algorithm, const SharedImageSet& set,
		                                         std::unique_ptr<DataComponentBase> extra)
		{
			DataComponentList list = componentsOf(set);
			// The extra component is added after both the frame's and the set's components. The
			// tests use it to pass an override geometry or override regions.
			list.add(std::move(extra));
			return algorithm.processImage(set.get(0), list);
		}

		/// Expects a refusal with exactly `message` at level 4 in the algorithm's category.
		void expectRefused(const SequentialImageProcessor::Result& result, const LogCapture& log, const std::string& message)
		{
			// A refusal produces neither an image nor any components, and the given message must
			// have been logged.
			EXPECT_EQ(result.first, nullptr);
			EXPECT_TRUE(result.second.empty());
			EXPECT_TRUE(log.contains(4, kCategory, message)) << "expected: " << message;
		}
	};

	TEST_F(BeamformingAlgorithmTest, RegistersItsFiveParametersWithDefaultsAndAttributes)
	{
		// The algorithm is built with no input, which shows that parameters and configuration do
		// not depend on data.
		BeamformingAlgorithm algorithm(nullptr);
		std::vector<std::string> names;
		for (const ParameterBase* p : algorithm.parameters())
			names.push_back(p->name());
		EXPECT_EQ(names, (std::vector<std::string>{"fNumber", "coherentCompounding", "outputSize", "outputValueScaling",
		                                           "beamformerType"}));

		Properties p;
		// configuration writes each parameter's current value and attributes into p, and they are
		// read back here as strings.
		algorithm.configuration(&p);
		struct Row
		{
			std::string key, value;
			std::vector<std::pair<std::string, std::string>> attributes;
		};
		const std::vector<Row> rows = {
		    {"fNumber", "1", {{"default", "1"}, {"min", "0.1"}, {"max", "4"}, {"step", "0.1"}}},
		    {"coherentCompounding", "true", {{"default", "true"}}},
		    {"outputSize", "512 512", {{"default", "512 512"}, {"min", "1"}, {"max", "65536"}}},
		    {"outputValueScaling", "1", {{"default", "1"}, {"min", "0"}, {"max", "10"}, {"step", "0.01"}}},
		    {"beamformerType",
		     "0",
		     {{"default", "0"},
		      {"type", "8"},
		      {"values", "Unweighted Das, Hamming Das, Tukey Das, Debug: Aperture Size, Debug: Aperture Start, Debug: "
		                 "ApertureEnd"}}}};
		for (const Row& row : rows)
		{
			std::string value;
			ASSERT_TRUE(p.param(row.key, value)) << row.key;
			EXPECT_EQ(value, row.value) << row.key;
			for (const auto& [attribute, expected] : row.attributes)
				EXPECT_EQ(p.paramAttribute(row.key, attribute), expected) << row.key << " " << attribute;
		}

		Properties changed;
		changed.setParam("fNumber", 2.5);
		changed.setParam("coherentCompounding", false);
		changed.setParam("outputSize", Eigen::Vector2i(64, 32));
		changed.setParam("outputValueScaling", 0.5);
		// Index 2 in the "values" list above is Tukey Das, which is why the check below expects
		// BeamformerType::TukeyDas.
		changed.setParam("beamformerType", 2);
		// configure reads the same keys back, and each changed value must land in its parameter
		// object.
		algorithm.configure(&changed);
		EXPECT_EQ(algorithm.fNumber.value(), 2.5);
		EXPECT_FALSE(algorithm.coherentCompounding.value());
		EXPECT_EQ(algorithm.outputSize.value(), Eigen::Vector2i(64, 32));
		EXPECT_EQ(algorithm.outputValueScaling.value(), 0.5);
		EXPECT_EQ(algorithm.beamformerType.value(), BeamformerType::TukeyDas);
	}

	TEST_F(BeamformingAlgorithmTest, PlaneWavesWithTheDefaultsGiveOneMaskedCompoundedImage)
	{
		const auto set = channelData(planeWaves(5));
		BeamformingAlgorithm algorithm(set.get());
		// No outputSize is set, so the default of 512 x 512 applies and compounding gives one
		// slice.
		const auto [image, components] = run(algorithm, *set);
		ASSERT_NE(image, nullptr);
		EXPECT_EQ(image->descriptor().dimensions(), Eigen::Vector3i(512, 512, 1));
		EXPECT_EQ(image->descriptor().pixelType, PixelType::Int16);
		EXPECT_EQ(image->descriptor().channels, 1);
		const auto* mask = dynamic_cast<const IntensityMask*>(image->mask().get());
		ASSERT_NE(mask, nullptr);
		// An int16 output marks pixels with no value at -32768. That lies outside the clipped
		// range of plus or minus 32767, so a masked pixel is never taken for an echo.
		EXPECT_EQ(mask->maskedValue(), -32768.0);
		EXPECT_EQ(mask->pixelType(), PixelType::Int16);

		const FrameGeometry& geometry = outputGeometry(components);
		EXPECT_EQ(geometry.imgDescPrescan().dimensions(), Eigen::Vector3i(512, 512, 1));
		// The depth is split into 511 gaps between 512 rows. For example, a depth of 51.1 gives a
		// row spacing of 0.1.
		EXPECT_DOUBLE_EQ(geometry.imgDescPrescan().spacing.y(), geometry.depth() / 511);
		EXPECT_EQ(geometry.imgDescPrescan().spacing.x(), 1.0);
	}

	TEST_F(BeamformingAlgorithmTest, EchoesClippedAtTheInt16LimitsAreReportedOncePerScalingWithTheirCount)
	{
		const auto set = channelData(planeWaves(5));
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(64, 96);
		// 64 x 96 gives 6144 samples, the total that the warning quotes.
		const std::size_t samples = 64 * 96;
		const auto count = [](const SharedImage& image, std::int16_t value) {
			const auto* p = static_cast<const std::int16_t*>(image.mem().data());
			return std::size_t(std::count(p, p + image.descriptor().pixelCount(), value));
		};
		const auto warning = [&](std::size_t clipped, const std::string& scaling) {
			return std::to_string(clipped) + " of " + std::to_string(samples) +
			       " samples of the beamformed image reached the int16 limits +-32767 and were clipped: lower "
			       "\"outputValueScaling\" (now " + scaling + ") until no echo reaches them; not repeated while it stays " +
			       scaling;
		};
		const struct
		{
			double scaling;
			const char* text;
			bool reported;  ///< when it clips
		} runs[] = {{10, "10", true}, {10, "10", false}, {0.001, "0.001", false}, {5, "5", true}, {10, "10", true}};
		for (const auto& r : runs)
		{
			SCOPED_TRACE(r.text);
			algorithm.outputValueScaling = r.scaling;
			LogCapture log;
			const auto [image, components] = run(algorithm, *set);
			ASSERT_NE(image, nullptr);
			// The "no value" of pixels outside every wave is no echo.
			EXPECT_GT(count(*image, -32768), 0u);
			// Clipped pixels are counted at both limits. -32768 is not counted, because it is the
			// mask value rather than a clipped echo.
			const std::size_t clipped = count(*image, 32767) + count(*image, -32767);
			// Scaling below 1 must leave every echo inside the range, while 5 and 10 must clip
			// some.
			if (r.scaling < 1)
				EXPECT_EQ(clipped, 0u);
			else
				EXPECT_GT(clipped, 0u);
			const bool expected = clipped > 0 && r.reported;
			// The expected text includes the actual clipped count, so the message must report the
			// number of clipped samples exactly.
			EXPECT_EQ(log.contains(Log::Warning, kCategory, warning(clipped, r.text)), expected) << log.count();
			// There must be no warning other than this one, and none at all on a silent run.
			EXPECT_EQ(log.count(Log::Warning), expected ? 1 : 0);
		}
	}

	TEST_F(BeamformingAlgorithmTest, WithoutCompoundingEveryEventGetsItsSlice)
	{
		const auto set = channelData(planeWaves(5), PixelType::Float);
		BeamformingAlgorithm algorithm(set.get());
		algorithm.coherentCompounding = false;
		algorithm.outputSize = Eigen::Vector2i(40, 30);
		const auto [image, components] = run(algorithm, *set);
		ASSERT_NE(image, nullptr);
		// With compounding off there is one slice per event: 5 plane waves give 40 x 30 x 5.
		EXPECT_EQ(image->descriptor().dimensions(), Eigen::Vector3i(40, 30, 5));
		const auto* mask = dynamic_cast<const IntensityMask*>(image->mask().get());
		ASSERT_NE(mask, nullptr);
		// A float output marks empty pixels with NaN, unlike the int16 output's -32768.
		EXPECT_TRUE(std::isnan(mask->maskedValue()));
		EXPECT_EQ(outputGeometry(components).imgDescPrescan().slices, 5);
	}

	TEST_F(BeamformingAlgorithmTest, FocusedImagesHaveOneColumnPerBeamWhateverTheOutputWidth)
	{
		const auto set = channelData(focusedBeams(128));
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(300, 512);
		algorithm.coherentCompounding = false;  // focused images have one slice all the same
		const auto [image, components] = run(algorithm, *set);
		ASSERT_NE(image, nullptr);
		// The width follows the 128 beams, not the requested 300. The height of 512 is kept.
		EXPECT_EQ(image->descriptor().dimensions(), Eigen::Vector3i(128, 512, 1));
	}

	TEST_F(BeamformingAlgorithmTest, AFocusedFrameGeometryOverrideMayChangeOnlyTheDepth)
	{
		const FrameAcquisition acquisition = focusedBeams(16);
		const auto set = channelData(acquisition);
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(16, 64);
		// Overrides are derived from the acquisition's own linear geometry, so they differ from it
		// in exactly one value.
		const auto& base = dynamic_cast<const FrameGeometryLinear&>(*acquisition.frameGeometry().frameGeometry());

		{
			// Widening by one unit while keeping depth and angle changes more than the depth, so
			// the algorithm must refuse it.
			auto wider = std::make_unique<FrameGeometryLinear>(base.width() + 1, base.depth(), base.steeringAngle());
			LogCapture log;
			expectRefused(runWith(algorithm, *set, std::make_unique<FrameGeometryMetadata>(std::move(wider))), log,
			              "In focused mode, a frame geometry override must only change the depth");
		}
		// Adding 10 to the depth alone is allowed, and the output geometry takes the new depth.
		auto deeper = std::make_unique<FrameGeometryLinear>(base.width(), base.depth() + 10, base.steeringAngle());
		const auto [image, components] = runWith(algorithm, *set, std::make_unique<FrameGeometryMetadata>(std::move(deeper)));
		ASSERT_NE(image, nullptr);
		EXPECT_DOUBLE_EQ(outputGeometry(components).depth(), base.depth() + 10);
		EXPECT_EQ(components.size(), componentsOf(*set).size() + 1) << "the override is replaced by the output geometry";
	}

	TEST_F(BeamformingAlgorithmTest, AnOverrideGeometryServesPlaneWavesAsItIs)
	{
		const auto set = channelData(planeWaves(3), PixelType::Float);
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(24, 20);
		const auto [image, components] =
		    runWith(algorithm, *set, std::make_unique<FrameGeometryMetadata>(std::make_unique<FrameGeometryLinear>(6.0, 20.0, 0.0)));
		ASSERT_NE(image, nullptr);
		const auto& geometry = dynamic_cast<const FrameGeometryLinear&>(outputGeometry(components));
		EXPECT_EQ(geometry.width(), 6.0);
		EXPECT_EQ(geometry.depth(), 20.0);
		EXPECT_EQ(geometry.imgDescPrescan().dimensions(), Eigen::Vector3i(24, 20, 1));
	}

	TEST_F(BeamformingAlgorithmTest, RefusesInputItCannotBeamform)
	{
		const FrameAcquisition acquisition = planeWaves(5);
		const auto set = channelData(acquisition);
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(16, 16);

		{
			LogCapture log;
			// With an empty component list the frame carries no acquisition, so the image is not
			// treated as channel data.
			expectRefused(algorithm.processImage(set->get(0), DataComponentList()), log, "Input data is not channel data");
		}
		{
			// A uint8 image of 16 x 100 x 5 with one channel. The message spells out the input's
			// whole descriptor.
			auto bytes = std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::UInt8, 16, 100, 5, 1)));
			LogCapture log;
			expectRefused(algorithm.processImage(bytes, componentsOf(*set)), log,
			              "Unsupported input type: uint8 (5121), 1 channel, 16 x 100 x 5 pixels, spacing 1 x 1 x 1 mm");
		}
		{
			// Four regions for five events.
			BeamformingRois four;
			for (int i = 0; i < 4; ++i)
				four.add(acquisition.rois()->roi(i));
			LogCapture log;
			expectRefused(runWith(algorithm, *set, four.cloneDerived()), log,
			              "Number of ROIs in the BeamformingRois DataComponent does not match number of events");
		}
		{
			// A line per plane wave: the map would have one column per event.
			BeamformingRois lines;
			// Five two-vertex lines.
			for (int i = 0; i < 5; ++i)
				lines.add(Polygon({{0, 0}, {0, 20}}));
			LogCapture log;
			expectRefused(runWith(algorithm, *set, lines.cloneDerived()), log,
			              "Line ROIs (two vertices each) need focused imaging with one output column per event, but the "
			              "acquisition is not focused; use polygon ROIs");
		}
		{
			BeamformingRois mixed;
			// One line followed by four polygons. The count matches, so the map builder's own
			// check on mixed types is what refuses it.
			mixed.add(Polygon({{0, 0}, {0, 20}}));
			for (int i = 1; i < 5; ++i)
				mixed.add(acquisition.rois()->roi(i));
			LogCapture log;
			expectRefused(runWith(algorithm, *set, mixed.cloneDerived()), log,
			              "Failed to create sampling position map: BeamformingRois: mixed ROI types (line vs polygon). All "
			              "ROIs must be either lines (two vertices) or polygons.");
		}
	}

	TEST_F(BeamformingAlgorithmTest, RefusesAnOutputLessThanTwoRowsHighOrWithoutColumns)
	{
		const auto set = channelData(planeWaves(3));
		BeamformingAlgorithm algorithm(set.get());
		struct Row
		{
			Eigen::Vector2i size;
			std::string message;
		};
		// The smallest accepted size is 1 x 2. 16 x 1 and 16 x 0 have too few rows, 0 x 16 has no
		// columns, and negative sizes are refused by the same rule.
		const std::vector<Row> rows = {
		    {{16, 1}, "The output needs at least 1 x 2 pixels, got 16 x 1 (\"outputSize\" is 16 x 1)"},
		    {{16, 0}, "The output needs at least 1 x 2 pixels, got 16 x 0 (\"outputSize\" is 16 x 0)"},
		    {{0, 16}, "The output needs at least 1 x 2 pixels, got 0 x 16 (\"outputSize\" is 0 x 16)"},
		    {{-3, -3}, "The output needs at least 1 x 2 pixels, got -3 x -3 (\"outputSize\" is -3 x -3)"}};
		for (const Row& row : rows)
		{
			algorithm.outputSize = row.size;
			LogCapture log;
			expectRefused(run(algorithm, *set), log, row.message);
		}
		// Exactly the minimum, one column and two rows, produces an image.
		algorithm.outputSize = Eigen::Vector2i(1, 2);
		EXPECT_NE(run(algorithm, *set).first, nullptr);
	}

	TEST_F(BeamformingAlgorithmTest, RefusesAnOutputBeyondItsBoundsBeforeAllocatingIt)
	{
		// At most 65536 pixels per side and 2^28 (a 16384 x 16384 image) in all, slices included.
		const auto planes = channelData(planeWaves(3));
		const auto beams = channelData(focusedBeams(128));
		struct Row
		{
			const SharedImageSet* set;
			Eigen::Vector2i size;
			bool compounding;
			std::string message;
		};
		const std::string bounds = "at most 65536 pixels per side and 268435456 in all";
		// 65537 exceeds the per-side limit. 16 x 2147483647 is far beyond 2^31 pixels, more than
		// an int product can hold. 16384 x 16385 is 268451840, which is 16384 over the 268435456
		// total. 8192 x 16384 is 134217728 and would fit, but without compounding its 3 slices
		// make 402653184. For the beams, the width becomes 128, yet 65537 rows still exceed the
		// per-side limit.
		const std::vector<Row> rows = {
		    {planes.get(), {65537, 16}, true,
		     "The output of 65537 x 16 x 1 pixels is too large: " + bounds + " (\"outputSize\" is 65537 x 16)"},
		    {planes.get(), {16, 2147483647}, true,
		     "The output of 16 x 2147483647 x 1 pixels is too large: " + bounds + " (\"outputSize\" is 16 x 2147483647)"},
		    {planes.get(), {16384, 16385}, true,
		     "The output of 16384 x 16385 x 1 pixels is too large: " + bounds + " (\"outputSize\" is 16384 x 16385)"},
		    {planes.get(), {8192, 16384}, false,
		     "The output of 8192 x 16384 x 3 pixels is too large: " + bounds + " (\"outputSize\" is 8192 x 16384)"},
		    {beams.get(), {100000, 65537}, true,
		     "The output of 128 x 65537 x 1 pixels is too large: " + bounds + " (\"outputSize\" is 100000 x 65537)"}};
		for (const Row& row : rows)
		{
			SCOPED_TRACE(row.message);
			BeamformingAlgorithm algorithm(row.set);
			algorithm.outputSize = row.size;
			algorithm.coherentCompounding = row.compounding;
			LogCapture log;
			expectRefused(run(algorithm, *row.set), log, row.message);
			// The size is checked before the sampling position map is built, so no map is cached.
			EXPECT_FALSE(algorithm.cachedSamplingPositionMap()) << "no map was built";
		}
		// A focused output takes its width from the beams, whatever "outputSize".x says.
		BeamformingAlgorithm algorithm(beams.get());
		// A width of 100000 is ignored for focused data; 128 x 64 is accepted.
		algorithm.outputSize = Eigen::Vector2i(100000, 64);
		EXPECT_NE(run(algorithm, *beams).first, nullptr);
	}

	TEST_F(BeamformingAlgorithmTest, RefusesAnOutputSideBeyondTheOpenGlLimitWhenConfiguredAndRun)
	{
		// This is the largest side that the current OpenGL context allows for 2D images.
		const int most = GL::Image::maxSide2d();
		// If the context allows at least the algorithm's own maximum, every size below would hit
		// the general bound instead, so the test is skipped.
		if (most >= BeamformingAlgorithm::kMaximumOutputSide)
			GTEST_SKIP() << "this context holds images of " << most << " pixels per side";
		const auto planes = channelData(planeWaves(3));
		// The suggested size clamps each side to the limit. For example, with a limit of 16384, 16
		// x 16385 suggests 16 x 16384.
		const auto message = [most](int width, int height) {
			return "\"outputSize\" is " + std::to_string(width) + " x " + std::to_string(height) +
			       ", beyond this machine's OpenGL limit of " + std::to_string(most) +
			       " pixels per side (the sampling position map is an OpenGL image of the output's size): give at most " +
			       std::to_string(std::min(width, most)) + " x " + std::to_string(std::min(height, most));
		};
		const Eigen::Vector2i before(32, 48);
		// The third size uses the algorithm's maximum side as its height, which exceeds this
		// context's limit because of the skip check above.
		for (const Eigen::Vector2i& size : {Eigen::Vector2i(16, most + 1), Eigen::Vector2i(most + 1, 8),
		                                    Eigen::Vector2i(8, BeamformingAlgorithm::kMaximumOutputSide)})
		{
			SCOPED_TRACE(message(size.x(), size.y()));
			// Configured: refused in the log, the size kept as it was.
			BeamformingAlgorithm algorithm(planes.get());
			algorithm.outputSize = before;
			Properties p;
			p.setParam("outputSize", size);
			{
				LogCapture log;
				// configure logs one error and keeps the previous value, 32 x 48.
				algorithm.configure(&p);
				EXPECT_TRUE(log.contains(Log::Error, kCategory, message(size.x(), size.y())));
				EXPECT_EQ(log.count(), 1);
				EXPECT_EQ(algorithm.outputSize.value(), before);
			}
			// Set in code: refused before the map is made.
			algorithm.outputSize = size;
			LogCapture log;
			expectRefused(run(algorithm, *planes), log, message(size.x(), size.y()));
			EXPECT_FALSE(algorithm.cachedSamplingPositionMap());
		}

		// At the limit the output is made; a focused output's width is its beams, whatever "outputSize".x says.
		BeamformingAlgorithm atTheLimit(planes.get());
		// A height exactly at the limit is accepted.
		atTheLimit.outputSize = Eigen::Vector2i(4, most);
		EXPECT_NE(run(atTheLimit, *planes).first, nullptr);
		const auto beams = channelData(focusedBeams(16));
		BeamformingAlgorithm focused(beams.get());
		// A width one past the GL limit does not matter for focused data, because the output takes
		// its 16 columns from the beams.
		focused.outputSize = Eigen::Vector2i(most + 1, 64);
		EXPECT_NE(run(focused, *beams).first, nullptr);
	}

	TEST_F(BeamformingAlgorithmTest, DataWithoutRegionsCannotGetAMap)
	{
		// Events taken as they are: no regions, no geometry of their own.
		const FrameAcquisition computed = planeWaves(3);
		// Built from the transducer and events alone, this acquisition has no regions.
		const FrameAcquisition bare(computed.transducer(), computed.events());
		ASSERT_EQ(bare.rois(), nullptr);
		const auto set = channelData(bare);
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(16, 16);
		// A valid geometry override does not make up for the missing regions; the same refusal
		// comes either way.
		for (bool withGeometry : {false, true})
		{
			LogCapture log;
			const auto result =
			    withGeometry ? runWith(algorithm, *set, computed.frameGeometry().clone()) : run(algorithm, *set);
			expectRefused(result, log,
			              "Failed to create sampling position map: Invalid frame geometry or beamforming ROIs");
		}
	}

	TEST_F(BeamformingAlgorithmTest, AFocusedRoiOverrideMustStayOnTheAcquisitionsLines)
	{
		const FrameAcquisition acquisition = focusedBeams(16);
		const auto set = channelData(acquisition);
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(16, 64);
		const BeamformingRois& lines = *acquisition.rois();

		// Each line cut to its middle part: accepted, and the map follows the override.
		BeamformingRois shorter;
		for (int i = 0; i < lines.size(); ++i)
		{
			const Eigen::Vector2d a = lines.roi(i).points[0], b = lines.roi(i).points[1];
			// Each line keeps its stretch from 25% to 75%. For example, a line from depth 0 to 40
			// becomes 10 to 30.
			shorter.add(Polygon({a + 0.25 * (b - a), a + 0.75 * (b - a)}));
		}
		const auto [image, components] = runWith(algorithm, *set, shorter.cloneDerived());
		ASSERT_NE(image, nullptr);
		const auto map = algorithm.cachedSamplingPositionMap();
		ASSERT_TRUE(map);
		EXPECT_EQ(*map->rois(), shorter);
		const auto& positions = dynamic_cast<const TypedImage<float>&>(map->image()->mem());
		// Of the 64 rows, row 2 lies above the shortened start, so component 1 of its position is
		// NaN. Row 32, in the middle, has a position.
		EXPECT_TRUE(std::isnan(positions.at(3, 2, 0, 1))) << "above the override's start";
		EXPECT_FALSE(std::isnan(positions.at(3, 32, 0, 1)));

		struct Row
		{
			std::string name;
			std::function<Polygon(const Polygon&)> change;
		};
		const std::vector<Row> rows = {
		    {"moved sideways", [](const Polygon& l) { return Polygon({l.points[0] + Eigen::Vector2d(0.01, 0), l.points[1]}); }},
		    {"beyond the end",
		     [](const Polygon& l) { return Polygon({l.points[0], l.points[1] + (l.points[1] - l.points[0]) * 0.1}); }},
		    {"a polygon", [](const Polygon& l) { return Polygon({l.points[0], l.points[1], l.points[1] + Eigen::Vector2d(1, 0)}); }}};
		for (const Row& row : rows)
		{
			BeamformingRois changed = lines;
			changed.roi(5) = row.change(lines.roi(5));
			LogCapture log;
			expectRefused(runWith(algorithm, *set, changed.cloneDerived()), log,
			              "In focused mode, a ROI override must only change the depth");
		}
		{
			BeamformingRois fewer;
			// A single line for 16 beams is refused with the same message as a changed line.
			fewer.add(lines.roi(0));
			LogCapture log;
			expectRefused(runWith(algorithm, *set, fewer.cloneDerived()), log,
			              "In focused mode, a ROI override must only change the depth");
		}
	}

	TEST_F(BeamformingAlgorithmTest, AFocusedRoiOverrideWithoutTheAcquisitionsRegionsIsRefused)
	{
		const FrameAcquisition computed = focusedBeams(8);
		FrameAcquisition bare(computed.transducer(), computed.events());
		ASSERT_EQ(bare.rois(), nullptr);
		const auto set = channelData(bare);
		BeamformingAlgorithm algorithm(set.get());
		LogCapture log;
		// These regions would be valid for the computed acquisition, but the bare one has no lines
		// to check them against.
		expectRefused(runWith(algorithm, *set, computed.rois()->cloneDerived()), log,
		              "In focused mode, a ROI override must lie on the acquisition's line ROIs, but the acquisition has "
		              "no BeamformingRois");
	}

	TEST_F(BeamformingAlgorithmTest, OutputComponentsAreTheInputsWithoutLayoutPlusGeometryAndMetadata)
	{
		const FrameAcquisition acquisition = planeWaves(3);
		auto set = channelData(acquisition);
		// The Transducer goes into frame 0's own list, so componentsOf puts it ahead of the set's
		// components.
		set->components(0).add(Transducer::createLinear(3, 1.0).cloneDerived());
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(20, 16);
		const auto [image, components] = run(algorithm, *set);
		ASSERT_NE(image, nullptr);

		std::vector<std::string> ids;
		for (int i = 0; i < components.size(); ++i)
			ids.push_back(components.at(i)->id());
		// The inputs come first in their own order (the frame's Transducer, then the set's
		// FrameAcquisition), followed by the two components the algorithm adds.
		EXPECT_EQ(ids, (std::vector<std::string>{"Transducer", "FrameAcquisition", "FrameGeometryMetadata",
		                                         "UltrasoundMetadata"}));
		EXPECT_EQ(*components.findComponent<FrameAcquisition>(), acquisition);
		EXPECT_EQ(*components.findComponent<UltrasoundMetadata>(), acquisition.ultrasoundMetadata());
		// The output geometry must match the acquisition's within 1e-12.
		EXPECT_TRUE(outputGeometry(components).isSimilar(*acquisition.frameGeometry().frameGeometry(), false, 1e-12));
	}

	TEST_F(BeamformingAlgorithmTest, ALayoutComponentIsHonouredAndRemoved)
	{
		const FrameAcquisition acquisition = planeWaves(3);
		ChannelDataFormat format;
		format.pixelType = PixelType::Float;
		// The same samples are stored with their axes in a different order, which the
		// ChannelDataLayout component describes.
		format.layout = ChannelDataLayout(ChannelDataLayout::Axis::FastTime, ChannelDataLayout::Axis::SlowTime,
		                                  ChannelDataLayout::Axis::Channels);
		const auto permuted = pointScattererSet(acquisition, {{{0, 15}, 1}}, format);
		const auto plain = channelData(acquisition, PixelType::Float);
		// The algorithm has no input set, since run hands each set to processImage directly.
		BeamformingAlgorithm algorithm(nullptr);
		algorithm.outputSize = Eigen::Vector2i(16, 32);
		const auto a = run(algorithm, *plain);
		const auto b = run(algorithm, *permuted);
		ASSERT_NE(a.first, nullptr);
		ASSERT_NE(b.first, nullptr);
		EXPECT_EQ(b.second.findComponent<ChannelDataLayout>(), nullptr);
		const auto& x = dynamic_cast<const TypedImage<float>&>(a.first->mem());
		const auto& y = dynamic_cast<const TypedImage<float>&>(b.first->mem());
		for (std::size_t i = 0; i < x.size(); ++i)
		{
			// Pixels that are NaN in the plain result carry no value and are skipped. The rest
			// must agree within 0.1% plus 1e-6.
			if (!std::isnan(x.pointer()[i]))
			{
				ASSERT_NEAR(x.pointer()[i], y.pointer()[i], 1e-3 * std::abs(x.pointer()[i]) + 1e-6) << i;
			}
		}
	}

	TEST_F(BeamformingAlgorithmTest, ThreeChannelDataIsRefusedByTheBeamformer)
	{
		const FrameAcquisition acquisition = focusedBeams(8);
		auto set = std::make_unique<SharedImageSet>();
		set->setKind(2);
		set->setModality(4);
		// An 8 x 100 x 8 float image with three channels.
		set->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 100, 8, 3))));
		set->components().add(acquisition.cloneDerived());
		BeamformingAlgorithm algorithm(set.get());
		LogCapture log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(4, "", "Unsupported input data type for beamforming."));
		// Two messages come from this failure: the beamformer's own, with an empty category, and
		// the algorithm's summary, which names the image and the count.
		EXPECT_TRUE(log.contains(4, kCategory, "Error while beamforming image 0 of 1"));
		EXPECT_TRUE(algorithm.takeOutput().empty());
	}

	TEST_F(BeamformingAlgorithmTest, CacheRebuildsOnlyWhatChanged)
	{
		const auto set = channelData(planeWaves(3));
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(24, 16);
		EXPECT_EQ(algorithm.cachedBeamformer(), nullptr);
		EXPECT_FALSE(algorithm.cachedSamplingPositionMap());

		ASSERT_NE(run(algorithm, *set).first, nullptr);
		const auto beamformer = algorithm.cachedBeamformer();
		const auto map = algorithm.cachedSamplingPositionMap();
		ASSERT_NE(beamformer, nullptr);
		ASSERT_TRUE(map);

		// Another F-number: both kept.
		algorithm.fNumber = 2.0;
		ASSERT_NE(run(algorithm, *set).first, nullptr);
		EXPECT_EQ(algorithm.cachedBeamformer(), beamformer);
		EXPECT_EQ(algorithm.cachedSamplingPositionMap()->image(), map->image());

		// An equal acquisition in another object: both kept.
		const auto copy = channelData(planeWaves(3));
		// The caches compare acquisitions by value, so an equal acquisition in a new set reuses
		// both.
		ASSERT_NE(run(algorithm, *copy).first, nullptr);
		EXPECT_EQ(algorithm.cachedBeamformer(), beamformer);
		EXPECT_EQ(algorithm.cachedSamplingPositionMap()->image(), map->image());

		// Another output size: a new map only.
		algorithm.outputSize = Eigen::Vector2i(24, 20);
		ASSERT_NE(run(algorithm, *set).first, nullptr);
		EXPECT_EQ(algorithm.cachedBeamformer(), beamformer);
		const auto resized = algorithm.cachedSamplingPositionMap();
		EXPECT_NE(resized->image(), map->image());
		EXPECT_EQ(resized->geometry()->imgDescPrescan().height, 20);

		// Another acquisition: a new beamformer.
		FrameAcquisition slower = planeWaves(3);
		for (auto& event : slower.events())
			event.transmit.speedOfSound = 1500000;
		const auto other = channelData(slower);
		ASSERT_NE(run(algorithm, *other).first, nullptr);
		EXPECT_NE(algorithm.cachedBeamformer(), beamformer);
		EXPECT_EQ(algorithm.cachedBeamformer()->numEvents(), 3);
		EXPECT_EQ(algorithm.cachedSamplingPositionMap()->image(), resized->image()) << "same geometry and regions";
	}

	TEST_F(BeamformingAlgorithmTest, ARegionOverrideIsMappedEvenWhenTheAcquisitionsMapIsCached)
	{
		const FrameAcquisition acquisition = planeWaves(3);
		const auto set = channelData(acquisition);
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(24, 16);
		ASSERT_NE(run(algorithm, *set).first, nullptr);
		ASSERT_EQ(*algorithm.cachedSamplingPositionMap()->rois(), *acquisition.rois());

		BeamformingRois override;
		// Three rectangles, x from -1 to 1 and depth from 5 to 10, one per event.
		for (int i = 0; i < 3; ++i)
			override.add(Polygon({{-1, 5}, {1, 5}, {1, 10}, {-1, 10}}));
		// Although the acquisition's map is cached, the override must get its own map.
		ASSERT_NE(runWith(algorithm, *set, override.cloneDerived()).first, nullptr);
		const auto map = algorithm.cachedSamplingPositionMap();
		EXPECT_EQ(*map->rois(), override);
		const auto& positions = dynamic_cast<const TypedImage<float>&>(map->image()->mem());
		int finite = 0;
		for (int z = 0; z < 3; ++z)
			for (int y = 0; y < 16; ++y)
				for (int x = 0; x < 24; ++x)
				{
					const Eigen::Vector2d p(positions.at(x, y, z, 0), positions.at(x, y, z, 1));
					if (std::isnan(p.x()))
						continue;
					++finite;
					// Every position that is not NaN must lie inside its slice's region. Positions
					// outside all regions are NaN.
					EXPECT_TRUE(override.roi(z).includesPoint(p)) << p.transpose();
				}
		EXPECT_GT(finite, 0);

		// And back: the acquisition's own regions again.
		ASSERT_NE(run(algorithm, *set).first, nullptr);
		EXPECT_EQ(*algorithm.cachedSamplingPositionMap()->rois(), *acquisition.rois());
	}

	TEST_F(BeamformingAlgorithmTest, ComputeCopiesTheTimestampOfEveryImage)
	{
		auto set = channelData(planeWaves(3), PixelType::Float);
		// clone(false) adds a second frame. Both timestamps are exactly representable as doubles,
		// so equality is exact.
		set->add(set->get(0)->clone(false));
		set->setTimestamp(0, 2.5);
		set->setTimestamp(1, 0.03125);
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(16, 24);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		OwningDataList output = algorithm.takeOutput();
		ASSERT_EQ(output.size(), 1);
		const auto& result = dynamic_cast<const SharedImageSet&>(*output.at(0));
		ASSERT_EQ(result.size(), 2);
		EXPECT_EQ(result.timestamp(0), 2.5);
		EXPECT_EQ(result.timestamp(1), 0.03125);
	}

	TEST_F(BeamformingAlgorithmTest, ComputeBeamformsEveryImageIntoANewSet)
	{
		const FrameAcquisition acquisition = planeWaves(3);
		auto set = channelData(acquisition, PixelType::Float);
		set->add(set->get(0)->clone(false));
		set->setProperty("origin", "test");
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(16, 24);
		std::vector<int> steps;
		Progress progress([&](const Progress::Task& task) {
			EXPECT_EQ(task.name(), "Beamforming");
			EXPECT_EQ(task.steps(), 2);
			steps.push_back(task.currentStep());
		});
		algorithm.setProgress(&progress);
		EXPECT_TRUE(algorithm.takeOutput().empty()) << "no output before compute";

		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		// Two images give three reports: step 0 before the first image, then one after each image.
		EXPECT_EQ(steps, (std::vector<int>{0, 1, 2}));
		OwningDataList output = algorithm.takeOutput();
		ASSERT_EQ(output.size(), 1);
		// takeOutput hands the output over, so a second call returns nothing.
		EXPECT_TRUE(algorithm.takeOutput().empty()) << "taken once";
		const auto* result = dynamic_cast<const SharedImageSet*>(output.at(0));
		ASSERT_NE(result, nullptr);
		ASSERT_EQ(result->size(), 2);
		EXPECT_EQ(result->modality(), 4);
		EXPECT_EQ(result->kind(), 2);
		ASSERT_NE(result->property("topDown"), nullptr);
		EXPECT_EQ(*result->property("topDown"), "true");
		// The set's own properties carry over to the output set next to the added "topDown".
		ASSERT_NE(result->property("origin"), nullptr);
		// The set-level components are passed through unchanged. Each frame's list gets the output
		// geometry and metadata, and loses the layout.
		EXPECT_EQ(result->components(), set->components());
		for (int i = 0; i < 2; ++i)
		{
			EXPECT_EQ(result->get(i)->descriptor().dimensions(), Eigen::Vector3i(16, 24, 1));
			EXPECT_NE(result->components(i).findComponent<FrameGeometryMetadata>(), nullptr);
			EXPECT_NE(result->components(i).findComponent<UltrasoundMetadata>(), nullptr);
			EXPECT_EQ(result->components(i).findComponent<ChannelDataLayout>(), nullptr);
		}
	}

	TEST_F(BeamformingAlgorithmTest, ComputeStopsWhenCanceled)
	{
		auto set = channelData(planeWaves(3), PixelType::Float);
		set->add(set->get(0)->clone(false));
		set->add(set->get(0)->clone(false));
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(16, 16);
		// The callback cannot refer to the Progress object while it is being constructed, so the
		// lambda captures this pointer by reference and it is set right after construction.
		Progress* progressPointer = nullptr;
		int lastStep = -1;
		Progress progress([&](const Progress::Task& task) {
			lastStep = task.currentStep();
			// Cancelling at step 1 stops compute after the first of the three images. lastStep
			// staying 1 shows that no further step was reported.
			if (task.currentStep() == 1)
				progressPointer->cancel();
		});
		progressPointer = &progress;
		algorithm.setProgress(&progress);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Canceled);
		EXPECT_EQ(lastStep, 1);
		EXPECT_TRUE(algorithm.takeOutput().empty());
	}

	TEST_F(BeamformingAlgorithmTest, ComputeFailsOnTheFirstRefusedImage)
	{
		auto set = channelData(planeWaves(3));
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(16, 16);
		// The first compute succeeds and leaves an output.
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);

		// The second frame carries regions of the wrong count: no output, and the earlier output is gone.
		set->add(set->get(0)->clone(false));
		BeamformingRois one;
		// One triangle for three events.
		one.add(Polygon({{-1, 5}, {1, 5}, {1, 10}}));
		set->components(1).add(one.cloneDerived());
		LogCapture log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		// The summary names the failing frame, image 1 of 2, and the output from the earlier
		// success is not kept.
		EXPECT_TRUE(log.contains(4, kCategory, "Error while beamforming image 1 of 2"));
		EXPECT_TRUE(algorithm.takeOutput().empty());
	}

	TEST_F(BeamformingAlgorithmTest, ComputeWithoutInputReportsIt)
	{
		BeamformingAlgorithm algorithm(nullptr);
		LogCapture log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(4, kCategory, "No input image set to beamform"));
	}

	TEST_F(BeamformingAlgorithmTest, ProcessImageRunsOnSeveralThreadsAtOnce)
	{
		const auto set = channelData(planeWaves(3), PixelType::Float);
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(16, 16);
		// The reference run on this thread also fills the caches before the threads start.
		const auto reference = run(algorithm, *set).first;
		ASSERT_NE(reference, nullptr);
		const auto& expected = dynamic_cast<const TypedImage<float>&>(reference->mem());

		std::vector<std::shared_ptr<SharedImage>> results(4);
		std::vector<std::thread> threads;
		for (std::size_t t = 0; t < results.size(); ++t)
			threads.emplace_back([&, t] {
				// Half of them with other regions, so that maps are built concurrently (temporary GL contexts).
				DataComponentList list = componentsOf(*set);
				// Odd threads pass override regions whose corner depends on t, so each of them
				// builds a different map at the same time.
				if (t % 2)
				{
					BeamformingRois override;
					for (int i = 0; i < 3; ++i)
						override.add(Polygon({{-10, 0}, {10, 0}, {10, 40}, {-10, 40.0 + t}}));
					list.add(override.cloneDerived());
				}
				results[t] = algorithm.processImage(set->get(0), list).first;
			});
		for (auto& thread : threads)
			thread.join();
		for (std::size_t t = 0; t < results.size(); t += 2)
		{
			// Even threads use the acquisition's regions, so their pixels must equal the reference
			// bit for bit, except where the reference is NaN.
			ASSERT_NE(results[t], nullptr) << t;
			const auto& got = dynamic_cast<const TypedImage<float>&>(results[t]->mem());
			ASSERT_EQ(got.size(), expected.size());
			for (std::size_t i = 0; i < got.size(); ++i)
			{
				if (!std::isnan(expected.pointer()[i]))
				{
					ASSERT_EQ(got.pointer()[i], expected.pointer()[i]) << t << " " << i;
				}
			}
		}
		// Odd threads have other regions, so only their success is checked.
		for (std::size_t t = 1; t < results.size(); t += 2)
			EXPECT_NE(results[t], nullptr) << t;
	}

	TEST(BeamformingAlgorithmCompatibility, AcceptsExactlyOneSetOfOneOrTwoChannelChannelData)
	{
		const FrameAcquisition acquisition = planeWaves(3);
		const auto rf = channelData(acquisition);
		const auto iq = channelData(acquisition, PixelType::Float, true);

		Algorithm* created = nullptr;
		// On success the new algorithm is returned through the out pointer, and the caller deletes
		// it.
		EXPECT_TRUE(BeamformingAlgorithm::createCompatible(DataList{rf.get()}, &created));
		ASSERT_NE(dynamic_cast<BeamformingAlgorithm*>(created), nullptr);
		delete created;
		// A null out pointer is allowed and only asks whether the data is compatible.
		EXPECT_TRUE(BeamformingAlgorithm::createCompatible(DataList{iq.get()}, nullptr));

		auto threeChannels = std::make_unique<SharedImageSet>();
		threeChannels->setKind(2);
		threeChannels->setModality(4);
		threeChannels->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4, 3, 3))));
		threeChannels->components().add(acquisition.cloneDerived());

		// Each copy of rf differs in exactly one respect: modality, kind, or a missing
		// acquisition.
		auto otherModality = std::make_unique<SharedImageSet>(*rf);
		otherModality->setModality(1);
		auto otherKind = std::make_unique<SharedImageSet>(*rf);
		otherKind->setKind(5);
		auto noAcquisition = std::make_unique<SharedImageSet>(*rf);
		noAcquisition->components().clear();
		auto empty = std::make_unique<SharedImageSet>();
		empty->setKind(2);
		empty->setModality(4);
		empty->components().add(acquisition.cloneDerived());

		const std::vector<std::pair<std::string, DataList>> refused = {
		    {"three channels", DataList{threeChannels.get()}}, {"other modality", DataList{otherModality.get()}},
		    {"other kind", DataList{otherKind.get()}},          {"no acquisition", DataList{noAcquisition.get()}},
		    {"no image", DataList{empty.get()}},                {"two sets", DataList{rf.get(), iq.get()}},
		    {"nothing", DataList{}}};
		for (const auto& [name, data] : refused)
		{
			Algorithm* out = nullptr;
			EXPECT_FALSE(BeamformingAlgorithm::createCompatible(data, &out)) << name;
			// A refusal leaves the out pointer null.
			EXPECT_EQ(out, nullptr) << name;
		}
	}

	// A focused region override may reverse a line's ends: that column has no positions, so it
	// comes out NaN, also right after the acquisition's own (equal, forward) regions were mapped,
	// and the next image with forward lines is formed again.
	TEST_F(BeamformingAlgorithmTest, AFocusedLineOverrideWithReversedEndsGivesANaNColumn)
	{
		const FrameAcquisition acquisition = focusedBeams(16);
		const auto set = channelData(acquisition, PixelType::Float);
		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(16, 64);
		BeamformingRois reversed = *acquisition.rois();
		const std::vector<Eigen::Vector2d> ends = reversed.roi(5).points;
		reversed.roi(5).points = {ends[1], ends[0]};
		// Since the reversed regions compare equal to the acquisition's, an equality-keyed cache
		// would return the forward map. The checks below show the reversed line is mapped on its
		// own anyway.
		ASSERT_EQ(reversed, *acquisition.rois()) << "a line is the same region in either direction";

		const auto columnValues = [](const SharedImage& image, int x) {
			const auto& typed = dynamic_cast<const TypedImage<float>&>(image.mem());
			std::vector<float> column;
			for (int y = 0; y < typed.descriptor().height; ++y)
				column.push_back(typed.at(x, y, 0, 0));
			return column;
		};
		const auto finiteCount = [](const std::vector<float>& values) {
			return std::count_if(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
		};
		const auto forward = run(algorithm, *set).first;
		ASSERT_NE(forward, nullptr);
		// The forward image's column 5 has more than half of its 64 rows finite.
		ASSERT_GT(finiteCount(columnValues(*forward, 5)), 32);

		for (int pass = 0; pass < 2; ++pass)
		{
			SCOPED_TRACE(pass == 0 ? "after the forward map" : "again");
			const auto image = runWith(algorithm, *set, reversed.cloneDerived()).first;
			ASSERT_NE(image, nullptr);
			// The reversed column has no finite value, while its neighbours 4 and 6 match the
			// forward image.
			EXPECT_EQ(finiteCount(columnValues(*image, 5)), 0);
			for (int x : {4, 6})
				EXPECT_EQ(finiteCount(columnValues(*image, x)), finiteCount(columnValues(*forward, x))) << "column " << x;

			// Going back to the acquisition's own regions restores column 5. The second pass
			// repeats this after that forward map has been cached.
			const auto again = run(algorithm, *set).first;
			ASSERT_NE(again, nullptr);
			EXPECT_EQ(finiteCount(columnValues(*again, 5)), finiteCount(columnValues(*forward, 5)));
		}
	}
}
