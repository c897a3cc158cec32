// GPU::IqDemodulation: reuse and rebuild of the uploaded carrier and taps, moves, the refused
// arguments with their exact messages, and inputs without a kernel.
#include "IqDemodulationReference.h"

#include "processing/gpu/IqDemodulation.h"

#include "support/EmptyImages.h"
#include "support/LogCapture.h"

#include <velquari/CUDA/Config.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Velquari::US::GPU
{
	namespace
	{
		using namespace Velquari::US::Testing;

		// fd / fs = 1/8 here, so the carrier repeats every 8 samples. The tests below use these
		// frequencies unless a case changes them.
		constexpr double kFs = 40e6;  // Hz
		constexpr double kFd = 5e6;   // Hz

		// The samples run along y (axis 1) and the lines along x, matching the axis 1 passed to
		// demodulate. The fixed seed 21 gives equal contents for equal sizes.
		SharedImage floatImage(int samples, int lines = 4)
		{
			return SharedImage(randomImage(PixelType::Float, {lines, samples, 1}, 1, 21, -1, 1));
		}

		/// The message of the std::invalid_argument that `f` throws, or "" when it throws none.
		template <class F>
		std::string invalidArgument(F&& f)
		{
			// Only std::invalid_argument is caught, so any other exception escapes and fails the
			// test instead of returning "".
			try
			{
				f();
			}
			catch (const std::invalid_argument& e)
			{
				return e.what();
			}
			return "";
		}

		TEST(IqDemodulationCacheTest, theSignalsAreBuiltOnceForRepeatedCalls)
		{
			const IqDemodulation demodulation;
			// A new object has uploaded nothing.
			EXPECT_EQ(demodulation.signals(), nullptr);
			const SharedImage image = floatImage(300);
			ASSERT_NE(demodulation.demodulate(image, kFs, kFd, 4, 1, 1.0, 101), nullptr);
			const auto first = demodulation.signals();
			ASSERT_NE(first, nullptr);
			// Only the line count changes (9 instead of 4). The input length along the axis is
			// still 300, so the key matches and the same signals object is kept.
			ASSERT_NE(demodulation.demodulate(floatImage(300, 9), kFs, kFd, 4, 1, 1.0, 101), nullptr);
			EXPECT_EQ(demodulation.signals(), first) << "same parameters and input length: no upload";

			// The stored key repeats the call's arguments: decimation 4, 101 taps, fs, fd and
			// cutoff factor 1.0.
			EXPECT_EQ(first->filterLength, 101);
			EXPECT_EQ(first->decimationFactor, 4);
			EXPECT_EQ(first->samplingFrequency, kFs);
			EXPECT_EQ(first->demodulationFrequency, kFd);
			EXPECT_EQ(first->cutoffFactor, 1.0);
		}

		TEST(IqDemodulationCacheTest, theUploadedSignalsAreTheCarrierAndTheLowPassTaps)
		{
			const IqDemodulation demodulation;
			ASSERT_NE(demodulation.demodulate(floatImage(257), kFs, kFd, 2, 1, 1.5, 31), nullptr);
			const auto signals = demodulation.signals();
			ASSERT_NE(signals, nullptr);

			// The carrier is as wide as the input length along the axis (257 here). It holds one
			// sample per input sample, with the real part in channel 0 and the imaginary part in
			// channel 1.
			const auto carrier = signals->carrier->convertToMem();
			ASSERT_EQ(carrier->descriptor().dimensions(), Eigen::Vector3i(257, 1, 1));
			ASSERT_EQ(carrier->descriptor().channels, 2);
			const auto& c = static_cast<const TypedImage<float>&>(*carrier);
			for (int i = 0; i < 257; ++i)
			{
				// 2 exp(-j 2 pi fd i / fs) in closed form; single-precision phases drift by about 1e-4.
				const double phase = 2 * M_PI * kFd * i / kFs;
				EXPECT_NEAR(c.at(i, 0, 0, 0), 2 * std::cos(phase), 1e-4) << "sample " << i;
				EXPECT_NEAR(c.at(i, 0, 0, 1), -2 * std::sin(phase), 1e-4) << "sample " << i;
			}

			const auto taps = signals->filter->convertToMem();
			ASSERT_EQ(taps->descriptor().dimensions(), Eigen::Vector3i(31, 1, 1));
			// The cutoff is the cutoff factor times fd, 1.5 * 5e6 = 7.5e6 Hz.
			const std::vector<float> expected = lowpassTaps(kFs, 1.5 * kFd, 31);
			const auto& t = static_cast<const TypedImage<float>&>(*taps);
			for (int i = 0; i < 31; ++i)
				EXPECT_NEAR(t.at(i, 0), expected[std::size_t(i)], 1e-7) << "tap " << i;
			// Index 15 is the middle of 31 taps, where the Hamming window is 0.54 + 0.46 = 1. The
			// tap is therefore 2 * 7.5e6 / 40e6 = 0.375.
			EXPECT_FLOAT_EQ(t.at(15, 0), float(2 * 1.5 * kFd / kFs)) << "the centre tap is 2 fc / fs";
		}

		TEST(IqDemodulationCacheTest, anyChangeOfTheKeyRebuildsBothSignals)
		{
			struct Change
			{
				const char* name;
				int samples, decimation, length;
				double fs, fd, cutoff;
			};
			const Change base{"", 300, 4, 101, kFs, kFd, 1.0};
			// Each entry differs from the base in exactly one key field, so every field is shown
			// to trigger a rebuild on its own.
			const Change changes[] = {{"input length", 301, 4, 101, kFs, kFd, 1.0},
			                          {"decimation factor", 300, 3, 101, kFs, kFd, 1.0},
			                          {"filter length", 300, 4, 51, kFs, kFd, 1.0},
			                          {"sampling frequency", 300, 4, 101, 20e6, kFd, 1.0},
			                          {"demodulation frequency", 300, 4, 101, kFs, 3e6, 1.0},
			                          {"cutoff factor", 300, 4, 101, kFs, kFd, 0.8}};
			for (const Change& change : changes)
			{
				// A new object for each change makes "before" always the base signals, not those
				// left by the previous change.
				const IqDemodulation demodulation;
				const auto run = [&](const Change& c) {
					return demodulation.demodulate(floatImage(c.samples), c.fs, c.fd, c.decimation, 1, c.cutoff, c.length);
				};
				ASSERT_NE(run(base), nullptr);
				const auto before = demodulation.signals();
				ASSERT_NE(run(change), nullptr) << change.name;
				const auto after = demodulation.signals();
				// Both uploads are replaced even when the changed field affects only one of them,
				// for example a new filter length also gives a new carrier.
				EXPECT_NE(after->carrier, before->carrier) << change.name;
				EXPECT_NE(after->filter, before->filter) << change.name;
				EXPECT_EQ(after->carrier->descriptor().width, change.samples) << change.name;
				EXPECT_EQ(after->filter->descriptor().width, change.length) << change.name;
			}
		}

		// NaN never compares equal to itself, so a key holding NaN never matches and each call
		// uploads again. The call itself still succeeds.
		TEST(IqDemodulationCacheTest, nanFrequenciesNeverMatchTheCache)
		{
			const IqDemodulation demodulation;
			const double nan = std::nan("");
			ASSERT_NE(demodulation.demodulate(floatImage(64), kFs, nan, 1, 1, 1.0, 11), nullptr);
			const auto first = demodulation.signals();
			ASSERT_NE(demodulation.demodulate(floatImage(64), kFs, nan, 1, 1, 1.0, 11), nullptr);
			EXPECT_NE(demodulation.signals(), first);
		}

		TEST(IqDemodulationCacheTest, movingHandsTheSignalsOverAndLeavesTheSourceWithout)
		{
			IqDemodulation source;
			ASSERT_NE(source.demodulate(floatImage(100), kFs, kFd, 2, 1, 1.0, 11), nullptr);
			const auto signals = source.signals();
			// Move construction takes over the signals pointer itself rather than a rebuilt copy.
			IqDemodulation moved(std::move(source));
			EXPECT_EQ(moved.signals(), signals);
			EXPECT_EQ(source.signals(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from state is specified

			IqDemodulation target;
			// The target first builds its own signals for 50 samples, and the move assignment
			// discards them.
			ASSERT_NE(target.demodulate(floatImage(50), kFs, kFd, 2, 1, 1.0, 11), nullptr);
			target = std::move(moved);
			EXPECT_EQ(target.signals(), signals);
			EXPECT_EQ(moved.signals(), nullptr);  // NOLINT(bugprone-use-after-move)

			// A moved-from object builds new signals on its next call.
			ASSERT_NE(moved.demodulate(floatImage(100), kFs, kFd, 2, 1, 1.0, 11), nullptr);
			EXPECT_NE(moved.signals(), nullptr);
		}

		TEST(IqDemodulationCacheTest, badAxesAndDecimationFactorsThrowTheirMessagesAndChangeNothing)
		{
			// Valid axes are 0 to 2. The {5, 0} case expects "Invalid axis", which shows the axis
			// is checked before the decimation factor.
			const struct
			{
				int axis, decimation;
				const char* message;
			} cases[] = {{-1, 1, "Invalid axis"},
			             {3, 1, "Invalid axis"},
			             {5, 0, "Invalid axis"},
			             {1, 0, "Decimation factor must be positive"},
			             {0, -4, "Decimation factor must be positive"}};
			const IqDemodulation demodulation;
			const SharedImage image = floatImage(100);
			ASSERT_NE(demodulation.demodulate(image, kFs, kFd, 2, 1, 1.0, 11), nullptr);
			const auto signals = demodulation.signals();
			for (const auto& c : cases)
			{
				EXPECT_EQ(invalidArgument([&] { demodulation.demodulate(image, kFs, kFd, c.decimation, c.axis, 1.0, 11); }),
				          c.message)
				    << "axis " << c.axis << ", D " << c.decimation;
				// A refused call leaves the cached signals untouched.
				EXPECT_EQ(demodulation.signals(), signals);
			}
		}

		TEST(IqDemodulationCacheTest, anEvenFilterLengthThrowsAndKeepsThePreviousSignals)
		{
			const IqDemodulation demodulation;
			const SharedImage image = floatImage(100);
			ASSERT_NE(demodulation.demodulate(image, kFs, kFd, 2, 1, 1.0, 11), nullptr);
			const auto signals = demodulation.signals();
			// Filter lengths must be odd, and the message includes the length given.
			EXPECT_EQ(invalidArgument([&] { demodulation.demodulate(image, kFs, kFd, 2, 1, 1.0, 100); }),
			          "Even filter length is not supported. Given length: 100");
			EXPECT_EQ(demodulation.signals(), signals);
		}

		// Unsupported pixel types do not throw. The call returns null and logs an error that
		// describes the image.
		TEST(IqDemodulationCacheTest, pixelTypesWithoutAKernelAreRefusedWithAMessage)
		{
			const struct
			{
				int pixelType;
				const char* message;
			} cases[] = {
			    {PixelType::Double, "Cannot IQ-demodulate double (5130), 1 channel, 4 x 8 x 1 pixels, spacing 1 x 1 x 1 "
			                        "mm: there are kernels for int16 and float samples only"},
			    {PixelType::HalfFloat, "Cannot IQ-demodulate half float (5131), 1 channel, 4 x 8 x 1 pixels, spacing 1 x "
			                           "1 x 1 mm: there are kernels for int16 and float samples only"},
			    {PixelType::UInt16, "Cannot IQ-demodulate uint16 (5123), 1 channel, 4 x 8 x 1 pixels, spacing 1 x 1 x 1 "
			                        "mm: there are kernels for int16 and float samples only"},
			    {PixelType::Int32, "Cannot IQ-demodulate int32 (5124), 1 channel, 4 x 8 x 1 pixels, spacing 1 x 1 x 1 "
			                       "mm: there are kernels for int16 and float samples only"}};
			const IqDemodulation demodulation;
			for (const auto& c : cases)
			{
				// A new capture for each case means each check sees only the messages of its own
				// call.
				Velquari::Testing::LogCapture log;
				const SharedImage image(MemImage::create(ImageDescriptor(c.pixelType, 4, 8, 1)));
				EXPECT_EQ(demodulation.demodulate(image, kFs, kFd, 2, 1, 1.0, 11), nullptr) << c.pixelType;
				EXPECT_TRUE(log.contains(Log::Error, "", c.message)) << c.pixelType;
			}
			// Nothing is uploaded for these images, so the pixel type is checked before any
			// signals are built.
			EXPECT_EQ(demodulation.signals(), nullptr) << "nothing is built for a refused image";
		}

		TEST(IqDemodulationCacheTest, anImageWithoutSamplesIsRefusedWithAMessage)
		{
			const IqDemodulation demodulation;
			for (const Velquari::Testing::StepPixelType& type : Velquari::Testing::kStepPixelTypes)
				for (const Velquari::Testing::EmptyShape& shape : Velquari::Testing::allEmptyShapes())
				{
					// Every combination of pixel type and empty shape is tried, and the trace
					// names the failing one.
					SCOPED_TRACE(::testing::Message() << type.name << ": " << shape);
					Velquari::Testing::LogCapture log;
					const SharedImage image(Velquari::Testing::emptyMemImage(shape, type.code));
					EXPECT_EQ(demodulation.demodulate(image, kFs, kFd, 2, 1, 1.0, 11), nullptr);
					EXPECT_TRUE(log.contains(Log::Error, "",
					                         "Cannot IQ-demodulate an image without samples: " +
					                             Velquari::Testing::emptyImageText(shape, type)));
				}
		}

		TEST(IqDemodulationCacheTest, concurrentCallsWithDifferentLengthsEachUseTheirOwnSignals)
		{
			// Each thread alternates between two lengths, so the signals are replaced while other
			// threads launch: every result must still equal the brute-force reference.
			const IqDemodulation demodulation;
			// The two lengths differ, so alternating between them changes the key and forces an
			// upload on almost every call.
			const int lengths[] = {120, 137};
			// The SharedImage objects are held through unique_ptr, so they keep their addresses
			// while the vector grows and the threads can share them.
			std::vector<std::unique_ptr<SharedImage>> images;
			std::vector<DemodulationReference> expected;
			for (int length : lengths)
			{
				images.push_back(std::make_unique<SharedImage>(randomImage(PixelType::Float, {3, length, 1}, 1, 4, -1, 1)));
				// The reference uses the same axis 1, D 3, cutoff 1.0 and 21 taps as the calls in
				// the threads. It is computed once, before any thread starts.
				expected.push_back(bruteForceDemodulation(images.back()->mem(), 1, kFs, kFd, 3, 1.0, 21));
			}
			std::atomic<int> mismatches{0};
			std::vector<std::thread> threads;
			for (int t = 0; t < 4; ++t)
				threads.emplace_back([&, t] {
					for (int round = 0; round < 20; ++round)
					{
						// Thread t starts on image t % 2 and switches every round. Four threads
						// running 20 rounds make 80 calls.
						const int which = (t + round) % 2;
						const auto result = demodulation.demodulate(*images[std::size_t(which)], kFs, kFd, 3, 1, 1.0, 21);
						// A null result also counts as a mismatch.
						if (!result)
						{
							++mismatches;
							continue;
						}
						const std::vector<double> actual = samplesOf(result->mem());
						const DemodulationReference& r = expected[std::size_t(which)];
						for (std::size_t k = 0; k < actual.size(); ++k)
							if (std::abs(actual[k] - r.iq[k]) > 2e-5 * r.scale[k] + 1e-6)
							{
								++mismatches;
								// Stopping at the first bad value counts each round at most once.
								break;
							}
					}
				});
			for (std::thread& thread : threads)
				thread.join();
			EXPECT_EQ(mismatches.load(), 0);
		}

#if VELQUARI_CUDA_CPU
		TEST(IqDemodulationCacheTest, aFailedLaunchIsReportedAndGivesNoImage)
		{
			// 64 * 65535 + 1 samples along z need 65536 blocks of 64 along z, one more than a grid holds.
			constexpr int samples = 64 * 65535 + 1;
			Velquari::Testing::LogCapture log;
			const IqDemodulation demodulation;
			const SharedImage image(MemImage::create(ImageDescriptor(PixelType::Float, 1, 1, samples)));
			EXPECT_EQ(demodulation.demodulate(image, kFs, kFd, 1, 2, 1.0, 3), nullptr);
			// The whole log is scanned for one entry with category CUDA that names the launch
			// error, whatever else was logged.
			bool reported = false;
			for (const auto& e : log.entries())
				reported |= e.level == Log::Error && e.category == "CUDA" &&
				            e.message.find("cudaErrorInvalidConfiguration") != std::string::npos;
			EXPECT_TRUE(reported);
		}
#endif
	}
}
