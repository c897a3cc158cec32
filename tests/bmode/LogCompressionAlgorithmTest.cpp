/*
 * Checks log compression of one- or two-channel envelope images into 8-bit grey levels or decibels
 * against a reference formula written out in the helpers, once on the CPU path and once on the
 * forced GL path. One-row images come from a helper, and the parameterized fixture picks the path
 * with a scoped setting plus, for the GL run, a scoped context. Later tests compare the CPU
 * one-pass form and the row form byte for byte with the expression across a magnitude sweep. They
 * then cover parameters, refused input, set and stream handling, and the count of pixels above the
 * reference.
 */
#include "bmode/LogCompressionAlgorithm.h"
#include "bmode/LogCompressionCpu.h"
#include "ScopedBmodePath.h"

#include "support/ChannelDataTestStream.h"
#include "support/LogCapture.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/Mask.h>
#include <velquari/Lib/Progress.h>
#include <velquari/Stream/StreamAlgorithmExecutor.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometryMetadata.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

using namespace Velquari;
using namespace Velquari::US;
using Velquari::Testing::LogCapture;

namespace
{
	// Serves both as a sample value and as the float IntensityMask fill, so checks on it go
	// through std::isnan, since NaN never compares equal to itself.
	const double kNaN = std::numeric_limits<double>::quiet_NaN();

	/// A 1-row image of `pixels` with `channels` channels per pixel, values in pixel order.
	template <class T>
	std::shared_ptr<SharedImage> rowImage(const std::vector<double>& values, int channels)
	{
		// Values are interleaved channel by channel, so 8 values with 2 channels give a row of 4
		// pixels.
		const int width = int(values.size()) / channels;
		auto mem = MemImage::create(ImageDescriptor(pixelTypeOf<T>(), width, 1, 1, channels));
		for (std::size_t i = 0; i < values.size(); ++i)
			static_cast<T*>(mem->data())[i] = T(values[i]);
		auto image = std::make_shared<SharedImage>(std::move(mem));
		// The tests below expect every output to keep this modality.
		image->setModality(4);
		return image;
	}

	/// Decibels of a magnitude relative to `ref`, clamped to [-dr, 0], written out independently.
	double referenceDecibels(double magnitude, double ref, double dr)
	{
		// Zero or negative magnitudes get a huge negative level so the clamp below lands them on
		// the floor: 0 at 50 dB gives -50. For 0.1 at reference 1 the level is -20 dB.
		const double db = magnitude > 0 ? 20.0 * std::log10(magnitude / ref) : -1e9;
		// Levels above the reference clamp to 0 dB: magnitude 2 at reference 1 is about +6 dB and
		// becomes 0.
		return std::min(0.0, std::max(-dr, db));
	}
	double reference8Bit(double magnitude, double ref, double dr, bool masked)
	{
		const double d = referenceDecibels(magnitude, ref, dr);
		// Unmasked output spreads [-dr, 0] over 0..255; masked output spreads it over 1..255,
		// keeping 0 free for the fill. At -20 dB and dr 50 both give 153: 30 * 255 / 50 = 153, and
		// 30 * 254 / 50 + 1 = 153.4, rounded to 153.
		return masked ? std::round((d + dr) * 254.0 / dr + 1.0) : std::round((d + dr) * 255.0 / dr);
	}

	/// Runs the test body once without a GL context (CPU evaluation) and once with one and the GL
	/// path forced (GL programs, also on a software renderer).
	class LogCompression : public ::testing::TestWithParam<bool>
	{
	protected:
		// The parameter is true on the GL run, which needs a current context for the whole test
		// body.
		void SetUp() override
		{
			if (GetParam())
				m_context = std::make_unique<GL::ScopedContext>();
		}
		void TearDown() override { m_context.reset(); }

		// Built with the fixture, before SetUp runs. "gl" forces the GL path; a null name forces
		// nothing, so with no context the CPU path runs.
		const US::Testing::ScopedBmodePath m_path{GetParam() ? "gl" : nullptr};

		/// Checks that the result lives where the path puts it.
		void expectPath(const SharedImage& result) const
		{
			// On the GL run the result must hold a GL image; on the CPU run it must not.
			EXPECT_EQ(GL::hasGlImage(result), GetParam());
		}

	private:
		std::unique_ptr<GL::ScopedContext> m_context;
	};

	// Reads pixel x of the first row, as 8-bit when the image is UInt8 and as float otherwise,
	// which fits the one-channel outputs of the compression.
	double valueAt(const SharedImage& image, int x)
	{
		const MemImage& mem = image.mem();
		if (mem.descriptor().pixelType == PixelType::UInt8)
			return double(static_cast<const std::uint8_t*>(mem.data())[x]);
		return double(static_cast<const float*>(mem.data())[x]);
	}
}

TEST_P(LogCompression, WorkedValuesOfOneChannelIntoEightBitsAndDecibels)
{
	// m = 0.1 at 50 dB is -20 dB: (30 / 50) * 255 = 153; magnitudes at or above the reference give 0 dB.
	const std::vector<double> magnitudes = {0.1, -0.1, 1.0, 2.0, 0.0, 1e-3, 0.01, 0.5};
	const auto image = rowImage<float>(magnitudes, 1);
	// Both output forms come from the same input, so one expected magnitude list serves both.
	for (const bool normalize : {true, false})
	{
		SCOPED_TRACE(normalize ? "8 bits" : "decibels");
		const auto result = LogCompressionAlgorithm::logCompression(*image, {50.0, 1.0, normalize});
		ASSERT_NE(result, nullptr);
		expectPath(*result);
		EXPECT_EQ(result->descriptor().pixelType, normalize ? PixelType::UInt8 : PixelType::Float);
		EXPECT_EQ(result->descriptor().channels, 1);
		EXPECT_EQ(result->descriptor().width, int(magnitudes.size()));
		// Unmasked input must give an output with no mask.
		EXPECT_EQ(result->mask(), nullptr);
		EXPECT_EQ(result->modality(), 4);
		for (std::size_t x = 0; x < magnitudes.size(); ++x)
		{
			// One channel compresses the absolute value, so -0.1 gives the same level as 0.1.
			const double m = std::abs(magnitudes[x]);
			if (normalize)
				EXPECT_EQ(valueAt(*result, int(x)), reference8Bit(m, 1.0, 50.0, false)) << "m = " << magnitudes[x];
			else
				EXPECT_NEAR(valueAt(*result, int(x)), referenceDecibels(m, 1.0, 50.0), 1e-4) << "m = " << magnitudes[x];
		}
	}
	const auto eightBit = LogCompressionAlgorithm::logCompression(*image, {50.0, 1.0, true});
	EXPECT_EQ(valueAt(*eightBit, 0), 153);
	// Index 2 is 1.0, the reference itself: 0 dB, the brightest level. Index 4 is 0, which falls
	// to the floor.
	EXPECT_EQ(valueAt(*eightBit, 2), 255);
	EXPECT_EQ(valueAt(*eightBit, 4), 0);
	const auto decibels = LogCompressionAlgorithm::logCompression(*image, {50.0, 1.0, false});
	EXPECT_NEAR(valueAt(*decibels, 0), -20.0, 1e-5);
	// Zero hits the floor exactly, so equality is checked, not nearness.
	EXPECT_EQ(valueAt(*decibels, 4), -50.0);
}

TEST_P(LogCompression, TwoChannelsAreTheMagnitudeOfIAndQ)
{
	// (3, 4) has magnitude 5: at reference 1 that is 0 dB (255); at reference 50 it is -20 dB (153).
	const auto image = rowImage<float>({3, 4, 0.3, -0.4, 0, 0, -30, 40}, 2);
	// The pixels have magnitudes 5, 0.5, 0 and 50.
	const auto atOne = LogCompressionAlgorithm::logCompression(*image, {50.0, 1.0, true});
	ASSERT_NE(atOne, nullptr);
	expectPath(*atOne);
	EXPECT_EQ(atOne->descriptor().channels, 1);
	EXPECT_EQ(valueAt(*atOne, 0), 255);
	// 0.5 at reference 1 is about -6.02 dB: round(43.98 * 255 / 50) = 224.
	EXPECT_EQ(valueAt(*atOne, 1), reference8Bit(0.5, 1.0, 50.0, false));
	EXPECT_EQ(valueAt(*atOne, 2), 0);
	const auto atFifty = LogCompressionAlgorithm::logCompression(*image, {50.0, 50.0, false});
	EXPECT_NEAR(valueAt(*atFifty, 0), -20.0, 1e-5);
	// Pixel 3, (-30, 40), has magnitude 50, equal to the reference, so it gives 0 dB.
	EXPECT_NEAR(valueAt(*atFifty, 3), 0.0, 1e-5);
}

TEST_P(LogCompression, MaskedInputFillsMaskedPixelsAndCarriesAnIntensityMask)
{
	// Float beamformer output marks masked pixels NaN, 16-bit output -32768.
	auto floats = rowImage<float>({0.1, kNaN, 0.0, 1.0, kNaN}, 1);
	floats->setMask(std::make_shared<IntensityMask>(PixelType::Float, kNaN));
	auto shorts = rowImage<std::int16_t>({100, -32768, 0, 1000, -32768}, 1);
	shorts->setMask(std::make_shared<IntensityMask>(PixelType::Int16, -32768.0));
	// With reference 1000 the shorts 100 and 1000 sit at -20 dB and 0 dB, the same levels as 0.1
	// and 1.0 in the float image at reference 1.
	const double shortReference = 1000.0;
	for (const auto& [image, reference] : {std::pair{floats, 1.0}, std::pair{shorts, shortReference}})
	{
		SCOPED_TRACE(image->descriptor().pixelType);
		// Magnitudes are relative to the float image's scale; entries at masked positions are
		// unused placeholders.
		const std::vector<double> magnitudes = {0.1, 0, 0.0, 1.0, 0};
		const std::vector<bool> masked = {false, true, false, false, true};

		const auto eightBit = LogCompressionAlgorithm::logCompression(*image, {50.0, reference, true});
		ASSERT_NE(eightBit, nullptr);
		expectPath(*eightBit);
		// The 8-bit output carries a UInt8 mask filled with 0, and the decibel output a float mask
		// filled with NaN.
		const auto* mask8 = dynamic_cast<const IntensityMask*>(eightBit->mask().get());
		ASSERT_NE(mask8, nullptr);
		EXPECT_EQ(mask8->pixelType(), PixelType::UInt8);
		EXPECT_EQ(mask8->maskedValue(), 0.0);

		const auto decibels = LogCompressionAlgorithm::logCompression(*image, {50.0, reference, false});
		ASSERT_NE(decibels, nullptr);
		const auto* maskDb = dynamic_cast<const IntensityMask*>(decibels->mask().get());
		ASSERT_NE(maskDb, nullptr);
		EXPECT_EQ(maskDb->pixelType(), PixelType::Float);
		EXPECT_TRUE(std::isnan(maskDb->maskedValue()));

		for (std::size_t x = 0; x < masked.size(); ++x)
		{
			SCOPED_TRACE(x);
			if (masked[x])
			{
				EXPECT_EQ(valueAt(*eightBit, int(x)), 0);
				EXPECT_TRUE(std::isnan(valueAt(*decibels, int(x))));
				continue;
			}
			// Inside the mask 8-bit values are 1 to 255: never the fill.
			const double m = image == shorts ? magnitudes[x] * shortReference : magnitudes[x];
			EXPECT_EQ(valueAt(*eightBit, int(x)), reference8Bit(m, reference, 50.0, true));
			EXPECT_NEAR(valueAt(*decibels, int(x)), referenceDecibels(m, reference, 50.0), 1e-4);
		}
		// The worked values: 0.1 -> 153 and 0 -> 1 inside the mask; 0 -> -50 dB.
		EXPECT_EQ(valueAt(*eightBit, 0), 153);
		// Inside the mask zero maps to 1, not 0, because 0 is the fill.
		EXPECT_EQ(valueAt(*eightBit, 2), 1);
		EXPECT_EQ(valueAt(*decibels, 2), -50.0);
	}
}

TEST_P(LogCompression, OutputHoldsGreyLevelsAndDecibelsWithoutTheInputsValueMapping)
{
	// Stored int16 values s with scale 0.01 stand for s / 0.01: 1 -> 100 (-20 dB at reference 1000),
	// 10 -> 1000 (0 dB), 0 -> 0 (the floor). The output's stored values are the grey levels or
	// decibels themselves, and its descriptor says so.
	const std::vector<double> stored = {1, 10, 0, -5};
	// Stored value s stands for s / 0.01, i.e. 100 * s; -5 stands for a magnitude of 500, about
	// -6.02 dB at reference 1000.
	ImageDescriptor mapped(PixelType::Int16, int(stored.size()), 1, 1, 1);
	mapped.scale = 0.01;
	auto mem = MemImage::create(mapped);
	std::copy(stored.begin(), stored.end(), static_cast<std::int16_t*>(mem->data()));
	const auto scaled = std::make_shared<SharedImage>(std::move(mem));
	for (const bool masked : {false, true})
	{
		SCOPED_TRACE(masked ? "masked" : "unmasked");
		// The same image is reused. -32768 never occurs in it, so no pixel is masked, but a set
		// mask switches the 8-bit output to the 1..255 mapping.
		scaled->setMask(masked ? std::make_shared<IntensityMask>(PixelType::Int16, -32768.0) : nullptr);
		for (const bool normalize : {true, false})
		{
			SCOPED_TRACE(normalize ? "8 bits" : "decibels");
			const auto result = LogCompressionAlgorithm::logCompression(*scaled, {50.0, 1000.0, normalize});
			ASSERT_NE(result, nullptr);
			expectPath(*result);
			// The output carries no value mapping: shift 0 and scale 1.
			EXPECT_EQ(result->descriptor().shift, 0.0);
			EXPECT_EQ(result->descriptor().scale, 1.0);
			for (std::size_t x = 0; x < stored.size(); ++x)
			{
				// Expected magnitudes undo the input's mapping: abs(stored) / 0.01.
				const double m = std::abs(stored[x]) / 0.01;
				if (normalize)
					EXPECT_EQ(valueAt(*result, int(x)), reference8Bit(m, 1000.0, 50.0, masked)) << x;
				else
					EXPECT_NEAR(valueAt(*result, int(x)), referenceDecibels(m, 1000.0, 50.0), 1e-4) << x;
			}
		}
	}

	// The frame geometry describes the output as it is, mapping included.
	DataComponentList components;
	auto geometry = std::make_unique<FrameGeometryLinear>(20, 30);
	geometry->setImgDesc(mapped);
	components.add(std::make_unique<FrameGeometryMetadata>(std::move(geometry)));
	// With no input set, processImage is called directly on one image and its components.
	LogCompressionAlgorithm algorithm(nullptr);
	Properties p;
	// Only the reference is set. Dynamic range and normalization keep their defaults (50 dB and
	// true, per the defaults test), so the output is 8-bit.
	p.setParam("referenceAmplitude", 1000.0);
	algorithm.configure(&p);
	const auto [result, retyped] = algorithm.processImage(scaled, components);
	ASSERT_NE(result, nullptr);
	// The returned components carry the frame geometry retyped to the output's descriptor.
	const ImageDescriptor d = retyped.findComponent<FrameGeometryMetadata>()->frameGeometry()->imgDesc();
	EXPECT_EQ(d.pixelType, PixelType::UInt8);
	EXPECT_EQ(d.shift, 0.0);
	EXPECT_EQ(d.scale, 1.0);
}

TEST_P(LogCompression, PixelsAboveTheReferenceAreReportedOncePerReferenceWithTheirCount)
{
	// Masked pixels (-32768) lie above every reference here, but hold no echo.
	const std::vector<double> values = {100, -32768, 2000, 1000, -1500, 3000, 0, -32768, -999};
	auto image = rowImage<std::int16_t>(values, 1);
	image->setMask(std::make_shared<IntensityMask>(PixelType::Int16, -32768.0));
	// Counts unmasked values strictly above the reference, so 1000 is not above reference 1000.
	const auto above = [&](double reference) {
		std::size_t count = 0;
		for (double v : values)
			count += v != -32768 && std::abs(v) > reference;
		return count;
	};
	// The largest magnitude not masked is 3000.
	const auto decibels = [](double reference) { return 20 * std::log10(3000 / reference); };
	LogCompressionAlgorithm algorithm(nullptr);
	const struct
	{
		double reference;
		const char* text;
		bool reported;  ///< when some pixel lies above
	} runs[] = {{1000, "1000", true}, {1000, "1000", false}, {5000, "5000", false}, {999.5, "999.5", true}};
	for (const auto& r : runs)
	{
		SCOPED_TRACE(r.text);
		// The reference is set on the parameter member directly, without configure.
		algorithm.referenceAmplitude = r.reference;
		LogCapture log;
		const auto [result, components] = algorithm.processImage(image, DataComponentList());
		ASSERT_NE(result, nullptr);
		// The text of each run fills both reference slots, so the expected message shows the
		// reference as written, e.g. "999.5".
		const std::string message =
		    fmt::format("{} of {} pixels lie above the reference amplitude {}, by up to {:.2f} dB, and show as 0 dB, the "
		                "brightest level: set \"referenceAmplitude\" to 3000 or more to tell them apart; not repeated "
		                "while it stays {}",
		                above(r.reference), values.size(), r.text, decibels(r.reference), r.text);
		const bool expected = above(r.reference) > 0 && r.reported;
		EXPECT_EQ(log.contains(Log::Warning, "LogCompressionAlgorithm", message), expected);
		// Exactly one warning of any text on reporting runs, and none otherwise.
		EXPECT_EQ(log.count(Log::Warning), expected ? 1 : 0);
	}
	EXPECT_EQ(above(1000), 3u);
	EXPECT_EQ(above(999.5), 4u);
	EXPECT_EQ(fmt::format("{:.2f}", decibels(1000)), "9.54");
}

// Test names come out as Cpu for false and Gl for true.
INSTANTIATE_TEST_SUITE_P(CpuAndGl, LogCompression, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Gl" : "Cpu"; });

namespace
{
	/// Magnitudes across and beyond the dynamic range `dr` below `reference`: a dense logarithmic
	/// sweep, the neighbours (a few floats either way) of every magnitude where the grey level
	/// rounds up in exact arithmetic, and values at the edges of the float range.
	std::vector<double> magnitudeSweep(double dr, double reference)
	{
		// Edge cases: zero, values tiny or subnormal as floats, a value near the float maximum,
		// infinity and NaN.
		std::vector<double> m = {0.0, 1e-45, 1e-38, 1e-30, 3.4e38, std::numeric_limits<double>::infinity(), kNaN};
		// The magnitude at -dr dB: for dr 50 and reference 1 that is about 0.00316.
		const double lowest = reference * std::pow(10.0, -dr / 20.0);
		for (int i = 0; i <= 20000; ++i)
			m.push_back(lowest * 0.5 * std::pow(4.0 / lowest * reference, i / 20000.0));
		for (int k = 0; k <= 255; ++k)
		{
			// The magnitude where the unmasked grey level (d + dr) * 255 / dr equals k + 0.5,
			// where rounding switches from k to k + 1.
			const double crossing = reference * std::pow(10.0, ((k + 0.5) * dr / 255.0 - dr) / 20.0);
			// The samples are floats: their neighbours.
			float below = float(crossing), above = float(crossing);
			// Eight float neighbours on each side of each crossing, walking toward zero and toward
			// large values.
			for (int step = 0; step < 8; ++step)
			{
				m.push_back(below = std::nextafter(below, 0.0f));
				m.push_back(above = std::nextafter(above, 1e30f));
			}
			m.push_back(crossing);
		}
		return m;
	}

	// All raw bytes of the image, so float outputs are compared bit for bit, NaN included.
	std::vector<std::uint8_t> bytesOf(const SharedImage& image)
	{
		const MemImage& mem = image.mem();
		const auto* first = static_cast<const std::uint8_t*>(mem.data());
		return std::vector<std::uint8_t>(first, first + mem.byteSize());
	}
}

// Without a context the CPU path compresses unmasked float envelopes in one pass of its own; the
// GL path forced without a context evaluates the expression on the CPU. Same bytes, including
// magnitudes next to every grey level's bound, NaN, infinities and subnormals.
TEST(LogCompressionAlgorithm, CpuPassGivesTheExpressionsBytes)
{
	for (const double dr : {50.0, 3.0, 96.5})
		for (const double reference : {1.0, 0.37, 1000.0})
			for (const int channels : {1, 2})
				for (const bool normalize : {true, false})
				{
					SCOPED_TRACE(fmt::format("dr {} reference {} channels {} normalize {}", dr, reference, channels, normalize));
					std::vector<double> values;
					for (const double m : magnitudeSweep(dr, reference))
					{
						if (channels == 1)
							values.push_back(values.size() % 2 ? -m : m);
						else
						{
							// I and Q at an angle that varies from pixel to pixel, and once all in I.
							const double angle = 0.1 * double(values.size());
							// Two pixels per magnitude: one rotated by the angle, one with all of
							// it in I.
							values.insert(values.end(), {m * std::cos(angle), m * std::sin(angle), m, 0.0});
						}
					}
					const auto image = rowImage<float>(values, channels);
					const LogCompressionAlgorithm::Parameters parameters{dr, reference, normalize};
					std::shared_ptr<SharedImage> onePass, expression;
					{
						// "cpu" forces the one-pass form; "gl" with no context evaluates the
						// expression on the CPU.
						const US::Testing::ScopedBmodePath path("cpu");
						onePass = LogCompressionAlgorithm::logCompression(*image, parameters);
					}
					{
						const US::Testing::ScopedBmodePath path("gl");
						expression = LogCompressionAlgorithm::logCompression(*image, parameters);
					}
					ASSERT_NE(onePass, nullptr);
					ASSERT_NE(expression, nullptr);
					EXPECT_EQ(onePass->descriptor(), expression->descriptor());
					EXPECT_EQ(onePass->modality(), expression->modality());
					// Unmasked input must give no mask on the one-pass form too.
					EXPECT_EQ(onePass->mask(), nullptr);
					const std::vector<std::uint8_t> ours = bytesOf(*onePass), theirs = bytesOf(*expression);
					ASSERT_EQ(ours.size(), theirs.size());
					std::size_t differing = 0;
					for (std::size_t i = 0; i < ours.size(); ++i)
						differing += ours[i] != theirs[i];
					EXPECT_EQ(differing, 0u);
				}
}

// Envelope detection compresses each filtered row of I and Q at once: the row form must give the
// expression's bytes for the IQ image those rows make, masked (an IntensityMask for NaN in I, as
// demodulation gives it) and unmasked, across the sweep.
TEST(LogCompressionAlgorithm, RowFormGivesTheExpressionsBytesWithAndWithoutAMask)
{
	for (const double dr : {50.0, 3.0, 96.5})
		for (const double reference : {1.0, 0.37, 1000.0})
			for (const bool masked : {false, true})
				for (const bool normalize : {true, false})
				{
					SCOPED_TRACE(fmt::format("dr {} reference {} masked {} normalize {}", dr, reference, masked, normalize));
					std::vector<double> values;
					std::vector<std::uint8_t> valid;
					for (const double m : magnitudeSweep(dr, reference))
					{
						const double angle = 0.1 * double(values.size());
						// One pixel per magnitude at a varying angle. After every seventh pixel
						// come two more: (m, 0), marked invalid, and (NaN, m), which stays valid.
						values.insert(values.end(), {m * std::cos(angle), m * std::sin(angle)});
						valid.push_back(1);
						// Every seventh pixel masked: once by its RF sample's validity, once by a NaN in I.
						if (valid.size() % 7 == 0)
						{
							values.insert(values.end(), {m, 0.0, kNaN, m});
							valid.insert(valid.end(), {0, 1});
						}
					}
					// Each pixel has one validity entry, so this equals the number of IQ pairs.
					const std::size_t pixels = valid.size();
					const auto image = rowImage<float>(values, 2);
					if (masked)
					{
						// The IQ image demodulation gives marks pixels of masked samples NaN in I and Q.
						auto* iq = static_cast<float*>(image->mem().data());
						for (std::size_t x = 0; x < pixels; ++x)
							if (!valid[x])
								iq[2 * x] = iq[2 * x + 1] = std::numeric_limits<float>::quiet_NaN();
						image->setMask(std::make_shared<IntensityMask>(PixelType::Float, kNaN));
					}
					const LogCompressionAlgorithm::Parameters parameters{dr, reference, normalize};
					std::shared_ptr<SharedImage> expression;
					{
						const US::Testing::ScopedBmodePath path("gl");
						expression = LogCompressionAlgorithm::logCompression(*image, parameters);
					}
					ASSERT_NE(expression, nullptr);

					// The rows as the filter hands them over: I and Q apart, the RF validity beside.
					const auto* iq = static_cast<const float*>(image->mem().data());
					std::vector<float> is(pixels), qs(pixels);
					for (std::size_t x = 0; x < pixels; ++x)
					{
						is[x] = iq[2 * x];
						qs[x] = iq[2 * x + 1];
					}
					// The row form is told whether a mask is present, which decides the 1..255 or
					// 0..255 mapping.
					const LogCompressionCpu::RowCompression rows(parameters, masked);
					EXPECT_EQ(rows.pixelType(), expression->descriptor().pixelType);
					std::vector<std::uint8_t> ours(expression->mem().byteSize());
					// In uneven pieces, as rows of different widths would come.
					for (std::size_t begin = 0, piece = 1; begin < pixels; begin += piece, piece = piece * 3 % 1000 + 1)
					{
						// The last piece is cut to the pixels left.
						const std::size_t count = std::min(piece, pixels - begin);
						// Bytes per output pixel: 1 for 8-bit, 4 for decibels.
						const std::size_t bytes = ours.size() / pixels;
						// Each call writes its pixels at the matching offset in the output, so the
						// pieces together form one image.
						rows(is.data() + begin, qs.data() + begin, masked ? valid.data() + begin : nullptr, count,
						     ours.data() + begin * bytes);
					}
					const std::vector<std::uint8_t> theirs = bytesOf(*expression);
					ASSERT_EQ(ours.size(), theirs.size());
					std::size_t differing = 0;
					for (std::size_t i = 0; i < ours.size(); ++i)
						differing += ours[i] != theirs[i];
					EXPECT_EQ(differing, 0u);
				}
}

TEST(LogCompressionAlgorithm, ParametersWithTheirDefaultsAndAttributes)
{
	LogCompressionAlgorithm algorithm(nullptr);
	Properties p;
	// Writes the current parameter values into p; a fresh algorithm gives the defaults.
	algorithm.configuration(&p);
	double dr = 0;
	double ref = 0;
	bool normalize = false;
	ASSERT_TRUE(p.param("dynamicRange", dr));
	ASSERT_TRUE(p.param("referenceAmplitude", ref));
	ASSERT_TRUE(p.param("normalizeEnvelope", normalize));
	EXPECT_EQ(dr, 50.0);
	EXPECT_EQ(ref, 1.0);
	EXPECT_TRUE(normalize);
	const std::vector<ParameterBase*> parameters = algorithm.parameters();
	// Exactly three parameters, in this order.
	ASSERT_EQ(parameters.size(), 3u);
	EXPECT_EQ(parameters[0]->name(), "dynamicRange");
	EXPECT_EQ(parameters[1]->name(), "referenceAmplitude");
	EXPECT_EQ(parameters[2]->name(), "normalizeEnvelope");
	using Attributes = std::vector<std::pair<std::string, std::string>>;
	EXPECT_EQ(algorithm.dynamicRange.attributes(),
	          (Attributes{{"suffix", "dB"}, {"decimals", "1"}, {"min", "5"}, {"max", "100"}}));
	EXPECT_EQ(algorithm.referenceAmplitude.attributes(), (Attributes{{"min", "1e-37"}, {"max", "1e38"}}));
	EXPECT_TRUE(algorithm.normalizeEnvelope.attributes().empty());
}

TEST(LogCompressionAlgorithm, StoredParametersThatWouldDivideByZeroAreRefused)
{
	const auto image = rowImage<float>({0.1, 1.0}, 1);
	struct Case
	{
		double dynamicRange;
		double reference;
		const char* message;
	};
	// Each case must yield no result, no components and an error naming the value: NaN formats as
	// "nan" and 1e300 as "1e+300".
	for (const Case& c : {Case{0.0, 1.0, "The dynamic range must be positive and finite, got 0 dB"},
	                      Case{-10.0, 1.0, "The dynamic range must be positive and finite, got -10 dB"},
	                      Case{kNaN, 1.0, "The dynamic range must be positive and finite, got nan dB"},
	                      Case{50.0, 0.0, "The reference amplitude must be positive and finite, got 0"},
	                      Case{50.0, -2.0, "The reference amplitude must be positive and finite, got -2"},
	                      Case{50.0, 1e-50, "The reference amplitude must be positive and finite, got 1e-50"},
	                      Case{50.0, 1e300, "The reference amplitude must be positive and finite, got 1e+300"}})
	{
		SCOPED_TRACE(c.message);
		LogCompressionAlgorithm algorithm(nullptr);
		Properties p;
		p.setParam("dynamicRange", c.dynamicRange);
		p.setParam("referenceAmplitude", c.reference);
		algorithm.configure(&p);
		LogCapture log;
		const auto [result, components] = algorithm.processImage(image, DataComponentList());
		EXPECT_EQ(result, nullptr);
		EXPECT_EQ(components.size(), 0);
		EXPECT_TRUE(log.contains(Log::Error, "LogCompressionAlgorithm", c.message));
	}
}

// A three-channel image fails the whole compute: status Error, one error for the channels and one
// for the image, and no output.
TEST(LogCompressionAlgorithm, ThreeChannelsAreRefusedAndEndTheRun)
{
	SharedImageSet set;
	set.setKind(1);
	set.add(rowImage<float>({1, 2, 3}, 3));
	LogCompressionAlgorithm algorithm(&set);
	LogCapture log;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::Error, "LogCompressionAlgorithm", "Expected 1 or 2 channels, got 3"));
	EXPECT_TRUE(log.contains(Log::Error, "LogCompressionAlgorithm", "Error while filtering image 0of1"));
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
}

// Three frames with timestamps 0, 0.5 and 1, each with a frame geometry describing a two-channel
// float image.
TEST(LogCompressionAlgorithm, ComputeKeepsTimestampsModalityAndRetypesTheFrameGeometry)
{
	SharedImageSet set;
	set.setKind(3);
	set.setModality(4);
	for (int i = 0; i < 3; ++i)
	{
		set.add(rowImage<float>({0.1, 1.0}, 1));
		set.setTimestamp(i, 0.5 * i);
		auto geometry = std::make_unique<FrameGeometryLinear>(20, 30);
		geometry->setImgDesc(ImageDescriptor(PixelType::Float, 2, 1, 1, 2));
		set.components(i).add(std::make_unique<FrameGeometryMetadata>(std::move(geometry)));
	}
	LogCompressionAlgorithm algorithm(&set);
	Progress progress;
	algorithm.setProgress(&progress);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1);
	const auto* result = dynamic_cast<const SharedImageSet*>(output.at(0));
	ASSERT_NE(result, nullptr);
	EXPECT_EQ(result->modality(), 4);
	EXPECT_EQ(result->kind(), 3);
	ASSERT_EQ(result->size(), 3);
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_EQ(result->timestamp(i), 0.5 * i);
		// Default parameters (50 dB, reference 1, 8 bits) map 0.1 to 153.
		EXPECT_EQ(valueAt(*result->get(i), 0), 153);
		const auto* metadata = result->components(i).findComponent<FrameGeometryMetadata>();
		ASSERT_NE(metadata, nullptr);
		const FrameGeometry& g = *metadata->frameGeometry();
		// The geometry is retyped: pixel type to UInt8 and channels from 2 to 1, with the width
		// kept.
		EXPECT_EQ(g.imgDesc().pixelType, PixelType::UInt8);
		EXPECT_EQ(g.imgDesc().channels, 1);
		EXPECT_EQ(g.imgDesc().width, 2);
		// An invalid descriptor stays as it was.
		EXPECT_FALSE(g.imgDescPrescan().isValid());
		EXPECT_EQ(g.imgDescPrescan().pixelType, ImageDescriptor().pixelType);
	}
	// The output is handed over once; a second take gives nothing.
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
}

TEST(LogCompressionAlgorithm, EmptySetGivesAnEmptyOutputAndCancellationDeletesIt)
{
	SharedImageSet empty;
	empty.setKind(1);
	empty.setModality(4);
	// An empty set still succeeds, giving one empty set that keeps the modality.
	LogCompressionAlgorithm onEmpty(&empty);
	onEmpty.compute();
	EXPECT_EQ(onEmpty.status(), Algorithm::Success);
	OwningDataList output = onEmpty.takeOutput();
	ASSERT_EQ(output.size(), 1);
	EXPECT_EQ(static_cast<const SharedImageSet*>(output.at(0))->size(), 0);
	EXPECT_EQ(static_cast<const SharedImageSet*>(output.at(0))->modality(), 4);

	SharedImageSet set;
	set.setKind(1);
	set.add(rowImage<float>({1}, 1));
	LogCompressionAlgorithm canceled(&set);
	Progress progress;
	// Progress is canceled before compute starts, so the run ends Canceled with no output.
	progress.cancel();
	canceled.setProgress(&progress);
	canceled.compute();
	EXPECT_EQ(canceled.status(), Algorithm::Canceled);
	EXPECT_EQ(canceled.takeOutput().size(), 0);
}

TEST(LogCompressionAlgorithm, CreateCompatibleWithSetsAndStreams)
{
	const auto setOf = [](int kind, int modality, std::vector<int> channels) {
		auto set = std::make_unique<SharedImageSet>();
		set->setKind(kind);
		set->setModality(modality);
		for (int c : channels)
			set->add(rowImage<float>(std::vector<double>(std::size_t(c), 1.0), c));
		return set;
	};
	struct Case
	{
		std::unique_ptr<SharedImageSet> set;
		bool compatible;
		const char* what;
	};
	std::vector<Case> cases;
	cases.push_back({setOf(1, 4, {1}), true, "one channel"});
	// Only the first image has two channels; the case must be accepted even though a later image
	// has three.
	cases.push_back({setOf(4, 4, {2, 3}), true, "two channels first"});
	cases.push_back({setOf(2, 4, {3}), false, "three channels"});
	cases.push_back({setOf(5, 4, {1}), false, "kind 5"});
	cases.push_back({setOf(1, 0, {1}), false, "not modality 4"});
	cases.push_back({setOf(1, 4, {}), false, "empty set"});
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// With a null out-pointer the call only answers whether the input fits.
		EXPECT_EQ(LogCompressionAlgorithm::createCompatible(DataList{c.set.get()}, nullptr), c.compatible);
		Algorithm* created = nullptr;
		EXPECT_EQ(LogCompressionAlgorithm::createCompatible(DataList{c.set.get()}, &created), c.compatible);
		// A created algorithm is owned by the caller; it is null when the input is refused.
		std::unique_ptr<Algorithm> owned(created);
		EXPECT_EQ(dynamic_cast<LogCompressionAlgorithm*>(owned.get()) != nullptr, c.compatible);
	}
	// More than one data item, or none, is refused.
	EXPECT_FALSE(LogCompressionAlgorithm::createCompatible(DataList{cases[0].set.get(), cases[1].set.get()}, nullptr));
	EXPECT_FALSE(LogCompressionAlgorithm::createCompatible(DataList{}, nullptr));

	for (const int kind : {5, 6, 7})
	{
		SCOPED_TRACE(kind);
		// The stream's callback returns nullptr for every index.
		auto stream = std::make_unique<US::Testing::TestImageStream>([](std::uint64_t) { return nullptr; }, 10.0, kind);
		const DataList data{stream.get()};
		EXPECT_EQ(LogCompressionAlgorithm::createCompatible(data, nullptr), kind != 7);
		Algorithm* created = nullptr;
		EXPECT_EQ(LogCompressionAlgorithm::createCompatible(data, &created), kind != 7);
		std::unique_ptr<Algorithm> owned(created);
		if (kind == 7)
			continue;
		// For a stream the created algorithm is a non-blocking executor with a queue of one.
		auto* executor = dynamic_cast<StreamAlgorithmExecutor*>(owned.get());
		ASSERT_NE(executor, nullptr);
		EXPECT_EQ(executor->streamAlgorithmName(), "Log Compression");
		EXPECT_FALSE(executor->blocking.value());
		EXPECT_EQ(executor->queueSize.value(), 1);
	}
}

// The pixels clipped to 0 dB are counted by the pass that compresses (the CPU form's blocks on
// several threads) or, for the expression, by the mask the expression applies: both give the
// count and the largest magnitude a plain loop over the samples finds.
TEST(LogCompressionAlgorithm, CompressionCountsThePixelsAboveTheReference)
{
	// Enough pixels that the CPU form shares them among threads.
	constexpr int kWidth = 400, kHeight = 300;
	// 0.37 is not exact as a float, so the count compares with the reference rounded to float.
	const double reference = 0.37;
	for (const int channels : {1, 2})
		for (const bool masked : {false, true})
			for (const char* path : {"cpu", "gl"})
			{
				SCOPED_TRACE(fmt::format("channels {} masked {} path {}", channels, masked, path));
				auto mem = MemImage::create(ImageDescriptor(PixelType::Float, kWidth, kHeight, 1, channels));
				auto* samples = static_cast<float*>(mem->data());
				const std::size_t pixels = std::size_t(kWidth) * kHeight;
				std::uint64_t expectedPixels = 0;
				double largest = 0;
				for (std::size_t p = 0; p < pixels; ++p)
				{
					// Magnitudes from 0 to about 0.74 in a pattern, the reference itself as a float (not
					// above it), NaN, and every 97th pixel masked by a NaN in I.
					float i = float((p * 7919) % 1000) * 0.00074f * (p % 2 ? -1.0f : 1.0f);
					// Q runs from 0 to about 0.2.
					float q = channels == 2 ? float((p * 104729) % 1000) * 0.0002f : 0.0f;
					if (p % 1013 == 5)
						i = float(reference), q = 0.0f;
					// A NaN in Q makes hypot return NaN, which is never above the reference, so
					// that pixel is not counted.
					if (p % 1009 == 3)
						q = std::numeric_limits<float>::quiet_NaN();
					const bool isMasked = masked && p % 97 == 11;
					if (isMasked)
						i = std::numeric_limits<float>::quiet_NaN();
					samples[p * std::size_t(channels)] = i;
					if (channels == 2)
						samples[p * 2 + 1] = q;
					const double m = std::hypot(double(i), channels == 2 ? double(q) : 0.0);
					// The pixel set to float(reference) equals this bound and is not counted,
					// which checks that the comparison is strict.
					if (!isMasked && m > double(float(reference)))
					{
						++expectedPixels;
						largest = std::max(largest, m);
					}
				}
				auto image = std::make_shared<SharedImage>(std::move(mem));
				if (masked)
					image->setMask(std::make_shared<IntensityMask>(PixelType::Float, kNaN));
				const US::Testing::ScopedBmodePath scoped(path);
				LogCompressionAlgorithm::AboveReference above;
				// The call must set the count rather than add to it.
				above.pixels = 12345;  // overwritten, not added to
				ASSERT_NE(LogCompressionAlgorithm::logCompression(*image, {50.0, reference, true}, &above), nullptr);
				// Confirms the pattern puts many pixels above the reference, so the count is not
				// trivially small.
				EXPECT_GT(expectedPixels, 10000u);
				EXPECT_EQ(above.pixels, expectedPixels);
				EXPECT_DOUBLE_EQ(above.largestMagnitude, largest);
			}
}
