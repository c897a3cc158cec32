/*
 * Checks IQ demodulation and envelope detection against a double-precision reference and across
 * paths. The helpers build float RF images and write the demodulator out by hand: each sample is
 * mixed with 2 exp(-j 2 pi fd y / fs), then low-passed along y with the same FIR taps, with zero
 * beyond the image. Tests compare IqDemodulation's IQ samples, or EnvelopeDetectionAlgorithm's
 * B-mode bytes, against that reference, against the masked run of the same data, or against the
 * other path. ScopedBmodePath forces either the GL programs or the CPU form, and LogCapture
 * collects the warnings and errors that are expected. The demodulator keeps a filter cache whose
 * rebuilds cacheBuilds() counts, so several tests also check when it is rebuilt.
 */
#include "bmode/EnvelopeDetectionAlgorithm.h"
#include "bmode/IqDemodulation.h"
#include "bmode/LogCompressionAlgorithm.h"
#include "model/FrameAcquisition.h"
#include "ScopedBmodePath.h"

#include "processing/Signal.h"
#include "support/ChannelDataTestStream.h"
#include "support/EmptyImages.h"
#include "support/LogCapture.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/Mask.h>
#include <velquari/Stream/StreamAlgorithmExecutor.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometryMetadata.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

using namespace Velquari;
using namespace Velquari::US;
using Velquari::Testing::LogCapture;

namespace
{
	constexpr double kPi = 3.14159265358979323846;
	// Sampling and demodulation frequency, in the algorithm's units. They equal its default
	// parameters (100 and 3.5, see the parameter test). Only their ratio, fd / fs = 0.035, enters
	// the carrier and the filter's cutoff.
	constexpr double kFs = 100.0;
	constexpr double kFd = 3.5;
	// Odd, so that the filter has a centre tap. The reference reaches kTaps / 2 = 50 rows to each
	// side. An even length makes demodulate throw.
	constexpr int kTaps = 101;

	/// A float RF image of `rf(x, y, z)`.
	std::shared_ptr<SharedImage> rfImage(int w, int h, int s, const std::function<double(int, int, int)>& rf)
	{
		// One float channel, filled x fastest, then y, then z. The reference and iqAt read the
		// image back with the same order through descriptor().index.
		auto mem = MemImage::create(ImageDescriptor(PixelType::Float, w, h, s, 1));
		float* p = static_cast<float*>(mem->data());
		for (int z = 0; z < s; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					*p++ = float(rf(x, y, z));
		auto image = std::make_shared<SharedImage>(std::move(mem));
		image->setModality(4);
		return image;
	}

	// The demodulator's low-pass, with cutoff kFd at sampling frequency kFs, copied out of the
	// float TypedImage into doubles. The reference then sums in double, and only the tap values
	// themselves carry float rounding.
	std::vector<double> lowPassTaps()
	{
		const TypedImage<float> taps =
		    US::Signal::createFirFilter(US::Signal::FilterType::Lowpass, float(kFs), 0.0f, float(kFd), kTaps, 1);
		return std::vector<double>(taps.pointer(), taps.pointer() + kTaps);
	}

	/// The IQ sample at (x, y, z) written out: RF times 2 exp(-j 2 pi fd y / fs), filtered along y
	/// with the taps (zero beyond the image), in double.
	std::complex<double> referenceIq(const SharedImage& rf, int x, int y, int z)
	{
		// Built once and shared by every call. This only holds because kFs, kFd and kTaps never
		// change. The reference therefore cannot stand for calls with other parameters, such as
		// the cache test's 90 and 3.0.
		static const std::vector<double> taps = lowPassTaps();
		const ImageDescriptor& d = rf.descriptor();
		const float* samples = static_cast<const float*>(rf.mem().data());
		std::complex<double> sum = 0.0;
		// Correlates rows y - 50 to y + 50 with taps 0 to 100. Rows outside the image are skipped,
		// which zero-pads the edges. At y = 0 only k = 0 to 50 contribute, so an edge sample sees
		// about half the filter's gain.
		for (int k = -kTaps / 2; k <= kTaps / 2; ++k)
		{
			const int row = y + k;
			if (row < 0 || row >= d.height)
				continue;
			const double value = samples[d.index(x, row, z)];
			// The carrier's phase uses the input row, not y: each sample is mixed before it is
			// filtered, as the demodulator does, so neighbours carry their own phase.
			sum += taps[std::size_t(k + kTaps / 2)] * value * 2.0 * std::exp(std::complex<double>(0, -2 * kPi * kFd * row / kFs));
		}
		return sum;
	}

	std::complex<double> iqAt(const SharedImage& iq, int x, int y, int z)
	{
		const MemImage& mem = iq.mem();
		// Pixel index times 2 gives the offset of I, and Q follows it. This holds only for a
		// two-channel float IQ image; the integer IQ tests read their samples directly instead.
		const float* p = static_cast<const float*>(mem.data()) + mem.descriptor().index(x, y, z) * 2;
		return {p[0], p[1]};
	}

	class EnvelopeDetection : public ::testing::Test
	{
	protected:
		// Each TEST_F test runs with a GL context current, so that the GL path can run. The plain
		// TEST cases below either need none or make their own.
		GL::ScopedContext m_context;
	};
}

TEST_F(EnvelopeDetection, AToneAtTheDemodulationFrequencyGivesItsAmplitudeAndPhase)
{
	// The low-pass gain at 0 Hz is the sum of the taps: 0.9993 for a cutoff at fd / fs = 0.035.
	const std::vector<double> taps = lowPassTaps();
	double gain = 0.0;
	std::complex<double> leak = 0.0;
	// The filter's response at 2 fd next to its gain at 0 Hz. Mixing 2.5 cos(w y + phi) by 2
	// exp(-j w y) gives 2.5 exp(j phi) plus a term at -2 fd. The low-pass scales the first by the
	// gain and passes the second with magnitude up to 2.5 |leak|. The factor exp(-j w k) covers
	// every k, and its offset from the row index changes only the phase of leak, not its
	// magnitude.
	for (int k = 0; k < kTaps; ++k)
	{
		gain += taps[std::size_t(k)];
		leak += taps[std::size_t(k)] * std::exp(std::complex<double>(0, -2 * kPi * 2 * kFd / kFs * k));
	}
	EXPECT_NEAR(gain, 0.9993, 5e-5);

	const double amplitude = 2.5;
	const std::vector<double> phases = {0.0, 0.7, -2.0};
	// Three columns of one tone at the carrier with a phase of their own, 400 rows long, so that
	// the middle rows lie beyond the filter's reach from both edges.
	const auto rf = rfImage(3, 400, 1, [&](int x, int y, int) {
		return amplitude * std::cos(2 * kPi * kFd * y / kFs + phases[std::size_t(x)]);
	});
	IqDemodulation demodulation;
	// Arguments after the image: sampling frequency, demodulation frequency, decimation factor,
	// cutoff factor and filter length. The cache test varies them in this order.
	const auto iq = demodulation.demodulate(*rf, kFs, kFd, 1, 1.0, kTaps);
	ASSERT_NE(iq, nullptr);
	ASSERT_EQ(iq->descriptor().channels, 2);
	ASSERT_EQ(iq->descriptor().dimensions(), rf->descriptor().dimensions());
	for (int x = 0; x < 3; ++x)
		for (int y = 0; y < 400; ++y)
		{
			SCOPED_TRACE(::testing::Message() << "x " << x << " y " << y);
			const std::complex<double> value = iqAt(*iq, x, y, 0);
			// Every row, the zero-padded edges included, must match the written-out reference
			// within 1e-4 of the amplitude.
			ASSERT_LT(std::abs(value - referenceIq(*rf, x, y, 0)), 1e-4 * amplitude);
			// Away from the edges: the amplitude times the gain and the tone's phase, up to the image
			// at -2 fd that the filter lets through.
			if (y >= kTaps / 2 && y < 400 - kTaps / 2)
			{
				// The baseband value is about 2.5 x 0.9993 = 2.498 at the tone's phase. The image
				// term of magnitude 2.5 |leak| and float rounding bound how far it may stray in
				// magnitude and in position.
				const double tolerance = amplitude * std::abs(leak) + 1e-4;
				ASSERT_NEAR(std::abs(value), amplitude * gain, tolerance);
				ASSERT_LT(std::abs(value - std::polar(amplitude * gain, phases[std::size_t(x)])), tolerance);
			}
		}
}

TEST_F(EnvelopeDetection, AnRfImageWithoutSamplesIsRefusedWithWhatItIs)
{
	// The CPU form sizes its work by the width and the kept rows: an empty image must not reach it.
	LogCapture log;
	using namespace Velquari::Testing;
	for (const StepPixelType& type : kStepPixelTypes)
		for (const EmptyShape& shape : allEmptyShapes())
		{
			SCOPED_TRACE(::testing::Message() << type.name << ", " << shape);
			const SharedImage rf(emptyMemImage(shape, type.code));
			IqDemodulation demodulation;
			// The braces hold LogCompressionAlgorithm::Parameters in the order dynamic range,
			// reference amplitude and normalize, as in the one-pass test.
			EXPECT_EQ(demodulation.demodulateAndCompress(rf, kFs, kFd, 1, 1.0, kTaps, {50, 1, true}), nullptr);
			EXPECT_EQ(demodulation.demodulate(rf, kFs, kFd, 1, 1.0, kTaps), nullptr);
			EXPECT_TRUE(log.contains(Log::Error, "IqDemodulation", noSamplesMessage(shape, type)));
		}
}

TEST_F(EnvelopeDetection, EveryShapeIsMixedAlongFastTime)
{
	// Whatever the extents, sample (x, y, z) meets carrier sample y; an RF of one row meets sample 0.
	std::mt19937 rng(5);
	// A fixed seed keeps the random RF the same from run to run. Samples lie in [-1, 1], which
	// makes the absolute tolerance of 1e-5 relative to full scale.
	std::uniform_real_distribution<double> uniform(-1.0, 1.0);
	for (const Eigen::Vector3i& shape : {Eigen::Vector3i(4, 60, 1), Eigen::Vector3i(3, 60, 3), Eigen::Vector3i(1, 60, 3),
	                                     Eigen::Vector3i(4, 1, 3), Eigen::Vector3i(1, 1, 4), Eigen::Vector3i(1, 60, 1)})
	{
		SCOPED_TRACE(::testing::Message() << shape.transpose());
		const auto rf = rfImage(shape.x(), shape.y(), shape.z(), [&](int, int, int) { return uniform(rng); });
		IqDemodulation demodulation;
		const auto iq = demodulation.demodulate(*rf, kFs, kFd, 1, 1.0, kTaps);
		ASSERT_NE(iq, nullptr);
		ASSERT_EQ(iq->descriptor().dimensions(), shape);
		for (int z = 0; z < shape.z(); ++z)
			for (int y = 0; y < shape.y(); ++y)
				for (int x = 0; x < shape.x(); ++x)
					ASSERT_LT(std::abs(iqAt(*iq, x, y, z) - referenceIq(*rf, x, y, z)), 1e-5)
					    << x << " " << y << " " << z;
	}
}

TEST_F(EnvelopeDetection, ImagesPastTheTextureLimitsAreDemodulatedOnTheCpuAlike)
{
	// A whole acquisition in one image (128 channels x 2600 samples x 3 events) and two more shapes
	// that no texture of llvmpipe holds; with a mask, so that its validity image is made as well.
	std::mt19937 rng(9);
	std::uniform_real_distribution<double> uniform(-1.0, 1.0);
	for (const Eigen::Vector3i& shape : {Eigen::Vector3i(128, 2600, 3), Eigen::Vector3i(8, 20000, 1), Eigen::Vector3i(4, 4, 2100)})
	{
		SCOPED_TRACE(::testing::Message() << shape.transpose());
		// Column 1 holds -7 everywhere, the value the IntensityMask marks as masked, so the
		// demodulation must also build the validity image for it.
		const auto rf = rfImage(shape.x(), shape.y(), shape.z(), [&](int x, int, int) { return x == 1 ? -7.0 : uniform(rng); });
		rf->setMask(std::make_shared<IntensityMask>(PixelType::Float, -7.0));
		IqDemodulation demodulation;
		LogCapture log;
		const auto iq = demodulation.demodulate(*rf, kFs, kFd, 1, 1.0, kTaps);
		ASSERT_NE(iq, nullptr);
		// gtest builds the text after << only when the check fails. front() is read only when
		// there is at least one warning to read.
		EXPECT_EQ(log.count(Log::Warning), 0) << log.entries().front().message;
		ASSERT_EQ(iq->descriptor().dimensions(), shape);
		for (int z = 0; z < shape.z(); z += std::max(1, shape.z() / 5))
			for (int y = 0; y < shape.y(); y += 7)
				for (int x = 0; x < shape.x(); x += 3)
				{
					const std::complex<double> value = iqAt(*iq, x, y, z);
					if (x == 1)
						ASSERT_TRUE(std::isnan(value.real())) << x << " " << y << " " << z << ": masked";
					else
						// The carrier's phase is a float, whose error grows along y.
						ASSERT_LT(std::abs(value - referenceIq(*rf, x, y, z)), 2e-5 * (1.0 + y / 500.0))
						    << x << " " << y << " " << z;
				}
	}
}

TEST_F(EnvelopeDetection, UnsignedRfGivesFloatIq)
{
	// I and Q are negative half of the time: an unsigned IQ image would clip them to 0.
	const auto values = [](int x, int y, int) { return 30000.0 + 20000.0 * std::cos(0.22 * y + x); };
	const auto reference = rfImage(2, 70, 1, values);
	auto mem = MemImage::create(ImageDescriptor(PixelType::UInt16, 2, 70, 1, 1));
	for (int i = 0; i < 140; ++i)
		static_cast<std::uint16_t*>(mem->data())[i] = std::uint16_t(values(i % 2, i / 2, 0));
	const SharedImage rf(std::move(mem));
	IqDemodulation demodulation;
	const auto iq = demodulation.demodulate(rf, kFs, kFd, 1, 1.0, kTaps);
	ASSERT_NE(iq, nullptr);
	ASSERT_EQ(iq->descriptor().pixelType, PixelType::Float);
	for (int y = 0; y < 70; ++y)
		for (int x = 0; x < 2; ++x)
			// Single-precision sums of 101 products near 1e5: within 1e-5 of the largest sample.
			EXPECT_LT(std::abs(iqAt(*iq, x, y, 0) - referenceIq(*reference, x, y, 0)), 2.0) << x << " " << y;
}

TEST_F(EnvelopeDetection, DecimationKeepsEveryDthSampleAndScalesTheSpacing)
{
	// 101 rows with decimation 4 keep rows 0, 4, ..., 100: (101 - 1) / 4 + 1 = 26 rows.
	const auto rf = rfImage(2, 101, 1, [](int x, int y, int) { return std::sin(0.3 * y + x); });
	ImageDescriptor spaced = rf->descriptor();
	IqDemodulation demodulation;
	const auto full = demodulation.demodulate(*rf, kFs, kFd, 1, 1.0, kTaps);
	const auto decimated = demodulation.demodulate(*rf, kFs, kFd, 4, 1.0, kTaps);
	ASSERT_NE(decimated, nullptr);
	EXPECT_EQ(decimated->descriptor().dimensions(), Eigen::Vector3i(2, 26, 1));
	EXPECT_EQ(decimated->descriptor().spacing.y(), 4.0 * spaced.spacing.y());
	EXPECT_EQ(decimated->descriptor().spacing.x(), spaced.spacing.x());
	for (int y = 0; y < 26; ++y)
		for (int x = 0; x < 2; ++x)
			EXPECT_EQ(iqAt(*decimated, x, y, 0), iqAt(*full, x, 4 * y, 0)) << x << " " << y;
	EXPECT_EQ(demodulation.cacheBuilds(), 1u) << "the decimation factor is no part of the cache";
}

TEST_F(EnvelopeDetection, TheCacheIsBuiltOnceAndRebuiltForEveryChangedInput)
{
	// The second image is one row taller, so the RF height alone differs between them.
	const auto rf = rfImage(2, 40, 1, [](int, int y, int) { return std::cos(0.2 * y); });
	const auto taller = rfImage(2, 41, 1, [](int, int y, int) { return std::cos(0.2 * y); });
	IqDemodulation demodulation;
	EXPECT_EQ(demodulation.cacheBuilds(), 0u);
	struct Call
	{
		const SharedImage* image;
		double fs, fd, cutoff;
		int length;
		std::uint64_t builds;
		const char* what;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// Each entry gives the build count expected after its call; only a changed input adds one. The
	// two NaN calls each rebuild, because NaN never compares equal to the stored NaN. The call
	// after them, with 90 again, rebuilds because the stored value is NaN, which explains the 9
	// below.
	for (const Call& c : {Call{rf.get(), kFs, kFd, 1.0, kTaps, 1, "first"}, Call{rf.get(), kFs, kFd, 1.0, kTaps, 1, "same"},
	                      Call{rf.get(), 90.0, kFd, 1.0, kTaps, 2, "sampling frequency"},
	                      Call{rf.get(), 90.0, 3.0, 1.0, kTaps, 3, "demodulation frequency"},
	                      Call{rf.get(), 90.0, 3.0, 0.8, kTaps, 4, "cutoff factor"},
	                      Call{rf.get(), 90.0, 3.0, 0.8, 51, 5, "filter length"},
	                      Call{taller.get(), 90.0, 3.0, 0.8, 51, 6, "RF height"},
	                      Call{taller.get(), 90.0, 3.0, 0.8, 51, 6, "same again"},
	                      Call{taller.get(), nan, 3.0, 0.8, 51, 7, "NaN"}, Call{taller.get(), nan, 3.0, 0.8, 51, 8, "NaN again"}})
	{
		SCOPED_TRACE(c.what);
		demodulation.demodulate(*c.image, c.fs, c.fd, 1, c.cutoff, c.length);
		EXPECT_EQ(demodulation.cacheBuilds(), c.builds);
	}
	demodulation.demodulate(*taller, 90.0, 3.0, 1, 0.8, 51);
	EXPECT_EQ(demodulation.cacheBuilds(), 9u);
	// An even length throws and keeps the cache.
	EXPECT_THROW(demodulation.demodulate(*rf, kFs, kFd, 1, 1.0, 100), std::invalid_argument);
	ASSERT_NE(demodulation.demodulate(*taller, 90.0, 3.0, 1, 0.8, 51), nullptr);
	EXPECT_EQ(demodulation.cacheBuilds(), 9u);
	// The cache's objects move along; the moved-from demodulator has none left and builds again.
	IqDemodulation moved(std::move(demodulation));
	ASSERT_NE(moved.demodulate(*taller, 90.0, 3.0, 1, 0.8, 51), nullptr);
	EXPECT_EQ(moved.cacheBuilds(), 9u);
	ASSERT_NE(demodulation.demodulate(*taller, 90.0, 3.0, 1, 0.8, 51), nullptr);
	EXPECT_EQ(demodulation.cacheBuilds(), 10u);
}

TEST_F(EnvelopeDetection, MaskedSamplesEnterTheFilterAsZeroAndStayMasked)
{
	// Float beamformer output marks masked samples NaN: they must not spread through the filter.
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// Rows 20 to 29 of column 1 are masked, and their RF holds NaN there.
	const auto masked = [](int x, int y) { return x == 1 && y >= 20 && y < 30; };
	const auto rf = rfImage(3, 80, 1, [&](int x, int y, int) { return masked(x, y) ? nan : std::cos(0.22 * y); });
	rf->setMask(std::make_shared<IntensityMask>(PixelType::Float, nan));
	// The masked samples replaced by 0. Unmasked outputs within 50 rows of them must match this
	// filtering, which shows that the NaN entered the filter as zero.
	const auto zeroed = rfImage(3, 80, 1, [&](int x, int y, int) { return masked(x, y) ? 0.0 : std::cos(0.22 * y); });
	IqDemodulation demodulation;
	const auto iq = demodulation.demodulate(*rf, kFs, kFd, 1, 1.0, kTaps);
	ASSERT_NE(iq, nullptr);
	const auto* mask = dynamic_cast<const IntensityMask*>(iq->mask().get());
	ASSERT_NE(mask, nullptr);
	// The IQ image's mask has the float type and a NaN masked value, like the RF's mask, so masked
	// IQ samples come out NaN.
	EXPECT_EQ(mask->pixelType(), PixelType::Float);
	EXPECT_TRUE(std::isnan(mask->maskedValue()));
	for (int y = 0; y < 80; ++y)
		for (int x = 0; x < 3; ++x)
		{
			const std::complex<double> value = iqAt(*iq, x, y, 0);
			if (masked(x, y))
				EXPECT_TRUE(std::isnan(value.real())) << x << " " << y;
			else
				EXPECT_LT(std::abs(value - referenceIq(*zeroed, x, y, 0)), 1e-5) << x << " " << y;
		}

	// The B-mode image keeps the masked samples masked, the others inside the mask (1 to 255).
	EnvelopeDetectionAlgorithm algorithm(nullptr);
	const auto [bmode, components] = algorithm.processImage(rf, DataComponentList());
	ASSERT_NE(bmode, nullptr);
	const auto* bmodeMask = dynamic_cast<const IntensityMask*>(bmode->mask().get());
	ASSERT_NE(bmodeMask, nullptr);
	EXPECT_EQ(bmodeMask->pixelType(), PixelType::UInt8);
	// One channel of width 3, so pixel (x, y) lies at y * 3 + x. Zero is the masked grey level.
	const auto* pixels = static_cast<const std::uint8_t*>(bmode->mem().data());
	for (int y = 0; y < 80; ++y)
		for (int x = 0; x < 3; ++x)
			EXPECT_EQ(pixels[y * 3 + x] == 0, masked(x, y)) << x << " " << y;
}

TEST_F(EnvelopeDetection, SixteenBitRfKeepsItsMaskedValueForMaskedSamplesOnly)
{
	auto mem = MemImage::create(ImageDescriptor(PixelType::Int16, 2, 60, 1, 1));
	auto* p = static_cast<std::int16_t*>(mem->data());
	for (int i = 0; i < 120; ++i)
		p[i] = std::int16_t(i >= 40 && i < 50 ? -32768 : 30000 * ((i / 2) % 2 ? 1 : -1));
	auto rf = std::make_shared<SharedImage>(std::move(mem));
	rf->setMask(std::make_shared<IntensityMask>(PixelType::Int16, -32768.0));
	IqDemodulation demodulation;
	const auto iq = demodulation.demodulate(*rf, kFs, kFd, 1, 1.0, kTaps);
	ASSERT_NE(iq, nullptr);
	// 16-bit RF stays 16-bit IQ, unlike the unsigned case, which turns to float.
	ASSERT_EQ(iq->descriptor().pixelType, PixelType::Int16);
	const auto* mask = dynamic_cast<const IntensityMask*>(iq->mask().get());
	ASSERT_NE(mask, nullptr);
	EXPECT_EQ(mask->maskedValue(), -32768.0);
	const auto* samples = static_cast<const std::int16_t*>(iq->mem().data());
	for (int i = 0; i < 120; ++i)
		EXPECT_EQ(samples[2 * i] == -32768, i >= 40 && i < 50) << i;
}

TEST_F(EnvelopeDetection, ProcessImageByChannelCountAndFrameGeometry)
{
	const auto rf = rfImage(2, 50, 1, [](int, int y, int) { return std::cos(0.22 * y); });
	DataComponentList components;
	// One frame geometry component whose image descriptor and pre-scan descriptor both match the
	// RF: 2 x 50 float with the RF's spacing.
	auto geometry = std::make_unique<FrameGeometryLinear>(20, 30);
	geometry->setImgDesc(ImageDescriptor(PixelType::Float, 2, 50, 1, 1));
	ImageDescriptor prescan(PixelType::Float, 2, 50, 1, 1);
	prescan.spacing = rf->descriptor().spacing;
	geometry->setImgDescPrescan(prescan);
	components.add(std::make_unique<FrameGeometryMetadata>(std::move(geometry)));
	const auto geometryOf = [](const DataComponentList& list) {
		return list.findComponent<FrameGeometryMetadata>()->frameGeometry()->imgDesc();
	};
	const auto prescanOf = [](const DataComponentList& list) {
		return list.findComponent<FrameGeometryMetadata>()->frameGeometry()->imgDescPrescan();
	};

	EnvelopeDetectionAlgorithm algorithm(nullptr);
	Properties p;
	// Log compression off and decimation 2: an RF image gives IQ of 50 / 2 = 25 rows.
	p.setParam("logCompression", false);
	p.setParam("decimationFactor", 2);
	algorithm.configure(&p);
	// Without log compression: the IQ image, the components unchanged.
	const auto [iq, iqComponents] = algorithm.processImage(rf, components);
	ASSERT_NE(iq, nullptr);
	EXPECT_EQ(iq->descriptor().channels, 2);
	EXPECT_EQ(iq->descriptor().height, 25);
	EXPECT_EQ(iq->modality(), 4);
	EXPECT_EQ(geometryOf(iqComponents).pixelType, PixelType::Float);
	// The geometry's image descriptor keeps the beamformed height of 50, while the IQ image holds
	// 25 rows.
	EXPECT_EQ(geometryOf(iqComponents).height, 50);

	// A 2-channel image is log-compressed whatever "logCompression" says.
	const auto [bmode, bmodeComponents] = algorithm.processImage(iq, components);
	ASSERT_NE(bmode, nullptr);
	EXPECT_EQ(bmode->descriptor().pixelType, PixelType::UInt8);
	EXPECT_EQ(bmode->descriptor().height, 25);
	EXPECT_EQ(geometryOf(bmodeComponents).pixelType, PixelType::UInt8);
	EXPECT_EQ(geometryOf(bmodeComponents).channels, 1);
	EXPECT_EQ(geometryOf(bmodeComponents).height, 50);
	// The pre-scan frame stays the beamformed one: scan conversion places the decimated rows
	// at the depths of the rows they were kept from.
	EXPECT_EQ(prescanOf(bmodeComponents).dimensions(), Eigen::Vector3i(2, 50, 1));
	EXPECT_EQ(prescanOf(bmodeComponents).spacing, rf->descriptor().spacing);
	EXPECT_EQ(prescanOf(bmodeComponents).pixelType, PixelType::UInt8);

	// RF straight to 8-bit B-mode, decimated on the way.
	p.setParam("logCompression", true);
	algorithm.configure(&p);
	const auto [direct, directComponents] = algorithm.processImage(rf, components);
	ASSERT_NE(direct, nullptr);
	EXPECT_EQ(direct->descriptor().dimensions(), Eigen::Vector3i(2, 25, 1));
	EXPECT_EQ(prescanOf(directComponents).dimensions(), Eigen::Vector3i(2, 50, 1));
	EXPECT_EQ(prescanOf(directComponents).spacing, rf->descriptor().spacing);
	EXPECT_EQ(geometryOf(directComponents).height, 50);

	LogCapture log;
	// A double image is refused by IqDemodulation, and the algorithm reports in its own category
	// that no output was made. Both messages are checked as they stand.
	const auto doubles = std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Double, 2, 2, 1, 1)));
	EXPECT_EQ(algorithm.processImage(doubles, components).first, nullptr);
	EXPECT_TRUE(log.contains(Log::Error, "IqDemodulation",
	                         "Pixel type 5130 cannot be demodulated: expected 8- or 16-bit integers (5120 to 5123) or "
	                         "float (5126)"));
	EXPECT_TRUE(log.contains(Log::Error, "EnvelopeDetectionAlgorithm", "Filter did not produce an output"));
	// A sampling frequency of zero is refused when an image is processed, with the value named in
	// the message.
	p.setParam("samplingFrequency", 0.0);
	algorithm.configure(&p);
	EXPECT_EQ(algorithm.processImage(rf, components).first, nullptr);
	EXPECT_TRUE(log.contains(Log::Error, "EnvelopeDetectionAlgorithm",
	                         "The sampling frequency must be positive and finite, got 0"));
}

TEST_F(EnvelopeDetection, ACarrierAtOrAboveHalfTheSamplingFrequencyIsWarnedOfAndRefused)
{
	const auto rf = rfImage(2, 50, 1, [](int, int y, int) { return std::cos(0.22 * y); });
	struct Case
	{
		double fs;
		double fd;
		bool aliased;
	};
	// fd equal to fs / 2 and above it are refused, and 4.99 just below passes. 0.02 and 0.01 have
	// the ratio of the first case and are refused too, so only the ratio decides.
	for (const Case& c : {Case{10, 5, true}, Case{10, 7.5, true}, Case{10, 4.99, false}, Case{0.02, 0.01, true}})
	{
		SCOPED_TRACE(::testing::Message() << "fs " << c.fs << " MHz, fd " << c.fd << " MHz");
		EnvelopeDetectionAlgorithm algorithm(nullptr);
		Properties p;
		p.setParam("samplingFrequency", c.fs);
		p.setParam("demodulationFrequency", c.fd);
		LogCapture log;
		algorithm.configure(&p);
		const std::string message = fmt::format("The demodulation frequency {} MHz is at or above half the sampling "
		                                        "frequency {} MHz: the carrier cannot be told from its alias",
		                                        c.fd, c.fs);
		// The same text appears twice: as a warning at configure and as an error when an image is
		// processed, which then gives null.
		EXPECT_EQ(log.contains(Log::Warning, "EnvelopeDetectionAlgorithm", message), c.aliased);
		EXPECT_EQ(algorithm.processImage(rf, {}).first == nullptr, c.aliased);
		EXPECT_EQ(log.contains(Log::Error, "EnvelopeDetectionAlgorithm", message), c.aliased);
	}
}

TEST_F(EnvelopeDetection, ADecimationFactorAboveItsMaximumIsRefused)
{
	// RF is refused before anything is built; IQ (two channels) is not decimated and passes.
	const auto rf = rfImage(2, 50, 1, [](int, int y, int) { return std::cos(0.22 * y); });
	// Two float channels of 2 x 50 pixels, 2 x 50 x 2 = 200 values. IQ input is not decimated, so
	// any factor lets it pass.
	auto iqMem = MemImage::create(ImageDescriptor(PixelType::Float, 2, 50, 1, 2));
	std::fill_n(static_cast<float*>(iqMem->data()), 200, 1.0f);
	const auto iq = std::make_shared<SharedImage>(std::move(iqMem));
	// 20 is the maximum and passes. 21 and the largest int are refused.
	for (const int factor : {20, 21, 2147483647})
	{
		SCOPED_TRACE(factor);
		EnvelopeDetectionAlgorithm algorithm(nullptr);
		algorithm.decimationFactor = factor;
		LogCapture log;
		const auto result = algorithm.processImage(rf, {}).first;
		const std::string message = fmt::format("\"decimationFactor\" is {}, above its maximum of 20", factor);
		EXPECT_EQ(result == nullptr, factor > 20);
		EXPECT_EQ(log.contains(Log::Error, "EnvelopeDetectionAlgorithm", message), factor > 20);
		// A refused factor builds no cache: the check comes before anything of the demodulation.
		// The accepted factor 20 builds once.
		EXPECT_EQ(algorithm.demodulator()->cacheBuilds(), factor > 20 ? 0u : 1u);
		EXPECT_NE(algorithm.processImage(iq, {}).first, nullptr);
	}
}

TEST_F(EnvelopeDetection, ADemodulationThatMovesTheEchoesOutOfTheBandIsWarnedOf)
{
	// Beamformed rows of an acquisition of 5 MHz pulses.
	FrameParameters acquisition;
	acquisition.eventType = EventType::PlaneWave;
	acquisition.endDepth = 10;
	acquisition.pulseFrequency = 5e6;
	acquisition.pulseLength = 2;
	acquisition.speedOfSound = 1540000;
	acquisition.maxTransmitAperture = 16;
	acquisition.maxReceiveAperture = 16;
	acquisition.receiveSamplingFrequency = 20e6;
	acquisition.planeWave = {0.2, 1, 3};
	SharedImageSet set;
	set.add(rfImage(2, 50, 1, [](int, int y, int) { return std::cos(0.22 * y); }));
	// Image 0 carries the acquisition, and the algorithm takes the pulse frequency of 5 MHz from
	// it; the 5e6 set on the parameters appears as 5 in the MHz message. The bare set has no
	// acquisition, so nothing is checked and nothing is warned of at any fd.
	set.components(0).add(std::make_unique<FrameAcquisition>(Transducer::createLinear(16, 0.3), acquisition));
	SharedImageSet bare;
	bare.add(rfImage(2, 50, 1, [](int, int y, int) { return std::cos(0.22 * y); }));

	struct Case
	{
		const SharedImageSet* input;
		double fd;
		bool warned;
	};
	// Mixing moves 5 MHz to |5 - fd|, which passes below the cutoff fd only while fd > 2.5 MHz.
	for (const Case& c : {Case{&set, 5, false}, Case{&set, 2.6, false}, Case{&set, 2.5, true}, Case{&set, 0.01, true},
	                      Case{&set, 8, false}, Case{&bare, 0.01, false}})
	{
		SCOPED_TRACE(::testing::Message() << "fd " << c.fd << " MHz" << (c.input == &bare ? ", no acquisition" : ""));
		EnvelopeDetectionAlgorithm algorithm(c.input);
		Properties p;
		// 40 MHz keeps every fd of the cases below half of it, so the aliasing warning never adds
		// to the count of warnings.
		p.setParam("samplingFrequency", 40.0);
		p.setParam("demodulationFrequency", c.fd);
		LogCapture log;
		algorithm.configure(&p);
		const std::string message =
		    fmt::format("The demodulation frequency {} MHz moves the echoes of the acquisition's 5 MHz pulses to {} MHz, "
		                "outside the low-pass band below {} MHz: the envelope comes out close to zero",
		                c.fd, std::abs(5 - c.fd), c.fd);
		EXPECT_EQ(log.contains(Log::Warning, "EnvelopeDetectionAlgorithm", message), c.warned);
		EXPECT_EQ(log.count(Log::Warning), c.warned ? 1 : 0);
	}
}

TEST_F(EnvelopeDetection, RfWithThreeOrMoreChannelsDemodulatesChannelZero)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const auto masked = [](int x, int y) { return x == 2 && y >= 30 && y < 40; };
	// Channel 0 of column 2 holds NaN in rows 30 to 39.
	const auto channel0 = [&](int x, int y) { return masked(x, y) ? nan : std::cos(0.2 * y + x); };
	const auto single = rfImage(3, 120, 1, [&](int x, int y, int) { return channel0(x, y); });
	for (const int channels : {3, 4})
		for (const bool withMask : {false, true})
		{
			SCOPED_TRACE(::testing::Message() << channels << " channels" << (withMask ? ", masked" : ""));
			// The other channels hold values that would change every sample if they were read.
			auto mem = MemImage::create(ImageDescriptor(PixelType::Float, 3, 120, 1, channels));
			float* p = static_cast<float*>(mem->data());
			for (int y = 0; y < 120; ++y)
				for (int x = 0; x < 3; ++x)
					for (int c = 0; c < channels; ++c)
						*p++ = c == 0 ? float(channel0(x, y)) : float(1000 * c + y);
			auto rf = std::make_shared<SharedImage>(std::move(mem));
			rf->setModality(4);
			// A one-channel copy of channel 0. It shares the RF's mask when there is one, so that
			// the algorithm's output for it is the expected B-mode image.
			auto reference = single->clone(true);
			if (withMask)
			{
				rf->setMask(std::make_shared<IntensityMask>(PixelType::Float, nan));
				reference->setMask(rf->mask());
			}

			IqDemodulation demodulation;
			// Decimation 2 takes 120 rows to 60, and output row y comes from input row 2y.
			const auto iq = demodulation.demodulate(*rf, kFs, kFd, 2, 1.0, kTaps);
			ASSERT_NE(iq, nullptr);
			ASSERT_EQ(iq->descriptor().channels, 2);
			ASSERT_EQ(iq->descriptor().dimensions(), Eigen::Vector3i(3, 60, 1));
			const auto zeroed = rfImage(3, 120, 1, [&](int x, int y, int) { return masked(x, y) ? 0.0 : channel0(x, y); });
			for (int y = 0; y < 60; ++y)
				for (int x = 0; x < 3; ++x)
				{
					const std::complex<double> value = iqAt(*iq, x, y, 0);
					// Output row y is input row 2y, so masking and the reference are looked up at
					// 2y.
					if (masked(x, 2 * y))
						EXPECT_TRUE(std::isnan(value.real())) << x << " " << y;
					else
						EXPECT_LT(std::abs(value - referenceIq(*zeroed, x, 2 * y, 0)), 1e-5) << x << " " << y;
				}

			// Through the algorithm: the B-mode image of channel 0 alone, byte for byte.
			EnvelopeDetectionAlgorithm algorithm(nullptr);
			LogCapture log;
			const auto bmode = algorithm.processImage(rf, DataComponentList()).first;
			const auto expected = algorithm.processImage(reference, DataComponentList()).first;
			ASSERT_NE(bmode, nullptr);
			ASSERT_NE(expected, nullptr);
			EXPECT_FALSE(log.contains(Log::Error, "EnvelopeDetectionAlgorithm", "Expected 1 or 2 channels, got 3"));
			ASSERT_EQ(bmode->descriptor().dimensions(), expected->descriptor().dimensions());
			EXPECT_EQ(bmode->descriptor().channels, 1);
			EXPECT_EQ(0, std::memcmp(bmode->mem().data(), expected->mem().data(), expected->mem().descriptor().byteSize()));
		}
}

TEST_F(EnvelopeDetection, NonFiniteSamplesOfAnUnmaskedImageEnterTheFilterAsMaskedSamplesDo)
{
	// A beamformed image read back from a file has lost its mask but keeps NaN outside the frame:
	// it must give the B-mode image the beamformer's masked output gives, not one where the NaN
	// spreads half a filter length into the frame.
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();
	// The frame starts lower in each column, at row 10 + 5x, and ends before row 180.
	const auto outside = [](int x, int y) { return y < 10 + 5 * x || y >= 180; };
	// A tone under a Gaussian centred on row 90, plus a small column offset that makes the columns
	// differ.
	const auto sample = [&](int x, int y) { return 0.3 * std::cos(0.25 * y) * std::exp(-0.01 * (y - 90) * (y - 90)) + 0.001 * x; };
	for (const double fill : {nan, inf, -inf})
		for (const bool normalize : {true, false})
		{
			SCOPED_TRACE(::testing::Message() << "fill " << fill << (normalize ? ", 8 bits" : ", decibels"));
			const auto beamformed = rfImage(4, 200, 1, [&](int x, int y, int) { return outside(x, y) ? nan : sample(x, y); });
			beamformed->setMask(std::make_shared<IntensityMask>(PixelType::Float, nan));
			// The same samples as a reread file has them: no mask, with the fill value wherever
			// the beamformer had NaN.
			const auto reread = rfImage(4, 200, 1, [&](int x, int y, int) { return outside(x, y) ? fill : sample(x, y); });

			EnvelopeDetectionAlgorithm algorithm(nullptr);
			Properties p;
			p.setParam("decimationFactor", 4);
			p.setParam("normalizeEnvelope", normalize);
			algorithm.configure(&p);
			const auto oneRun = algorithm.processImage(beamformed, DataComponentList()).first;
			// Run on the unmasked image; the name split stands as it is. It must give the bytes of
			// the masked run oneRun.
			const auto split = algorithm.processImage(reread, DataComponentList()).first;
			ASSERT_NE(oneRun, nullptr);
			ASSERT_NE(split, nullptr);
			// The caller's image is left as it was.
			EXPECT_EQ(reread->mask(), nullptr);
			const double first = static_cast<const float*>(reread->mem().data())[0];
			EXPECT_TRUE(std::isnan(fill) ? std::isnan(first) : first == fill);

			const auto* mask = dynamic_cast<const IntensityMask*>(split->mask().get());
			ASSERT_NE(mask, nullptr);
			EXPECT_EQ(mask->pixelType(), normalize ? PixelType::UInt8 : PixelType::Float);
			// Decimation 4: 200 rows become 50, and output row y comes from input row 4y.
			ASSERT_EQ(split->descriptor().dimensions(), Eigen::Vector3i(4, 50, 1));
			ASSERT_EQ(oneRun->descriptor().dimensions(), split->descriptor().dimensions());
			int inside = 0;
			for (int y = 0; y < 50; ++y)
				for (int x = 0; x < 4; ++x)
				{
					const std::size_t i = std::size_t(y * 4 + x);
					if (normalize)
					{
						const std::uint8_t value = static_cast<const std::uint8_t*>(split->mem().data())[i];
						ASSERT_EQ(value, static_cast<const std::uint8_t*>(oneRun->mem().data())[i]) << x << " " << y;
						// Inside the frame never the fill 0, outside always.
						ASSERT_EQ(value == 0, outside(x, 4 * y)) << x << " " << y;
					}
					else
					{
						const float value = static_cast<const float*>(split->mem().data())[i];
						const float expected = static_cast<const float*>(oneRun->mem().data())[i];
						// In decibels, masked pixels come out NaN. Values are compared only where
						// the masked run's output is a number, since NaN never equals NaN.
						ASSERT_EQ(std::isnan(value), outside(x, 4 * y)) << x << " " << y;
						if (!std::isnan(expected))
						{
							ASSERT_EQ(value, expected) << x << " " << y;
						}
					}
					inside += !outside(x, 4 * y);
				}
			// Counting the decimated rows inside the frame gives 42, 41, 40 and 38 for columns 0
			// to 3, 161 in all. The bound ensures the comparison covers more than the masked
			// edges.
			EXPECT_GT(inside, 100);
		}

	// An image whose samples are all finite keeps the unmasked path: no mask on the output.
	EnvelopeDetectionAlgorithm algorithm(nullptr);
	const auto finite = rfImage(4, 200, 1, [&](int x, int y, int) { return sample(x, y); });
	const auto result = algorithm.processImage(finite, DataComponentList()).first;
	ASSERT_NE(result, nullptr);
	EXPECT_EQ(result->mask(), nullptr);
}

TEST_F(EnvelopeDetection, Int16SamplesOfMinus32768OfAnUnmaskedImageEnterTheFilterAsTheBeamformersMaskedSamplesDo)
{
	// The beamformer stores -32768 where it has no value (its values stop at +-32767) and masks it;
	// a file keeps the samples but not the mask. Read back, the image must give the bytes of one
	// run on either path, and both paths the same IQ samples.
	const auto outside = [](int x, int y) { return y < 10 + 5 * x || y >= 180; };
	const auto int16Image = [&](const std::shared_ptr<Mask>& mask) {
		auto mem = MemImage::create(ImageDescriptor(PixelType::Int16, 4, 200, 1, 1));
		auto* p = static_cast<std::int16_t*>(mem->data());
		for (int y = 0; y < 200; ++y)
			for (int x = 0; x < 4; ++x)
				p[y * 4 + x] = outside(x, y) ? std::int16_t(-32768)
				                             : std::int16_t(std::lround(30000 * std::cos(0.25 * y) *
				                                                        std::exp(-0.001 * (y - 90) * (y - 90)) + 7 * x));
		auto image = std::make_shared<SharedImage>(std::move(mem));
		image->setModality(4);
		image->setMask(mask);
		return image;
	};
	const auto beamformed = int16Image(std::make_shared<IntensityMask>(PixelType::Int16, -32768.0));
	const auto reread = int16Image(nullptr);
	const auto bytesOf = [](const SharedImage& image) {
		const MemImage& mem = image.mem();
		const auto* first = static_cast<const std::uint8_t*>(mem.data());
		return std::vector<std::uint8_t>(first, first + mem.descriptor().byteSize());
	};

	std::vector<std::vector<std::uint8_t>> iqOfPath;
	// Both paths are forced in turn, and each must give the masked run's bytes for the unmasked
	// image.
	for (const char* path : {"gl", "cpu"})
	{
		const US::Testing::ScopedBmodePath forced(path);
		for (const bool normalize : {true, false})
		{
			SCOPED_TRACE(::testing::Message() << path << (normalize ? ", 8 bits" : ", decibels"));
			EnvelopeDetectionAlgorithm algorithm(nullptr);
			Properties p;
			p.setParam("decimationFactor", 4);
			p.setParam("normalizeEnvelope", normalize);
			// A reference of 1000 against samples near 30000 keeps much of the frame above the
			// bottom of the range, so the bytes compared are not all one level.
			p.setParam("referenceAmplitude", 1000.0);
			algorithm.configure(&p);
			const auto oneRun = algorithm.processImage(beamformed, DataComponentList()).first;
			const auto split = algorithm.processImage(reread, DataComponentList()).first;
			ASSERT_NE(oneRun, nullptr);
			ASSERT_NE(split, nullptr);
			EXPECT_EQ(reread->mask(), nullptr) << "the caller's image is left as it was";
			ASSERT_NE(dynamic_cast<const IntensityMask*>(split->mask().get()), nullptr);
			ASSERT_EQ(split->descriptor().dimensions(), Eigen::Vector3i(4, 50, 1));
			EXPECT_TRUE(bytesOf(*split) == bytesOf(*oneRun));
			if (normalize)
			{
				const auto* grey = static_cast<const std::uint8_t*>(split->mem().data());
				for (int y = 0; y < 50; ++y)
					for (int x = 0; x < 4; ++x)
						EXPECT_EQ(grey[y * 4 + x] == 0, outside(x, 4 * y)) << x << " " << y;
			}
		}
		// Direct demodulation of the unmasked image must still produce a mask with the masked
		// value -32768, set wherever the input held -32768.
		IqDemodulation demodulation;
		const auto iq = demodulation.demodulate(*reread, kFs, kFd, 1, 1.0, kTaps);
		ASSERT_NE(iq, nullptr);
		const auto* mask = dynamic_cast<const IntensityMask*>(iq->mask().get());
		ASSERT_NE(mask, nullptr);
		EXPECT_EQ(mask->maskedValue(), -32768.0);
		const auto* samples = static_cast<const std::int16_t*>(iq->mem().data());
		for (int y = 0; y < 200; ++y)
			for (int x = 0; x < 4; ++x)
				EXPECT_EQ(samples[2 * (y * 4 + x)] == -32768, outside(x, y)) << path << " " << x << " " << y;
		// The IQ bytes of each path, compared after the loop.
		iqOfPath.push_back(bytesOf(*iq));
	}
	EXPECT_TRUE(iqOfPath[0] == iqOfPath[1]) << "the GL programs and the CPU form differ";

	// An image with a mask of its own keeps it: here one that masks nothing, so -32768 is a sample.
	IqDemodulation demodulation;
	// A mask value of 12345 appears nowhere in the image, so the -32768 samples are filtered as
	// data.
	const auto ownMask = int16Image(std::make_shared<IntensityMask>(PixelType::Int16, 12345.0));
	const auto iq = demodulation.demodulate(*ownMask, kFs, kFd, 1, 1.0, kTaps);
	ASSERT_NE(iq, nullptr);
	const auto* samples = static_cast<const std::int16_t*>(iq->mem().data());
	for (int i = 0; i < 800; ++i)
		ASSERT_NE(samples[2 * i], -32768) << i;
	// Without a sample of -32768 nothing is masked: no mask on the output.
	auto plain = MemImage::create(ImageDescriptor(PixelType::Int16, 4, 200, 1, 1));
	// -32767 is the lowest value the beamformer writes. It is data, so nothing is masked.
	std::fill_n(static_cast<std::int16_t*>(plain->data()), 800, std::int16_t(-32767));
	const auto unmasked = demodulation.demodulate(SharedImage(std::move(plain)), kFs, kFd, 1, 1.0, kTaps);
	ASSERT_NE(unmasked, nullptr);
	EXPECT_EQ(unmasked->mask(), nullptr);
}

TEST_F(EnvelopeDetection, TheCpuFormGivesTheGlProgramsValues)
{
	// On a software renderer the CPU form runs; on a GPU the GL programs. Both must give the same
	// IQ samples, bit for bit, whatever the shape, decimation, mask and content.
	struct Case
	{
		int pixelType;
		int width, height, slices, decimation;
		bool masked;
		/// Standard deviation of the RF samples.
		double amplitude;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	std::mt19937 generator(7);
	std::normal_distribution<double> noise(0.0, 1.0);
	const int f = PixelType::Float;
	const int s16 = PixelType::Int16;
	// Integer RF gives integer IQ (rounded as the GL layer stores, saturated by the loud cases);
	// unsigned RF gives float IQ.
	for (const Case& c : {Case{f, 7, 300, 1, 1, false, 100}, Case{f, 7, 300, 1, 4, false, 100},
	                      Case{f, 5, 257, 3, 3, false, 100}, Case{f, 1, 90, 1, 4, false, 100},
	                      Case{f, 33, 160, 2, 4, true, 100}, Case{f, 6, 101, 1, 1, true, 100},
	                      Case{f, 4, 40, 1, 20, false, 100}, Case{s16, 9, 200, 1, 4, false, 3000},
	                      // Wide enough that the rows are mixed run by run, a few output rows at a time.
	                      Case{f, 1500, 260, 1, 1, true, 100}, Case{s16, 2100, 230, 2, 3, false, 3000},
	                      Case{s16, 9, 200, 2, 1, true, 30000}, Case{PixelType::Int8, 5, 120, 1, 2, false, 60},
	                      Case{PixelType::UInt8, 5, 120, 1, 4, false, 40}, Case{PixelType::UInt16, 5, 120, 1, 1, false, 9000}})
	{
		SCOPED_TRACE(::testing::Message() << "pixel type " << c.pixelType << ", " << c.width << " x " << c.height << " x "
		                                  << c.slices << ", decimation " << c.decimation << (c.masked ? ", masked" : ""));
		// Masked pixels lie above row 3x and in the last 9 rows, only in the masked cases.
		const auto outside = [&](int x, int y) { return c.masked && (y < 3 * x || y > c.height - 10); };
		const auto floats = rfImage(c.width, c.height, c.slices, [&](int x, int y, int z) {
			return outside(x, y) ? nan : c.amplitude * noise(generator) * std::cos(0.2 * y + x + z);
		});
		std::shared_ptr<SharedImage> rf = floats;
		double maskedValue = nan;
		if (c.pixelType != f)
		{
			auto mem = MemImage::create(ImageDescriptor(c.pixelType, c.width, c.height, c.slices, 1));
			visitPixelType(c.pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				const float* from = static_cast<const float*>(floats->mem().data());
				T* to = static_cast<T*>(mem->data());
				const double offset = std::is_signed_v<T> ? 0.0 : std::numeric_limits<T>::max() / 2.0;
				maskedValue = double(std::numeric_limits<T>::lowest());
				for (std::size_t i = 0; i < mem->descriptor().pixelCount(); ++i)
					to[i] = std::isnan(from[i]) ? std::numeric_limits<T>::lowest()
					                            : T(std::clamp(std::round(from[i] + offset), maskedValue + 1,
					                                           double(std::numeric_limits<T>::max())));
			});
			rf = std::make_shared<SharedImage>(std::move(mem));
		}
		if (c.masked)
			rf->setMask(std::make_shared<IntensityMask>(c.pixelType, maskedValue));
		std::shared_ptr<SharedImage> iq[2];
		for (const int form : {0, 1})
		{
			const US::Testing::ScopedBmodePath path(form ? "cpu" : "gl");
			IqDemodulation demodulation;
			iq[form] = demodulation.demodulate(*rf, kFs, kFd, c.decimation, 1.0, kTaps);
			ASSERT_NE(iq[form], nullptr);
		}
		// The CPU form's result has no GL image attached.
		EXPECT_FALSE(GL::hasGlImage(*iq[1]));
		const ImageDescriptor& gl = iq[0]->descriptor();
		const ImageDescriptor& cpu = iq[1]->descriptor();
		ASSERT_EQ(cpu.dimensions(), gl.dimensions());
		// The kept row count, for example (257 - 1) / 3 + 1 = 86 and (40 - 1) / 20 + 1 = 2.
		EXPECT_EQ(cpu.dimensions().y(), (c.height - 1) / c.decimation + 1);
		EXPECT_EQ(cpu.channels, 2);
		EXPECT_EQ(cpu.pixelType, gl.pixelType);
		EXPECT_EQ(cpu.spacing, gl.spacing);
		EXPECT_EQ(iq[1]->mask() != nullptr, iq[0]->mask() != nullptr);
		// Bit for bit over the whole IQ image, integer rounding and saturation included.
		EXPECT_EQ(0, std::memcmp(iq[0]->mem().data(), iq[1]->mem().data(), gl.byteSize()));

		// Through log compression into 8 bits: the GL program computes in single precision, the CPU
		// evaluation in double, so a grey level may differ by one where the value lies at a half.
		std::shared_ptr<SharedImage> bmode[2];
		for (const int form : {0, 1})
		{
			const US::Testing::ScopedBmodePath path(form ? "cpu" : "gl");
			EnvelopeDetectionAlgorithm algorithm(nullptr);
			Properties p;
			p.setParam("decimationFactor", c.decimation);
			p.setParam("referenceAmplitude", 300.0);
			algorithm.configure(&p);
			bmode[form] = algorithm.processImage(rf, DataComponentList()).first;
			ASSERT_NE(bmode[form], nullptr);
		}
		ASSERT_EQ(bmode[1]->descriptor().dimensions(), gl.dimensions());
		const auto* glGrey = static_cast<const std::uint8_t*>(bmode[0]->mem().data());
		const auto* cpuGrey = static_cast<const std::uint8_t*>(bmode[1]->mem().data());
		const MemImage& samples = iq[1]->mem();
		const auto sample = [&](std::size_t i) {
			double value = 0;
			visitPixelType(cpu.pixelType,
			               [&](auto tag) { value = double(static_cast<const typename decltype(tag)::type*>(samples.data())[i]); });
			return value;
		};
		for (std::size_t i = 0; i < gl.pixelCount(); ++i)
		{
			if (glGrey[i] == cpuGrey[i])
				continue;
			// Recomputes the grey level from the CPU IQ: the decibels relative to the reference
			// 300, clamped to the default 50 dB range, then mapped onto 0 to 255. With a mask the
			// map is 1 to 255, since 0 marks masked pixels.
			const double db = std::clamp(20 * std::log10(std::hypot(sample(2 * i), sample(2 * i + 1)) / 300.0), -50.0, 0.0);
			const double level = (db + 50.0) * (c.masked ? 254.0 : 255.0) / 50.0 + (c.masked ? 1.0 : 0.0);
			EXPECT_EQ(std::abs(int(glGrey[i]) - int(cpuGrey[i])), 1) << i;
			// For example, -25 dB unmasked gives level 127.5 exactly. One form may then write 127
			// and the other 128, and that is the only kind of difference allowed.
			EXPECT_NEAR(level - std::floor(level), 0.5, 1e-4) << i;
		}
	}
}

TEST_F(EnvelopeDetection, OnePassOnTheCpuGivesTheBytesOfDemodulationThenLogCompression)
{
	// Where the CPU form runs, the algorithm compresses each filtered row at once instead of making
	// the IQ image: the same bytes, extents, spacing and mask as the two steps one after the other.
	struct Case
	{
		int pixelType;
		int width, height, slices, channels, decimation;
		/// 0: no mask, 1: an IntensityMask, 2: no mask but NaN and infinite samples.
		int masking;
		bool normalize;
		double dynamicRange;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();
	const int f = PixelType::Float;
	std::mt19937 generator(11);
	std::normal_distribution<double> noise(0.0, 1.0);
	for (const Case& c : {Case{f, 7, 300, 1, 1, 1, 0, true, 50}, Case{f, 7, 300, 2, 1, 4, 0, true, 50},
	                      Case{f, 33, 160, 2, 1, 3, 1, true, 50}, Case{f, 33, 160, 1, 1, 4, 1, false, 50},
	                      Case{f, 9, 200, 1, 1, 1, 2, true, 20}, Case{f, 9, 200, 1, 1, 2, 2, false, 20},
	                      Case{f, 5, 120, 1, 3, 2, 1, true, 70}, Case{f, 1, 90, 1, 1, 20, 0, true, 50},
	                      Case{PixelType::UInt8, 5, 120, 1, 1, 4, 0, true, 50},
	                      Case{PixelType::UInt16, 6, 130, 2, 1, 1, 1, true, 40},
	                      Case{PixelType::Int16, 9, 200, 1, 1, 4, 1, true, 50},
	                      Case{PixelType::Int16, 9, 200, 2, 1, 1, 0, true, 50},
	                      Case{PixelType::Int16, 4, 150, 1, 1, 3, 1, false, 50},
	                      Case{PixelType::Int8, 8, 120, 1, 1, 2, 1, true, 30},
	                      Case{PixelType::Int8, 8, 120, 1, 1, 1, 0, true, 30}})
	{
		SCOPED_TRACE(::testing::Message() << "pixel type " << c.pixelType << ", " << c.width << " x " << c.height << " x "
		                                  << c.slices << " x " << c.channels << ", decimation " << c.decimation
		                                  << ", masking " << c.masking << (c.normalize ? ", 8 bits" : ", dB"));
		const auto outside = [&](int x, int y) { return c.masking > 0 && (y < 3 * x || y > c.height - 10); };
		auto mem = MemImage::create(ImageDescriptor(c.pixelType, c.width, c.height, c.slices, c.channels));
		double maskedValue = nan;
		visitPixelType(c.pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			if constexpr (std::is_arithmetic_v<T>)
			{
				T* to = static_cast<T*>(mem->data());
				const double offset = std::is_signed_v<T> ? 0.0 : std::numeric_limits<T>::max() / 2.0;
				// Float cases use 300. Signed integers use half their maximum, for example 16383.5
				// for int16. Unsigned ones use a quarter of the offset plus 20, for example 127.5
				// / 4 + 20 = 51.875 for uint8.
				const double amplitude = std::is_floating_point_v<T> ? 300.0
				                         : std::is_signed_v<T>       ? std::numeric_limits<T>::max() / 2.0
				                                                     : offset / 4 + 20;
				if constexpr (!std::is_floating_point_v<T>)
					maskedValue = double(std::numeric_limits<T>::lowest());
				for (int z = 0; z < c.slices; ++z)
					for (int y = 0; y < c.height; ++y)
						for (int x = 0; x < c.width; ++x)
							for (int k = 0; k < c.channels; ++k)
							{
								// Signed integers: a tone at the carrier, clipped, so that I saturates.
								double v = std::is_signed_v<T> && !std::is_floating_point_v<T>
								               ? amplitude * (2.6 * std::cos(2 * kPi * kFd / kFs * y + x) + 0.1 * noise(generator))
								               : offset + amplitude * noise(generator) * std::cos(0.2 * y + x + z);
								if (outside(x, y))
									v = c.masking == 2 && (x + y) % 3 == 0 ? -inf : maskedValue;
								if constexpr (!std::is_floating_point_v<T>)
									if (!outside(x, y))
										v = std::clamp(std::round(v), maskedValue + 1, double(std::numeric_limits<T>::max()));
								*to++ = T(v);
							}
			}
		});
		auto rf = std::make_shared<SharedImage>(std::move(mem));
		rf->setModality(4);
		if (c.masking == 1)
			rf->setMask(std::make_shared<IntensityMask>(c.pixelType, maskedValue));

		const US::Testing::ScopedBmodePath path("cpu");
		// Dynamic range, reference amplitude 150 and normalize. The algorithm below gets the same
		// three values through its properties.
		const LogCompressionAlgorithm::Parameters parameters{c.dynamicRange, 150.0, c.normalize};
		IqDemodulation demodulation;
		const auto iq = demodulation.demodulate(*rf, kFs, kFd, c.decimation, 1.0, kTaps);
		ASSERT_NE(iq, nullptr);
		const auto twoSteps = LogCompressionAlgorithm::logCompression(*iq, parameters);
		ASSERT_NE(twoSteps, nullptr);

		const auto onePass = demodulation.demodulateAndCompress(*rf, kFs, kFd, c.decimation, 1.0, kTaps, parameters);
		ASSERT_NE(onePass, nullptr);

		EnvelopeDetectionAlgorithm algorithm(nullptr);
		Properties p;
		p.setParam("decimationFactor", c.decimation);
		p.setParam("dynamicRange", c.dynamicRange);
		p.setParam("referenceAmplitude", 150.0);
		p.setParam("normalizeEnvelope", c.normalize);
		algorithm.configure(&p);
		const auto result = algorithm.processImage(rf, DataComponentList()).first;
		ASSERT_NE(result, nullptr);
		// The direct one-pass call and the algorithm's result must both match demodulation
		// followed by log compression.
		for (const auto& image : {onePass, result})
		{
			if (!image)
				continue;
			const ImageDescriptor& ours = image->descriptor();
			const ImageDescriptor& theirs = twoSteps->descriptor();
			EXPECT_EQ(ours, theirs);
			EXPECT_EQ(ours.spacing, theirs.spacing);
			ASSERT_EQ(image->mask() != nullptr, twoSteps->mask() != nullptr);
			if (image->mask())
			{
				const auto* mask = dynamic_cast<const IntensityMask*>(image->mask().get());
				const auto* expected = dynamic_cast<const IntensityMask*>(twoSteps->mask().get());
				ASSERT_NE(mask, nullptr);
				ASSERT_NE(expected, nullptr);
				EXPECT_EQ(mask->pixelType(), expected->pixelType());
				// Masked values are compared by their NaN-ness first, since a NaN masked value
				// never equals another.
				EXPECT_EQ(std::isnan(mask->maskedValue()), std::isnan(expected->maskedValue()));
				if (!std::isnan(expected->maskedValue()))
				{
					EXPECT_EQ(mask->maskedValue(), expected->maskedValue());
				}
			}
			ASSERT_EQ(image->mem().byteSize(), twoSteps->mem().byteSize());
			EXPECT_EQ(0, std::memcmp(image->mem().data(), twoSteps->mem().data(), theirs.byteSize()));
		}
		// Masked pixels exist where the case has any, and valid ones everywhere else.
		if (c.normalize && c.masking > 0)
		{
			const auto* grey = static_cast<const std::uint8_t*>(result->mem().data());
			// At least one pixel holds the masked level 0.
			EXPECT_NE(std::count(grey, grey + result->descriptor().pixelCount(), 0), 0);
		}
	}
}

TEST_F(EnvelopeDetection, OnePassIsLeftToTheTwoStepsOnTheGlPath)
{
	const auto rf = rfImage(4, 100, 1, [](int x, int y, int) { return std::cos(0.2 * y + x); });
	const US::Testing::ScopedBmodePath path("gl");
	IqDemodulation demodulation;
	// On the GL path, one pass declines with null before building any cache. The caller runs the
	// two steps instead.
	EXPECT_EQ(demodulation.demodulateAndCompress(*rf, kFs, kFd, 2, 1.0, kTaps, {}), nullptr);
	EXPECT_EQ(demodulation.cacheBuilds(), 0u);
}

TEST_F(EnvelopeDetection, PixelsAboveTheReferenceAreReportedOncePerReferenceOnEveryPath)
{
	// A tone at the demodulation frequency whose amplitude changes from column to column: the
	// envelope of columns 2, 3 and 5 lies above the default reference amplitude 1 (row by row,
	// also where the filter reaches past the ends), the others below it.
	const double amplitudes[] = {0.25, 0.5, 4, 8, 0.1, 16};
	const int w = 6, h = 120;
	const auto rf = rfImage(w, h, 1, [&](int x, int y, int) {
		return amplitudes[x] * std::cos(2 * kPi * kFd * y / kFs + 0.3);
	});
	std::size_t above = 0;
	double largest = 0;
	for (int x = 0; x < w; ++x)
		for (int y = 0; y < h; ++y)
		{
			const double magnitude = std::abs(referenceIq(*rf, x, y, 0));
			above += magnitude > 1.0;
			largest = std::max(largest, magnitude);
		}
	ASSERT_EQ(above, std::size_t(3 * h));
	// The largest envelope, of amplitude 16 and the filter's overshoot, lies about 24.9 dB above 1;
	// the message rounds it to hundredths, which the single-precision envelope must not tip over.
	const double hundredths = 20 * std::log10(largest) * 100;
	// About 24.9 dB gives some 2490 hundredths. The fractional part must stay more than 0.05 from
	// a half, so that rounding to two decimals gives the same text from the float envelope as from
	// this double one.
	ASSERT_GT(std::abs(hundredths - std::floor(hundredths) - 0.5), 0.05);
	// The message names the reference that clips none of them: the single-precision envelope's
	// largest, which lies within float rounding of the one computed here.
	const std::string head =
	    fmt::format("{} of {} pixels lie above the reference amplitude 1, by up to {:.2f} dB, and show as 0 dB, the "
	                "brightest level: set \"referenceAmplitude\" to ",
	                above, w * h, 20 * std::log10(largest));
	const std::string tail = " or more to tell them apart; not repeated while it stays 1";
	// Parses the number between the head and the tail, or gives 0 when no warning has that shape.
	const auto suggested = [&](const LogCapture& log) {
		for (const LogCapture::Entry& e : log.entries())
			if (e.level == Log::Warning && e.category == "EnvelopeDetectionAlgorithm" && e.message.size() > head.size() + tail.size() &&
			    e.message.compare(0, head.size(), head) == 0 &&
			    e.message.compare(e.message.size() - tail.size(), tail.size(), tail) == 0)
				return std::stod(e.message.substr(head.size(), e.message.size() - head.size() - tail.size()));
		return 0.0;
	};
	for (const char* path : {"cpu", "gl"})
	{
		SCOPED_TRACE(path);
		const US::Testing::ScopedBmodePath scoped(path);
		EnvelopeDetectionAlgorithm algorithm(nullptr);
		for (int run = 0; run < 2; ++run)
		{
			LogCapture log;
			ASSERT_NE(algorithm.processImage(rf, DataComponentList()).first, nullptr);
			// The first run warns once. The second, with the same reference, stays silent.
			EXPECT_EQ(log.count(Log::Warning), run == 0 ? 1 : 0) << run;
			if (run == 0)
			{
				EXPECT_NEAR(suggested(log), largest, largest * 1e-5);
				// The value suggested clips nothing.
				EnvelopeDetectionAlgorithm followed(nullptr);
				Properties p;
				p.setParam("referenceAmplitude", suggested(log));
				followed.configure(&p);
				LogCapture after;
				ASSERT_NE(followed.processImage(rf, DataComponentList()).first, nullptr);
				EXPECT_EQ(after.count(Log::Warning), 0) << after.entries().front().message;
			}
		}
		// Above every envelope: nothing to say. A new reference below some: said again.
		Properties p;
		p.setParam("referenceAmplitude", 100.0);
		algorithm.configure(&p);
		{
			LogCapture log;
			ASSERT_NE(algorithm.processImage(rf, DataComponentList()).first, nullptr);
			EXPECT_EQ(log.count(Log::Warning), 0);
		}
		p.setParam("referenceAmplitude", 1.0);
		algorithm.configure(&p);
		LogCapture log;
		ASSERT_NE(algorithm.processImage(rf, DataComponentList()).first, nullptr);
		// The intervening reference of 100 warned of nothing, so 1 is still the last one reported,
		// and returning to it stays silent.
		EXPECT_EQ(log.count(Log::Warning), 0) << "1 was the reference last reported";
	}
}

TEST_F(EnvelopeDetection, ComputeRunsEveryImageAndEndsAtTheFirstFailure)
{
	SharedImageSet set;
	// Kind and modality are set on the set, and the output set is expected to carry the modality.
	set.setKind(3);
	set.setModality(4);
	set.add(rfImage(2, 30, 1, [](int, int y, int) { return std::cos(0.22 * y); }));
	set.add(rfImage(2, 30, 1, [](int, int y, int) { return 0.5 * std::cos(0.22 * y); }));
	// Image 1's timestamp must reach the output set.
	set.setTimestamp(1, 2.5);
	EnvelopeDetectionAlgorithm algorithm(&set);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1);
	const auto* result = static_cast<const SharedImageSet*>(output.at(0));
	ASSERT_EQ(result->size(), 2);
	EXPECT_EQ(result->timestamp(1), 2.5);
	EXPECT_EQ(result->modality(), 4);
	EXPECT_EQ(result->get(0)->descriptor().pixelType, PixelType::UInt8);
	// Both images have one shape and are processed with the same parameters, so the cache is built
	// once for the two of them.
	EXPECT_EQ(algorithm.demodulator()->cacheBuilds(), 1u);

	set.add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Double, 2, 2, 1, 1))));
	LogCapture log;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	// The message uses the zero-based index 2 and the count 3, written as it stands.
	EXPECT_TRUE(log.contains(Log::Error, "EnvelopeDetectionAlgorithm", "Error while filtering image 2of3"));
	// After a failure no output is left, not even the images processed before it.
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
}

TEST(EnvelopeDetectionAlgorithm, ParametersWithTheirDefaultsAndAttributes)
{
	// Reading parameters needs no GL context, so this is a plain TEST.
	EnvelopeDetectionAlgorithm algorithm(nullptr);
	const std::vector<ParameterBase*> parameters = algorithm.parameters();
	// Parameter order as the algorithm lists them. normalizeEnvelope's default is checked, not its
	// attributes.
	const std::vector<std::string> names = {"samplingFrequency", "demodulationFrequency", "decimationFactor",
	                                        "logCompression",    "dynamicRange",          "referenceAmplitude",
	                                        "normalizeEnvelope"};
	ASSERT_EQ(parameters.size(), names.size());
	for (std::size_t i = 0; i < names.size(); ++i)
		EXPECT_EQ(parameters[i]->name(), names[i]);
	EXPECT_EQ(algorithm.samplingFrequency.value(), 100.0);
	EXPECT_EQ(algorithm.demodulationFrequency.value(), 3.5);
	EXPECT_EQ(algorithm.decimationFactor.value(), 1);
	EXPECT_TRUE(algorithm.logCompression.value());
	EXPECT_EQ(algorithm.dynamicRange.value(), 50.0);
	EXPECT_EQ(algorithm.referenceAmplitude.value(), 1.0);
	EXPECT_TRUE(algorithm.normalizeEnvelope.value());
	using Attributes = std::vector<std::pair<std::string, std::string>>;
	EXPECT_EQ(algorithm.samplingFrequency.attributes(),
	          (Attributes{{"suffix", "MHz"}, {"decimals", "3"}, {"min", "0.01"}, {"max", "200"}}));
	EXPECT_EQ(algorithm.demodulationFrequency.attributes(),
	          (Attributes{{"suffix", "MHz"}, {"decimals", "3"}, {"min", "0.01"}, {"max", "50"}}));
	EXPECT_EQ(algorithm.decimationFactor.attributes(), (Attributes{{"min", "1"}, {"max", "20"}}));
	EXPECT_EQ(algorithm.dynamicRange.attributes(),
	          (Attributes{{"suffix", "dB"}, {"decimals", "1"}, {"min", "5"}, {"max", "100"}}));
	EXPECT_EQ(algorithm.referenceAmplitude.attributes(), (Attributes{{"min", "1e-37"}, {"max", "1e38"}}));
	EXPECT_TRUE(algorithm.logCompression.attributes().empty());
	EXPECT_NE(algorithm.demodulator(), nullptr);
}

TEST(EnvelopeDetectionAlgorithm, CreateCompatibleWithSetsAndStreams)
{
	SharedImageSet set;
	set.setKind(2);
	set.setModality(4);
	set.add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 2, 2, 1, 3))));
	Algorithm* created = nullptr;
	// A set of kind 2 holding a three-channel float image is accepted. The created algorithm is
	// owned here and deleted at once.
	EXPECT_TRUE(EnvelopeDetectionAlgorithm::createCompatible(DataList{&set}, &created));
	EXPECT_NE(dynamic_cast<EnvelopeDetectionAlgorithm*>(std::unique_ptr<Algorithm>(created).get()), nullptr);
	set.setKind(5);
	// With kind 5 a set is refused, and the null out pointer is never written.
	EXPECT_FALSE(EnvelopeDetectionAlgorithm::createCompatible(DataList{&set}, nullptr));
	for (const int kind : {5, 6, 1})
	{
		US::Testing::TestImageStream stream([](std::uint64_t) { return nullptr; }, 10.0, kind);
		created = nullptr;
		// Streams of kinds 5 and 6 are accepted; kind 1 is not. An accepted stream gets a
		// StreamAlgorithmExecutor, which unique_ptr owns here.
		EXPECT_EQ(EnvelopeDetectionAlgorithm::createCompatible(DataList{&stream}, &created), kind != 1);
		std::unique_ptr<Algorithm> owned(created);
		if (kind == 1)
			continue;
		auto* executor = dynamic_cast<StreamAlgorithmExecutor*>(owned.get());
		ASSERT_NE(executor, nullptr);
		EXPECT_EQ(executor->streamAlgorithmName(), "Envelope Detection");
	}
}

TEST(EnvelopeDetectionThreads, ConcurrentProcessImageFromAWorkerAndABlockingCaller)
{
	// Two threads share one algorithm (and so one demodulator) and change its cache all the time:
	// every result equals the one computed alone.
	EnvelopeDetectionAlgorithm algorithm(nullptr);
	std::vector<std::shared_ptr<SharedImage>> images;
	// Heights 40, 41 and 42: every change of image changes the RF height, which the cache test
	// shows rebuilds the cache.
	for (int h : {40, 41, 42})
		images.push_back(rfImage(2, h, 1, [h](int, int y, int) { return std::cos(0.1 * h + 0.22 * y); }));
	std::vector<std::vector<std::uint8_t>> expected;
	{
		// The expected bytes come from one thread with a context current, before any concurrency.
		GL::ScopedContext context;
		for (const auto& image : images)
		{
			const auto result = algorithm.processImage(image, DataComponentList()).first;
			ASSERT_NE(result, nullptr);
			const auto* p = static_cast<const std::uint8_t*>(result->mem().data());
			expected.emplace_back(p, p + result->descriptor().pixelCount());
		}
	}
	std::atomic<int> mismatches{0};
	// The worker makes its own GL context; the caller runs with none of its own.
	const auto run = [&](bool ownContext, int offset) {
		std::unique_ptr<GL::ScopedContext> context;
		if (ownContext)
			context = std::make_unique<GL::ScopedContext>();
		for (int i = 0; i < 12; ++i)
		{
			// Offset 1 puts the two threads on different images at the same step, so the cache
			// keeps changing between their calls.
			const std::size_t k = std::size_t(i + offset) % images.size();
			const auto result = algorithm.processImage(images[k], DataComponentList()).first;
			if (!result)
			{
				// A null result counts as a mismatch as well.
				++mismatches;
				continue;
			}
			const auto* p = static_cast<const std::uint8_t*>(result->mem().data());
			if (std::vector<std::uint8_t>(p, p + result->descriptor().pixelCount()) != expected[k])
				++mismatches;
		}
	};
	std::thread worker(run, true, 0);
	std::thread caller(run, false, 1);
	worker.join();
	caller.join();
	EXPECT_EQ(mismatches.load(), 0);
}
