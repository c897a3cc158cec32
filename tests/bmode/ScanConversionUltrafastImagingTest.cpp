/*
 * Runs `ScanConversionUltrafastImaging` end to end on sets of pre-scan frames. `prescanSet` builds
 * either a sweep or a plain set, with ultrasound and frame-geometry metadata in one of three
 * places. The algorithm's `compute` or `processImage` converts the set, and `takeSet` and
 * `geometryOf` pull out the output and its geometry. Results are checked against the shared
 * double-precision reference on both the GL and the CPU form, chosen with
 * `ScopedScanConversionForm`, and also directly for pixel placement, output size, masks, decimated
 * rows and infinite samples. Refusals are matched by exact message in the fixture's `LogCapture`.
 * `compareForms` holds the two forms to each other within what single-precision positions can
 * explain.
 */
#include "ScanConversionTestSupport.h"

#include "bmode/ScanConversionUltrafastImaging.h"
#include "bmode/StreamScanConversionAlgorithm.h"
#include "processing/WorkingMemory.h"
#include "support/ChannelDataTestStream.h"
#include "support/LogCapture.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Stream/StreamAlgorithmExecutor.h>
#include <velquari/US/FanMask.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/UltrasoundMetadata.h>
#include <velquari/US/UltrasoundSweep.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>

using namespace Velquari;
using namespace Velquari::US;
using namespace Velquari::US::Testing;
using Velquari::Testing::LogCapture;

namespace
{
	// Every refusal the tests look for is logged under the algorithm's own category.
	const char* const kCategory = ScanConversionUltrafastImaging::kLogCategory;

	/// A mask without GL form.
	class CpuOnlyMask : public Mask
	{
	public:
		// Every pixel is valid, but the mask has no GL form, which `compute` refuses with the "not
		// a GL mask" message.
		std::uint8_t maskValue(int, int, int, const void*) const override { return 255; }
	};

	/// Where the metadata of a test set lives.
	enum class Holder
	{
		Sweep,          ///< an `UltrasoundSweep` with the geometry, metadata on the set
		SetComponents,  ///< a plain set (modality 4, kind 1) with both among its own components
		FirstImage      ///< a plain set with both among its first image's components
	};

	/// Pre-scan frames of `geometry` with ultrasound metadata marked `scanConverted`.
	std::unique_ptr<SharedImageSet> prescanSet(const std::vector<std::shared_ptr<MemImage>>& frames,
	                                           const FrameGeometry& geometry, Holder holder = Holder::Sweep,
	                                           bool scanConverted = false)
	{
		// A sweep carries the geometry itself; the other holders receive it as a
		// `FrameGeometryMetadata` component further down.
		std::unique_ptr<SharedImageSet> set;
		if (holder == Holder::Sweep)
		{
			auto sweep = std::make_unique<UltrasoundSweep>();
			sweep->setFrameGeometry(geometry.clone());
			set = std::move(sweep);
		}
		else
		{
			set = std::make_unique<SharedImageSet>();
			set->setModality(4);
			set->setKind(1);
		}
		for (const auto& frame : frames)
			set->add(std::make_shared<SharedImage>(frame->clone()));
		auto metadata = std::make_unique<UltrasoundMetadata>();
		metadata->scanConverted = scanConverted;
		// A distinctive speed of sound, which the output test checks again at 1540000.
		metadata->speedOfSound = 1540000;
		// For `FirstImage` both components go on image 0, so that holder needs at least one frame;
		// every `FirstImage` set built in these tests has one.
		DataComponentList& list = holder == Holder::FirstImage ? set->components(0) : set->components();
		list.add(std::move(metadata));
		// A sweep needs no `FrameGeometryMetadata`, because `geometryOf` reads its `frameGeometry`
		// directly.
		if (holder != Holder::Sweep)
			list.add(std::make_unique<FrameGeometryMetadata>(geometry.clone()));
		return set;
	}

	std::unique_ptr<SharedImageSet> takeSet(ScanConversionUltrafastImaging& algorithm)
	{
		// `takeOutput` hands over ownership of all outputs; anything other than exactly one item
		// counts as no result.
		OwningDataList output = algorithm.takeOutput();
		if (output.size() != 1)
			return nullptr;
		// `static_cast` assumes the single output is a `SharedImageSet`; `release` moves ownership
		// into the returned pointer.
		return std::unique_ptr<SharedImageSet>(static_cast<SharedImageSet*>(output.take(0).release()));
	}

	const FrameGeometry* geometryOf(const SharedImageSet& set)
	{
		// A sweep answers from its own geometry. Other sets answer only from a set-level
		// `FrameGeometryMetadata`, and give null when that component is missing.
		if (const auto* sweep = dynamic_cast<const UltrasoundSweep*>(&set))
			return sweep->frameGeometry();
		const auto* component = set.components().findComponent<FrameGeometryMetadata>();
		return component ? component->frameGeometry() : nullptr;
	}

	class ScanConversionUltrafastImagingTest : public ScanConversionGlTest
	{
	protected:
		// Collects the log entries for the whole test, so a case can `clear` it before a run and
		// call `contains` after it.
		LogCapture m_log;
	};
}

namespace
{
	/// One test per form and holder: under the sanitizers on a loaded machine, all six in one took
	/// two thirds of a test's ceiling.
	class ScanConversionEveryGeometryTest : public ScanConversionUltrafastImagingTest,
	                                        public ::testing::WithParamInterface<std::tuple<const char*, Holder>>
	{
	};

	// Gives each parameter a readable suffix for the test name. The trailing `return` covers
	// values outside the enum, which the switch does not handle.
	std::string holderName(Holder holder)
	{
		switch (holder)
		{
			case Holder::Sweep: return "Sweep";
			case Holder::SetComponents: return "SetComponents";
			case Holder::FirstImage: return "FirstImage";
		}
		return "";
	}
}

TEST_P(ScanConversionEveryGeometryTest, EveryFrameEqualsTheCpuReferenceForEveryGeometry)
{
	// `form` picks the GL or the CPU path through the environment variable; `holder` picks where
	// `prescanSet` puts the metadata.
	const auto [form, holder] = GetParam();
	// Two frames with different patterns, so output frame 1 computed from frame 0 would fail
	// against `frame1`'s reference.
	const auto frame0 = prescanImage<float>(40, 90, 1, 0.4, [](int x, int y, int) { return float(x + 100 * y) - 7.25f; });
	const auto frame1 = prescanImage<float>(40, 90, 1, 0.4, [](int x, int y, int) { return float(3 * x - 50 * y); });
	for (const GeometryCase& g : geometryCases())
	{
		SCOPED_TRACE(g.name);
		// Set before the algorithm is constructed, because the form applies to algorithms made
		// while the setting lives.
		const ScopedScanConversionForm forced(form);
		const auto input = prescanSet({std::shared_ptr<MemImage>(frame0->clone()), std::shared_ptr<MemImage>(frame1->clone())},
		                              *g.make(), holder);
		// A distinctive timestamp on frame 1 checks that per-frame timestamps reach the output
		// unchanged.
		input->setTimestamp(1, 0.25);
		ScanConversionUltrafastImaging algorithm(input.get());
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		const auto output = takeSet(algorithm);
		ASSERT_TRUE(output);
		ASSERT_EQ(output->size(), 2);
		EXPECT_EQ(output->timestamp(1), 0.25);
		EXPECT_EQ(output->kind(), input->kind());
		EXPECT_EQ(output->modality(), input->modality());
		// The output is a sweep exactly when the input was one.
		EXPECT_EQ(dynamic_cast<const UltrasoundSweep*>(output.get()) != nullptr, holder == Holder::Sweep);
		const FrameGeometry* geometry = geometryOf(*output);
		ASSERT_NE(geometry, nullptr);
		// `expectEqualsReference` reads this geometry's `imgDesc` and `transformPoint`, so it must
		// be the output geometry, in image coordinates.
		EXPECT_EQ(geometry->coordinateSystem(), FrameGeometry::kImageCoordinateSystem);
		// The program's result stays on the GPU until it is asked for; the CPU form's is in memory.
		const bool gl = std::string(form) == "gl";
		EXPECT_EQ(GL::hasGlImage(*output->get(0)), gl);
		EXPECT_EQ(output->get(0)->hasMem(), !gl);
		expectEqualsReference(*geometry, output->get(0)->mem(), *frame0);
		expectEqualsReference(*geometry, output->get(1)->mem(), *frame1);

		// Metadata marked scan-converted wherever the input had it; the input is unchanged.
		const DataComponentList& metadataList = holder == Holder::FirstImage ? output->components(0) : output->components();
		// The metadata is looked up where the input kept it: on image 0 for `FirstImage`, and on
		// the set otherwise.
		const auto* metadata = metadataList.findComponent<UltrasoundMetadata>();
		ASSERT_NE(metadata, nullptr);
		EXPECT_TRUE(metadata->scanConverted);
		EXPECT_EQ(metadata->speedOfSound, 1540000);
		if (holder == Holder::FirstImage)
		{
			const auto* imageGeometry = output->components(0).findComponent<FrameGeometryMetadata>();
			ASSERT_NE(imageGeometry, nullptr);
			// For `FirstImage`, the image's own geometry component must also match the output
			// geometry.
			EXPECT_TRUE(imageGeometry->frameGeometry()->isSimilar(*geometry, true, 0));
		}
		const DataComponentList& inputList = holder == Holder::FirstImage ? input->components(0) : input->components();
		// The input's metadata still reads not scan-converted, so only the output's metadata was
		// marked.
		EXPECT_FALSE(inputList.findComponent<UltrasoundMetadata>()->scanConverted);
	}
}

// Six instances: two forms by three holders.
INSTANTIATE_TEST_SUITE_P(FormsAndHolders, ScanConversionEveryGeometryTest,
                         ::testing::Combine(::testing::ValuesIn(kScanConversionForms),
                                            ::testing::Values(Holder::Sweep, Holder::SetComponents, Holder::FirstImage)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, Holder>>& info) {
	                         // The names come out as `gl_Sweep`, `cpu_FirstImage` and so on,
	                         // letters and underscores only, as gtest requires of parameter names.
	                         return std::string(std::get<0>(info.param)) + "_" + holderName(std::get<1>(info.param));
                         });

TEST_F(ScanConversionUltrafastImagingTest, APrescanPixelLandsAtItsPositionInMillimetres)
{
	// One bright pre-scan pixel at a time on a coarse grid, fine output pixels: the output pixel
	// holding the pixel's centre (closed form, mm) shows it, interpolated over at most half an
	// output pixel (a twelfth of a pre-scan pixel) from its centre.
	const int width = 9;
	const int height = 13;
	const double spacing = 0.3;
	for (const GeometryCase& g : geometryCases())
	{
		if (std::string(g.name) == "convexSteered")
			continue;
		SCOPED_TRACE(g.name);
		// Four pixels spread over both axes, two of them beside the last column and the last row.
		for (const auto& [i, j] : {std::pair{1, 1}, std::pair{4, 6}, std::pair{7, 11}, std::pair{2, 9}})
		{
			const auto prescan = prescanImage<std::int16_t>(width, height, 1, spacing, [&](int x, int y, int) {
				// 1000 on a background of 1. The bound of 850 below lets interpolation lower the
				// peak by up to 15%.
				return std::int16_t(x == i && y == j ? 1000 : 1);
			});
			const auto input = prescanSet({std::shared_ptr<MemImage>(prescan->clone())}, *g.make());
			ScanConversionUltrafastImaging algorithm(input.get());
			algorithm.compute();
			const auto output = takeSet(algorithm);
			ASSERT_TRUE(output);
			const FrameGeometry& geometry = *geometryOf(*output);
			const ImageDescriptor& out = geometry.imgDesc();
			ASSERT_EQ(out.spacing.x(), spacing);
			const Eigen::Vector2d mm = g.position((i + 0.5) / width, (j + 0.5) / height);
			// Image coordinates: the probe frame shifted by the offset, the image centred on 0.
			const Eigen::Vector2d q = (mm + geometry.offset()) / spacing + 0.5 * Eigen::Vector2d(out.width, out.height);
			const auto& result = static_cast<const TypedImage<std::int16_t>&>(output->get(0)->mem());
			// `floor` picks the texel containing the pixel's centre. There is no clamping here, so
			// every chosen centre has to fall inside the output.
			EXPECT_GT(result.at(int(std::floor(q.x())), int(std::floor(q.y()))), 850)
			    << "pre-scan pixel (" << i << ", " << j << ") at (" << mm.x() << ", " << mm.y() << ") mm";
		}
	}
}

TEST_F(ScanConversionUltrafastImagingTest, TheOutputIsSizedFromThePrescanSpacingOverTheBounds)
{
	// 20 x 30.2 mm at 0.5 mm: 40 x 61 pixels.
	const auto prescan = prescanImage<float>(16, 32, 1, 0.5, [](int x, int y, int) { return float(x * y); });
	// Rows of 0.5 mm: 20 mm gives 40 pixels, and 30.2 mm gives 60.4 pixels, which comes out as 61.
	const auto input = prescanSet({std::shared_ptr<MemImage>(prescan->clone())}, FrameGeometryLinear(20, 30.2));
	ScanConversionUltrafastImaging algorithm(input.get());
	algorithm.compute();
	const auto output = takeSet(algorithm);
	ASSERT_TRUE(output);
	const ImageDescriptor& d = output->get(0)->descriptor();
	EXPECT_EQ(d.width, 40);
	EXPECT_EQ(d.height, 61);
	EXPECT_EQ(d.slices, 1);
	// Both in-plane spacings equal the pre-scan row spacing, not its 1 mm column spacing; z stays
	// at 1.
	EXPECT_EQ(d.spacing, Eigen::Vector3d(0.5, 0.5, 1.0));
}

TEST_F(ScanConversionUltrafastImagingTest, MaskValuesAndOutputMasksFollowThePixelTypeAndTheInputMask)
{
	struct Case
	{
		int pixelType;
		double maskValue;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const FrameGeometrySector geometry(35, 5, 40, 1);
	// One case per distinct mask value: -32768 for Int16, NaN for Float and 0 for UInt8.
	for (const Case& c : {Case{PixelType::Int16, -32768}, Case{PixelType::Float, nan}, Case{PixelType::UInt8, 0}})
		for (bool masked : {false, true})
		{
			SCOPED_TRACE(std::to_string(c.pixelType) + (masked ? " masked input" : " unmasked input"));
			// `MemImage::create` makes an image of the runtime pixel type; `visitPixelType` then
			// supplies the static type `T` for typed access.
			std::unique_ptr<MemImage> prescan = MemImage::create(ImageDescriptor(c.pixelType, 12, 30));
			prescan->setSpacing({1, 0.5, 1});
			visitPixelType(c.pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				auto& typed = static_cast<TypedImage<T>&>(*prescan);
				for (int y = 0; y < 30; ++y)
					for (int x = 0; x < 12; ++x)
						typed.at(x, y) = T(7);
			});
			auto input = prescanSet({std::shared_ptr<MemImage>(prescan->clone())}, geometry);
			if (masked)
				input->get(0)->setMask(std::make_shared<IntensityMask>(c.pixelType, c.maskValue));
			ScanConversionUltrafastImaging algorithm(input.get());
			algorithm.compute();
			const auto output = takeSet(algorithm);
			ASSERT_TRUE(output);
			// A masked input must give an `IntensityMask` of the same type and value on the
			// output; an unmasked input must give a `FanMask` of the output geometry.
			const std::shared_ptr<Mask>& mask = output->get(0)->mask();
			if (masked)
			{
				const auto* intensity = dynamic_cast<const IntensityMask*>(mask.get());
				ASSERT_NE(intensity, nullptr);
				EXPECT_EQ(intensity->pixelType(), c.pixelType);
				EXPECT_TRUE(same(intensity->maskedValue(), c.maskValue));
			}
			else
			{
				const auto* fan = dynamic_cast<const FanMask*>(mask.get());
				ASSERT_NE(fan, nullptr);
				EXPECT_TRUE(fan->geometry().isSimilar(*geometryOf(*output), true, 0));
			}
			// A fan's bottom corners are off the frame; its centre line holds the input's value.
			const MemImage& result = output->get(0)->mem();
			const ImageDescriptor& d = result.descriptor();
			visitPixelType(c.pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				const auto& typed = static_cast<const TypedImage<T>&>(result);
				// `same` treats two NaNs as equal, so the float case passes where `==` would not.
				EXPECT_TRUE(same(double(typed.at(0, d.height - 1)), c.maskValue));
				// The centre texel lies on the frame and sees only samples of 7.
				EXPECT_EQ(double(typed.at(d.width / 2, d.height / 2)), 7.0);
			});
		}
}

TEST_F(ScanConversionUltrafastImagingTest, TheInputMaskIsHonouredAndLeavesNoTraceOnTheNextImage)
{
	// Frame 0 masks its rows 10 to 14 (value 5), frame 1 has the same samples without a mask:
	// they pass (a mask left over from frame 0 would turn them into NaN).
	const auto prescan = prescanImage<float>(20, 40, 1, 0.5, [](int x, int y, int) {
		return y >= 10 && y < 15 ? 5.0f : float(100 + x + y);
	});
	const FrameGeometryConvex geometry(30, 25, 20);
	auto input = prescanSet({std::shared_ptr<MemImage>(prescan->clone()), std::shared_ptr<MemImage>(prescan->clone())},
	                        geometry);
	input->get(0)->setMask(std::make_shared<IntensityMask>(PixelType::Float, 5.0));
	for (const char* form : kScanConversionForms)
	{
		SCOPED_TRACE(form);
		const ScopedScanConversionForm forced(form);
		ScanConversionUltrafastImaging algorithm(input.get());
		algorithm.compute();
		auto output = takeSet(algorithm);
		ASSERT_TRUE(output);
		// The reference leaves out rows 10 to 14 and rescales the remaining neighbours' weights,
		// matching what `IntensityMask(5.0)` does to frame 0.
		expectEqualsReference(*geometryOf(*output), output->get(0)->mem(), *prescan,
		                      [](int, int y) { return y >= 10 && y < 15; });
		expectEqualsReference(*geometryOf(*output), output->get(1)->mem(), *prescan);

		// processImage after compute: the program's mask include follows the image again.
		const auto result = algorithm.processImage(input->get(1), input->components());
		ASSERT_TRUE(result.first);
		// Compared with the geometry from `compute`, so `processImage` must size and place its
		// output the same way.
		expectEqualsReference(*geometryOf(*output), result.first->mem(), *prescan);
	}
}

TEST_F(ScanConversionUltrafastImagingTest, AFanMaskOnTheInputWorksThroughItsGlForm)
{
	// A fan mask of the pre-scan grid itself (a linear frame over the whole image) in one program
	// with the transform include: both bring the geometry's transforms.
	const auto prescan = prescanImage<float>(24, 40, 1, 0.5, [](int x, int y, int) { return float(x + 30 * y); });
	FrameGeometryLinear maskGeometry(12, 20);
	ImageDescriptor grid = prescan->descriptor();
	grid.spacing = {1.0, 0.5, 1.0};
	maskGeometry.setImgDesc(grid);
	maskGeometry.setOffset({-6.0, -10.0});
	auto input = prescanSet({std::shared_ptr<MemImage>(prescan->clone())}, FrameGeometrySector(30, 5, 20, 1));
	input->get(0)->setMask(std::make_shared<FanMask>(maskGeometry));
	// A second `FanMask` of the same geometry gives the CPU answer: samples where it returns 0
	// count as masked in the reference.
	const FanMask cpuMask(maskGeometry);
	ScanConversionUltrafastImaging algorithm(input.get());
	algorithm.compute();
	const auto output = takeSet(algorithm);
	ASSERT_TRUE(output);
	expectEqualsReference(*geometryOf(*output), output->get(0)->mem(), *prescan,
	                      [&](int x, int y) { return cpuMask.maskValue(x, y, 0, nullptr) == 0; });
}

TEST_F(ScanConversionUltrafastImagingTest, ComputeReportsEveryRefusalWithItsMessageAndStatus)
{
	const auto frame = std::shared_ptr<MemImage>(
	    prescanImage<float>(8, 16, 1, 0.5, [](int x, int, int) { return float(x); })->clone());
	const FrameGeometryLinear geometry(10, 8);

	struct Case
	{
		const char* name;
		std::function<std::unique_ptr<SharedImageSet>()> make;
		const char* message;
	};
	const std::vector<Case> cases = {
	    {"no geometry",
	     [&] {
		     auto set = prescanSet({frame}, geometry, Holder::SetComponents);
		     // With `SetComponents`, the set-level component is the only place the geometry lives,
		     // so removing it leaves the set with none.
		     set->components().removeComponent<FrameGeometryMetadata>();
		     return set;
	     },
	     "No frame geometry metadata found."},
	    {"no metadata",
	     [&] {
		     auto set = prescanSet({frame}, geometry);
		     set->components().removeComponent<UltrasoundMetadata>();
		     return set;
	     },
	     "No ultrasound metadata found."},
	    {"scan-converted", [&] { return prescanSet({frame}, geometry, Holder::Sweep, true); },
	     "Inverse scanconversion not currently implemented."},
	    {"second image of another pixel type",
	     [&] {
		     auto set = prescanSet({frame}, geometry);
		     // A float frame followed by an Int16 frame: the second does not share the first
		     // frame's pixel type, which is refused.
		     set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<std::int16_t>>(
		         ImageDescriptor(PixelType::Int16, 8, 16))));
		     return set;
	     },
	     "Pixel type of input and output image descriptors do not match."},
	    {"output descriptor of another pixel type",
	     [&] {
		     FrameGeometryLinear typed(geometry);
		     // An output descriptor of UInt8 against float frames is refused with the same
		     // message.
		     typed.setImgDesc(ImageDescriptor(PixelType::UInt8, 20, 16));
		     return prescanSet({frame}, typed);
	     },
	     "Pixel type of input and output image descriptors do not match."},
	    {"mask without GL form",
	     [&] {
		     auto set = prescanSet({frame}, geometry);
		     set->get(0)->setMask(std::make_shared<CpuOnlyMask>());
		     return set;
	     },
	     "Mask is not a GL mask, cannot use it for scan conversion."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Cleared for each case, so `contains` sees only the entries of this run.
		m_log.clear();
		const auto input = c.make();
		ScanConversionUltrafastImaging algorithm(input.get());
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(m_log.contains(Log::Error, kCategory, c.message));
		EXPECT_TRUE(algorithm.takeOutput().empty());
	}

	// No set: status 3; an empty set: status 0 without output.
	m_log.clear();
	ScanConversionUltrafastImaging noInput;
	noInput.compute();
	// Without an input set, `compute` ends with `kMissingInput` instead of the generic `Error`.
	EXPECT_EQ(noInput.status(), ScanConversionUltrafastImaging::kMissingInput);
	EXPECT_TRUE(m_log.contains(Log::Error, kCategory, "Input sweep is not set."));
	const auto empty = prescanSet({}, geometry);
	ScanConversionUltrafastImaging emptyInput(empty.get());
	emptyInput.compute();
	// An empty set is no error: the status is Success and there is no output, so `takeSet` would
	// give null.
	EXPECT_EQ(emptyInput.status(), Algorithm::Success);
	EXPECT_TRUE(emptyInput.takeOutput().empty());

	// A failed run does not hand over the output of the run before it.
	const auto input = prescanSet({frame}, geometry);
	ScanConversionUltrafastImaging algorithm(input.get());
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	// The second run fails. The first run's output was never taken, yet `takeOutput` must now be
	// empty.
	input->components().removeComponent<UltrasoundMetadata>();
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_TRUE(algorithm.takeOutput().empty());
}

TEST_F(ScanConversionUltrafastImagingTest, APrescanSpacingThatCannotSizeTheOutputIsRefusedWithoutAllocating)
{
	// Zero, negative, NaN and infinite row spacings, and 1e-9 mm, which over 8 mm would ask for
	// billions of output rows.
	for (double spacing : {0.0, -0.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
	                       1e-9})
	{
		SCOPED_TRACE(spacing);
		auto prescan = prescanImage<float>(8, 16, 1, 1.0, [](int, int, int) { return 1.0f; });
		prescan->setSpacing({1.0, spacing, 1.0});
		const auto input = prescanSet({std::shared_ptr<MemImage>(prescan->clone())}, FrameGeometryLinear(10, 8));
		ScanConversionUltrafastImaging algorithm(input.get());
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(algorithm.takeOutput().empty());
		// `processImage` takes its components as an argument, so the set's list is copied and a
		// geometry component is added to reach the same check on that path.
		DataComponentList components = input->components();
		components.add(std::make_unique<FrameGeometryMetadata>(FrameGeometryLinear(10, 8).clone()));
		EXPECT_EQ(algorithm.processImage(input->get(0), components).first, nullptr);
	}
}

TEST_F(ScanConversionUltrafastImagingTest, AnOutputPastTheMemoryAvailableIsRefusedWithTheFigureBeforeAllocating)
{
	// 16 x 16 mm at 1/128 mm: 2048 x 2048 float pixels from 64 x 256 (256 output pixels per input
	// pixel, the most allowed). The output twice (32 MiB), the map of 12 bytes per pixel (48 MiB) and
	// the input's validity (16 KiB): 81 MiB, rounded up.
	const auto prescan = prescanImage<float>(64, 256, 1, 1.0 / 128, [](int x, int y, int) { return float(x + y); });
	const auto input = prescanSet({std::shared_ptr<MemImage>(prescan->clone())}, FrameGeometryLinear(16, 16));
	const std::string refusal =
	    "Scan conversion of an image of 64 x 256 x 1 pixels into 2048 x 2048 x 1 pixels needs about 81 MiB of working "
	    "memory, but 64 MiB are available (QUORVANE_MEMORY_LIMIT_MIB=64): give the frame geometry a coarser output "
	    "image, or give it a smaller pre-scan image";
	ScanConversionUltrafastImaging algorithm(input.get());
	{
		// A limit of 64 MiB is below the 81 MiB needed, so `compute` refuses and logs the figures.
		const Velquari::Testing::ScopedEnvironmentVariable limit(kMemoryLimitVariable, "64");
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(algorithm.takeOutput().empty());
		EXPECT_TRUE(m_log.contains(Log::Error, kCategory, refusal));
		m_log.clear();
		DataComponentList components = input->components();
		components.add(std::make_unique<FrameGeometryMetadata>(FrameGeometryLinear(16, 16).clone()));
		// `processImage` checks the same budget and logs the same refusal.
		EXPECT_EQ(algorithm.processImage(input->get(0), components).first, nullptr);
		EXPECT_TRUE(m_log.contains(Log::Error, kCategory, refusal));
	}
	// At 81 MiB the need fits, and the same algorithm object succeeds, so the limit is read again
	// at each `compute`.
	const Velquari::Testing::ScopedEnvironmentVariable limit(kMemoryLimitVariable, "81");
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	const auto output = takeSet(algorithm);
	ASSERT_TRUE(output);
	EXPECT_EQ(output->get(0)->descriptor().dimensions(), Eigen::Vector3i(2048, 2048, 1));
}

TEST_F(ScanConversionUltrafastImagingTest, ProcessImageUsesTheGivenComponentsOnly)
{
	const auto prescan = prescanImage<float>(16, 24, 1, 0.5, [](int x, int y, int) { return float(x - y); });
	const FrameGeometryConvex geometry(30, 25, 12);
	const auto set = prescanSet({std::shared_ptr<MemImage>(prescan->clone())}, geometry, Holder::FirstImage);
	// Default-constructed, without an input set: `processImage` relies on its arguments alone.
	ScanConversionUltrafastImaging algorithm;

	// Image 0's components hold both metadata components (`FirstImage`). The returned list has
	// exactly these two, with the metadata marked scan-converted.
	const auto [image, components] = algorithm.processImage(set->get(0), set->components(0));
	ASSERT_TRUE(image);
	ASSERT_EQ(components.size(), 2);
	const auto* metadata = components.findComponent<UltrasoundMetadata>();
	const auto* geometryComponent = components.findComponent<FrameGeometryMetadata>();
	ASSERT_TRUE(metadata && geometryComponent && geometryComponent->frameGeometry());
	EXPECT_TRUE(metadata->scanConverted);
	// An unmasked input gives the output image a `FanMask`.
	EXPECT_NE(dynamic_cast<const FanMask*>(image->mask().get()), nullptr);
	expectEqualsReference(*geometryComponent->frameGeometry(), image->mem(), *prescan);

	struct Case
	{
		const char* name;
		std::function<void(DataComponentList&)> change;
		const char* message;
	};
	const std::vector<Case> cases = {
	    {"no geometry component", [](DataComponentList& l) { l.removeComponent<FrameGeometryMetadata>(); },
	     "No frame geometry metadata found."},
	    {"geometry component without geometry",
	     [](DataComponentList& l) { l.findComponent<FrameGeometryMetadata>()->setFrameGeometry(nullptr); },
	     "No frame geometry metadata found."},
	    {"no metadata", [](DataComponentList& l) { l.removeComponent<UltrasoundMetadata>(); },
	     "No ultrasound metadata found."},
	    {"scan-converted", [](DataComponentList& l) { l.findComponent<UltrasoundMetadata>()->scanConverted = true; },
	     "Inverse scanconversion not currently implemented."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		m_log.clear();
		// A copy for each case, so every change starts from the intact list.
		DataComponentList changed = set->components(0);
		c.change(changed);
		const auto refused = algorithm.processImage(set->get(0), changed);
		EXPECT_EQ(refused.first, nullptr);
		EXPECT_TRUE(refused.second.empty());
		EXPECT_TRUE(m_log.contains(Log::Error, kCategory, c.message));
	}
	// The image's own components do not count.
	EXPECT_EQ(algorithm.processImage(set->get(0), DataComponentList()).first, nullptr);

	// Samples no GL texture holds.
	m_log.clear();
	// Double samples: the GPU path refuses them, and the last log message must begin with the
	// fixed refusal text.
	const auto doubles = std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Double, 16, 24)));
	EXPECT_EQ(algorithm.processImage(doubles, set->components(0)).first, nullptr);
	const auto entries = m_log.entries();
	ASSERT_FALSE(entries.empty());
	// `rfind(prefix, 0) == 0` tests for a prefix only; the text after the colon is not checked.
	EXPECT_EQ(entries.back().message.rfind("Cannot scan-convert an image of pixel type 5130 with 1 channels on the GPU: ", 0),
	          0u)
	    << entries.back().message;
}

TEST_F(ScanConversionUltrafastImagingTest, TheConstructorWarnsAboutInputItCannotConvert)
{
	const auto frame = std::shared_ptr<MemImage>(prescanImage<float>(4, 4, 1, 1, [](int, int, int) { return 0.f; })->clone());
	const std::unique_ptr<const SharedImageSet> good = prescanSet({frame}, FrameGeometryLinear(4, 4));
	const std::unique_ptr<const SharedImageSet> converted = prescanSet({frame}, FrameGeometryLinear(4, 4), Holder::Sweep, true);
	auto bare = std::make_unique<SharedImageSet>();
	bare->add(std::make_shared<SharedImage>(frame->clone()));
	// Only the set that has metadata and is not yet scan-converted raises no warning. The bare set
	// has neither metadata nor geometry.
	for (const auto& [set, warned] : {std::pair{good.get(), false}, std::pair{converted.get(), true},
	                                  std::pair<const SharedImageSet*, bool>{bare.get(), true}})
	{
		m_log.clear();
		ScanConversionUltrafastImaging algorithm(set);
		// The warning comes from the constructor alone; `compute` is never called.
		EXPECT_EQ(m_log.contains(Log::Error, kCategory, "Input sweep does not have required metadata."), warned);
	}
}

TEST_F(ScanConversionUltrafastImagingTest, CreateCompatibleAcceptsStreamsSweepsAndUltrasoundSetsWithMetadata)
{
	const auto frame = std::shared_ptr<MemImage>(prescanImage<float>(4, 4, 1, 1, [](int, int, int) { return 0.f; })->clone());
	const FrameGeometryLinear geometry(4, 4);
	const auto sweep = prescanSet({frame}, geometry);
	// Kind and modality 0 on a sweep: sweeps are accepted whatever their kind and modality.
	sweep->setModality(0);
	sweep->setKind(0);
	const auto ultrasoundSet = prescanSet({frame}, geometry, Holder::FirstImage);
	const auto emptySweep = prescanSet({}, geometry);
	const auto converted = prescanSet({frame}, geometry, Holder::Sweep, true);
	auto otherKind = prescanSet({frame}, geometry, Holder::SetComponents);
	// Plain sets are accepted only with the kind and modality that `prescanSet` gives them; the
	// cases below change one at a time.
	otherKind->setKind(5);
	auto otherModality = prescanSet({frame}, geometry, Holder::SetComponents);
	otherModality->setModality(2);
	auto noGeometry = prescanSet({frame}, geometry, Holder::SetComponents);
	noGeometry->components().removeComponent<FrameGeometryMetadata>();
	// A stream whose frame source returns null; it is never run here.
	TestImageStream stream([](std::uint64_t) { return nullptr; }, 10, 3, 0);

	struct Case
	{
		const char* name;
		DataList data;
		bool compatible;
	};
	const std::vector<Case> cases = {
	    {"nothing", {}, false},
	    {"two sets", {sweep.get(), ultrasoundSet.get()}, false},
	    {"a sweep of any kind and modality", {sweep.get()}, true},
	    {"an ultrasound set", {ultrasoundSet.get()}, true},
	    {"an empty sweep", {emptySweep.get()}, true},
	    {"scan-converted", {converted.get()}, false},
	    {"kind 5", {otherKind.get()}, false},
	    {"modality 2", {otherModality.get()}, false},
	    {"no geometry", {noGeometry.get()}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Called once without and once with an out pointer. With the pointer, the created
		// algorithm belongs to the test and is freed through `owned`.
		EXPECT_EQ(ScanConversionUltrafastImaging::createCompatible(c.data, nullptr), c.compatible);
		Algorithm* created = nullptr;
		EXPECT_EQ(ScanConversionUltrafastImaging::createCompatible(c.data, &created), c.compatible);
		const std::unique_ptr<Algorithm> owned(created);
		EXPECT_EQ(dynamic_cast<ScanConversionUltrafastImaging*>(created) != nullptr, c.compatible);
		// Only the algorithm created from the empty sweep is run, and it must succeed with nothing
		// to convert.
		if (c.data.size() == 1 && c.data.at(0) == emptySweep.get())
		{
			created->compute();
			EXPECT_EQ(created->status(), Algorithm::Success);
		}
	}

	// One stream of any kind: the host's executor, preconfigured, for each of the two algorithms.
	for (const auto& [create, name] :
	     {std::pair{&ScanConversionUltrafastImaging::createCompatible, "Scan-conversion for Ultrafast Imaging"},
	      std::pair{&StreamScanConversionAlgorithm::createCompatible, "Advanced Scan-conversion"}})
	{
		SCOPED_TRACE(name);
		EXPECT_TRUE(create(DataList{&stream}, nullptr));
		Algorithm* created = nullptr;
		ASSERT_TRUE(create(DataList{&stream}, &created));
		const std::unique_ptr<Algorithm> owned(created);
		auto* executor = dynamic_cast<StreamAlgorithmExecutor*>(created);
		ASSERT_NE(executor, nullptr);
		// For a stream, `createCompatible` returns an executor that names the wrapped algorithm,
		// does not block, queues one item and reads the given stream.
		EXPECT_EQ(executor->streamAlgorithmName(), name);
		EXPECT_FALSE(executor->blocking.value());
		EXPECT_EQ(executor->queueSize.value(), 1);
		EXPECT_EQ(executor->inputStream(), &stream);
		// A stream together with any second item is refused.
		EXPECT_FALSE(create(DataList{&stream, sweep.get()}, nullptr));
	}
	// The stream-only algorithm refuses a sweep on its own.
	EXPECT_FALSE(StreamScanConversionAlgorithm::createCompatible(DataList{sweep.get()}, nullptr));
}

TEST(StreamScanConversionAlgorithm, ComputeOnlyReportsThatItHasNoImplementation)
{
	LogCapture log;
	StreamScanConversionAlgorithm algorithm;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	// Logged under the class name, not under `kCategory`.
	EXPECT_TRUE(log.contains(Log::Error, "StreamScanConversionAlgorithm",
	                         "No implementation. This algorithm is only intended to instantiate a pre-configured "
	                         "StreamAlgorithmExecutor with createCompatible."));
	EXPECT_TRUE(algorithm.takeOutput().empty());
}

namespace
{
	/// Every `decimation`-th row of `full` (rows 0, d, 2d, ...), at d times its row spacing: what
	/// envelope detection's decimation keeps.
	template <class T>
	std::unique_ptr<TypedImage<T>> keepEveryRow(const TypedImage<T>& full, int decimation)
	{
		const ImageDescriptor& d = full.descriptor();
		// `(H - 1) / d + 1` keeps row 0 and every d-th row after it: H = 81 and d = 4 give 21
		// rows, the last being row 80.
		const int rows = (d.height - 1) / decimation + 1;
		auto kept = std::make_unique<TypedImage<T>>(ImageDescriptor(d.pixelType, d.width, rows, d.slices));
		// The row spacing grows by d, so kept rows keep their depths: 0.4 mm becomes 1.6 mm for d
		// = 4.
		kept->setSpacing({d.spacing.x(), d.spacing.y() * decimation, d.spacing.z()});
		for (int y = 0; y < rows; ++y)
			for (int x = 0; x < d.width; ++x)
				kept->at(x, y, 0) = full.at(x, y * decimation, 0);
		return kept;
	}

	/// A geometry whose pre-scan image is `prescan`, as the beamformer leaves it.
	std::unique_ptr<FrameGeometry> describing(const FrameGeometry& geometry, const ImageDescriptor& prescan)
	{
		std::unique_ptr<FrameGeometry> g = geometry.clone();
		// The pre-scan descriptor stays the full image's, so the kept image appears to the
		// algorithm as a decimation of it.
		g->setImgDescPrescan(prescan);
		return g;
	}
}

TEST_F(ScanConversionUltrafastImagingTest, DecimatedRowsAreShownAtTheDepthsTheyWereBeamformedAt)
{
	// A value that grows with the pre-scan row: a decimated row must show the value of the row it
	// was kept from, over an image sized and placed as the undecimated one.
	const auto full = prescanImage<float>(24, 81, 1, 0.4, [](int x, int y, int) { return float(y * 10 + x % 3); });
	for (const GeometryCase& g : geometryCases())
		for (int decimation : {1, 4})
		{
			SCOPED_TRACE(std::string(g.name) + " decimation " + std::to_string(decimation));
			const auto kept = keepEveryRow(*full, decimation);
			const auto geometry = describing(*g.make(), full->descriptor());
			const auto input = prescanSet({std::shared_ptr<MemImage>(kept->clone())}, *geometry);
			ScanConversionUltrafastImaging algorithm(input.get());
			algorithm.compute();
			ASSERT_EQ(algorithm.status(), Algorithm::Success);
			const auto output = takeSet(algorithm);
			ASSERT_TRUE(output);
			const FrameGeometry& out = *geometryOf(*output);
			// Sized from the beamformed row spacing, not the decimated one.
			EXPECT_EQ(out.imgDesc().spacing.y(), 0.4);
			// A pitch of (1, d) divides the pre-scan row position by d, so kept row k is read
			// where full row k·d was beamformed.
			expectEqualsReference(out, output->get(0)->mem(), *kept, [](int, int) { return false; },
			                      Eigen::Vector2d(1, decimation));
		}
}

TEST_F(ScanConversionUltrafastImagingTest, ALinearRampIsReproducedBetweenTheSamples)
{
	// Bilinear interpolation reproduces a function linear in the pixel indices exactly; in a
	// linear frame the pre-scan pixel of a position is a closed form: x = (px / width + 0.5) W - 0.5,
	// y = (py / depth) H - 0.5, clamped to the outermost samples.
	const double width = 20, depth = 30;
	const int columns = 16, rows = 97;
	const auto ramp = [](double x, double y) { return 3.0 * x - 0.75 * y + 5; };
	// A row spacing of 30/97 mm spreads the 97 rows over the 30 mm depth.
	const auto full = prescanImage<float>(columns, rows, 1, depth / rows, [&](int x, int y, int) { return float(ramp(x, y)); });
	for (int decimation : {1, 4})
	{
		SCOPED_TRACE(decimation);
		const auto kept = keepEveryRow(*full, decimation);
		const auto input = prescanSet({std::shared_ptr<MemImage>(kept->clone())},
		                              *describing(FrameGeometryLinear(width, depth), full->descriptor()));
		ScanConversionUltrafastImaging algorithm(input.get());
		algorithm.compute();
		const auto output = takeSet(algorithm);
		ASSERT_TRUE(output);
		const FrameGeometry& geometry = *geometryOf(*output);
		const ImageDescriptor& d = geometry.imgDesc();
		const auto& result = static_cast<const TypedImage<float>&>(output->get(0)->mem());
		// The last kept row in full-image indices: (97 - 1) / 4 · 4 = 96, and 96 for d = 1 as
		// well; the clamp on `py` stops there.
		const double lastRow = double((rows - 1) / decimation * decimation);
		int checked = 0;
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				// Takes the texel centre from image coordinates back to probe-frame millimetres,
				// the inverse of the mapping in the placement tests.
				const Eigen::Vector2d mm =
				    (Eigen::Vector2d(x + 0.5, y + 0.5) - 0.5 * Eigen::Vector2d(d.width, d.height)) * d.spacing.x() -
				    geometry.offset();
				const double u = mm.x() / width + 0.5, v = mm.y() / depth;
				// Texels within single precision of the frame's edges may fall either way.
				if (std::min({u, 1 - u, v, 1 - v}) < 1e-4)
					continue;
				// In full-image indices, kept row r holds full row r·d, so the ramp evaluated at
				// `(px, py)` is the value bilinear interpolation must give.
				const double px = std::clamp(u * columns - 0.5, 0.0, columns - 1.0);
				const double py = std::clamp(v * rows - 0.5, 0.0, lastRow);
				// A tolerance of 2e-3 allows for single-precision arithmetic on ramp values of a
				// few tens.
				ASSERT_NEAR(result.at(x, y), ramp(px, py), 2e-3) << "texel (" << x << ", " << y << ")";
				++checked;
			}
		// More than 90% of the texels must lie on the frame and be checked, so the edge skip
		// cannot hollow out the test.
		EXPECT_GT(checked, int(d.pixelCount() * 9 / 10));
	}
}

TEST_F(ScanConversionUltrafastImagingTest, AGeometryThatDoesNotDescribeItsImageIsRefused)
{
	// The image is 24 x 160 pixels with 0.1 mm rows; each case gives a geometry that does not
	// describe it.
	const auto image = prescanImage<float>(24, 160, 1, 0.1, [](int, int, int) { return 1.0f; });
	struct Case
	{
		const char* name;
		std::unique_ptr<FrameGeometry> geometry;
		std::string message;
	};
	// Attaches a pre-scan descriptor of the given size and row spacing to a geometry.
	auto withPrescan = [](std::unique_ptr<FrameGeometry> g, int width, int height, double ySpacing) {
		ImageDescriptor d(PixelType::Float, width, height);
		d.spacing = {1.0, ySpacing, 1.0};
		g->setImgDescPrescan(d);
		return g;
	};
	std::vector<Case> cases;
	cases.push_back({"one row more, same spacing", withPrescan(std::make_unique<FrameGeometryLinear>(10, 16), 24, 161, 0.1),
	                 "Cannot scan-convert an image of 24 x 160 pixels (spacing 1 x 0.1 mm): the frame geometry's "
	                 "pre-scan image of 24 x 161 pixels (spacing 1 x 0.1 mm) is neither it nor a decimation of it."});
	// Decimating 700 rows by 4 gives (700 - 1) / 4 + 1 = 175 rows, not 160.
	cases.push_back({"rows a decimation by 4 cannot give",
	                 withPrescan(std::make_unique<FrameGeometryLinear>(10, 16), 24, 700, 0.025),
	                 "Cannot scan-convert an image of 24 x 160 pixels (spacing 1 x 0.1 mm): the frame geometry's "
	                 "pre-scan image of 24 x 700 pixels (spacing 1 x 0.025 mm) is neither it nor a decimation of "
	                 "it."});
	cases.push_back({"other columns", withPrescan(std::make_unique<FrameGeometryLinear>(10, 16), 25, 160, 0.1),
	                 "Cannot scan-convert an image of 24 x 160 pixels (spacing 1 x 0.1 mm): the frame geometry's "
	                 "pre-scan image of 25 x 160 pixels (spacing 1 x 0.1 mm) is neither it nor a decimation of it."});
	// A sector of radius 836 mm over 160 rows of 0.1 mm: 1074.7 x 832.2 mm, 10748 x 8322 output pixels
	// from 3840.
	cases.push_back({"a radius far beyond the rows", std::make_unique<FrameGeometrySector>(40, 5, 836, 1),
	                 "Cannot scan-convert an image of 3840 pixels into 10748 x 8322 x 1 pixels: the frame geometry "
	                 "asks for more than 256 output pixels per input pixel."});
	for (Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const auto input = prescanSet({std::shared_ptr<MemImage>(image->clone())}, *c.geometry);
		ScanConversionUltrafastImaging algorithm(input.get());
		m_log.clear();
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(algorithm.takeOutput().empty());
		EXPECT_TRUE(m_log.contains(Log::Error, kCategory, c.message));
		DataComponentList components = input->components();
		// With the geometry added as a component, `processImage` refuses as well.
		components.add(std::make_unique<FrameGeometryMetadata>(c.geometry->clone()));
		EXPECT_EQ(algorithm.processImage(input->get(0), components).first, nullptr);
	}
}

namespace
{
	/// The scan conversion of `set` by the form `form`; null when it fails.
	std::unique_ptr<SharedImageSet> convertWith(const char* form, const SharedImageSet& set)
	{
		// The form has to be set before construction, so the scoped setting wraps the whole run.
		const ScopedScanConversionForm forced(form);
		ScanConversionUltrafastImaging algorithm(&set);
		algorithm.compute();
		return takeSet(algorithm);
	}

	struct FormComparison
	{
		// The number of texels compared.
		int texels = 0;
		int differing = 0;  ///< texels whose values differ at all
		int unexplained = 0;  ///< texels whose difference is not one of the cases below
		int edge = 0;  ///< texels masked in one form only
	};

	/// Compares the two forms' outputs texel by texel. `exact(x, y)` gives the texel's value in
	/// double precision at positions 5e-5 mm around its centre, as far as single-precision
	/// GL arithmetic may move it. Texels may differ by no more than those values spread (plus 1
	/// for integers, a relative 1e-6 for floats): where they spread less than 1, integers differ
	/// by 1 only where they straddle a half (or lie within 1e-3 of one).
	template <class T>
	FormComparison compareForms(const MemImage& gl, const MemImage& cpu,
	                            const std::function<std::vector<double>(int, int)>& exact)
	{
		FormComparison c;
		const auto& a = static_cast<const TypedImage<T>&>(gl);
		const auto& b = static_cast<const TypedImage<T>&>(cpu);
		const ImageDescriptor& d = a.descriptor();
		const double maskValue = outputMaskValue(d.pixelType);
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				++c.texels;
				const double u = double(a.at(x, y)), v = double(b.at(x, y));
				// Equal values, and two NaNs, count as agreeing.
				if (same(u, v))
					continue;
				++c.differing;
				// One side masked or NaN and the other not: a texel on the frame's edge or beside
				// a masked sample, counted apart.
				if (same(u, maskValue) != same(v, maskValue) || std::isnan(u) != std::isnan(v))
				{
					++c.edge;
					continue;
				}
				const std::vector<double> values = exact(x, y);
				// A NaN sample within reach: the texel may or may not carry it.
				if (std::any_of(values.begin(), values.end(), [](double e) { return std::isnan(e); }))
					continue;
				const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
				const double spread = *hi - *lo;
				bool explained = false;
				// Example: exact values from 12.4 to 12.6 (spread 0.2) may round to 12 on one form
				// and 13 on the other, since floor(lo + 0.5) = 12 and floor(hi + 0.5) = 13 differ.
				// From 12.1 to 12.2, a difference of 1 is allowed only when `values[0]` lies
				// within 1e-3 of a half.
				if constexpr (std::is_integral_v<T>)
					explained = std::abs(u - v) <= std::floor(spread) + 1 &&
					            (spread >= 1 || std::floor(*lo + 0.5) != std::floor(*hi + 0.5) ||
					             std::abs(values[0] - std::floor(values[0]) - 0.5) < 1e-3);
				else
					explained = std::abs(u - v) <= spread + 1e-6 * std::max(1.0, std::abs(u));
				if (!explained && ++c.unexplained <= 3)
					ADD_FAILURE() << "texel (" << x << ", " << y << "): GL " << u << ", CPU " << v << ", exact "
					              << values[0] << " (" << *lo << " to " << *hi << ")";
			}
		return c;
	}
}

TEST_F(ScanConversionUltrafastImagingTest, TheCpuFormEqualsTheProgram)
{
	// Speckle-like values, every geometry, undecimated and decimated rows, with and without an
	// input mask: the same values, but where single-precision GL positions (within about 5e-5 mm
	// of the CPU form's double-precision ones) make a difference: by the values' change over that
	// distance (for smooth data, integers 1 apart at halves), and texels on the frame's very edge.
	const auto speckle = [](int x, int y) { return 0.5 + 0.5 * std::sin(0.9 * x + 0.37 * (y * y % 97) + 0.2 * x * y); };
	for (const GeometryCase& g : geometryCases())
		for (int decimation : {1, 4})
			for (bool masked : {false, true})
			{
				SCOPED_TRACE(std::string(g.name) + " decimation " + std::to_string(decimation) +
				             (masked ? " masked" : ""));
				// Three pixel types from one pattern: UInt8 from 1 to 255, Int16 from -30000 to
				// 30000, and floats from -50 to 0.
				const auto full8 = prescanImage<std::uint8_t>(48, 161, 1, 0.3, [&](int x, int y, int) {
					return std::uint8_t(1 + std::lround(254 * speckle(x, y)));
				});
				const auto full16 = prescanImage<std::int16_t>(48, 161, 1, 0.3, [&](int x, int y, int) {
					return std::int16_t(std::lround(60000 * speckle(x, y)) - 30000);
				});
				const auto fullFloat = prescanImage<float>(48, 161, 1, 0.3, [&](int x, int y, int) {
					return float(50 * speckle(x, y) - 50);
				});
				// `check` is generic over the image type; `T` is the element type of `full`.
				const auto check = [&](const auto& full, double maskedValue) {
					using T = std::decay_t<decltype(full.at(0, 0))>;
					const auto geometry = describing(*g.make(), full.descriptor());
					auto kept = keepEveryRow(full, decimation);
					// The mask takes out every seventh row.
					if (masked)
						for (int y = 0; y < kept->descriptor().height; y += 7)
							for (int x = 0; x < kept->descriptor().width; ++x)
								kept->at(x, y) = T(maskedValue);
					auto set = prescanSet({std::shared_ptr<MemImage>(kept->clone())}, *geometry);
					if (masked)
						set->get(0)->setMask(std::make_shared<IntensityMask>(kept->descriptor().pixelType, maskedValue));
					// Both forms convert the same set. The CPU output's geometry is the reference
					// geometry for both.
					const auto gl = convertWith("gl", *set);
					const auto cpu = convertWith("cpu", *set);
					ASSERT_TRUE(gl && cpu);
					const FrameGeometry& out = *geometryOf(*cpu);
					ASSERT_TRUE(GL::hasGlImage(*gl->get(0)));
					ASSERT_FALSE(GL::hasGlImage(*cpu->get(0)));
					// Evaluates the reference at the texel centre and at four positions 5e-5 mm
					// around it, with the same row mask and decimation pitch the algorithm sees.
					const auto exact = [&](int x, int y) {
						const Eigen::Vector3d tc((x + 0.5) / out.imgDesc().width, (y + 0.5) / out.imgDesc().height, 0.5);
						const double e = 5e-5;
						std::vector<double> values;
						for (const Eigen::Vector2d& nudge :
						     {Eigen::Vector2d(0, 0), Eigen::Vector2d(e, 0), Eigen::Vector2d(-e, 0), Eigen::Vector2d(0, e),
						      Eigen::Vector2d(0, -e)})
							values.push_back(referenceTexel(out, *kept, tc,
							                                [&](int, int row) { return masked && row % 7 == 0; }, nudge,
							                                Eigen::Vector2d(1, decimation)));
						return values;
					};
					const FormComparison c = compareForms<T>(gl->get(0)->mem(), cpu->get(0)->mem(), exact);
					EXPECT_EQ(c.unexplained, 0) << c.differing << " of " << c.texels << " differ";
					// Texels masked in one form only may number at most one in 2000, plus 2.
					EXPECT_LE(c.edge, c.texels / 2000 + 2);
				};
				check(*full8, 0);
				check(*full16, -32768);
				check(*fullFloat, std::numeric_limits<float>::quiet_NaN());
			}
}

TEST_F(ScanConversionUltrafastImagingTest, InfiniteSamplesGiveTheirWeightedSumOnBothForms)
{
	// Log compression writes -inf dB where the envelope is 0. Between the samples the texel is the
	// bilinear weighted sum of those with a positive weight: an infinite one makes it that infinity,
	// +inf and -inf together NaN, and a sample of weight 0 takes no part. Both forms, with and
	// without an input mask (whose neighbours' weights are rescaled).
	const double inf = std::numeric_limits<double>::infinity();
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const auto value = [&](int x, int y) {
		if (y % 20 == 5 && x % 12 == 3)
			return inf;
		if (y % 20 == 5 && x % 12 == 4)  // beside the +inf: NaN between the two
			return -inf;
		if (y % 20 == 15 && x % 12 == 9)
			return -inf;
		return 0.5 + 0.5 * std::sin(0.9 * x + 0.37 * y);
	};
	// Classes: 0 for NaN, 1 for +inf, -1 for -inf and 2 for finite values. `kind` starts at 3,
	// meaning no value seen yet.
	const auto classOf = [](double v) { return std::isnan(v) ? 0 : std::isinf(v) ? (v > 0 ? 1 : -1) : 2; };
	for (const GeometryCase& g : geometryCases())
		for (bool masked : {false, true})
		{
			SCOPED_TRACE(std::string(g.name) + (masked ? " masked" : ""));
			// The mask takes out every seventh row (NaN samples under a mask for NaN).
			const auto isMasked = [&](int, int y) { return masked && y % 7 == 0; };
			const auto input = prescanImage<float>(48, 161, 1, 0.3, [&](int x, int y, int) {
				// Masked rows hold NaN, the mask's own value, so any NaN that leaked from them
				// into a neighbour would change that texel's class.
				return float(isMasked(x, y) ? nan : value(x, y));
			});
			const auto geometry = describing(*g.make(), input->descriptor());
			auto set = prescanSet({std::shared_ptr<MemImage>(input->clone())}, *geometry);
			if (masked)
				set->get(0)->setMask(std::make_shared<IntensityMask>(PixelType::Float, nan));
			for (const char* form : kScanConversionForms)
			{
				SCOPED_TRACE(form);
				const auto converted = convertWith(form, *set);
				ASSERT_TRUE(converted);
				const FrameGeometry& out = *geometryOf(*converted);
				const auto& result = static_cast<const TypedImage<float>&>(converted->get(0)->mem());
				const ImageDescriptor& d = result.descriptor();
				int infinite = 0, checked = 0, failures = 0;
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
					{
						// Where single-precision positions could reach another class of value, any may come.
						const Eigen::Vector3d tc((x + 0.5) / d.width, (y + 0.5) / d.height, 0.5);
						const double e = 5e-5;
						int kind = 3;
						bool unambiguous = true;
						for (const Eigen::Vector2d& nudge : {Eigen::Vector2d(0, 0), Eigen::Vector2d(e, 0),
						                                     Eigen::Vector2d(-e, 0), Eigen::Vector2d(0, e),
						                                     Eigen::Vector2d(0, -e)})
						{
							const int k = classOf(referenceTexel(out, *input, tc, isMasked, nudge));
							// Any nudged position that gives a different class makes the texel
							// ambiguous.
							unambiguous &= kind == 3 || k == kind;
							kind = k;
						}
						// Ambiguous texels and finite ones are skipped: only texels whose every
						// nudge agrees on a non-finite class are checked.
						if (!unambiguous || kind == 2)
							continue;
						++checked;
						// `kind != 0` counts the checked texels expected to be +inf or -inf.
						infinite += kind != 0;
						const double got = result.at(x, y);
						if (classOf(got) != kind && ++failures <= 5)
							ADD_FAILURE() << "texel (" << x << ", " << y << "): " << got << ", expected "
							              << (kind == 0 ? "NaN" : kind > 0 ? "+inf" : "-inf");
					}
				EXPECT_EQ(failures, 0) << "of " << checked << " texels that are not finite";
				// More than 100 infinite texels show that the infinite samples fall on the frame
				// in every case.
				EXPECT_GT(infinite, 100);
			}
		}
}
