// The remapping algorithm: the resulting acquisition (aperture-ordered channels), the remapped
// samples against a brute-force loop, the components of results, refusals with their messages,
// the cache, `compute` and compatibility.
#include "processing/ChannelDataRemappingAlgorithm.h"

#include "ProcessingTestSupport.h"
#include "model/ChannelData.h"
#include "processing/gpu/MapChannelsAndTranspose.h"
#include "support/IdleImageStream.h"
#include "support/ChannelDataTestStream.h"
#include "support/Deadline.h"
#include "support/LogCapture.h"
#include "support/PointScatterers.h"

#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/StreamAlgorithmExecutor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace Velquari::US
{
	namespace
	{
		using Axis = ChannelDataLayout::Axis;
		using Mapping = std::vector<std::int32_t>;
		using Velquari::Testing::LogCapture;

		// Tests the remapping algorithm, which reorders channel data so that element j of every
		// receive aperture of n elements ends up on channel j mod n, in the standard layout. Each
		// result is compared with a brute-force loop over random int16 or float frames. Helpers
		// build a 128-element acquisition whose elements are recorded on the channel of the same
		// number, random frames in a chosen layout, and component lists. compareWithBruteForce
		// works out, for each event, which input channel feeds each output channel. The tests then
		// cover result components, refusals logged under kCategory or thrown as runtime_error,
		// remapper caching across acquisitions and threads, compute over sets, createCompatible
		// for sets and streams, and a stream executor that logs a throwing frame and carries on.
		constexpr const char* kCategory = "ChannelDataRemappingAlgorithm";
		/// Fast time on x, channels on y: the data must also be transposed.
		const ChannelDataLayout kSamplesFirst(Axis::FastTime, Axis::Channels, Axis::SlowTime);

		/// Focused beams on 128 elements with receive apertures of 64 sliding along; the system
		/// records element j on channel j (128 channels).
		FrameAcquisition elementChannelAcquisition(int events = 6)
		{
			// The receive mapping of every event is rebuilt below, so any mapping the helper
			// produces is replaced by an identity mapping.
			FrameAcquisition acquisition = Testing::linearAcquisition(EventType::Focused, events, 128, 64);
			for (PulseEchoEvent& event : acquisition.events())
			{
				auto& rx = event.receive;
				// apertureLast is inclusive, so an aperture from 0 to 63 needs 64 entries, one per
				// element.
				rx.elementToChannelMapping.resize(std::size_t(rx.apertureLast - rx.apertureFirst + 1));
				// Entry m becomes apertureFirst + m. Element j is then recorded on channel j, and
				// remapping moves it from channel j to channel j mod 64.
				std::iota(rx.elementToChannelMapping.begin(), rx.elementToChannelMapping.end(), rx.apertureFirst);
			}
			return acquisition;
		}

		/// Random samples [channels][samples][events] in `layout`: int16 in [-3000, 3000] or float
		/// in [-1, 1], `components` per pixel.
		std::unique_ptr<MemImage> randomData(int channels, int samples, int events, int pixelType, int components,
		                                     const ChannelDataLayout& layout, std::uint32_t seed)
		{
			// packVec places the logical sizes (channels, samples, events) onto x, y, z for the
			// layout. With kSamplesFirst the image is samples wide and channels high.
			const Eigen::Vector3i d = layout.packVec(channels, samples, events);
			auto image = MemImage::create(ImageDescriptor(pixelType, d.x(), d.y(), d.z(), components));
			std::mt19937 generator(seed);
			std::uniform_real_distribution<double> value(-1, 1);
			// Components are interleaved per pixel, so the number of scalars is the pixel count
			// times the components.
			const std::size_t count = image->descriptor().pixelCount() * std::size_t(components);
			for (std::size_t i = 0; i < count; ++i)
				if (pixelType == PixelType::Int16)
					static_cast<std::int16_t*>(image->data())[i] = std::int16_t(std::lround(3000 * value(generator)));
				else
					static_cast<float*>(image->data())[i] = float(value(generator));
			return image;
		}

		std::unique_ptr<MemImage> randomDataFor(const FrameAcquisition& acquisition, int pixelType, int components,
		                                        const ChannelDataLayout& layout, std::uint32_t seed)
		{
			// Channel and sample counts come from the acquisition helpers and the event count from
			// the acquisition itself, so the data always fits the description.
			return randomData(Testing::channelCount(acquisition), Testing::sampleCount(acquisition),
			                  int(acquisition.events().size()), pixelType, components, layout, seed);
		}

		DataComponentList componentsOf(const FrameAcquisition& acquisition, const ChannelDataLayout& layout)
		{
			DataComponentList list;
			// The list holds copies, so later changes to the acquisition passed in do not reach
			// it.
			list.add(acquisition.cloneDerived());
			list.add(layout.cloneDerived());
			return list;
		}

		double sampleAt(const MemImage& image, const Eigen::Vector3i& at, int k)
		{
			const ImageDescriptor& d = image.descriptor();
			// The linear pixel index times the component count, plus k, addresses interleaved
			// data. For example, with 2 components, pixel 5 and k = 1 give index 11.
			const std::size_t i = d.index(at.x(), at.y(), at.z()) * std::size_t(d.channels) + std::size_t(k);
			if (d.pixelType == PixelType::Int16)
				return static_cast<const std::int16_t*>(image.data())[i];
			// Any type other than int16 is read as float; randomData only produces these two
			// types.
			return static_cast<const float*>(image.data())[i];
		}

		/// Element apertureFirst + m of event e goes to channel (apertureFirst + m) mod n, taking
		/// the samples of its input channel; channels no element reaches stay 0. Counts mismatches.
		int compareWithBruteForce(const FrameAcquisition& input, const MemImage& data, const ChannelDataLayout& layout,
		                          const MemImage& result)
		{
			// unpackVec turns the stored dimensions back into logical (channels, samples, events),
			// whatever the layout.
			const auto [channels, samples, events] = layout.unpackVec(data.descriptor().dimensions());
			const ImageDescriptor& r = result.descriptor();
			EXPECT_EQ(r.dimensions(), Eigen::Vector3i(channels, samples, events));
			// A shape mismatch returns -1, so a caller expecting 0 still fails after this EXPECT.
			if (r.dimensions() != Eigen::Vector3i(channels, samples, events))
				return -1;
			// n is the aperture size of event 0. The algorithm refuses apertures of different
			// sizes, so this holds for every event of a valid input.
			const int n = input.events()[0].receive.apertureLast - input.events()[0].receive.apertureFirst + 1;
			int mismatches = 0;
			for (int e = 0; e < events; ++e)
			{
				const auto& rx = input.events()[std::size_t(e)].receive;
				// -1 marks output channels that no element reaches; the result must hold 0 there.
				std::vector<int> sourceOf(std::size_t(channels), -1);
				for (int element = rx.apertureFirst; element <= rx.apertureLast; ++element)
					sourceOf[std::size_t(element % n)] = rx.elementToChannelMapping[std::size_t(element - rx.apertureFirst)];
				for (int s = 0; s < samples; ++s)
					for (int c = 0; c < channels; ++c)
						for (int k = 0; k < r.channels; ++k)
						{
							const int source = sourceOf[std::size_t(c)];
							// The input is addressed through its layout with packVec, while the
							// result is read directly as (channel, sample, event), because the
							// result is in the standard layout.
							const double expected = source < 0 ? 0 : sampleAt(data, layout.packVec(source, s, e), k);
							const double actual = sampleAt(result, {c, s, e}, k);
							// Every mismatch is counted, but only the first five are reported.
							if (actual != expected && ++mismatches <= 5)
								ADD_FAILURE() << "channel " << c << " sample " << s << " event " << e << ": " << actual
								              << ", expected " << expected;
						}
			}
			return mismatches;
		}

		/// A channel-data set of `frames` random frames of `acquisition` in `layout`, kind 2,
		/// with the acquisition and the layout in every frame's own components.
		std::unique_ptr<SharedImageSet> channelDataSet(const FrameAcquisition& acquisition, int frames, int pixelType,
		                                               const ChannelDataLayout& layout)
		{
			auto set = std::make_unique<SharedImageSet>();
			// Kind 2 and modality 4 make the set one that the algorithm constructor and
			// createCompatible accept, as the compatibility tests below show.
			set->setKind(2);
			set->setModality(4);
			for (int i = 0; i < frames; ++i)
			{
				// Seed 100 + i gives each frame different data that is the same on every run.
				auto image = std::make_shared<SharedImage>(randomDataFor(acquisition, pixelType, 1, layout, 100 + i));
				// The description goes on the frame's own components, not on the set's.
				image->components() = componentsOf(acquisition, layout);
				set->add(std::move(image));
			}
			return set;
		}

		/// A stream that is never opened: only its kind matters here.
		using IdleStream = ::Velquari::Testing::IdleImageStream;

		template <class T>
		int countOf(const DataComponentList& list)
		{
			int n = 0;
			for (int i = 0; i < list.size(); ++i)
				n += typeid(*list.at(i)) == typeid(T);
			return n;
		}
	}

	// One float frame in the default layout; {} builds a default ChannelDataLayout.
	TEST(ChannelDataRemappingAlgorithm, resultingAcquisitionPutsEveryApertureOnChannelsInCyclicElementOrder)
	{
		const FrameAcquisition input = elementChannelAcquisition();
		const auto set = channelDataSet(input, 1, PixelType::Float, {});
		const ChannelDataRemappingAlgorithm algorithm(set.get());
		const auto [image, components] = algorithm.processImage(set->get(0), set->components(0));
		ASSERT_TRUE(image);

		// The input's one acquisition must be replaced by exactly one remapped acquisition, not
		// joined by it.
		ASSERT_EQ(countOf<FrameAcquisition>(components), 1);
		const FrameAcquisition& result = *components.findComponent<FrameAcquisition>();
		ASSERT_EQ(result.events().size(), input.events().size());
		EXPECT_EQ(result.transducer(), input.transducer());
		for (std::size_t k = 0; k < input.events().size(); ++k)
		{
			const PulseEchoEvent& in = input.events()[k];
			const PulseEchoEvent& out = result.events()[k];
			SCOPED_TRACE("event " + std::to_string(k));
			// Remapping keeps the aperture sizes; only where the elements are found changes.
			ASSERT_EQ(out.receive.apertureLast - out.receive.apertureFirst + 1, 64);
			// Element j of the aperture is found on channel j mod 64.
			Mapping expected;
			for (int element = in.receive.apertureFirst; element <= in.receive.apertureLast; ++element)
				expected.push_back(element % 64);
			EXPECT_EQ(out.receive.elementToChannelMapping, expected);
			EXPECT_EQ(out.transmit, in.transmit);
			// Putting the input mapping back into a copy of the output receive checks that every
			// other receive field is carried over unchanged.
			PulseEchoEvent::Receive withoutMapping = out.receive;
			withoutMapping.elementToChannelMapping = in.receive.elementToChannelMapping;
			EXPECT_EQ(withoutMapping, in.receive);
		}
		// The ROIs are a pointer and must be copied over, not left empty.
		ASSERT_TRUE(result.rois());
		EXPECT_EQ(*result.rois(), *input.rois());
		EXPECT_EQ(result.ultrasoundMetadata(), input.ultrasoundMetadata());
		// Apertures are distinct, so the remapped acquisition is another one than the input's.
		EXPECT_NE(result, input);
	}

	// The aperture 32..95 crosses channel 64, so the remapped order wraps around in the middle.
	TEST(ChannelDataRemappingAlgorithm, apertureOfElements32To95GoesToChannels32To63Then0To31)
	{
		FrameAcquisition input = elementChannelAcquisition(3);
		for (PulseEchoEvent& event : input.events())
		{
			event.receive.apertureFirst = 32;
			event.receive.apertureLast = 95;
			event.receive.elementToChannelMapping.resize(64);
			std::iota(event.receive.elementToChannelMapping.begin(), event.receive.elementToChannelMapping.end(), 32);
		}
		// Int16 data in kSamplesFirst also makes the remapper transpose the image.
		const auto set = channelDataSet(input, 1, PixelType::Int16, kSamplesFirst);
		const ChannelDataRemappingAlgorithm algorithm(set.get());
		const auto [image, components] = algorithm.processImage(set->get(0), set->components(0));
		ASSERT_TRUE(image);
		Mapping expected(64);
		// The first 32 elements (32..63) stay on channels 32..63, and elements 64..95 wrap to
		// channels 0..31.
		std::iota(expected.begin(), expected.begin() + 32, 32);
		std::iota(expected.begin() + 32, expected.end(), 0);
		for (const PulseEchoEvent& event : components.findComponent<FrameAcquisition>()->events())
			EXPECT_EQ(event.receive.elementToChannelMapping, expected);
		EXPECT_EQ(compareWithBruteForce(input, set->get(0)->mem(), kSamplesFirst, image->mem()), 0);
	}

	// This covers 2 pixel types × 2 component counts × 3 layouts, 12 combinations in all.
	TEST(ChannelDataRemappingAlgorithm, samplesFollowTheirElementsIntoTheStandardLayoutForBothTypes)
	{
		const FrameAcquisition input = elementChannelAcquisition();
		for (int pixelType : {PixelType::Int16, PixelType::Float})
			for (int components : {1, 2})
				for (const ChannelDataLayout& layout : {ChannelDataLayout(), kSamplesFirst,
				                                        ChannelDataLayout(Axis::SlowTime, Axis::FastTime, Axis::Channels)})
				{
					SCOPED_TRACE(std::to_string(pixelType) + " x " + std::to_string(components) + ", layout " +
					             std::to_string(layout.channelsAxisIndex()) + std::to_string(layout.fastTimeAxisIndex()));
					const auto data = randomDataFor(input, pixelType, components, layout, 3);
					auto set = channelDataSet(input, 1, pixelType, layout);
					// The frame is given a clone of `data`, with `components` per pixel, so the
					// brute-force check can read the exact input the algorithm received.
					set->get(0)->assign(data->clone());
					const ChannelDataRemappingAlgorithm algorithm(set.get());
					const auto [image, list] = algorithm.processImage(set->get(0), set->components(0));
					ASSERT_TRUE(image);
					EXPECT_EQ(image->descriptor().pixelType, pixelType);
					EXPECT_EQ(image->descriptor().channels, components);
					EXPECT_EQ(compareWithBruteForce(input, *data, layout, image->mem()), 0);
				}
	}

	// Extra components are a second acquisition and layout, and a PulseEchoEvent marker that is
	// neither.
	TEST(ChannelDataRemappingAlgorithm, resultComponentsReplaceTheInputDescriptionAndKeepTheRest)
	{
		const FrameAcquisition input = elementChannelAcquisition();
		const auto set = channelDataSet(input, 1, PixelType::Float, kSamplesFirst);
		// This is a copy of the frame's list, so adding to it leaves the set unchanged.
		DataComponentList components = set->components(0);
		// A second description behind the first (as when a set's components are added) goes too.
		components.add(Testing::linearAcquisition(EventType::PlaneWave, 2).cloneDerived());
		components.add(kSamplesFirst.cloneDerived());
		const PulseEchoEvent marker = input.events()[1];
		components.add(marker.cloneDerived());

		const ChannelDataRemappingAlgorithm algorithm(set.get());
		const auto [image, list] = algorithm.processImage(set->get(0), components);
		ASSERT_TRUE(image);
		// After the first acquisition, the plane-wave one, and both layouts are dropped, one
		// remapped acquisition, one default layout and the marker remain, three in all.
		EXPECT_EQ(countOf<FrameAcquisition>(list), 1);
		ASSERT_EQ(countOf<ChannelDataLayout>(list), 1);
		EXPECT_EQ(*list.findComponent<ChannelDataLayout>(), ChannelDataLayout());
		// Matching apertureFirst shows that the acquisition kept is the remapped first one, not
		// the plane-wave one.
		EXPECT_EQ(list.findComponent<FrameAcquisition>()->events()[0].receive.apertureFirst,
		          input.events()[0].receive.apertureFirst);
		ASSERT_TRUE(list.findComponent<PulseEchoEvent>());
		EXPECT_EQ(*list.findComponent<PulseEchoEvent>(), marker);
		EXPECT_EQ(list.size(), 3);
		// A second call with the same input gives an equal list, so building the result is
		// repeatable.
		EXPECT_EQ(list, algorithm.processImage(set->get(0), components).second);
		// The resulting components are those the algorithm keeps for every result.
		const DataComponentList resulting = algorithm.resultingComponents();
		// resultingComponents holds the same remapped acquisition that each result carries.
		EXPECT_EQ(*resulting.findComponent<FrameAcquisition>(), *list.findComponent<FrameAcquisition>());
	}

	TEST(ChannelDataRemappingAlgorithm, refusesImagesItCannotTakeWithItsReasonAndNoResult)
	{
		// Each case changes a good frame or its components so that processImage refuses it and
		// returns no image.
		struct Case
		{
			const char* name;
			std::function<void(DataComponentList&, std::shared_ptr<SharedImage>&)> change;
			std::string message;
			/// Refused after the remapper was built for the acquisition.
			bool built = false;
		};
		const std::vector<Case> cases = {
		    {"no acquisition", [](DataComponentList& l, auto&) { l.clear(); }, "Input image does not represent channel data"},
		    {"no image", [](DataComponentList&, auto& image) { image.reset(); }, "No image to remap"},
		    {"a pixel type without a kernel",
		     [](DataComponentList&, auto& image) {
			     // A UInt8 image with the good acquisition reaches the remapper, which then
			     // produces nothing for this type.
			     image = std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::UInt8, 4, 4, 6)));
		     },
		     "Remapper did not produce an output", true},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const auto set = channelDataSet(elementChannelAcquisition(), 1, PixelType::Float, {});
			// A fresh algorithm for each case keeps the cache checks below independent of the
			// earlier cases.
			const ChannelDataRemappingAlgorithm algorithm(set.get());
			DataComponentList components = set->components(0);
			std::shared_ptr<SharedImage> image = set->get(0);
			c.change(components, image);

			LogCapture log;
			const auto [result, list] = algorithm.processImage(image, components);
			EXPECT_FALSE(result);
			EXPECT_TRUE(list.empty());
			// Refusals are logged at error level under the algorithm's category with the reason
			// shown.
			EXPECT_TRUE(log.contains(Log::Error, kCategory, c.message));
			EXPECT_EQ(bool(algorithm.cachedRemapper()), c.built);
			// resultingComponents is empty exactly when no remapper was built.
			EXPECT_EQ(algorithm.resultingComponents().empty(), !c.built);
		}
	}

	// An invalid acquisition throws rather than logs, and must leave the cache and
	// resultingComponents as they were.
	TEST(ChannelDataRemappingAlgorithm, anAcquisitionThatCannotBeRemappedThrowsItsReasonAndChangesNothing)
	{
		struct Case
		{
			const char* name;
			std::function<void(FrameAcquisition&)> change;
			std::string message;
		};
		const std::vector<Case> cases = {
		    {"no events", [](FrameAcquisition& a) { a.events().clear(); }, "Input FrameAcquisition has no events"},
		    {"apertures of different sizes",
		     [](FrameAcquisition& a) {
			     // Event 3 loses one element and one mapping entry, so its aperture has 63
			     // elements against 64 for the others.
			     a.events()[3].receive.apertureLast -= 1;
			     a.events()[3].receive.elementToChannelMapping.pop_back();
		     },
		     "Input FrameAcquisition has events with different number of receiving channels"},
		    {"empty apertures",
		     [](FrameAcquisition& a) {
			     for (PulseEchoEvent& e : a.events())
				     e.receive.apertureLast = e.receive.apertureFirst - 1;
		     },
		     "Input FrameAcquisition has events without receiving channels"},
		    {"a mapping shorter than its aperture",
		     [](FrameAcquisition& a) { a.events()[2].receive.elementToChannelMapping.resize(10); },
		     "Cannot remap channels: the input mapping of event 2 has 10 entries, but its receive aperture has 64 "
		     "elements."},
		    {"a NaN start time (the remapped description would not match the input's)",
		     [](FrameAcquisition& a) { a.events()[0].receive.startTime = std::numeric_limits<double>::quiet_NaN(); },
		     "Input and output FrameAcquisition do not match"},
		};
		const FrameAcquisition good = elementChannelAcquisition();
		const auto set = channelDataSet(good, 1, PixelType::Float, {});
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			// Each case changes a copy, so `good` and `set` stay valid for the checks after the
			// throw.
			FrameAcquisition acquisition = good;
			c.change(acquisition);
			// Each case runs once with nothing cached and once with a remapper already built for
			// `good`.
			for (bool cachedBefore : {false, true})
			{
				SCOPED_TRACE(cachedBefore ? "after a good image" : "first image");
				const ChannelDataRemappingAlgorithm algorithm(set.get());
				if (cachedBefore)
				{
					ASSERT_TRUE(algorithm.processImage(set->get(0), set->components(0)).first);
				}
				// These snapshots are taken before the throwing call so the checks below can show
				// it changed nothing.
				const auto remapper = algorithm.cachedRemapper();
				const DataComponentList resulting = algorithm.resultingComponents();

				LogCapture log;
				try
				{
					// The bad acquisition comes only through the components; the image is still
					// the good frame.
					algorithm.processImage(set->get(0), componentsOf(acquisition, {}));
					ADD_FAILURE() << "no exception";
				}
				catch (const std::runtime_error& e)
				{
					EXPECT_EQ(std::string(e.what()), c.message);
				}
				// The throwing path logs nothing at error level; the reason is only in the
				// exception.
				EXPECT_EQ(log.count(Log::Error), 0);
				EXPECT_EQ(algorithm.cachedRemapper(), remapper);
				EXPECT_EQ(algorithm.resultingComponents(), resulting);
				// The good acquisition is still served, from the cache when it was built.
				const auto [again, list] = algorithm.processImage(set->get(0), set->components(0));
				ASSERT_TRUE(again);
				// With nothing cached before, the good image builds a new remapper, so the pointer
				// differs from the empty one captured earlier.
				EXPECT_EQ(algorithm.cachedRemapper() == remapper, cachedBefore);
				EXPECT_EQ(compareWithBruteForce(good, set->get(0)->mem(), {}, again->mem()), 0);
			}
		}
	}

	// An Int16 image with 3 components per pixel passes the algorithm's own checks but not the GPU
	// step's.
	TEST(ChannelDataRemappingAlgorithm, unsupportedImagesAreRefusedByTheGpuStepAndThenByTheAlgorithm)
	{
		const FrameAcquisition acquisition = elementChannelAcquisition();
		const auto set = channelDataSet(acquisition, 1, PixelType::Float, {});
		const ChannelDataRemappingAlgorithm algorithm(set.get());
		LogCapture log;
		const auto image = std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Int16, 128, 4, 6, 3)));
		EXPECT_FALSE(algorithm.processImage(image, set->components(0)).first);
		EXPECT_TRUE(log.contains(Log::Error, "MapChannelsAndTranspose", "Only single or dual channel images are supported"));
		EXPECT_TRUE(log.contains(Log::Error, kCategory, "Remapper did not produce an output"));
		// Exactly two errors are logged: the GPU step's reason, then the algorithm's.
		EXPECT_EQ(log.count(Log::Error), 2);
	}

	TEST(ChannelDataRemappingAlgorithm, rebuildsOnlyForAnotherAcquisitionAndKeepsTheCacheWhenABuildFails)
	{
		const FrameAcquisition first = elementChannelAcquisition();
		// Two frames with the same acquisition, so the second should reuse the first frame's
		// remapper.
		const auto set = channelDataSet(first, 2, PixelType::Float, {});
		const ChannelDataRemappingAlgorithm algorithm(set.get());
		ASSERT_TRUE(algorithm.processImage(set->get(0), set->components(0)).first);
		const auto remapper = algorithm.cachedRemapper();
		const DataComponentList resulting = algorithm.resultingComponents();
		ASSERT_TRUE(remapper);

		ASSERT_TRUE(algorithm.processImage(set->get(1), set->components(1)).first);
		EXPECT_EQ(algorithm.cachedRemapper(), remapper);
		EXPECT_EQ(algorithm.resultingComponents(), resulting);

		// A broken acquisition throws; what was cached stays, and is used without a rebuild.
		FrameAcquisition broken = first;
		// An empty mapping for event 1 no longer matches its 64-element aperture, so processImage
		// throws.
		broken.events()[1].receive.elementToChannelMapping.clear();
		EXPECT_THROW(algorithm.processImage(set->get(0), componentsOf(broken, {})), std::runtime_error);
		EXPECT_EQ(algorithm.cachedRemapper(), remapper);
		EXPECT_EQ(algorithm.resultingComponents(), resulting);
		// Frame 1 with its good components must still be served by the remapper that was cached
		// before the throw.
		const auto [again, list] = algorithm.processImage(set->get(1), set->components(1));
		ASSERT_TRUE(again);
		EXPECT_EQ(algorithm.cachedRemapper(), remapper);
		EXPECT_EQ(compareWithBruteForce(first, set->get(1)->mem(), {}, again->mem()), 0);

		// Another acquisition rebuilds both, and its results carry its own description.
		FrameAcquisition second = first;
		// Reversing event 0's mapping changes the acquisition while keeping its shape, which
		// forces a rebuild.
		std::reverse(second.events()[0].receive.elementToChannelMapping.begin(),
		             second.events()[0].receive.elementToChannelMapping.end());
		const auto [other, otherList] = algorithm.processImage(set->get(0), componentsOf(second, {}));
		ASSERT_TRUE(other);
		EXPECT_NE(algorithm.cachedRemapper(), remapper);
		// The brute-force check uses `second`, so the new result must follow the reversed mapping.
		EXPECT_EQ(compareWithBruteForce(second, set->get(0)->mem(), {}, other->mem()), 0);
	}

	// Six threads share one algorithm: even threads use `first`, odd threads the reversed
	// `second`, three times each, so the cached remapper keeps switching between them.
	TEST(ChannelDataRemappingAlgorithm, imagesOfTwoAcquisitionsOnSeveralThreadsAreEachRemappedByTheirOwn)
	{
		const FrameAcquisition first = elementChannelAcquisition(4);
		FrameAcquisition second = first;
		for (PulseEchoEvent& event : second.events())
			std::reverse(event.receive.elementToChannelMapping.begin(), event.receive.elementToChannelMapping.end());
		const auto set = channelDataSet(first, 1, PixelType::Int16, kSamplesFirst);
		const ChannelDataRemappingAlgorithm algorithm(set.get());
		// -2 stays in the slot of any thread whose first call returned no image, and the final
		// check then fails.
		std::vector<int> mismatches(6, -2);
		std::vector<std::thread> threads;
		for (std::size_t t = 0; t < mismatches.size(); ++t)
			threads.emplace_back([&, t] {
				// Each thread writes only its own slot of `mismatches`, so the vector needs no
				// lock.
				const FrameAcquisition& acquisition = t % 2 ? second : first;
				for (int repeat = 0; repeat < 3; ++repeat)
				{
					const auto [image, list] = algorithm.processImage(set->get(0), componentsOf(acquisition, kSamplesFirst));
					if (!image)
						return;
					mismatches[t] = compareWithBruteForce(acquisition, set->get(0)->mem(), kSamplesFirst, image->mem());
				}
			});
		for (std::thread& thread : threads)
			thread.join();
		EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
	}

	// The set is kind 4, the other kind the algorithm accepts, and it carries its own marker and
	// layout.
	TEST(ChannelDataRemappingAlgorithm, computeRemapsEveryFrameWithItsOwnComponentsIntoASetOfChannelData)
	{
		const FrameAcquisition acquisition = elementChannelAcquisition();
		auto set = channelDataSet(acquisition, 3, PixelType::Int16, kSamplesFirst);
		set->setKind(4);
		// The set's own components take no part in remapping a frame and do not reach its result.
		const PulseEchoEvent marker = acquisition.events()[2];
		// Set-level components are added after the frames were made, so only the set holds them.
		set->components().add(marker.cloneDerived());
		set->components().add(kSamplesFirst.cloneDerived());

		ChannelDataRemappingAlgorithm algorithm(set.get());
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		OwningDataList output = algorithm.takeOutput();
		ASSERT_EQ(output.size(), 1);
		// takeOutput hands the output over once; a second call gets nothing.
		EXPECT_TRUE(algorithm.takeOutput().empty());
		const auto& result = dynamic_cast<const SharedImageSet&>(*output.at(0));
		EXPECT_EQ(result.kind(), 4);
		EXPECT_EQ(result.modality(), 4);
		// The result set carries no set-level components; each frame's description is on that
		// frame.
		EXPECT_TRUE(result.components().empty());
		ASSERT_EQ(result.size(), 3);
		for (int i = 0; i < 3; ++i)
		{
			SCOPED_TRACE(i);
			EXPECT_EQ(compareWithBruteForce(acquisition, set->get(i)->mem(), kSamplesFirst, result.get(i)->mem()), 0);
			// compute gives each frame the same components that processImage returns for that
			// frame alone.
			EXPECT_EQ(result.components(i), algorithm.processImage(set->get(i), set->components(i)).second);
			EXPECT_EQ(countOf<ChannelDataLayout>(result.components(i)), 1);
			EXPECT_EQ(*result.components(i).findComponent<ChannelDataLayout>(), ChannelDataLayout());
			EXPECT_EQ(countOf<FrameAcquisition>(result.components(i)), 1);
			// The set-level marker does not reach any frame's result.
			EXPECT_EQ(countOf<PulseEchoEvent>(result.components(i)), 0);
		}
		// The result is channel data again, for the next step.
		EXPECT_TRUE(isChannelData(result, -1));
		EXPECT_TRUE(ChannelDataRemappingAlgorithm::createCompatible(DataList{output.at(0)}, nullptr));
	}

	// Files keep the acquisition and the layout on the set: frames without their own are remapped
	// with the set's, and a frame's own acquisition still comes first.
	TEST(ChannelDataRemappingAlgorithm, computeRemapsFramesWithTheSetsAcquisitionAndLayoutWhereTheyHaveNone)
	{
		const FrameAcquisition onSet = elementChannelAcquisition();
		FrameAcquisition ownOfFrame1 = onSet;
		for (PulseEchoEvent& event : ownOfFrame1.events())
			std::reverse(event.receive.elementToChannelMapping.begin(), event.receive.elementToChannelMapping.end());
		// The three frames first get their own descriptions, which are cleared just after.
		auto set = channelDataSet(onSet, 3, PixelType::Int16, kSamplesFirst);
		for (int i = 0; i < set->size(); ++i)
			set->components(i).clear();
		// Frame 1 has an acquisition of its own but takes the layout of the set.
		set->components(1).add(ownOfFrame1.cloneDerived());
		// Set-level components are assigned after the frame edit, so frame 1 has its own
		// acquisition and no layout, while the set has both.
		set->components() = componentsOf(onSet, kSamplesFirst);
		const DataComponentList setComponents = set->components();

		ChannelDataRemappingAlgorithm algorithm(set.get());
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		OwningDataList output = algorithm.takeOutput();
		ASSERT_EQ(output.size(), 1);
		const auto& result = dynamic_cast<const SharedImageSet&>(*output.at(0));
		EXPECT_TRUE(result.components().empty());
		// compute reads the set's components without changing them and adds none to the frames.
		EXPECT_EQ(set->components(), setComponents);
		EXPECT_TRUE(set->components(0).empty());
		ASSERT_EQ(result.size(), 3);
		for (int i = 0; i < 3; ++i)
		{
			SCOPED_TRACE(i);
			const FrameAcquisition& input = i == 1 ? ownOfFrame1 : onSet;
			// Frame 1 uses its own reversed acquisition for the samples, and the other frames use
			// the set's.
			EXPECT_EQ(compareWithBruteForce(input, set->get(i)->mem(), kSamplesFirst, result.get(i)->mem()), 0);
			const DataComponentList& list = result.components(i);
			// Two components each: one remapped acquisition and one default layout, even where
			// both came from the set.
			EXPECT_EQ(list.size(), 2);
			ASSERT_EQ(countOf<ChannelDataLayout>(list), 1);
			EXPECT_EQ(*list.findComponent<ChannelDataLayout>(), ChannelDataLayout());
			ASSERT_EQ(countOf<FrameAcquisition>(list), 1);
			// Element j of each aperture of 64 is found on channel j mod 64, whichever channel it
			// was recorded on.
			FrameAcquisition expected = input;
			for (PulseEchoEvent& event : expected.events())
			{
				event.receive.elementToChannelMapping.clear();
				for (int element = event.receive.apertureFirst; element <= event.receive.apertureLast; ++element)
					event.receive.elementToChannelMapping.push_back(element % 64);
			}
			EXPECT_EQ(*list.findComponent<FrameAcquisition>(), expected);
		}
		EXPECT_TRUE(isChannelData(result, -1));
	}

	TEST(ChannelDataRemappingAlgorithm, computeLetsTheExceptionOfAFrameOutWithStatus1AndNoOutput)
	{
		const FrameAcquisition acquisition = elementChannelAcquisition();
		auto set = channelDataSet(acquisition, 3, PixelType::Float, {});
		ChannelDataRemappingAlgorithm algorithm(set.get());
		// A first successful run leaves output that is not taken before the failing run.
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);

		// A second run with a frame that cannot be remapped also drops the first run's output.
		FrameAcquisition broken = acquisition;
		// Shrinking event 3's aperture gives it a size different from the others', which makes
		// processImage throw.
		broken.events()[3].receive.apertureLast -= 1;
		// Only frame 1 gets the broken acquisition; frames 0 and 2 stay valid.
		set->components(1) = componentsOf(broken, {});
		try
		{
			algorithm.compute();
			ADD_FAILURE() << "no exception";
		}
		catch (const std::runtime_error& e)
		{
			EXPECT_EQ(std::string(e.what()),
			          "Input FrameAcquisition has events with different number of receiving channels");
		}
		// The exception still leaves the status at Error and the output empty.
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(algorithm.takeOutput().empty());
	}

	TEST(ChannelDataRemappingAlgorithm, computeStopsAtTheFirstRefusedFrameWithStatus1AndNoOutput)
	{
		const FrameAcquisition acquisition = elementChannelAcquisition();
		auto set = channelDataSet(acquisition, 3, PixelType::Float, {});
		// A Double image is refused by logging, not by throwing, so compute reports the error
		// itself.
		set->get(1)->assign(MemImage::create(ImageDescriptor(PixelType::Double, 128, 8, 6)));
		ChannelDataRemappingAlgorithm algorithm(set.get());
		LogCapture log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		// The logged message names frame index 1 and the frame count 3.
		EXPECT_TRUE(log.contains(Log::Error, kCategory, "Error while filtering image 1 of 3"));
		EXPECT_TRUE(algorithm.takeOutput().empty());
	}

	TEST(ChannelDataRemappingAlgorithm, isBuiltOnlyForChannelData)
	{
		const FrameAcquisition acquisition = elementChannelAcquisition(2);
		// Each case changes a good set so that the constructor throws invalid_argument and
		// createCompatible returns false.
		struct Case
		{
			const char* name;
			std::function<void(SharedImageSet&)> change;
		};
		const std::vector<Case> cases = {
		    {"another modality", [](SharedImageSet& s) { s.setModality(1); }},
		    {"no acquisition",
		     [](SharedImageSet& s) {
			     // Both the frame's and the set's components are cleared, because a set-level
			     // acquisition would otherwise be used for the frame.
			     s.components(0).clear();
			     s.components().clear();
		     }},
		    {"no frames", [](SharedImageSet& s) { s = SharedImageSet(); }},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto set = channelDataSet(acquisition, 1, PixelType::Float, {});
			c.change(*set);
			try
			{
				ChannelDataRemappingAlgorithm algorithm(set.get());
				ADD_FAILURE() << "built";
			}
			catch (const std::invalid_argument& e)
			{
				EXPECT_EQ(std::string(e.what()), "imageSet does not represent channel data");
			}
			EXPECT_FALSE(ChannelDataRemappingAlgorithm::createCompatible(DataList{set.get()}, nullptr));
		}
		// A null set is refused in the same way.
		EXPECT_THROW(ChannelDataRemappingAlgorithm(nullptr), std::invalid_argument);
	}

	TEST(ChannelDataRemappingAlgorithm, isCompatibleWithOneChannelDataSetOfKind2Or4)
	{
		const FrameAcquisition acquisition = elementChannelAcquisition(2);
		// Of kinds 0 to 5, only 2 and 4 are accepted.
		for (int kind = 0; kind <= 5; ++kind)
		{
			SCOPED_TRACE(kind);
			auto set = channelDataSet(acquisition, 1, PixelType::Float, {});
			set->setKind(kind);
			const bool expected = kind == 2 || kind == 4;
			EXPECT_EQ(ChannelDataRemappingAlgorithm::createCompatible(DataList{set.get()}, nullptr), expected);
			Algorithm* created = nullptr;
			// Given an out pointer, an accepted set also yields a new algorithm, which the caller
			// owns and deletes.
			EXPECT_EQ(ChannelDataRemappingAlgorithm::createCompatible(DataList{set.get()}, &created), expected);
			EXPECT_EQ(created != nullptr, expected);
			EXPECT_TRUE(!created || dynamic_cast<ChannelDataRemappingAlgorithm*>(created));
			delete created;
		}
		auto a = channelDataSet(acquisition, 1, PixelType::Float, {});
		auto b = channelDataSet(acquisition, 1, PixelType::Float, {});
		Algorithm* created = nullptr;
		// Two sets, or none, are refused, and `created` stays null.
		EXPECT_FALSE(ChannelDataRemappingAlgorithm::createCompatible(DataList{a.get(), b.get()}, &created));
		EXPECT_FALSE(ChannelDataRemappingAlgorithm::createCompatible(DataList{}, &created));
		EXPECT_EQ(created, nullptr);
	}

	TEST(ChannelDataRemappingAlgorithm, aStreamOfChannelDataIsWrappedInTheExecutorRunningRemapChannelData)
	{
		IdleStream stream;
		// For a stream, kind 6 is accepted and kind 5, set below, is not.
		stream.setKind(6);
		Algorithm* created = nullptr;
		ASSERT_TRUE(ChannelDataRemappingAlgorithm::createCompatible(DataList{&stream}, &created));
		// The caller owns the created executor; the unique_ptr releases it at the end of the test.
		const std::unique_ptr<Algorithm> owner(created);
		const auto* executor = dynamic_cast<const StreamAlgorithmExecutor*>(created);
		ASSERT_TRUE(executor);
		EXPECT_EQ(executor->streamAlgorithmName(), "Remap Channel Data");
		EXPECT_EQ(executor->inputStream(), &stream);
		// The executor is non-blocking with a queue of one frame.
		EXPECT_FALSE(executor->blocking.value());
		EXPECT_EQ(executor->queueSize.value(), 1);

		stream.setKind(5);
		EXPECT_FALSE(ChannelDataRemappingAlgorithm::createCompatible(DataList{&stream}, nullptr));
	}

	TEST(ChannelDataRemappingAlgorithm, resultsTakeTheImageModalityButComputeLeavesTimestampsAtZero)
	{
		const FrameAcquisition acquisition = elementChannelAcquisition();
		auto set = channelDataSet(acquisition, 2, PixelType::Int16, kSamplesFirst);
		for (int i = 0; i < 2; ++i)
		{
			// Frames get modalities 3 and 4 and timestamps 0.5 and 1.5, so both can be traced into
			// the results.
			set->get(i)->setModality(3 + i);
			set->setTimestamp(i, 0.5 + i);
		}
		ChannelDataRemappingAlgorithm algorithm(set.get());
		const auto direct = algorithm.processImage(set->get(1), set->components(1));
		ASSERT_NE(direct.first, nullptr);
		// Frame 1's own modality is 3 + 1 = 4, and its direct result keeps it.
		EXPECT_EQ(direct.first->modality(), 4);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		OwningDataList output = algorithm.takeOutput();
		ASSERT_EQ(output.size(), 1);
		const auto& result = dynamic_cast<const SharedImageSet&>(*output.at(0));
		ASSERT_EQ(result.size(), 2);
		for (int i = 0; i < 2; ++i)
		{
			EXPECT_EQ(result.get(i)->modality(), 3 + i) << i;
			// compute sets the result timestamps to 0 and does not copy the input's.
			EXPECT_EQ(result.timestamp(i), 0.0) << i;
		}
	}

	TEST(ChannelDataRemappingAlgorithm, theHostExecutorLogsAFrameThatThrowsAndRemapsTheNextOnes)
	{
		// The factory registers the algorithm under "Remap Channel Data". The constructor adds it
		// to the global registry and the destructor removes it, so the registration lasts only for
		// this test.
		struct Factory : AlgorithmFactory
		{
			Factory() : AlgorithmFactory("ChannelDataRemappingTest")
			{
				registerAlgorithm<ChannelDataRemappingAlgorithm>("ChannelDataRemapping", "Test;Remap Channel Data");
				FactoryRegistry::instance().addAlgorithmFactory(this);
			}
			~Factory() override { FactoryRegistry::instance().removeAlgorithmFactory(this); }
		} factory;

		const FrameAcquisition good = elementChannelAcquisition(4);
		FrameAcquisition broken = good;
		// Shrinking event 2's aperture makes this acquisition throw when remapped.
		broken.events()[2].receive.apertureLast -= 1;
		// Frame 1 cannot be remapped; the acquisition travels on each frame's image.
		Testing::TestImageStream input(
		    [&](std::uint64_t k) {
			    // Frame k is a one-frame set built from the broken acquisition for k = 1 and from
			    // the good one otherwise.
			    return std::shared_ptr<SharedImageSet>(channelDataSet(k == 1 ? broken : good, 1, PixelType::Float, {}));
		    },
		    100);
		Algorithm* created = nullptr;
		ASSERT_TRUE(ChannelDataRemappingAlgorithm::createCompatible(DataList{&input}, &created));
		std::unique_ptr<StreamAlgorithmExecutor> executor(dynamic_cast<StreamAlgorithmExecutor*>(created));
		ASSERT_NE(executor, nullptr);

		std::mutex mutex;
		std::vector<std::uint64_t> remapped;
		// Outputs arrive on the executor's thread, so their timestamps are recorded under the
		// mutex.
		auto connection = executor->stream()->dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
			std::lock_guard<std::mutex> lock(mutex);
			remapped.push_back(data->timestampDevice());
		});
		LogCapture log;
		// The executor logs the exception's message after its own prefix.
		const std::string thrown = "A frame could not be processed: Input FrameAcquisition has events with different "
		                           "number of receiving channels";
		// Each frame is emitted once the previous one is done, so that the queue drops none.
		using Velquari::Testing::waitFor;
		const auto remappedCount = [&] {
			std::lock_guard<std::mutex> lock(mutex);
			return remapped.size();
		};
		input.emitFrame(0);
		ASSERT_TRUE(waitFor([&] { return remappedCount() == 1; }));
		input.emitFrame(1);
		// Frame 1 gives no output, so the test waits for the executor's error log instead of a
		// count.
		ASSERT_TRUE(waitFor([&] { return log.contains(Log::Error, "StreamAlgorithmExecutor", thrown); }));
		input.emitFrame(2);
		ASSERT_TRUE(waitFor([&] { return remappedCount() == 2; }));
		// The connection is cut before `remapped` is read, so no more entries can be pushed.
		connection->disconnect();

		std::lock_guard<std::mutex> lock(mutex);
		// Output timestamps 0 and 2 show that frame 1 was skipped and frame 2 was still remapped.
		EXPECT_EQ(remapped, (std::vector<std::uint64_t>{0, 2}));
	}
}
