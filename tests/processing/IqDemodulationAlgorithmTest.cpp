// IqDemodulationAlgorithm: frequencies from the acquisition or the parameters, the fast-time axis
// from the layout, the decimated acquisition that travels with the data, refusals with their exact
// messages, the run over a set with progress and cancellation, and cache reuse.
#include "processing/IqDemodulationAlgorithm.h"

#include "model/ChannelData.h"
#include "processing/gpu/IqDemodulation.h"

#include "ProcessingTestSupport.h"
#include "support/IdleImageStream.h"
#include "support/LogCapture.h"
#include "support/PointScatterers.h"

#include <velquari/Core/Properties.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/Progress.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/StreamAlgorithmExecutor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Velquari::US
{
	namespace
	{
		using Velquari::Testing::LogCapture;
		using namespace Velquari::US::Testing;
		using Axis = ChannelDataLayout::Axis;

		// Log category under which every expected error and warning of the algorithm is searched,
		// so a matching message logged elsewhere does not count.
		constexpr const char* kCategory = "IqDemodulationAlgorithm";
		constexpr double kFs = 40e6;  // Hz, receive sampling frequency of the test acquisitions
		// With kFs at 40 MHz, half the sampling rate is 20 MHz. That keeps this 5 MHz carrier well
		// inside the allowed range, which the refusal cases at and above that bound build on.
		constexpr double kFd = 5e6;   // Hz, their pulse frequency

		/// Plane waves on 32 elements, sampled at `fs`.
		FrameAcquisition acquisitionAt(double fs, int events = 3)
		{
			// Only the sampling frequency and the end depth are changed from the frame parameters.
			// Frames at other rates (30 MHz, 20 MHz) come from here too, so tests can tell their
			// decimated acquisitions apart.
			FrameParameters p = frameParameters(EventType::PlaneWave, events, 32);
			p.receiveSamplingFrequency = fs;
			p.endDepth = 12;
			return FrameAcquisition(Transducer::createLinear(32, 0.3), p);
		}

		/// Random channel data [channels][samples][events] of `acquisition` in `layout`.
		std::unique_ptr<MemImage> randomChannelData(const FrameAcquisition& acquisition, int pixelType,
		                                            const ChannelDataLayout& layout, unsigned seed)
		{
			// packVec puts channels, samples and events onto the x, y, z extents the layout gives
			// them, so one acquisition yields differently shaped images for different layouts.
			// With the default layout the samples land on y, which is why axis 1 is expected when
			// no layout is given.
			const Eigen::Vector3i d = layout.packVec(channelCount(acquisition), sampleCount(acquisition),
			                                         int(acquisition.events().size()));
			auto image = MemImage::create(ImageDescriptor(pixelType, d.x(), d.y(), d.z()));
			// The seed is the frame index plus 100 in channelDataSet, so frames differ from one
			// another yet repeat across runs. That keeps the byte-wise comparisons with the direct
			// demodulation deterministic.
			std::mt19937 generator(seed);
			std::uniform_real_distribution<double> value(-1000, 1000);
			for (std::size_t i = 0; i < image->descriptor().pixelCount(); ++i)
			{
				// Only Int16 and Float get random values. Any other type, such as the Double used
				// to provoke a refusal, keeps whatever the allocation holds.
				if (pixelType == PixelType::Int16)
					static_cast<std::int16_t*>(image->data())[i] = std::int16_t(std::lround(value(generator)));
				else if (pixelType == PixelType::Float)
					static_cast<float*>(image->data())[i] = float(value(generator));
			}
			return image;
		}

		// The defaults give int16 frames that each carry their own acquisition and a default
		// layout. Tests switch these off to model sets whose descriptions sit on the set's list
		// only.
		struct SetOptions
		{
			int pixelType = PixelType::Int16;
			/// Put into every frame's list when set.
			std::optional<ChannelDataLayout> layout = ChannelDataLayout();
			/// The acquisitions go to the frames' lists; else to the set's list only.
			bool acquisitionPerFrame = true;
			/// The layout goes to the frames' lists; else to the set's list only.
			bool layoutPerFrame = true;
		};

		/// A channel-data set (kind 2, modality 4), frame i of `acquisitions[i]`.
		std::unique_ptr<SharedImageSet> channelDataSet(const std::vector<FrameAcquisition>& acquisitions,
		                                               const SetOptions& options = {})
		{
			// These kind and modality values are the ones createCompatible accepts; the
			// compatibility test shows that changing either one gets the set rejected.
			auto set = std::make_unique<SharedImageSet>();
			set->setKind(2);
			set->setModality(4);
			for (std::size_t i = 0; i < acquisitions.size(); ++i)
			{
				// Without a layout option the data is still generated in the default layout, which
				// is why the no-layout case expects fast time on y.
				const ChannelDataLayout layout = options.layout.value_or(ChannelDataLayout());
				set->add(std::make_shared<SharedImage>(
				    randomChannelData(acquisitions[i], options.pixelType, layout, 100u + unsigned(i))));
				// When acquisitions are not per frame, only the first one reaches the set's list.
				// Callers pass identical acquisitions in that case, so the set's single
				// acquisition describes every frame.
				if (options.acquisitionPerFrame)
					set->components(int(i)).add(std::make_unique<FrameAcquisition>(acquisitions[i]));
				else if (i == 0)
					set->components().add(std::make_unique<FrameAcquisition>(acquisitions[i]));
				// The layout follows the same rule: it goes to each frame, or once to the set from
				// frame 0, or nowhere when the option is empty.
				if (options.layout && options.layoutPerFrame)
					set->components(int(i)).add(std::make_unique<ChannelDataLayout>(*options.layout));
				else if (options.layout && i == 0)
					set->components().add(std::make_unique<ChannelDataLayout>(*options.layout));
			}
			return set;
		}

		// Returns null unless the algorithm produced exactly one output. take moves that output
		// out of the list, so the returned pointer owns the set.
		std::unique_ptr<SharedImageSet> takeSet(IqDemodulationAlgorithm& algorithm)
		{
			OwningDataList output = algorithm.takeOutput();
			if (output.size() != 1)
				return nullptr;
			return std::unique_ptr<SharedImageSet>(dynamic_cast<SharedImageSet*>(output.take(0).release()));
		}

		/// Whether two images hold the same descriptor and bytes.
		bool sameSamples(const SharedImage& a, const SharedImage& b)
		{
			// Exact byte equality, with no tolerance. The algorithm and the direct call must use
			// the same demodulator with the same settings, so any difference in frequency,
			// decimation or axis shows up here.
			const MemImage& x = a.mem();
			const MemImage& y = b.mem();
			return x.descriptor() == y.descriptor() && x.byteSize() == y.byteSize() &&
			       std::memcmp(x.data(), y.data(), x.byteSize()) == 0;
		}

		/// The demodulator's own result for the algorithm's fixed filter.
		std::shared_ptr<SharedImage> direct(const SharedImage& image, double fs, double fd, int decimation, int axis)
		{
			// A fresh demodulator is built for each call, so the result does not depend on the
			// algorithm's cached signals. The fixed 1.0 and 101 match the cutoff factor and filter
			// length that the signals test reads back from the algorithm.
			const GPU::IqDemodulation demodulation;
			return demodulation.demodulate(image, fs, fd, decimation, axis, 1.0, 101);
		}

		/// Brute-force demodulation in double along the layout's fast time, independent of the
		/// demodulator: each trace mixed with 2 exp(-2 pi i fd t), t = sample / fs, correlated with
		/// the 101 Hamming-windowed taps of the ideal low-pass at fd (samples beyond the trace are
		/// zero), every D-th output kept. Returns I and Q per output sample in the input's memory
		/// order with fast time shortened to ceil(n / D), and beside each the scale of its error in
		/// single precision: the magnitudes of its terms, each weighted by 1 + its carrier phase
		/// (a phase of single precision is off by about its size times 2^-24).
		struct Demodulated
		{
			// Dimensions are in the input's axis order with fast time shortened. iq and scale are
			// indexed x fastest, then y, then z, like a dense image of these dimensions.
			Eigen::Vector3i dimensions;
			std::vector<std::complex<double>> iq;
			std::vector<double> scale;
		};
		Demodulated bruteForce(const MemImage& input, const ChannelDataLayout& layout, double fs, double fd, int D)
		{
			constexpr double pi = 3.14159265358979323846;
			constexpr int kTaps = 101;
			std::vector<double> taps(kTaps);
			for (int k = 0; k < kTaps; ++k)
			{
				// m runs from -50 to 50, which centres the kernel on tap 50 so the filter adds no
				// delay.
				const double m = k - (kTaps - 1) / 2.0;
				// This is the ideal low-pass with cutoff fd, sin(2 pi fd/fs m) / (pi m), whose
				// limit at m = 0 is 2 fd/fs. With fd = 5 MHz and fs = 40 MHz the centre tap is
				// 0.25.
				const double ideal = m == 0 ? 2 * fd / fs : std::sin(2 * pi * fd / fs * m) / (pi * m);
				// Hamming window 0.54 - 0.46 cos(2 pi k / 100): it is 0.08 at k = 0 and k = 100,
				// and 1 at the centre k = 50.
				taps[std::size_t(k)] = ideal * (0.54 - 0.46 * std::cos(2 * pi * k / (kTaps - 1)));
			}
			const ImageDescriptor& d = input.descriptor();
			// Reads the sample at (x, y, z) through the descriptor's index. Any type that is not
			// float is read as int16, which covers the two types these tests feed in.
			const auto sample = [&](const Eigen::Vector3i& at) {
				const std::size_t i = d.index(at.x(), at.y(), at.z());
				return d.pixelType == PixelType::Float ? double(static_cast<const float*>(input.data())[i])
				                                       : double(static_cast<const std::int16_t*>(input.data())[i]);
			};
			// unpackVec turns the image extents back into channels, samples and events for this
			// layout. For the layout (FastTime, Channels, SlowTime), for example, the sample count
			// comes from x.
			const auto [channels, n, events] = layout.unpackVec(d.dimensions());
			// Ceiling division: with n = 10 and D = 3, outputs j = 0..3 sit on samples 0, 3, 6 and
			// 9, so 4 are kept.
			const int kept = (n + D - 1) / D;
			Demodulated r;
			r.dimensions = layout.packVec(channels, kept, events);
			r.iq.resize(std::size_t(r.dimensions.prod()));
			r.scale.resize(r.iq.size());
			for (int e = 0; e < events; ++e)
				for (int c = 0; c < channels; ++c)
					for (int j = 0; j < kept; ++j)
					{
						std::complex<double> sum = 0;
						double scale = 0;
						for (int k = 0; k < kTaps; ++k)
						{
							// s is the input sample under tap k for output j, namely j D shifted
							// back by 50, so tap 50 sits on sample j D. For example, j = 2 with D
							// = 3 spans samples -44 to 56.
							const int s = j * D + k - kTaps / 2;
							// Taps that fall outside the trace add nothing, which is the same as
							// padding the trace with zeros at both ends.
							if (s < 0 || s >= n)
								continue;
							// Mixing by exp(-2 pi i fd t) moves the carrier to zero frequency. The
							// factor 2 makes up for the half of the real signal's energy that sat
							// at -fd and is now removed by the low-pass.
							const std::complex<double> term =
							    sample(layout.packVec(c, s, e)) * 2.0 * std::polar(1.0, -2 * pi * fd * s / fs) * taps[std::size_t(k)];
							sum += term;
							// The weight grows with the carrier phase because a single-precision
							// phase carries error in proportion to its size. At s = 400 with 5 and
							// 40 MHz the phase is 100 pi, about 314, so this term weighs about 315
							// times its magnitude.
							scale += std::abs(term) * (1 + 2 * pi * fd * s / fs);
						}
						const Eigen::Vector3i out = layout.packVec(c, j, e);
						// Linear index with x fastest, the order of a dense MemImage with the
						// output's dimensions.
						const std::size_t o = (std::size_t(out.z()) * r.dimensions.y() + out.y()) * r.dimensions.x() + out.x();
						r.iq[o] = sum;
						r.scale[o] = scale;
					}
			return r;
		}

		/// Compares a float IQ image with the brute-force demodulation: each of I and Q within
		/// 2^-23 of its error scale.
		void expectDemodulated(const MemImage& actual, const Demodulated& expected, const std::string& what)
		{
			// Shape, channel count and type must match before the loop, since the loop indexes the
			// raw data by the expected size.
			ASSERT_EQ(actual.descriptor().dimensions(), expected.dimensions) << what;
			ASSERT_EQ(actual.descriptor().channels, 2) << what;
			ASSERT_EQ(actual.descriptor().pixelType, PixelType::Float) << what;
			const auto* iq = static_cast<const float*>(actual.data());
			int failures = 0;
			for (std::size_t o = 0; o < expected.iq.size(); ++o)
			{
				// 2^-23 times the error scale is about one float rounding step of the summed
				// magnitudes; the added 1e-6 lets outputs with a scale of zero pass. For example,
				// a scale of 8.4e6 allows an error of about 1.
				const double tolerance = std::ldexp(expected.scale[o], -23) + 1e-6;
				const std::complex<double> got(iq[2 * o], iq[2 * o + 1]);
				// failures counts every mismatch, but only the first five are reported, so a
				// broken run stays readable and the final check still gives the total.
				if (!(std::abs(got.real() - expected.iq[o].real()) <= tolerance &&
				      std::abs(got.imag() - expected.iq[o].imag()) <= tolerance) &&
				    failures++ < 5)
					ADD_FAILURE() << what << ": sample " << o << " is " << got << ", expected " << expected.iq[o];
			}
			EXPECT_EQ(failures, 0) << what;
		}

		// A refusal is a null image with an empty component list, plus the given message logged as
		// an error under the algorithm's category.
		void expectRefused(const SequentialImageProcessor::Result& result, const LogCapture& log, const std::string& message)
		{
			EXPECT_EQ(result.first, nullptr);
			EXPECT_TRUE(result.second.empty());
			EXPECT_TRUE(log.contains(Log::Error, kCategory, message)) << "expected: " << message;
		}

		TEST(IqDemodulationAlgorithmTest, registersItsThreeParametersWithAttributes)
		{
			// A null input is enough to inspect and configure the parameters; nothing is computed
			// in this test.
			IqDemodulationAlgorithm algorithm(nullptr);
			std::vector<std::string> names;
			for (const ParameterBase* p : algorithm.parameters())
				names.push_back(p->name());
			// The three names and their order are part of what the test checks.
			EXPECT_EQ(names, (std::vector<std::string>{"samplingFrequency", "demodulationFrequency", "decimationFactor"}));
			// Both frequencies start unset, so they are taken from the acquisition, and decimation
			// starts at 1.
			EXPECT_FALSE(algorithm.samplingFrequency.value().has_value());
			EXPECT_FALSE(algorithm.demodulationFrequency.value().has_value());
			EXPECT_EQ(algorithm.decimationFactor.value(), 1);

			Properties p;
			algorithm.configuration(&p);
			using Attributes = std::vector<std::pair<std::string, std::string>>;
			// An unset frequency writes as empty text.
			EXPECT_EQ(p.paramText("samplingFrequency"), "");
			EXPECT_EQ(p.paramAttributes("samplingFrequency"),
			          (Attributes{{"suffix", "MHz"}, {"decimals", "3"}, {"min", "0.01"}, {"max", "200"}}));
			EXPECT_EQ(p.paramText("demodulationFrequency"), "");
			EXPECT_EQ(p.paramAttributes("demodulationFrequency"),
			          (Attributes{{"suffix", "MHz"}, {"decimals", "3"}, {"min", "0.01"}, {"max", "50"}}));
			EXPECT_EQ(p.paramText("decimationFactor"), "1");
			EXPECT_EQ(p.paramAttributes("decimationFactor"), (Attributes{{"default", "1"}, {"min", "1"}, {"max", "20"}}));

			Properties changed;
			changed.setParam("samplingFrequency", std::optional<double>(25e6));
			changed.setParam("demodulationFrequency", std::optional<double>(3.5e6));
			changed.setParam("decimationFactor", 3);
			algorithm.configure(&changed);
			// Stored in hertz, kept in MHz.
			EXPECT_EQ(algorithm.samplingFrequency.value(), std::optional<double>(25));
			EXPECT_EQ(algorithm.demodulationFrequency.value(), std::optional<double>(3.5));
			EXPECT_EQ(algorithm.decimationFactor.value(), 3);

			Properties cleared;
			cleared.setParam("samplingFrequency", std::optional<double>());
			// Writing an empty optional clears the stored frequency, which hands it back to the
			// acquisition.
			algorithm.configure(&cleared);
			EXPECT_FALSE(algorithm.samplingFrequency.value().has_value());
		}

		TEST(IqDemodulationAlgorithmTest, channelDataIsDemodulatedAtItsOwnFrequenciesAndCarriesTheDecimatedAcquisition)
		{
			const FrameAcquisition acquisition = acquisitionAt(kFs);
			const auto set = channelDataSet({acquisition, acquisition});
			IqDemodulationAlgorithm algorithm(set.get());
			// Decimation 4 turns the 40 MHz rate into 10 MHz in the acquisition carried with each
			// frame.
			algorithm.decimationFactor = 4;
			algorithm.compute();
			ASSERT_EQ(algorithm.status(), Algorithm::Success);
			const auto output = takeSet(algorithm);
			ASSERT_NE(output, nullptr);
			EXPECT_EQ(output->modality(), 4);
			EXPECT_EQ(output->kind(), 2);
			ASSERT_EQ(output->size(), 2);

			const int n = sampleCount(acquisition);
			// The decimated length is ceil(n / 4); for example, n = 401 gives 101.
			const int m = (n + 3) / 4;
			for (int i = 0; i < 2; ++i)
			{
				const SharedImage& image = *output->get(i);
				EXPECT_EQ(image.descriptor().channels, 2);
				EXPECT_EQ(image.descriptor().pixelType, PixelType::Int16);
				EXPECT_EQ(image.descriptor().dimensions(),
				          Eigen::Vector3i(channelCount(acquisition), m, int(acquisition.events().size())));
				// Axis 1 is y, where the default layout puts fast time.
				const auto expected = direct(*set->get(i), kFs, kFd, 4, 1);
				ASSERT_NE(expected, nullptr);
				EXPECT_TRUE(sameSamples(image, *expected)) << "frame " << i;

				const DataComponentList& list = output->components(i);
				ASSERT_TRUE(isChannelData(list));
				const FrameAcquisition& decimated = getFrameAcquisition(list);
				ASSERT_EQ(decimated.events().size(), acquisition.events().size());
				for (std::size_t e = 0; e < decimated.events().size(); ++e)
				{
					const PulseEchoEvent::Receive& before = acquisition.events()[e].receive;
					const PulseEchoEvent::Receive& after = decimated.events()[e].receive;
					EXPECT_EQ(after.samplingFrequency, 10e6) << "event " << e;
					// The receive window's start and end times are kept; only the sampling
					// frequency is divided.
					EXPECT_EQ(after.startTime, before.startTime) << "event " << e;
					EXPECT_EQ(after.endTime, before.endTime) << "event " << e;
					// Output sample j lies at startTime + j / (fs / 4): the decimated samples cover
					// the receive window to within one decimated period.
					const double last = after.startTime + (m - 1) / after.samplingFrequency;
					EXPECT_LT(last, before.endTime + 1 / before.samplingFrequency) << "event " << e;
					EXPECT_GE(last, after.endTime - 1 / after.samplingFrequency) << "event " << e;
				}
				EXPECT_EQ(list.findComponent<ChannelDataLayout>() != nullptr, true) << "the layout travels along";
			}
		}

		TEST(IqDemodulationAlgorithmTest, withoutDecimationTheComponentsArePlainCopies)
		{
			const auto set = channelDataSet({acquisitionAt(kFs)});
			IqDemodulationAlgorithm algorithm(set.get());
			// Decimation 1 leaves the acquisition as it was, so the components come back equal to
			// the input's and the fast-time extent (height) is unchanged.
			const auto [image, components] = algorithm.processImage(set->get(0), set->components(0));
			ASSERT_NE(image, nullptr);
			EXPECT_TRUE(components == set->components(0));
			EXPECT_EQ(image->descriptor().height, set->get(0)->descriptor().height);
		}

		TEST(IqDemodulationAlgorithmTest, theDecimationOfTheLastRunIsTheOneApplied)
		{
			const auto set = channelDataSet({acquisitionAt(kFs)});
			IqDemodulationAlgorithm algorithm(set.get());
			// Going 2, 4 and then back to 2 checks that each compute applies the current factor
			// rather than one left over from an earlier run.
			for (int factor : {2, 4, 2})
			{
				algorithm.decimationFactor = factor;
				algorithm.compute();
				ASSERT_EQ(algorithm.status(), Algorithm::Success);
				const auto output = takeSet(algorithm);
				ASSERT_NE(output, nullptr);
				for (const PulseEchoEvent& e : getFrameAcquisition(output->components(0)).events())
					EXPECT_EQ(e.receive.samplingFrequency, kFs / factor) << "D = " << factor;
			}
		}

		TEST(IqDemodulationAlgorithmTest, parametersReplaceTheAcquisitionsFrequenciesInHertz)
		{
			const struct
			{
				const char* name;
				std::optional<double> fs, fd;
				double expectedFs, expectedFd;
			} cases[] = {{"neither", {}, {}, kFs, kFd},
			             {"demodulation only", {}, 3e6, kFs, 3e6},
			             {"sampling only", 30e6, {}, 30e6, kFd},
			             {"both", 30e6, 3e6, 30e6, 3e6},
			             {"demodulation just below half the sampling frequency", {}, 19.99e6, kFs, 19.99e6}};
			// The single initializer sets only the pixel type to Float; the other options keep
			// their defaults.
			const auto set = channelDataSet({acquisitionAt(kFs)}, {PixelType::Float});
			for (const auto& c : cases)
			{
				IqDemodulationAlgorithm algorithm(set.get());
				// Values above the MHz ranges are taken as hertz, as a later test shows, so 30e6
				// here means 30 MHz.
				algorithm.samplingFrequency = c.fs;
				algorithm.demodulationFrequency = c.fd;
				algorithm.decimationFactor = 2;
				const auto result = algorithm.processImage(set->get(0), set->components(0));
				ASSERT_NE(result.first, nullptr) << c.name;
				const auto expected = direct(*set->get(0), c.expectedFs, c.expectedFd, 2, 1);
				EXPECT_TRUE(sameSamples(*result.first, *expected)) << c.name;
				// The acquisition's own rate is the one divided, whatever rate was demodulated with.
				EXPECT_EQ(getFrameAcquisition(result.second).events()[0].receive.samplingFrequency, kFs / 2) << c.name;
			}
		}

		TEST(IqDemodulationAlgorithmTest, fastTimeIsTheLayoutsFastTimeAxisAndYWithoutLayout)
		{
			const struct
			{
				const char* name;
				std::optional<ChannelDataLayout> layout;
				int axis;
			} cases[] = {{"no layout", std::nullopt, 1},
			             {"default", ChannelDataLayout(), 1},
			             {"fast time on x", ChannelDataLayout(Axis::FastTime, Axis::Channels, Axis::SlowTime), 0},
			             {"fast time on z", ChannelDataLayout(Axis::Channels, Axis::SlowTime, Axis::FastTime), 2}};
			// Axes 0, 1 and 2 are x, y and z. The demodulator must filter along whichever extent
			// the layout gives fast time, and along y when there is no layout.
			for (const auto& c : cases)
			{
				SetOptions options;
				options.layout = c.layout;
				const auto set = channelDataSet({acquisitionAt(kFs)}, options);
				IqDemodulationAlgorithm algorithm(set.get());
				algorithm.decimationFactor = 3;
				const auto result = algorithm.processImage(set->get(0), set->components(0));
				ASSERT_NE(result.first, nullptr) << c.name;
				const auto expected = direct(*set->get(0), kFs, kFd, 3, c.axis);
				EXPECT_TRUE(sameSamples(*result.first, *expected)) << c.name;
			}
		}

		TEST(IqDemodulationAlgorithmTest, aLayoutWithoutFastTimeThrowsInvalidAxis)
		{
			SetOptions options;
			// SlowTime appears twice and FastTime not at all. processImage throws invalid_argument
			// instead of returning a refusal, and compute passes the throw on while still setting
			// Error and leaving no output.
			options.layout = ChannelDataLayout(Axis::Channels, Axis::SlowTime, Axis::SlowTime);
			const auto set = channelDataSet({acquisitionAt(kFs)}, options);
			IqDemodulationAlgorithm algorithm(set.get());
			try
			{
				algorithm.processImage(set->get(0), set->components(0));
				ADD_FAILURE() << "no exception";
			}
			catch (const std::invalid_argument& e)
			{
				EXPECT_STREQ(e.what(), "Invalid axis");
			}
			EXPECT_THROW(algorithm.compute(), std::invalid_argument);
			EXPECT_EQ(algorithm.status(), Algorithm::Error);
			EXPECT_TRUE(algorithm.takeOutput().empty());
		}

		TEST(IqDemodulationAlgorithmTest, dataWithoutAnAcquisitionNeedsBothFrequencies)
		{
			SetOptions options;
			options.pixelType = PixelType::Float;
			auto set = channelDataSet({acquisitionAt(kFs)}, options);
			// Removing the acquisition makes the frame non-channel data, so both frequencies must
			// come from the parameters.
			set->components(0).removeComponent<FrameAcquisition>();
			// given = 0 sets neither frequency, 1 sets only sampling and 2 only demodulation. Each
			// must fail with the same two errors, the second naming image 0 of 1.
			for (int given = 0; given < 3; ++given)
			{
				LogCapture log;
				IqDemodulationAlgorithm algorithm(set.get());
				if (given == 1)
					algorithm.samplingFrequency = kFs;
				if (given == 2)
					algorithm.demodulationFrequency = kFd;
				algorithm.compute();
				EXPECT_EQ(algorithm.status(), Algorithm::Error);
				EXPECT_TRUE(algorithm.takeOutput().empty());
				EXPECT_TRUE(log.contains(Log::Error, kCategory,
				                         "Sampling frequency and demodulation frequency must be set for non-channel data"));
				EXPECT_TRUE(log.contains(Log::Error, kCategory, "Error while filtering image 0of1"));
			}

			IqDemodulationAlgorithm algorithm(set.get());
			algorithm.samplingFrequency = 30e6;
			algorithm.demodulationFrequency = 4e6;
			algorithm.decimationFactor = 2;
			const auto result = algorithm.processImage(set->get(0), set->components(0));
			ASSERT_NE(result.first, nullptr);
			// With both frequencies set, the result matches the direct demodulation. The
			// components stay unchanged because there is no acquisition to decimate.
			EXPECT_TRUE(sameSamples(*result.first, *direct(*set->get(0), 30e6, 4e6, 2, 1)));
			EXPECT_TRUE(result.second == set->components(0)) << "nothing to decimate in the components";
		}

		TEST(IqDemodulationAlgorithmTest, anAcquisitionOfTheSetOnlyGivesEveryFrameItsFrequencies)
		{
			// As files keep it: one acquisition on the set, none on the frames.
			SetOptions options;
			options.acquisitionPerFrame = false;
			const auto set = channelDataSet({acquisitionAt(kFs), acquisitionAt(kFs)}, options);
			const struct
			{
				const char* name;
				std::optional<double> fs, fd;
				double expectedFs, expectedFd;
			} cases[] = {
			    {"the acquisition's frequencies", std::nullopt, std::nullopt, kFs, kFd},
			    {"the parameters' frequencies", 30e6, 4e6, 30e6, 4e6},
			    {"a demodulation frequency of the user's", std::nullopt, 4e6, kFs, 4e6},
			};
			for (const auto& c : cases)
			{
				SCOPED_TRACE(c.name);
				LogCapture log;
				IqDemodulationAlgorithm algorithm(set.get());
				algorithm.samplingFrequency = c.fs;
				algorithm.demodulationFrequency = c.fd;
				algorithm.decimationFactor = 4;
				algorithm.compute();
				ASSERT_EQ(algorithm.status(), Algorithm::Success);
				// No warning is expected even though the frames carry no acquisition of their own.
				EXPECT_EQ(log.count(Log::Warning), 0);
				const auto output = takeSet(algorithm);
				ASSERT_NE(output, nullptr);
				ASSERT_EQ(output->size(), 2);
				for (int i = 0; i < 2; ++i)
				{
					EXPECT_TRUE(sameSamples(*output->get(i), *direct(*set->get(i), c.expectedFs, c.expectedFd, 4, 1))) << i;
					// The set's acquisition, decimated, describes the frames; they get none of their own.
					EXPECT_FALSE(isChannelData(output->components(i))) << i;
					// isChannelData with the set and an index looks past the frame's empty list to
					// the set's, where the decimated acquisition lives.
					ASSERT_TRUE(isChannelData(*output, i));
					for (const PulseEchoEvent& e : getFrameAcquisition(*output, i).events())
						EXPECT_EQ(e.receive.samplingFrequency, kFs / 4);
				}
			}
			// The input keeps its own state: frames still have no acquisition and the set's
			// acquisition is still at 40 MHz, so compute does not write into the input.
			EXPECT_FALSE(isChannelData(set->components(0)));
			EXPECT_EQ(getFrameAcquisition(set->components()).events()[0].receive.samplingFrequency, kFs)
			    << "the input is untouched";
		}

		TEST(IqDemodulationAlgorithmTest, aLayoutOfTheSetOnlyGivesEveryFrameItsFastTimeAxis)
		{
			// As files keep them: the acquisition and the layout on the set, none on the frames.
			const struct
			{
				const char* name;
				ChannelDataLayout layout;
				int decimation;
			} cases[] = {
			    {"samples, channels, events; D = 3", ChannelDataLayout(Axis::FastTime, Axis::Channels, Axis::SlowTime), 3},
			    {"samples, channels, events; D = 1", ChannelDataLayout(Axis::FastTime, Axis::Channels, Axis::SlowTime), 1},
			    {"channels, events, samples; D = 2", ChannelDataLayout(Axis::Channels, Axis::SlowTime, Axis::FastTime), 2},
			};
			for (const auto& c : cases)
			{
				SCOPED_TRACE(c.name);
				SetOptions options;
				options.pixelType = PixelType::Float;
				options.layout = c.layout;
				options.acquisitionPerFrame = false;
				options.layoutPerFrame = false;
				const auto set = channelDataSet({acquisitionAt(kFs), acquisitionAt(kFs)}, options);
				// Guards the premise: if the layout had reached the frame, the set-level fallback
				// would go untested.
				ASSERT_EQ(set->components(0).findComponent<ChannelDataLayout>(), nullptr);
				IqDemodulationAlgorithm algorithm(set.get());
				algorithm.decimationFactor = c.decimation;
				algorithm.compute();
				ASSERT_EQ(algorithm.status(), Algorithm::Success);
				const auto output = takeSet(algorithm);
				ASSERT_NE(output, nullptr);
				ASSERT_EQ(output->size(), 2);
				for (int i = 0; i < 2; ++i)
				{
					// The brute-force reference takes the case's layout directly, so filtering
					// along the wrong axis shows up as a wrong shape or wrong values.
					expectDemodulated(output->get(i)->mem(),
					                  bruteForce(set->get(i)->mem(), c.layout, kFs, kFd, c.decimation),
					                  "frame " + std::to_string(i));
					// The set keeps describing the frames; they get nothing lent to them.
					EXPECT_EQ(output->components(i).findComponent<ChannelDataLayout>(), nullptr);
					EXPECT_FALSE(isChannelData(output->components(i)));
				}
				// The output set's own list keeps the layout, so later steps still know the axes.
				const auto* layout = output->components().findComponent<ChannelDataLayout>();
				ASSERT_NE(layout, nullptr);
				EXPECT_EQ(*layout, c.layout);
			}
		}

		TEST(IqDemodulationAlgorithmTest, aFramesOwnLayoutGoesBeforeTheSets)
		{
			SetOptions options;
			options.pixelType = PixelType::Float;
			options.layout = ChannelDataLayout(Axis::FastTime, Axis::Channels, Axis::SlowTime);
			auto set = channelDataSet({acquisitionAt(kFs)}, options);
			// The set gets the opposite layout, with fast time on z. The frame's own layout, with
			// fast time on x, must win both for filtering and for the layout carried by the output
			// frame.
			set->components().add(std::make_unique<ChannelDataLayout>(Axis::Channels, Axis::SlowTime, Axis::FastTime));
			IqDemodulationAlgorithm algorithm(set.get());
			algorithm.decimationFactor = 2;
			algorithm.compute();
			ASSERT_EQ(algorithm.status(), Algorithm::Success);
			const auto output = takeSet(algorithm);
			ASSERT_NE(output, nullptr);
			expectDemodulated(output->get(0)->mem(), bruteForce(set->get(0)->mem(), *options.layout, kFs, kFd, 2),
			                  "the frame's layout");
			ASSERT_NE(output->components(0).findComponent<ChannelDataLayout>(), nullptr);
			EXPECT_EQ(*output->components(0).findComponent<ChannelDataLayout>(), *options.layout);
		}

		TEST(IqDemodulationAlgorithmTest, frequenciesAreInMegahertzAndValuesAboveTheirRangeInHertz)
		{
			const auto set = channelDataSet({acquisitionAt(kFs)}, {PixelType::Float});
			const struct
			{
				const char* name;
				double fs, fd;        ///< as set in code
				double expectedFs, expectedFd;  ///< Hz
			} cases[] = {
			    {"MHz", 30, 4, 30e6, 4e6},
			    {"Hz", 30e6, 4e6, 30e6, 4e6},
			    {"the ends of the MHz ranges", 200, 50, 200e6, 50e6},
			    {"just above them: Hz", 200.5, 50.5, 200.5, 50.5},
			};
			for (const auto& c : cases)
			{
				SCOPED_TRACE(c.name);
				IqDemodulationAlgorithm algorithm(set.get());
				algorithm.samplingFrequency = c.fs;
				algorithm.demodulationFrequency = c.fd;
				const auto result = algorithm.processImage(set->get(0), set->components(0));
				ASSERT_NE(result.first, nullptr);
				// signals() exposes the settings of the last demodulation, which is how the
				// frequencies that were actually used are read here.
				const auto signals = algorithm.demodulation().signals();
				ASSERT_NE(signals, nullptr);
				EXPECT_EQ(signals->samplingFrequency, c.expectedFs);
				EXPECT_EQ(signals->demodulationFrequency, c.expectedFd);
			}

			// A user's 4 MHz gives the IQ of a 4 MHz carrier, not a near-zero image.
			IqDemodulationAlgorithm algorithm(set.get());
			algorithm.demodulationFrequency = 4;
			const auto result = algorithm.processImage(set->get(0), set->components(0));
			ASSERT_NE(result.first, nullptr);
			// The reference is brute force at 4e6 Hz on the default layout with no decimation, so
			// a misread unit would fail element by element.
			expectDemodulated(result.first->mem(), bruteForce(set->get(0)->mem(), ChannelDataLayout(), kFs, 4e6, 1),
			                  "4 MHz");
		}

		TEST(IqDemodulationAlgorithmTest, aConfigurationInHertzReadsAsTheSameFrequencyInMegahertz)
		{
			const struct
			{
				const char* text;
				std::optional<double> kept;  ///< MHz
				const char* keptText;        ///< what a tool checks against the range
			} cases[] = {{"4", 4.0, "4"},           {"4000000", 4.0, "4"},    {"0.01", 0.01, "0.01"},
			             {"50", 50.0, "50"},        {"10000", 0.01, "0.01"},  {"50000000", 50.0, "50"},
			             {"60", 6e-5, "6e-05"},     {"", std::nullopt, ""}};
			for (const auto& c : cases)
			{
				SCOPED_TRACE(c.text);
				IqDemodulationAlgorithm algorithm(nullptr);
				Properties p;
				p.setParam("demodulationFrequency", std::string(c.text));
				algorithm.configure(&p);
				EXPECT_EQ(algorithm.demodulationFrequency.value(), c.kept);
				EXPECT_EQ(algorithm.demodulationFrequency.keptText(c.text), c.keptText);
				Properties written;
				algorithm.configuration(&written);
				IqDemodulationAlgorithm again(nullptr);
				// Writing and reading back must give the same value, which means the written text
				// is in MHz and not the hertz that was read in.
				again.configure(&written);
				EXPECT_EQ(again.demodulationFrequency.value(), c.kept) << "read back as written";
			}
		}

		TEST(IqDemodulationAlgorithmTest, samplesClippedAtTheInt16LimitsAreReportedOncePerSetting)
		{
			// Traces near full scale: their I and Q go beyond the int16 range.
			const auto set = channelDataSet({acquisitionAt(kFs)});
			auto& rf = static_cast<TypedImage<std::int16_t>&>(set->get(0)->mem());
			for (std::size_t i = 0; i < rf.size(); ++i)
				rf.pointer()[i] = std::int16_t(rf.pointer()[i] * 32);
			IqDemodulationAlgorithm algorithm(set.get());
			const struct
			{
				int decimation;
				bool reported;
			} runs[] = {{1, true}, {1, false}, {2, true}};
			for (const auto& r : runs)
			{
				SCOPED_TRACE(r.decimation);
				algorithm.decimationFactor = r.decimation;
				LogCapture log;
				const auto [image, components] = algorithm.processImage(set->get(0), set->components(0));
				ASSERT_NE(image, nullptr);
				const std::size_t total = image->descriptor().pixelCount() * 2;
				const auto* iq = static_cast<const std::int16_t*>(image->mem().data());
				const std::size_t clipped = std::size_t(std::count(iq, iq + total, std::int16_t(32767)) +
				                                        std::count(iq, iq + total, std::int16_t(-32768)));
				ASSERT_GT(clipped, 0u);
				// The message gives the exact clip count and total, together with the frequencies
				// and decimation in use, so the expected text is rebuilt from this run's counts.
				const std::string message =
				    std::to_string(clipped) + " of " + std::to_string(total) +
				    " samples of the IQ image reached the int16 limits and were clipped: the channel data comes too close "
				    "to the ends of its range for its IQ; demodulate float channel data (at a sampling frequency of "
				    "40 MHz, demodulation frequency 5 MHz, decimation factor " +
				    std::to_string(r.decimation) + "); not repeated while these stay so";
				EXPECT_EQ(log.contains(Log::Warning, kCategory, message), r.reported);
				EXPECT_EQ(log.count(Log::Warning), r.reported ? 1 : 0);
			}
		}

		TEST(IqDemodulationAlgorithmTest, refusalsLogTheirReasonAndEndTheRun)
		{
			// These two acquisitions cover the two ways an acquisition can fail to supply
			// frequencies: it has no events, or its rate is zero.
			FrameAcquisition noEvents = acquisitionAt(kFs);
			noEvents.events().clear();
			FrameAcquisition zeroRate = acquisitionAt(kFs);
			for (PulseEchoEvent& e : zeroRate.events())
				e.receive.samplingFrequency = 0;
			const struct
			{
				const char* name;
				FrameAcquisition acquisition;
				std::optional<double> fs, fd;
				int pixelType;
				const char* message;
				// Defaults to 2, so only the decimation cases need to give a value.
				int decimation = 2;
			} cases[] = {
			    {"acquisition without events",
			     noEvents,
			     {},
			     kFd,
			     PixelType::Int16,
			     "The FrameAcquisition has no events to take the sampling and demodulation frequencies from: set "
			     "\"samplingFrequency\" and \"demodulationFrequency\""},
			    {"zero sampling frequency",
			     zeroRate,
			     {},
			     {},
			     PixelType::Int16,
			     "The sampling frequency must be positive, got 0 MHz"},
			    {"NaN sampling frequency",
			     acquisitionAt(kFs),
			     std::nan(""),
			     {},
			     PixelType::Int16,
			     "The sampling frequency must be positive, got nan MHz"},
			    {"negative demodulation frequency",
			     acquisitionAt(kFs),
			     {},
			     -5e6,
			     PixelType::Int16,
			     "The demodulation frequency must be zero or positive, got -5 MHz"},
			    // A carrier at or above half the sampling frequency aliases.
			    {"demodulation at half the sampling frequency",
			     acquisitionAt(kFs),
			     {},
			     20e6,
			     PixelType::Int16,
			     "The demodulation frequency of 20 MHz is not below half the sampling frequency of 40 MHz: such a "
			     "carrier aliases onto a lower one and the IQ image is no envelope of the echoes; set "
			     "\"demodulationFrequency\" below 20 MHz"},
			    {"demodulation above the sampling frequency",
			     acquisitionAt(kFs),
			     20e6,
			     50e6,
			     PixelType::Float,
			     "The demodulation frequency of 50 MHz is not below half the sampling frequency of 20 MHz: such a "
			     "carrier aliases onto a lower one and the IQ image is no envelope of the echoes; set "
			     "\"demodulationFrequency\" below 10 MHz"},
			    {"the acquisition's pulse frequency on too low a sampling frequency",
			     acquisitionAt(kFs),
			     8e6,
			     {},
			     PixelType::Int16,
			     "The demodulation frequency of 5 MHz is not below half the sampling frequency of 8 MHz: such a "
			     "carrier aliases onto a lower one and the IQ image is no envelope of the echoes; set "
			     "\"demodulationFrequency\" below 4 MHz"},
			    {"no kernel for the pixel type",
			     acquisitionAt(kFs),
			     {},
			     {},
			     PixelType::Double,
			     "Filter did not produce an output"},
			    {"decimation above its maximum",
			     acquisitionAt(kFs),
			     {},
			     {},
			     PixelType::Int16,
			     "\"decimationFactor\" is 21, above its maximum of 20",
			     21},
			    {"the largest int as decimation",
			     acquisitionAt(kFs),
			     kFs,
			     kFd,
			     PixelType::Int16,
			     "\"decimationFactor\" is 2147483647, above its maximum of 20",
			     2147483647},
			};
			// Each case is refused twice: once by processImage directly, and once inside compute,
			// which adds the per-image error line and ends with Error and no output.
			for (const auto& c : cases)
			{
				SetOptions options;
				options.pixelType = c.pixelType;
				const auto set = channelDataSet({c.acquisition}, options);
				LogCapture log;
				IqDemodulationAlgorithm algorithm(set.get());
				algorithm.samplingFrequency = c.fs;
				algorithm.demodulationFrequency = c.fd;
				algorithm.decimationFactor = c.decimation;
				expectRefused(algorithm.processImage(set->get(0), set->components(0)), log, c.message);
				algorithm.compute();
				EXPECT_EQ(algorithm.status(), Algorithm::Error) << c.name;
				EXPECT_TRUE(algorithm.takeOutput().empty()) << c.name;
				EXPECT_TRUE(log.contains(Log::Error, kCategory, "Error while filtering image 0of1")) << c.name;
			}
		}

		TEST(IqDemodulationAlgorithmTest, anAcquisitionWithoutEventsPassesWhenBothFrequenciesAreSet)
		{
			const auto set = channelDataSet({acquisitionAt(kFs)});
			// The frame's own acquisition has its events cleared in place. With both frequencies
			// given, the run goes ahead and the carried acquisition stays without events.
			set->components(0).findComponent<FrameAcquisition>()->events().clear();
			IqDemodulationAlgorithm algorithm(set.get());
			algorithm.samplingFrequency = kFs;
			algorithm.demodulationFrequency = kFd;
			algorithm.decimationFactor = 2;
			const auto result = algorithm.processImage(set->get(0), set->components(0));
			ASSERT_NE(result.first, nullptr);
			EXPECT_TRUE(getFrameAcquisition(result.second).events().empty());
		}

		TEST(IqDemodulationAlgorithmTest, aNullImageAndAMissingInputAreRefused)
		{
			LogCapture log;
			IqDemodulationAlgorithm algorithm(nullptr);
			// processImage refuses a null image with its own message; compute with no input logs a
			// different one.
			expectRefused(algorithm.processImage(nullptr, DataComponentList()), log, "No image to demodulate");
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::Error);
			EXPECT_TRUE(log.contains(Log::Error, kCategory, "No input image given"));
		}

		// An empty set still yields exactly one output set, empty and with the input's modality.
		TEST(IqDemodulationAlgorithmTest, anEmptySetGivesAnEmptyOutput)
		{
			SharedImageSet set;
			set.setKind(2);
			set.setModality(4);
			IqDemodulationAlgorithm algorithm(&set);
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::Success);
			const auto output = takeSet(algorithm);
			ASSERT_NE(output, nullptr);
			EXPECT_EQ(output->size(), 0);
			EXPECT_EQ(output->modality(), 4);
		}

		TEST(IqDemodulationAlgorithmTest, progressCountsOneStepPerImageAndCancellationStopsTheRun)
		{
			const FrameAcquisition acquisition = acquisitionAt(kFs, 1);
			// Ten single-event frames, so the run counts ten progress steps.
			const auto set = channelDataSet(std::vector<FrameAcquisition>(10, acquisition));
			{
				Progress progress;
				IqDemodulationAlgorithm algorithm(set.get());
				algorithm.setProgress(&progress);
				algorithm.compute();
				ASSERT_EQ(algorithm.status(), Algorithm::Success);
				EXPECT_EQ(takeSet(algorithm)->size(), 10);
			}
			Progress::Task* seen = nullptr;
			// The callback cancels once the task reaches step 3. The run then ends as Canceled
			// with no output, and the task's last step stays at 3.
			Progress progress([&](const Progress::Task& task) {
				seen = const_cast<Progress::Task*>(&task);
				if (task.currentStep() == 3)
					progress.cancel();
			});
			IqDemodulationAlgorithm algorithm(set.get());
			algorithm.setProgress(&progress);
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::Canceled);
			EXPECT_TRUE(algorithm.takeOutput().empty());
			ASSERT_NE(seen, nullptr);
			EXPECT_EQ(seen->name(), "IQ Demodulation");
			EXPECT_EQ(seen->steps(), 10);
			EXPECT_EQ(seen->currentStep(), 3) << "cancelled before image 3";
		}

		TEST(IqDemodulationAlgorithmTest, createCompatibleAcceptsOneSetOfOneChannelImages)
		{
			const auto rf = channelDataSet({acquisitionAt(kFs)});
			// Each copy of the valid set is changed in exactly one way, so each case isolates one
			// reason for rejection.
			auto iq = std::make_unique<SharedImageSet>(*rf);
			iq->images().front()->assign(MemImage::create(ImageDescriptor(PixelType::Int16, 4, 4, 1, 2)));
			auto noAcquisition = std::make_unique<SharedImageSet>(*rf);
			noAcquisition->components(0).removeComponent<FrameAcquisition>();
			auto otherModality = std::make_unique<SharedImageSet>(*rf);
			otherModality->setModality(0);
			auto kind5 = std::make_unique<SharedImageSet>(*rf);
			kind5->setKind(5);
			SharedImageSet empty;
			empty.setKind(2);
			empty.setModality(4);

			const struct
			{
				const char* name;
				DataList data;
				bool compatible;
			} cases[] = {{"rf", {rf.get()}, true},
			             {"not channel data", {noAcquisition.get()}, true},
			             {"two channels", {iq.get()}, false},
			             {"other modality", {otherModality.get()}, false},
			             {"kind 5", {kind5.get()}, false},
			             {"empty", {&empty}, false},
			             {"two sets", {rf.get(), noAcquisition.get()}, false},
			             {"nothing", {}, false}};
			for (const auto& c : cases)
			{
				EXPECT_EQ(IqDemodulationAlgorithm::createCompatible(c.data, nullptr), c.compatible) << c.name;
				Algorithm* created = nullptr;
				// With an out-pointer, a compatible input creates an IqDemodulationAlgorithm that
				// the caller owns and deletes; an incompatible input leaves the pointer null.
				EXPECT_EQ(IqDemodulationAlgorithm::createCompatible(c.data, &created), c.compatible) << c.name;
				EXPECT_EQ(created != nullptr, c.compatible) << c.name;
				EXPECT_TRUE(!created || dynamic_cast<IqDemodulationAlgorithm*>(created)) << c.name;
				delete created;
			}
		}

		/// A stream that is never opened: only its kind matters here.
		using IdleStream = ::Velquari::Testing::IdleImageStream;

		TEST(IqDemodulationAlgorithmTest, aStreamOfChannelDataIsWrappedInTheExecutorRunningIqDemodulation)
		{
			IdleStream stream;
			// A stream of kind 6 is wrapped in a stream executor that is non-blocking with a queue
			// of one. Two streams, or a stream of another kind, are rejected.
			stream.setKind(6);
			EXPECT_TRUE(IqDemodulationAlgorithm::createCompatible(DataList{&stream}, nullptr));
			Algorithm* created = nullptr;
			ASSERT_TRUE(IqDemodulationAlgorithm::createCompatible(DataList{&stream}, &created));
			const std::unique_ptr<Algorithm> owner(created);
			const auto* executor = dynamic_cast<const StreamAlgorithmExecutor*>(created);
			ASSERT_TRUE(executor);
			EXPECT_EQ(executor->streamAlgorithmName(), "IQ Demodulation");
			EXPECT_EQ(executor->inputStream(), &stream);
			EXPECT_FALSE(executor->blocking.value());
			EXPECT_EQ(executor->queueSize.value(), 1);

			IdleStream other;
			other.setKind(6);
			EXPECT_FALSE(IqDemodulationAlgorithm::createCompatible(DataList{&stream, &other}, nullptr)) << "two streams";
			stream.setKind(5);
			EXPECT_FALSE(IqDemodulationAlgorithm::createCompatible(DataList{&stream}, nullptr));
		}

		TEST(IqDemodulationAlgorithmTest, theSignalsAreReusedBetweenFramesAndRebuiltForANewDecimation)
		{
			const FrameAcquisition acquisition = acquisitionAt(kFs);
			const auto set = channelDataSet({acquisition, acquisition, acquisition});
			IqDemodulationAlgorithm algorithm(set.get());
			algorithm.decimationFactor = 2;
			// The first frame builds the signals with fs, fd, filter length 101 and cutoff 1.0.
			ASSERT_NE(algorithm.processImage(set->get(0), set->components(0)).first, nullptr);
			const auto signals = algorithm.demodulation().signals();
			ASSERT_NE(signals, nullptr);
			EXPECT_EQ(signals->samplingFrequency, kFs);
			EXPECT_EQ(signals->demodulationFrequency, kFd);
			EXPECT_EQ(signals->filterLength, 101);
			EXPECT_EQ(signals->cutoffFactor, 1.0);
			ASSERT_NE(algorithm.processImage(set->get(1), set->components(1)).first, nullptr);
			// The same settings reuse the same cached signals object.
			EXPECT_EQ(algorithm.demodulation().signals(), signals);
			algorithm.decimationFactor = 3;
			ASSERT_NE(algorithm.processImage(set->get(2), set->components(2)).first, nullptr);
			// A new decimation rebuilds the signals.
			EXPECT_NE(algorithm.demodulation().signals(), signals);
			EXPECT_EQ(algorithm.demodulation().signals()->decimationFactor, 3);
		}

		TEST(IqDemodulationAlgorithmTest, everyFrameGetsTheDecimationOfItsOwnAcquisition)
		{
			// Alternating acquisitions replace the cached one each time; the decimated copy must
			// always be made from the frame's own.
			const FrameAcquisition a = acquisitionAt(kFs);
			const FrameAcquisition b = acquisitionAt(30e6);
			const auto set = channelDataSet({a, b, a, a, b});
			IqDemodulationAlgorithm algorithm(set.get());
			algorithm.decimationFactor = 3;
			algorithm.compute();
			ASSERT_EQ(algorithm.status(), Algorithm::Success);
			const auto output = takeSet(algorithm);
			ASSERT_NE(output, nullptr);
			// Each frame's decimated rate follows its own acquisition, 40/3 or 30/3 MHz in the
			// order a, b, a, a, b.
			const double expected[] = {kFs / 3, 30e6 / 3, kFs / 3, kFs / 3, 30e6 / 3};
			for (int i = 0; i < 5; ++i)
			{
				const FrameAcquisition& decimated = getFrameAcquisition(output->components(i));
				// decimatedAcquisition is the static reference for what compute attaches to each
				// frame.
				EXPECT_TRUE(decimated == IqDemodulationAlgorithm::decimatedAcquisition(getFrameAcquisition(set->components(i)), 3))
				    << "frame " << i;
				EXPECT_EQ(decimated.events()[0].receive.samplingFrequency, expected[i]) << "frame " << i;
			}
		}

		TEST(IqDemodulationAlgorithmTest, concurrentFramesOfTwoAcquisitionsEachKeepTheirOwnRate)
		{
			const FrameAcquisition a = acquisitionAt(kFs, 1);
			const FrameAcquisition b = acquisitionAt(20e6, 1);
			const auto set = channelDataSet({a, b});
			IqDemodulationAlgorithm algorithm(set.get());
			algorithm.decimationFactor = 2;
			std::atomic<int> wrong{0};
			std::vector<std::thread> threads;
			// Four threads share one algorithm and alternate between frames at 40 and 20 MHz. A
			// result carrying the other frame's rate or height reveals state leaking between
			// concurrent calls.
			for (int t = 0; t < 4; ++t)
				threads.emplace_back([&, t] {
					for (int round = 0; round < 10; ++round)
					{
						const int frame = (t + round) % 2;
						const auto [image, components] = algorithm.processImage(set->get(frame), set->components(frame));
						const double rate = frame == 0 ? kFs / 2 : 20e6 / 2;
						// Height is fast time in the default layout, so decimation 2 gives (h + 1)
						// / 2.
						if (!image || getFrameAcquisition(components).events()[0].receive.samplingFrequency != rate ||
						    image->descriptor().height != (set->get(frame)->descriptor().height + 1) / 2)
							++wrong;
					}
				});
			for (std::thread& thread : threads)
				thread.join();
			EXPECT_EQ(wrong.load(), 0);
		}
	
		TEST(IqDemodulationAlgorithmTest, refusesImagesWithAShiftOrScale)
		{
			struct Case
			{
				double shift;
				double scale;
			};
			// Any shift other than 0 or scale other than 1 is refused, and NaN in either field is
			// refused as well.
			const Case cases[] = {{1.5, 1.0}, {-0.5, 1.0}, {0.0, 2.0}, {0.0, std::nan("")}, {std::nan(""), 1.0}};
			const auto set = channelDataSet({acquisitionAt(kFs)});
			IqDemodulationAlgorithm algorithm(set.get());
			for (const Case& c : cases)
			{
				SCOPED_TRACE(testing::Message() << "shift " << c.shift << ", scale " << c.scale);
				ImageDescriptor d = set->get(0)->descriptor();
				d.shift = c.shift;
				d.scale = c.scale;
				// Only the descriptor differs from the valid frame; the components passed along
				// are the frame's own.
				const auto image = std::make_shared<SharedImage>(MemImage::create(d));
				LogCapture log;
				expectRefused(algorithm.processImage(image, set->components(0)), log,
				              "Input image has shift or scale applied. This is not supported.");
			}
		}

		TEST(IqDemodulationAlgorithmTest, resultsTakeTheImageModalityAndComputeCopiesTimestamps)
		{
			const auto set = channelDataSet({acquisitionAt(kFs), acquisitionAt(kFs)});
			const double timestamps[] = {0.25, 1.75};
			for (int i = 0; i < 2; ++i)
			{
				// Each frame gets its own modality (5 and 6) and timestamp. processImage keeps the
				// image's modality, and compute also copies the timestamps into the output set.
				set->get(i)->setModality(5 + i);
				set->setTimestamp(i, timestamps[i]);
			}
			IqDemodulationAlgorithm algorithm(set.get());
			const auto direct = algorithm.processImage(set->get(1), set->components(1));
			ASSERT_NE(direct.first, nullptr);
			EXPECT_EQ(direct.first->modality(), 6);
			algorithm.compute();
			ASSERT_EQ(algorithm.status(), Algorithm::Success);
			const auto result = takeSet(algorithm);
			ASSERT_NE(result, nullptr);
			ASSERT_EQ(result->size(), 2);
			for (int i = 0; i < 2; ++i)
			{
				EXPECT_EQ(result->get(i)->modality(), 5 + i) << i;
				EXPECT_EQ(result->timestamp(i), timestamps[i]) << i;
			}
		}
	}
}
