// Channel remapping with transposition on the device layer, against a brute-force loop over the
// aperture positions written here; the channel table; refusals of acquisitions and images.
#include "BeamformingFixtures.h"

#include "processing/gpu/MapChannelsAndTranspose.h"
#include "processing/gpu/MapChannelsAndTransposeBody.h"
#include "processing/gpu/MapChannelsAndTransposeTable.h"

#include "support/EmptyImages.h"
#include "support/LogCapture.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/CUDA/ModuleRegistration.h>
#include <velquari/CUDA/Runtime.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Velquari::US::GPU
{
	namespace
	{
		using namespace Velquari::Testing;
		using Axis = ChannelDataLayout::Axis;
		using Mapping = std::vector<std::int32_t>;

		/// The six layouts: every order of the three semantic axes on x, y, z.
		std::vector<ChannelDataLayout> allLayouts()
		{
			// The do-while records the starting order before the first step, and next_permutation
			// returns false once it wraps back to ascending order, so all 3! = 6 layouts appear
			// only if this starting array is ascending under the integer comparator below.
			std::array<Axis, 3> axes{Axis::Channels, Axis::FastTime, Axis::SlowTime};
			std::vector<ChannelDataLayout> layouts;
			do
				layouts.emplace_back(axes[0], axes[1], axes[2]);
			while (std::next_permutation(axes.begin(), axes.end(), [](Axis a, Axis b) { return int(a) < int(b); }));
			return layouts;
		}

		std::string layoutName(const ChannelDataLayout& layout)
		{
			// Indexed by the integer value of an axis semantic, so these names must stay in the
			// enum's order.
			static const char* names[] = {"Channels", "FastTime", "SlowTime"};
			std::string name;
			// Concatenates the semantics of x, y and z, e.g. "FastTimeChannelsSlowTime", which
			// becomes part of a parameterised test name.
			for (int axis = 0; axis < 3; ++axis)
				name += names[int(layout.axisSemantics(axis))];
			return name;
		}

		/// Input and output descriptions of one acquisition: the input records aperture position
		/// m of every event on a distinct channel drawn from 0 .. 19 (more channels than the
		/// aperture has), the output on a random order of 0 .. n - 1; both differ per event.
		struct RemapPair
		{
			FrameAcquisition input;
			FrameAcquisition output;
		};

		// A fixed seed gives the same mappings on every run, and one generator is shared across
		// events, so each event draws different channels and orders.
		RemapPair scrambledPair(const FrameAcquisition& acquisition, std::uint32_t seed)
		{
			std::mt19937 generator(seed);
			RemapPair pair{acquisition, acquisition};
			for (std::size_t k = 0; k < acquisition.events().size(); ++k)
			{
				const auto& rx = acquisition.events()[k].receive;
				// The aperture bounds are inclusive: first 2 and last 5 give n = 4 positions.
				const int n = rx.apertureLast - rx.apertureFirst + 1;
				// Shuffling all of 0 .. 19 and keeping the first n yields n distinct input
				// channels, some of them possibly beyond the image's channel count.
				Mapping channels(20);
				std::iota(channels.begin(), channels.end(), 0);
				std::shuffle(channels.begin(), channels.end(), generator);
				channels.resize(std::size_t(n));
				// A permutation of 0 .. n - 1, so each output channel receives exactly one
				// aperture position.
				Mapping order(static_cast<std::size_t>(n));
				std::iota(order.begin(), order.end(), 0);
				std::shuffle(order.begin(), order.end(), generator);
				pair.input.events()[k].receive.elementToChannelMapping = channels;
				pair.output.events()[k].receive.elementToChannelMapping = order;
			}
			return pair;
		}

		/// Sample k of pixel (x, y, z) as double.
		double sampleAt(const MemImage& image, int x, int y, int z, int k)
		{
			// Components are interleaved per pixel: with 2 components, pixel index 5 and k = 1
			// give element 11.
			const ImageDescriptor& d = image.descriptor();
			const std::size_t i = d.index(x, y, z) * std::size_t(d.channels) + std::size_t(k);
			// Only Int16 is read as integers; every other pixel type is read as float.
			if (d.pixelType == PixelType::Int16)
				return static_cast<const std::int16_t*>(image.data())[i];
			return static_cast<const float*>(image.data())[i];
		}

		/// What output channel c of event e, sample s holds, found by scanning the aperture
		/// positions: the input channel of the last position mapped to c, when it lies in the
		/// image; else 0.
		double expectedSample(const MemImage& input, const ChannelDataLayout& layout, const RemapPair& pair, int c,
		                      int s, int e, int k)
		{
			// Unpacks the image extents into semantic (channels, samples, events) whatever axis
			// order the layout uses.
			const auto [channels, samples, events] = layout.unpackVec(input.descriptor().dimensions());
			// Events past the acquisition or the image, and samples past the image, have no source
			// and read as 0.
			if (e >= int(pair.output.events().size()) || e >= events || s >= samples)
				return 0;
			const Mapping& in = pair.input.events()[std::size_t(e)].receive.elementToChannelMapping;
			const Mapping& out = pair.output.events()[std::size_t(e)].receive.elementToChannelMapping;
			// Takes n from event 0 alone; the constructor refuses acquisitions whose events differ
			// in receive channel count.
			const int n = int(pair.output.events()[0].receive.apertureLast - pair.output.events()[0].receive.apertureFirst + 1);
			double value = 0;
			// The loop does not stop at the first match, so when several positions map to c the
			// last one decides the value.
			for (int m = 0; m < n; ++m)
				if (out[std::size_t(m)] == c)
				{
					const int source = in[std::size_t(m)];
					// Converts the semantic (channel, sample, event) triple back into image
					// coordinates for this layout.
					const Eigen::Vector3i at = layout.packVec(source, s, e);
					// A source outside 0 .. channels - 1 gives 0, and it still overwrites any
					// earlier match.
					value = source >= 0 && source < channels ? sampleAt(input, at.x(), at.y(), at.z(), k) : 0;
				}
			return value;
		}

		/// Checks every sample of `result` against the brute-force loop; returns the number of
		/// mismatches and reports the first few.
		int compareWithBruteForce(const MemImage& input, const ChannelDataLayout& layout, const RemapPair& pair,
		                          const MemImage& result)
		{
			// The result is read in the standard layout: x is channel, y is sample, z is event.
			const ImageDescriptor& d = result.descriptor();
			int mismatches = 0;
			// Walks every sample of the result, so output channels beyond n are checked too and
			// must come out zero.
			for (int e = 0; e < d.slices; ++e)
				for (int s = 0; s < d.height; ++s)
					for (int c = 0; c < d.width; ++c)
						for (int k = 0; k < d.channels; ++k)
						{
							const double expected = expectedSample(input, layout, pair, c, s, e, k);
							const double actual = sampleAt(result, c, s, e, k);
							// The comparison is exact, and the increment runs only on a mismatch,
							// so every mismatch is counted but only the first five are reported.
							if (actual != expected && ++mismatches <= 5)
								ADD_FAILURE() << "channel " << c << " sample " << s << " event " << e << " component "
								              << k << ": " << actual << ", expected " << expected;
						}
			return mismatches;
		}

		std::unique_ptr<SharedImage> remap(const RemapPair& pair, const MemImage& data, const ChannelDataLayout& layout)
		{
			// A new remapper is built for each call, so this helper also checks the pair is
			// accepted.
			const MapChannelsAndTranspose remapper(pair.input, pair.output);
			// Passes a clone so the caller's data stays available for the brute-force comparison.
			return remapper.mapAndTranspose(SharedImage(data.clone()), layout);
		}

		// One parameterised case: acquisition factory, sample type, component count (1 for RF, 2
		// for IQ) and layout.
		struct Case
		{
			std::string acquisitionName;
			std::function<FrameAcquisition()> acquisition;
			int pixelType;
			int components;
			ChannelDataLayout layout;
		};

		std::string caseName(const ::testing::TestParamInfo<Case>& info)
		{
			const Case& c = info.param;
			// gtest needs a unique name per case, e.g. "PlaneWaveFloatIqSlowTimeChannelsFastTime".
			return c.acquisitionName + (c.pixelType == PixelType::Int16 ? "Int16" : "Float") +
			       (c.components == 2 ? "Iq" : "Rf") + layoutName(c.layout);
		}

		std::vector<Case> allCases()
		{
			std::vector<Case> cases;
			const std::vector<std::pair<std::string, std::function<FrameAcquisition()>>> acquisitions = {
			    {"Focused", Testing::focusedLinearAcquisition}, {"PlaneWave", Testing::planeWaveAcquisition}};
			// 2 acquisitions x 2 sample types x 2 component counts x 6 layouts give 48 cases.
			for (const auto& [name, make] : acquisitions)
				for (int pixelType : {PixelType::Int16, PixelType::Float})
					for (int components : {1, 2})
						for (const ChannelDataLayout& layout : allLayouts())
							cases.push_back({name, make, pixelType, components, layout});
			return cases;
		}

		class MapChannelsAndTransposeTest : public ::testing::TestWithParam<Case>
		{
		};

		TEST_P(MapChannelsAndTransposeTest, equalsTheBruteForceRemappingInTheStandardLayout)
		{
			const Case& c = GetParam();
			// Seed 7 fixes the mappings and seed 11 the random samples, so a failing case
			// reproduces exactly.
			const RemapPair pair = scrambledPair(c.acquisition(), 7);
			const auto data = Testing::randomChannelData(pair.input, c.pixelType, c.components, c.layout, 11);
			const auto result = remap(pair, *data, c.layout);
			ASSERT_TRUE(result);

			// The output must be transposed to (channels, samples, events) whatever the input
			// layout was.
			const auto [channels, samples, events] = c.layout.unpackVec(data->descriptor().dimensions());
			const ImageDescriptor& d = result->descriptor();
			EXPECT_EQ(d.dimensions(), Eigen::Vector3i(channels, samples, events));
			EXPECT_EQ(d.pixelType, c.pixelType);
			EXPECT_EQ(d.channels, c.components);
			EXPECT_EQ(d.spacing, data->descriptor().spacing);
			// The remapper attaches no mask, and its result keeps a device-side representation.
			EXPECT_FALSE(result->mask());
			EXPECT_TRUE(result->representation<CUDA::DeviceBufferImage>());
			// mem() yields the host form of the result for the element-wise comparison.
			EXPECT_EQ(compareWithBruteForce(*data, c.layout, pair, result->mem()), 0);
		}

		INSTANTIATE_TEST_SUITE_P(EveryTypeAndLayout, MapChannelsAndTransposeTest, ::testing::ValuesIn(allCases()),
		                         caseName);

		/// An acquisition of one event whose receive aperture is elements 2 .. 5, with the given mappings.
		RemapPair fourChannelPair(const Mapping& in, const Mapping& out)
		{
			FrameAcquisition acquisition = Testing::planeWaveAcquisition();
			// Keeps one event and sets its aperture to 4 positions, so each given mapping must
			// have exactly 4 entries.
			acquisition.events().resize(1);
			auto& rx = acquisition.events()[0].receive;
			rx.apertureFirst = 2;
			rx.apertureLast = 5;
			RemapPair pair{acquisition, acquisition};
			pair.input.events()[0].receive.elementToChannelMapping = in;
			pair.output.events()[0].receive.elementToChannelMapping = out;
			return pair;
		}

		/// float channel data (channels x samples x 1) whose channel c holds c + 1 + sample / 100.
		std::unique_ptr<MemImage> labelledChannels(int channels, int samples)
		{
			// Standard layout with width = channels, height = samples, one event and one
			// component.
			auto image = MemImage::create(ImageDescriptor(PixelType::Float, channels, samples, 1, 1));
			auto& typed = static_cast<TypedImage<float>&>(*image);
			for (int s = 0; s < samples; ++s)
				for (int c = 0; c < channels; ++c)
					typed.at(c, s) = float(c + 1) + float(s) / 100;
			return image;
		}

		/// Output channel c of a remapped `labelledChannels` image: its input channel, or -1 for zeros.
		std::vector<int> sourceOfEachChannel(const MemImage& image)
		{
			const auto& typed = static_cast<const TypedImage<float>&>(image);
			std::vector<int> sources;
			for (int c = 0; c < image.descriptor().width; ++c)
			{
				// The integer part of sample 0 names the source, e.g. 5.00 gives channel 4; a zero
				// sample gives -1.
				int source = typed.at(c, 0) == 0 ? -1 : int(typed.at(c, 0)) - 1;
				// Every further sample must carry the same label with its own fraction, computed
				// the same way so equality is exact; any deviation marks the channel -2.
				for (int s = 0; s < image.descriptor().height; ++s)
					if (typed.at(c, s) != (source < 0 ? 0.0f : float(source + 1) + float(s) / 100))
						source = -2;
				sources.push_back(source);
			}
			return sources;
		}

		TEST(MapChannelsAndTranspose, reversedOutputMappingSendsEachInputChannelToTheMirroredChannel)
		{
			// Position m goes to output 3 - m with input in[m]: output 0 gets in[3] = 0, 1 gets 4,
			// 2 gets 1, 3 gets 6.
			const RemapPair pair = fourChannelPair({6, 1, 4, 0}, {3, 2, 1, 0});
			// The input has 8 channels, so the output also has 8, of which only 0 .. 3 receive
			// data.
			const auto result = remap(pair, *labelledChannels(8, 5), ChannelDataLayout());
			ASSERT_TRUE(result);
			// Output channel 3 - m holds input channel inMapping[m]; channels 4 .. 7 have no table column.
			EXPECT_EQ(sourceOfEachChannel(result->mem()), (std::vector<int>{0, 4, 1, 6, -1, -1, -1, -1}));
		}

		TEST(MapChannelsAndTranspose, anImageWithoutSamplesGivesAnEmptyImageAtOnce)
		{
			// No thread runs for the other extents, however large (sizing would count the 0 as 1).
			const RemapPair pair = fourChannelPair({3, 2, 1, 0}, {0, 1, 2, 3});
			const MapChannelsAndTranspose remapper(pair.input, pair.output);
			for (const StepPixelType& type : kStepPixelTypes)
				for (const EmptyShape& shape : allEmptyShapes())
				{
					SCOPED_TRACE(::testing::Message() << type.name << ": " << shape);
					// The default layout is used; the result must keep the empty extents and own
					// zero bytes.
					const auto result = remapper.mapAndTranspose(SharedImage(emptyMemImage(shape, type.code)), {});
					ASSERT_TRUE(result);
					EXPECT_EQ(result->descriptor().dimensions(), shape.extents());
					EXPECT_EQ(result->mem().byteSize(), 0u);
				}
		}

		TEST(MapChannelsAndTranspose, outputChannelsNoPositionMapsToComeOutZero)
		{
			// Positions 0 and 1 both go to channel 0 (the later one wins); nothing goes to channel 1.
			const RemapPair pair = fourChannelPair({3, 2, 1, 0}, {0, 0, 2, 3});
			// Output 0 gets position 1's input 2 over position 0's input 3; output 2 gets 1,
			// output 3 gets 0; output 1 stays zero.
			const MapChannelsAndTranspose remapper(pair.input, pair.output);
			EXPECT_EQ(sourceOfEachChannel(remapper.mapAndTranspose(SharedImage(labelledChannels(4, 5)), {})->mem()),
			          (std::vector<int>{2, -1, 1, 0}));
		}

		TEST(MapChannelsAndTranspose, negativeOrMissingInputChannelsComeOutZero)
		{
			// -1 and INT_MIN lie before the image, 4 and INT_MAX beyond its 4 channels.
			const RemapPair pair = fourChannelPair({-1, INT_MIN, 4, INT_MAX}, {0, 1, 2, 3});
			// Every source lies outside the 4-channel image, so all four outputs are zero.
			const auto result = remap(pair, *labelledChannels(4, 5), ChannelDataLayout());
			ASSERT_TRUE(result);
			EXPECT_EQ(sourceOfEachChannel(result->mem()), (std::vector<int>{-1, -1, -1, -1}));
		}

		TEST(MapChannelsAndTranspose, eventsBeyondTheAcquisitionComeOutZero)
		{
			const RemapPair pair = fourChannelPair({0, 1, 2, 3}, {3, 2, 1, 0});
			// Int16 image of 4 channels, 3 samples and 2 events, while the acquisition has only
			// one event.
			auto data = MemImage::create(ImageDescriptor(PixelType::Int16, 4, 3, 2, 1));
			auto& typed = static_cast<TypedImage<std::int16_t>&>(*data);
			// A uniform value makes event 0 equal to -7 everywhere whatever the mapping permutes,
			// so the test isolates the zeroing of event 1.
			std::fill(typed.pointer(), typed.pointer() + typed.size(), std::int16_t(-7));
			const auto result = remap(pair, *data, ChannelDataLayout());
			ASSERT_TRUE(result);
			const auto& out = static_cast<const TypedImage<std::int16_t>&>(result->mem());
			for (int s = 0; s < 3; ++s)
				for (int c = 0; c < 4; ++c)
				{
					// Event 0 lies within the acquisition and is copied; event 1 has no event
					// description and must be zero.
					EXPECT_EQ(out.at(c, s, 0), -7) << c << ", " << s;
					EXPECT_EQ(out.at(c, s, 1), 0) << c << ", " << s;
				}
		}

		TEST(MapChannelsAndTranspose, channelTableNamesTheInputChannelOfEveryOutputChannelAndMinusOneElsewhere)
		{
			RemapPair pair = scrambledPair(Testing::focusedLinearAcquisition(), 3);
			// One event maps two positions to channel 5, so that another channel has no source.
			pair.output.events()[2].receive.elementToChannelMapping[1] = 5;
			const MapChannelsAndTranspose remapper(pair.input, pair.output);
			// Copies the channel table to host memory for reading.
			const auto table = remapper.channelTable().convertToMem();
			// The focused acquisition's receive aperture has 8 positions, so there are 8 output
			// channels.
			const int n = 8;
			// One column per output channel and one row per event, as Int32 cells.
			ASSERT_EQ(table->descriptor().dimensions(), Eigen::Vector3i(n, 8, 1));
			ASSERT_EQ(table->descriptor().pixelType, PixelType::Int32);
			const auto& cells = static_cast<const TypedImage<std::int32_t>&>(*table);
			for (int k = 0; k < 8; ++k)
				for (int c = 0; c < n; ++c)
				{
					std::int32_t expected = -1;
					// Mirrors the brute-force rule: the last position mapped to c names the input,
					// and -1 stays where no position maps to c.
					for (int m = 0; m < n; ++m)
						if (pair.output.events()[std::size_t(k)].receive.elementToChannelMapping[std::size_t(m)] == c)
							expected = pair.input.events()[std::size_t(k)].receive.elementToChannelMapping[std::size_t(m)];
					EXPECT_EQ(cells.at(c, k), expected) << "channel " << c << " event " << k;
				}
		}

		TEST(MapChannelsAndTranspose, readsTheDeviceCopyOfAnImageThatHasOne)
		{
			const RemapPair pair = scrambledPair(Testing::planeWaveAcquisition(), 5);
			const ChannelDataLayout layout(Axis::FastTime, Axis::SlowTime, Axis::Channels);
			const auto data = Testing::randomChannelData(pair.input, PixelType::Float, 2, layout, 2);
			// The shared image holds only a device representation, so the remapper must read the
			// data on the device without a host copy.
			const SharedImage deviceOnly(
			    std::static_pointer_cast<ImageRepresentation>(CUDA::DeviceBufferImage::convertFromMem(*data)));
			const MapChannelsAndTranspose remapper(pair.input, pair.output);
			const auto result = remapper.mapAndTranspose(deviceOnly, layout);
			ASSERT_TRUE(result);
			// The original host data serves as the reference for the device-only input.
			EXPECT_EQ(compareWithBruteForce(*data, layout, pair, result->mem()), 0);
		}

		TEST(MapChannelsAndTranspose, oneObjectServesSeveralThreadsAtOnce)
		{
			const RemapPair pair = scrambledPair(Testing::focusedLinearAcquisition(), 9);
			const ChannelDataLayout layout(Axis::FastTime, Axis::Channels, Axis::SlowTime);
			const auto data = Testing::randomChannelData(pair.input, PixelType::Int16, 1, layout, 4);
			const MapChannelsAndTranspose remapper(pair.input, pair.output);
			// Each thread writes only its own slot, so the results need no locking.
			std::vector<std::unique_ptr<MemImage>> results(4);
			std::vector<std::thread> threads;
			for (std::size_t t = 0; t < results.size(); ++t)
				threads.emplace_back([&, t] {
					// Each thread remaps its own clone through the one shared remapper, and copies
					// the result to host memory before the shared image goes out of scope.
					if (const auto image = remapper.mapAndTranspose(SharedImage(data->clone()), layout))
						results[t] = image->mem().clone();
				});
			for (std::thread& thread : threads)
				thread.join();
			for (const auto& result : results)
			{
				// An empty slot means that thread's call returned no image.
				ASSERT_TRUE(result);
				EXPECT_EQ(compareWithBruteForce(*data, layout, pair, *result), 0);
			}
		}

		struct AcquisitionCase
		{
			// Label for SCOPED_TRACE, an edit of a valid pair, and the exact exception text
			// expected.
			const char* name;
			std::function<void(RemapPair&)> change;
			std::string message;
		};

		TEST(MapChannelsAndTranspose, refusesPairsThatCannotBeMappedWithTheirReason)
		{
			const std::vector<AcquisitionCase> cases = {
			    {"another transducer",
			     [](RemapPair& p) { p.output.transducer() = Transducer::createLinear(16, 0.31); },
			     "Input and output FrameAcquisition do not match"},
			    {"fewer output events", [](RemapPair& p) { p.output.events().pop_back(); },
			     "Input and output FrameAcquisition do not match"},
			    {"another receive start time", [](RemapPair& p) { p.output.events()[1].receive.startTime += 1e-9; },
			     "Input and output FrameAcquisition do not match"},
			    {"another end time", [](RemapPair& p) { p.input.events()[2].receive.endTime *= 2; },
			     "Input and output FrameAcquisition do not match"},
			    {"another sampling frequency", [](RemapPair& p) { p.output.events()[0].receive.samplingFrequency = 1e6; },
			     "Input and output FrameAcquisition do not match"},
			    {"a NaN start time on both sides",
			     [](RemapPair& p) {
				     // NaN never compares equal to itself, so identical NaN start times on both
				     // sides still count as a mismatch.
				     p.input.events()[0].receive.startTime = std::numeric_limits<double>::quiet_NaN();
				     p.output.events()[0].receive.startTime = std::numeric_limits<double>::quiet_NaN();
			     },
			     "Input and output FrameAcquisition do not match"},
			    {"a shifted output aperture",
			     [](RemapPair& p) {
				     // Shifting both bounds keeps the aperture size but moves it, which alone is
				     // enough to make the pair differ.
				     p.output.events()[1].receive.apertureFirst += 1;
				     p.output.events()[1].receive.apertureLast += 1;
			     },
			     "Input and output FrameAcquisition do not match"},
			    {"another transmit", [](RemapPair& p) { p.output.events()[1].transmit.speedOfSound += 1; },
			     "Input and output FrameAcquisition do not match"},
			    {"no events",
			     [](RemapPair& p) {
				     p.input.events().clear();
				     p.output.events().clear();
			     },
			     "Empty input FrameAcquisition"},
			    {"a wider aperture in one event",
			     [](RemapPair& p) {
				     // Both sides change identically so they still match, but event 2 now has 9
				     // positions against the others' 8.
				     for (FrameAcquisition* a : {&p.input, &p.output})
				     {
					     a->events()[2].receive.apertureLast += 1;
					     a->events()[2].receive.elementToChannelMapping.push_back(0);
				     }
			     },
			     "Inconsistent receive channels across output FrameAcquisition"},
			    {"an empty aperture",
			     [](RemapPair& p) {
				     // apertureLast = apertureFirst - 1 makes an inclusive range of zero elements;
				     // event 0 is reported first.
				     for (FrameAcquisition* a : {&p.input, &p.output})
					     for (PulseEchoEvent& e : a->events())
						     e.receive.apertureLast = e.receive.apertureFirst - 1;
			     },
			     "Cannot remap channels: the receive aperture of event 0 is empty (elements 0 to -1)."},
			    {"an output channel beyond the aperture",
			     [](RemapPair& p) { p.output.events()[1].receive.elementToChannelMapping[3] = 8; },
			     "Cannot remap channels: the output mapping of event 1 sends aperture position 3 to channel 8, but the "
			     "output channels are 0 to 7."},
			    {"a negative output channel",
			     [](RemapPair& p) { p.output.events()[2].receive.elementToChannelMapping[0] = -1; },
			     "Cannot remap channels: the output mapping of event 2 sends aperture position 0 to channel -1, but the "
			     "output channels are 0 to 7."},
			    {"a short input mapping",
			     [](RemapPair& p) { p.input.events()[1].receive.elementToChannelMapping.resize(7); },
			     "Cannot remap channels: the input mapping of event 1 has 7 entries, but its receive aperture has 8 "
			     "elements."},
			    {"an empty output mapping",
			     [](RemapPair& p) { p.output.events()[0].receive.elementToChannelMapping.clear(); },
			     "Cannot remap channels: the output mapping of event 0 has 0 entries, but its receive aperture has 8 "
			     "elements."},
			};
			for (const AcquisitionCase& c : cases)
			{
				SCOPED_TRACE(c.name);
				// A fresh valid pair for each case, so only this case's edit can cause the
				// refusal.
				RemapPair pair = scrambledPair(Testing::focusedLinearAcquisition(), 1);
				c.change(pair);
				try
				{
					// Refusal happens in the constructor; reaching the next line means the pair
					// was accepted.
					MapChannelsAndTranspose remapper(pair.input, pair.output);
					ADD_FAILURE() << "accepted";
				}
				catch (const std::runtime_error& e)
				{
					// Only std::runtime_error is caught; any other exception escapes and fails the
					// test.
					EXPECT_EQ(std::string(e.what()), c.message);
				}
			}
		}

		TEST(MapChannelsAndTranspose, refusesImagesWithoutAKernelWithTheirReasonAndNoImage)
		{
			struct ImageCase
			{
				int pixelType;
				int channels;
				ChannelDataLayout layout;
				std::string message;
			};
			// Unlike pair errors, image errors are not thrown: mapAndTranspose returns null and
			// logs one error.
			const std::string unsupportedType = "Unsupported pixel type";
			const std::string unsupportedChannels = "Only single or dual channel images are supported";
			const std::string notPermutation =
			    "Cannot remap channels: the channel-data layout must put channels, fast time and slow time on three "
			    "different image axes.";
			const std::vector<ImageCase> cases = {
			    {PixelType::UInt8, 1, {}, unsupportedType},
			    {PixelType::Int8, 2, {}, unsupportedType},
			    {PixelType::UInt16, 1, {}, unsupportedType},
			    {PixelType::Int32, 1, {}, unsupportedType},
			    {PixelType::Double, 1, {}, unsupportedType},
			    {PixelType::HalfFloat, 2, {}, unsupportedType},
			    {PixelType::Int16, 3, {}, unsupportedChannels},
			    {PixelType::Float, 4, {}, unsupportedChannels},
			    {PixelType::Float, 1, ChannelDataLayout(Axis::Channels, Axis::Channels, Axis::SlowTime), notPermutation},
			    {PixelType::Int16, 2, ChannelDataLayout(Axis::SlowTime, Axis::FastTime, Axis::FastTime), notPermutation},
			};
			// A valid pair, so any refusal comes from the image or the layout alone.
			const RemapPair pair = fourChannelPair({0, 1, 2, 3}, {3, 2, 1, 0});
			const MapChannelsAndTranspose remapper(pair.input, pair.output);
			for (const ImageCase& c : cases)
			{
				SCOPED_TRACE(std::to_string(c.pixelType) + " x " + std::to_string(c.channels));
				// A capture per case, so the error count covers only this case's call.
				Velquari::Testing::LogCapture log;
				const auto result = remapper.mapAndTranspose(
				    SharedImage(MemImage::create(ImageDescriptor(c.pixelType, 4, 6, 1, c.channels))), c.layout);
				EXPECT_FALSE(result);
				EXPECT_TRUE(log.contains(Log::Error, "MapChannelsAndTranspose", c.message));
				EXPECT_EQ(log.count(Log::Error), 1);
			}
		}

#if VELQUARI_CUDA_CPU
		/// The surface form of a linear device image over `height` rows of its memory.
		struct Surface
		{
			// Starts from the image's kernel buffer and then swaps its addressing for the surface.
			Surface(const CUDA::DeviceBufferImage& image, int height) : buffer(image.kernelBuffer())
			{
				const ImageDescriptor& d = image.descriptor();
				// The surface row width is in bytes (width x bytesPerElement); passing fewer rows
				// than the image has makes the rows beyond unreachable.
				EXPECT_EQ(CUDA::createLinearSurface(&handle, image.devicePointer(),
				                                    std::size_t(d.width) * std::size_t(image.bytesPerElement()), height,
				                                    d.slices, image.rowPitch()),
				          cudaSuccess);
				// A zero device pointer forces the kernel to go through the surface rather than
				// linear memory.
				buffer.devicePointer = 0;
				buffer.surface = handle;
			}
			// Covers every row of the image.
			explicit Surface(const CUDA::DeviceBufferImage& image) : Surface(image, image.descriptor().height) {}
			// Copying is deleted so the surface object is destroyed exactly once.
			~Surface() { cudaDestroySurfaceObject(handle); }
			Surface(const Surface&) = delete;
			Surface& operator=(const Surface&) = delete;

			cudaSurfaceObject_t handle = 0;
			CUDA::KernelBuffer buffer;
		};

		/// Runs the typed launcher with every buffer as a surface; the result, or null when the
		/// launch failed. `outputRows` rows of the output are reachable through its surface.
		template <class Sample>
		std::unique_ptr<MemImage> launchOnSurfaces(const RemapPair& pair, const MemImage& data,
		                                           const ChannelDataLayout& layout, int outputRows)
		{
			const MapChannelsAndTranspose remapper(pair.input, pair.output);
			const auto input = CUDA::DeviceBufferImage::convertFromMem(data);
			// The output is allocated in the standard layout (channels, samples, events) with the
			// input's type and components.
			const auto [channels, samples, events] = layout.unpackVec(data.descriptor().dimensions());
			ImageDescriptor descriptor = data.descriptor();
			descriptor.setDimensions({channels, samples, events});
			const CUDA::DeviceBufferImage output(descriptor);
			// The channel table is bound as a surface too, so all three buffers are surfaces.
			const Surface in(*input), out(output, outputRows), table(remapper.channelTable());
			// Axis indices tell the kernel which image axis holds each semantic in the input.
			const MapChannelsAndTransposeArguments arguments{in.buffer,
			                                                 out.buffer,
			                                                 table.buffer,
			                                                 layout.channelsAxisIndex(),
			                                                 layout.fastTimeAxisIndex(),
			                                                 layout.slowTimeAxisIndex()};
			// A failed launch yields null instead of an output.
			if (!launchMapChannelsAndTransposeKernel<Sample>(arguments))
				return nullptr;
			return output.convertToMem();
		}

		TEST(MapChannelsAndTransposeKernel, readsAndWritesSurfacesLikeLinearBuffers)
		{
			const RemapPair pair = scrambledPair(Testing::planeWaveAcquisition(), 8);
			const ChannelDataLayout layout(Axis::SlowTime, Axis::FastTime, Axis::Channels);
			const auto iq = Testing::randomChannelData(pair.input, PixelType::Float, 2, layout, 6);
			const auto rf = Testing::randomChannelData(pair.input, PixelType::Int16, 1, layout, 6);
			// Both kernel sample types are covered: two-component float IQ and one-component Int16
			// RF.
			const auto iqResult = launchOnSurfaces<float2>(pair, *iq, layout, iq->descriptor().height);
			const auto rfResult = launchOnSurfaces<short>(pair, *rf, layout, rf->descriptor().height);
			ASSERT_TRUE(iqResult && rfResult);
			EXPECT_EQ(compareWithBruteForce(*iq, layout, pair, *iqResult), 0);
			EXPECT_EQ(compareWithBruteForce(*rf, layout, pair, *rfResult), 0);
		}

		TEST(MapChannelsAndTransposeKernel, aFaultingLaunchIsReportedAndClearedAndFails)
		{
			const RemapPair pair = scrambledPair(Testing::planeWaveAcquisition(), 8);
			const auto data = Testing::randomChannelData(pair.input, PixelType::Float, 1, {}, 6);
			Velquari::Testing::LogCapture log;
			// The output's surface ends a row early: the last row's writes fault.
			EXPECT_FALSE(launchOnSurfaces<float>(pair, *data, {}, data->descriptor().height - 1));
			const auto entries = log.entries();
			// Exactly one entry: the fault is logged once, as a CUDA error.
			ASSERT_EQ(entries.size(), 1u);
			EXPECT_EQ(entries[0].level, Log::Error);
			EXPECT_EQ(entries[0].category, "CUDA");
			// The sticky error must have been cleared, so later CUDA calls do not see this fault.
			EXPECT_EQ(cudaGetLastError(), cudaSuccess);
		}
#endif
	}
}
