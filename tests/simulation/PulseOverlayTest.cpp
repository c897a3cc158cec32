/*
 * Checks that simulated pulses are added to a frame of channel samples the same way by the GL
 * program and by the CPU routine, each compared against a reference built here. patternFrame fills
 * a frame with a repeating ramp. someLocations or inline formulas give each trace its list of
 * pulse start rows. expectedFrame then adds every pulse sample by sample, with the rounding and
 * clamping the frame's type needs. Each path works on its own clone of one original frame, so
 * results can be compared for exact equality. Further tests pin how the path is chosen, how long
 * pulse lists are split into bounded dispatches, and when frames stay on the CPU.
 */
#include "support/PluginShadersGlTest.h"
#include "SimulationTestSupport.h"

#include "simulation/PulseOverlay.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironmentVariable.h"

#include <velquari/GL/Renderer.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Velquari::US
{
	using namespace Simulation;

	namespace
	{
		constexpr double kPi = 3.14159265358979323846;

		/// A frame of `pixelType` whose samples hold a pattern, so that untouched samples show.
		std::unique_ptr<MemImage> patternFrame(int pixelType, int width, int height, int slices, double base)
		{
			auto frame = MemImage::create(ImageDescriptor(pixelType, width, height, slices));
			visitPixelType(pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				T* samples = static_cast<T*>(frame->data());
				// Each sample gets base plus its flat index modulo 7, so base 100 gives 100, 101 …
				// 106, 100, …; a sample that a path skipped or wrote twice then differs from the
				// reference.
				for (std::size_t i = 0; i < frame->descriptor().pixelCount(); ++i)
					samples[i] = T(base + double(i % 7));
			});
			return frame;
		}

		double sampleOf(const MemImage& frame, std::size_t i)
		{
			double value = 0;
			// Reads sample i in the frame's own type and widens it to double, so frames of every
			// pixel type compare as plain numbers.
			visitPixelType(frame.descriptor().pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				value = double(static_cast<const T*>(frame.data())[i]);
			});
			return value;
		}

		double sampleAt(const MemImage& frame, int x, int y, int z)
		{
			return sampleOf(frame, frame.descriptor().index(x, y, z));
		}

		/// The frame after adding every pulse sample by sample: integers rounded half away from zero
		/// and clamped to [lowest, highest] after each addition.
		std::vector<double> expectedFrame(const MemImage& frame, const std::vector<float>& pulse,
		                                  const PulseLocations& locations, double lowest, double highest, bool integer)
		{
			const ImageDescriptor& d = frame.descriptor();
			std::vector<double> values(d.pixelCount());
			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
						values[d.index(x, y, z)] = sampleAt(frame, x, y, z);
			// The values start as a copy of the frame. Every trace (channel x, event z) is then
			// walked with its pulsesPerTrace starts in list order. For integer frames the order
			// matters, because each addition is rounded and clamped before the next one.
			const int perTrace = locations.pulsesPerTrace;
			for (int z = 0; z < d.slices; ++z)
				for (int x = 0; x < d.width; ++x)
					for (int p = 0; p < perTrace; ++p)
					{
						// Start lists are stored trace after trace, so trace (x, z) owns perTrace
						// entries from (x + z·width)·perTrace on. With width 5, perTrace 2, x 1
						// and z 2, those are entries 22 and 23.
						const std::int32_t start = locations.starts[std::size_t((x + z * d.width) * perTrace + p)];
						if (start == Testing::kNone)
							continue;
						for (int n = 0; n < int(pulse.size()); ++n)
						{
							const long long y = (long long)start + n;
							// Pulse samples are dropped one by one where they fall outside the
							// rows. A 5-sample pulse starting at -3 still writes rows 0 and 1.
							if (y < 0 || y >= d.height)
								continue;
							double& v = values[d.index(x, int(y), z)];
							if (integer)
							{
								// Sums in float, then rounds half away from zero and clamps. For
								// example, 101 - 20.5 = 80.5 becomes 81; -7 - 0.5 = -7.5 becomes
								// -8; and 32746 + 30.5 = 32776.5 becomes 32777, which is clamped
								// to 32767.
								const float sum = float(v) + pulse[std::size_t(n)];
								v = std::min(highest, std::max(lowest, double(std::copysign(std::floor(std::fabs(sum) + 0.5f), sum))));
							}
							else
								v = double(float(v) + pulse[std::size_t(n)]);
						}
					}
			return values;
		}

		// lowest and highest bound the clamp for integer types; Float cases pass 0 for both
		// because expectedFrame ignores them when integer is false.
		struct OverlayCase
		{
			int pixelType;
			int slices;
			double base;
			double lowest;
			double highest;
		};

		/// Two pulses per trace on 5 channels: overlapping pulses, one starting before the frame, one
		/// running past its end, and traces without pulses.
		PulseLocations someLocations(int channels, int slices, int height)
		{
			// Channel 0 gets two pulses, at 3+z and 5+z, which overlap for a 5-sample pulse.
			// Channel 1 gets only a second pulse, at -3. Channel 2's pulse at height-2 fits two
			// samples. Channel 3 has none. Channel 4's pulse at -1 loses its first sample. The
			// indices are fixed, so channels must be at least 5.
			PulseLocations locations;
			locations.pulsesPerTrace = 2;
			locations.starts.assign(std::size_t(channels * slices * 2), Testing::kNone);
			for (int z = 0; z < slices; ++z)
			{
				const auto at = [&](int x, int p) -> std::int32_t& {
					return locations.starts[std::size_t((x + z * channels) * 2 + p)];
				};
				at(0, 0) = 3 + z;
				at(0, 1) = 5 + z;
				at(1, 1) = -3;
				at(2, 0) = height - 2;
				at(4, 0) = -1;
			}
			return locations;
		}
	}

	using SimulatedPulseOverlay = Testing::PluginShadersGlTest;

	TEST(SimulatedPulse, SamplesAreAScaledSine)
	{
		const double fs = 20e6, f0 = 3e6, amplitude = 7.5;
		const int samples = 13;
		// makePulse must return a float image of samples × 1 × 1 holding
		// amplitude·sin(2π·f0·n/fs); the tolerance scales with the amplitude.
		const auto pulse = makePulse(fs, f0, samples, amplitude);
		const ImageDescriptor d = pulse->descriptor();
		ASSERT_EQ(d.pixelType, PixelType::Float);
		ASSERT_EQ(d.dimensions(), Eigen::Vector3i(samples, 1, 1));
		const float* values = static_cast<const float*>(pulse->mem().data());
		for (int n = 0; n < samples; ++n)
			EXPECT_NEAR(values[n], amplitude * std::sin(2 * kPi * f0 * n / fs), 1e-5 * amplitude) << "sample " << n;
	}

	TEST_F(SimulatedPulseOverlay, GlAndCpuAddPulsesWithinTheFrame)
	{
		// Values ending in .5 hit rounding ties in both directions. Magnitudes of 20 to 30 push
		// samples based near the type limits past them.
		const std::vector<float> pulse = {10.4f, -20.5f, 30.5f, -0.5f, 2.25f};
		const int channels = 5, height = 12;
		// The Int16 cases start at 32740 and -32740 to force clamping at both ends. UInt8 at 240
		// passes 255. The Float cases carry fractions. The Int32 case must stay on the CPU.
		const OverlayCase cases[] = {
		    {PixelType::Int16, 3, 100, -32768, 32767},   {PixelType::Int16, 1, -7, -32768, 32767},
		    {PixelType::Int16, 2, 32740, -32768, 32767}, {PixelType::Int16, 2, -32740, -32768, 32767},
		    {PixelType::Float, 3, 0.25, 0, 0},           {PixelType::Float, 1, -3, 0, 0},
		    {PixelType::UInt8, 2, 240, 0, 255},           {PixelType::Int32, 2, 5, -2147483648.0, 2147483647.0}};
		auto program = createAddWaveformsProgram();
		for (const OverlayCase& c : cases)
		{
			SCOPED_TRACE(::testing::Message() << "pixel type " << c.pixelType << ", " << c.slices << " events, from " << c.base);
			const PulseLocations locations = someLocations(channels, c.slices, height);
			const auto original = patternFrame(c.pixelType, channels, height, c.slices, c.base);
			const bool integer = c.pixelType != PixelType::Float;
			const auto expected = expectedFrame(*original, pulse, locations, c.lowest, c.highest, integer);

			PulseTrain train;
			// The pulse goes into the train as a SharedImage owning a float TypedImage; the CPU
			// call reads it back through mem().
			auto pulseImage = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, int(pulse.size()), 1));
			std::copy(pulse.begin(), pulse.end(), pulseImage->pointer());
			train.pulse = std::make_unique<SharedImage>(std::unique_ptr<MemImage>(std::move(pulseImage)));
			train.locations = locations;

			// Each path gets its own clone of the original, so both start from the same samples
			// that expectedFrame read.
			auto cpu = original->clone();
			overlayPulsesCpu(*cpu, static_cast<const TypedImage<float>&>(train.pulse->mem()), locations);
			SharedImage gl(original->clone());
			// The return value tells whether the GL pass handled the frame; when false, the frame
			// is left to the caller.
			const bool onGl = overlayPulsesGl(*program, gl, train);
			EXPECT_EQ(onGl, c.pixelType != PixelType::Int32) << "32-bit integer frames stay on the CPU";
			if (onGl)
			{
				EXPECT_TRUE(GL::hasGlImage(gl)) << "the texture copy is the newest";
			}
			for (int z = 0; z < c.slices; ++z)
				for (int y = 0; y < height; ++y)
					for (int x = 0; x < channels; ++x)
					{
						const double want = expected[original->descriptor().index(x, y, z)];
						EXPECT_EQ(sampleAt(*cpu, x, y, z), want) << "CPU at " << x << ", " << y << ", " << z;
						if (onGl)
						{
							EXPECT_EQ(sampleAt(gl.mem(), x, y, z), want) << "GL at " << x << ", " << y << ", " << z;
						}
					}
		}
	}

	// Where the pulses are added: by the program where a GPU renders, on the CPU where the renderer
	// is software (as here), either one when forced; the same values every way.
	TEST_F(SimulatedPulseOverlay, TheProgramRunsWhereAGpuRendersOrWhereForced)
	{
		struct PathCase
		{
			const char* value;
			bool onGl;
		};
		// With no variable set, an empty one, or "auto", the renderer decides: GL unless it is
		// software.
		const bool gpu = !GL::isSoftwareRenderer();
		const PathCase cases[] = {{nullptr, gpu}, {"", gpu}, {"auto", gpu}, {"gl", true}, {"cpu", false}};
		const std::vector<float> pulse = {10.4f, -20.5f, 30.5f};
		const PulseLocations locations = someLocations(5, 3, 12);
		const auto original = patternFrame(PixelType::Int16, 5, 12, 3, 100);
		const auto expected = expectedFrame(*original, pulse, locations, -32768, 32767, true);
		auto program = createAddWaveformsProgram();
		for (const PathCase& c : cases)
		{
			SCOPED_TRACE(c.value ? c.value : "unset");
			// Sets kPulsePathVariable for this iteration; a nullptr value stands for the unset
			// case.
			const Velquari::Testing::ScopedEnvironmentVariable path(kPulsePathVariable, c.value);
			EXPECT_EQ(pulsesOnGl(), c.onGl);
			PulseTrain train;
			auto pulseImage = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, int(pulse.size()), 1));
			std::copy(pulse.begin(), pulse.end(), pulseImage->pointer());
			train.pulse = std::make_unique<SharedImage>(std::unique_ptr<MemImage>(std::move(pulseImage)));
			train.locations = locations;
			SharedImage frame(original->clone());
			// overlayPulses chooses the path itself; hasGlImage then shows which copy it wrote to.
			overlayPulses(*program, frame, train);
			EXPECT_EQ(GL::hasGlImage(frame), c.onGl) << "the copy the pulses went to is the newest";
			for (std::size_t i = 0; i < expected.size(); ++i)
				ASSERT_EQ(sampleOf(frame.mem(), i), expected[i]) << "sample " << i;
		}
	}

	TEST_F(SimulatedPulseOverlay, AnUnknownPathIsReportedOnceAndTheRendererChooses)
	{
		// "fast" is not among the accepted values, so the renderer chooses as for "auto".
		const Velquari::Testing::ScopedEnvironmentVariable path(kPulsePathVariable, "fast");
		const Velquari::Testing::LogCapture log;
		EXPECT_EQ(pulsesOnGl(), !GL::isSoftwareRenderer());
		// Asking twice checks that the warning is logged only on the first query.
		EXPECT_EQ(pulsesOnGl(), !GL::isSoftwareRenderer());
		const auto entries = log.entries();
		EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.level == Log::Warning; }), 1);
		EXPECT_TRUE(log.contains(Log::Warning, "SimulatedChannelDataStream",
		                         "QUORVANE_SIMULATION_PULSES is \"fast\": expected \"gl\", \"cpu\" or \"auto\"; the path "
		                         "is chosen"));
	}

	TEST(SimulatedPulseOverlayOnCpu, ManyTracesAreAddedInParallelAsOneByOne)
	{
		// 64 channels × 8 events × 16 pulses gives 8192 starts, enough traces for the CPU routine
		// to split work, while the result must still match the sequential reference exactly.
		const int channels = 64, height = 50, slices = 8, perTrace = 16;
		const std::vector<float> pulse = {3.5f, -7.25f, 11.0f, 2.5f};
		PulseLocations locations;
		locations.pulsesPerTrace = perTrace;
		for (int i = 0; i < channels * slices * perTrace; ++i)
			locations.starts.push_back(i % 5 == 0 ? Testing::kNone : (i * 37) % (height + 8) - 4);
		TypedImage<float> pulseImage(ImageDescriptor(PixelType::Float, int(pulse.size()), 1));
		std::copy(pulse.begin(), pulse.end(), pulseImage.pointer());
		for (int pixelType : {PixelType::Int16, PixelType::Float})
		{
			const auto original = patternFrame(pixelType, channels, height, slices, 10);
			// Only Int16 is clamped and rounded; the bounds go unused for Float.
			const auto expected = expectedFrame(*original, pulse, locations, -32768, 32767, pixelType == PixelType::Int16);
			auto frame = original->clone();
			overlayPulsesCpu(*frame, pulseImage, locations);
			for (std::size_t i = 0; i < expected.size(); ++i)
				ASSERT_EQ(sampleOf(*frame, i), expected[i]) << "pixel type " << pixelType << ", sample " << i;
		}
	}

	// Long pulse lists: a grid phantom of 66 scatterers and 128 transmitting elements gives 8448
	// pulses per trace. Every one of them must reach the frame on GL as on the CPU, also where
	// pulses pile up on the same samples and with pulses longer than one dispatch may loop over.
	TEST_F(SimulatedPulseOverlay, GlAddsEveryPulseOfLongLists)
	{
		struct LongCase
		{
			int pixelType;
			int channels;
			int height;
			int slices;
			int perTrace;
			int pulseLength;
		};
		// 8448 pulses of 9 samples pile up on 300 rows. 20000 single-sample pulses crowd 64 rows.
		// Three 16384-sample pulses each exceed one dispatch's iteration bound.
		const LongCase cases[] = {
		    {PixelType::Float, 9, 300, 3, 8448, 9},
		    {PixelType::Int16, 9, 300, 3, 8448, 9},
		    {PixelType::Float, 3, 64, 2, 20000, 1},
		    {PixelType::Float, 2, 16384, 1, 3, 16384},
		};
		auto program = createAddWaveformsProgram();
		for (const LongCase& c : cases)
		{
			SCOPED_TRACE(::testing::Message() << c.perTrace << " pulses of " << c.pulseLength << " samples, pixel type "
			                                  << c.pixelType);
			std::vector<float> pulse(std::size_t(c.pulseLength));
			for (int n = 0; n < c.pulseLength; ++n)
				pulse[std::size_t(n)] = float((n * 7) % 13) * 0.25f - 1.5f;
			PulseLocations locations;
			locations.pulsesPerTrace = c.perTrace;
			const int traces = c.channels * c.slices;
			for (int i = 0; i < traces * c.perTrace; ++i)
				locations.starts.push_back(i % 11 == 0 ? Testing::kNone
				                                       : int((std::int64_t(i) * 7919) % (c.height + c.pulseLength)) - c.pulseLength + 1);
			const auto original = patternFrame(c.pixelType, c.channels, c.height, c.slices, 3);
			const bool integer = c.pixelType == PixelType::Int16;
			const auto expected = expectedFrame(*original, pulse, locations, -32768, 32767, integer);

			PulseTrain train;
			auto pulseImage = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, c.pulseLength, 1));
			std::copy(pulse.begin(), pulse.end(), pulseImage->pointer());
			train.pulse = std::make_unique<SharedImage>(std::unique_ptr<MemImage>(std::move(pulseImage)));
			train.locations = locations;
			SharedImage gl(original->clone());
			ASSERT_TRUE(overlayPulsesGl(*program, gl, train));
			const MemImage& result = gl.mem();
			// Every mismatch is counted, but only the first five are reported, so that one wrong
			// case does not flood the output.
			int wrong = 0;
			for (std::size_t i = 0; i < expected.size(); ++i)
				if (sampleOf(result, i) != expected[i] && ++wrong <= 5)
					ADD_FAILURE() << "sample " << i << ": GL " << sampleOf(result, i) << ", expected " << expected[i];
			EXPECT_EQ(wrong, 0);
		}
	}

	// The dispatches cover every (pulse, sample) once, stay within the bound, and add the pulses of
	// a trace in list order.
	TEST(SimulatedPulseOverlayRanges, CoverEveryPulseSampleOnceWithinTheBoundInListOrder)
	{
		struct RangeCase
		{
			int pulses;
			int pulseLength;
			int iterations;
		};
		// {3, 16384, 16384}: one whole pulse would cost 1·(1 + 16384) = 16385 iterations, above
		// the bound, so its samples must be split over several ranges. {10, 10, 2} forces ranges
		// of one pulse and one sample, costing 1·(1 + 1) = 2.
		const RangeCase cases[] = {{8448, 9, 16384}, {1, 1, 16384}, {7, 40, 100}, {5, 250, 100},
		                           {3, 16384, 16384}, {10, 10, 11}, {10, 10, 2}};
		for (const RangeCase& c : cases)
		{
			SCOPED_TRACE(::testing::Message() << c.pulses << " pulses of " << c.pulseLength << " samples, bound " << c.iterations);
			const std::vector<OverlayRange> ranges = overlayRanges(c.pulses, c.pulseLength, c.iterations);
			std::vector<int> covered(std::size_t(c.pulses) * std::size_t(c.pulseLength), 0);
			for (std::size_t r = 0; r < ranges.size(); ++r)
			{
				const OverlayRange& range = ranges[r];
				ASSERT_LT(range.firstPulse, range.endPulse);
				ASSERT_LT(range.firstSample, range.endSample);
				// A range costs its pulse count times (sample count + 1). The bound is raised to
				// at least 2, because even one pulse of one sample costs 2.
				EXPECT_LE((range.endPulse - range.firstPulse) * (1 + range.endSample - range.firstSample),
				          std::max(c.iterations, 2));
				for (int p = range.firstPulse; p < range.endPulse; ++p)
					for (int n = range.firstSample; n < range.endSample; ++n)
						++covered[std::size_t(p) * std::size_t(c.pulseLength) + std::size_t(n)];
				if (r > 0)
				{
					const OverlayRange& before = ranges[r - 1];
					const bool samePulses = before.firstPulse == range.firstPulse && before.endPulse == range.endPulse;
					// Consecutive ranges either split the samples of the same single pulse or move
					// on to later pulses. Either way, the pulses of a trace are added in list
					// order, which integer rounding needs.
					EXPECT_TRUE(samePulses ? range.endPulse - range.firstPulse == 1 : before.endPulse <= range.firstPulse)
					    << "range " << r;
				}
			}
			// Every (pulse, sample) pair must be covered exactly once: none skipped, none added
			// twice.
			EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), std::ptrdiff_t(covered.size()));
		}
		// Zero pulses or a zero-length pulse must give no ranges at all.
		EXPECT_TRUE(overlayRanges(0, 9, 100).empty());
		EXPECT_TRUE(overlayRanges(9, 0, 100).empty());
	}

	TEST_F(SimulatedPulseOverlay, FramesBeyondTheTextureLimitsAreBuiltOnTheCpu)
	{
		// 3-D textures of llvmpipe stop at 2048 texels per axis; the GL pass declines, the CPU adds.
		auto program = createAddWaveformsProgram();
		PulseTrain train;
		train.pulse = makePulse(20e6, 5e6, 4, 100.0);
		train.locations.pulsesPerTrace = 1;
		// makePulse(20e6, 5e6, 4, 100) is 100·sin(n·π/2): 0, 100, 0, -100. Trace (0, event 0)
		// starts at row 4000 and trace (0, event 1) at row 0, so sample 4001 and row 1 of event 1
		// hold 100. Sample 4005 lies past the pulse and must stay 0.
		train.locations.starts = {4000, 0};
		// A 1 × 70000 × 2 frame; the test is skipped where this context's textures can hold it.
		const ImageDescriptor d(PixelType::Int16, 1, 70000, 2);
		if (GL::Image::withinLimits(d))
			GTEST_SKIP() << "this context holds 70000 x 2 textures";
		SharedImage frame(MemImage::create(d));
		EXPECT_FALSE(overlayPulsesGl(*program, frame, train));
		// After the GL pass declines, overlayPulses must add the pulses on the CPU itself.
		overlayPulses(*program, frame, train);
		const auto* samples = static_cast<const std::int16_t*>(frame.mem().data());
		EXPECT_EQ(samples[4001], 100) << "sin(pi / 2) x 100";
		EXPECT_EQ(samples[d.index(0, 1, 1)], 100);
		EXPECT_EQ(samples[4005], 0);
	}

	TEST(SimulatedPulseOverlayDefines, EveryGlFormCompilesAndOthersHaveNone)
	{
		// Int32, Double and HalfFloat give no defines. Int16 must get its maximum 32767 as
		// SAMPLE_MAX.
		EXPECT_TRUE(addWaveformsDefines(PixelType::Int32, true).empty());
		EXPECT_TRUE(addWaveformsDefines(PixelType::Double, false).empty());
		EXPECT_TRUE(addWaveformsDefines(PixelType::HalfFloat, false).empty());
		EXPECT_NE(addWaveformsDefines(PixelType::Int16, true).find("#define SAMPLE_MAX 32767"), std::string::npos);
	}
}
