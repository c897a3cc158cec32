// Requests that would make the kernel read or write outside its buffers are refused before the
// launch, with a message at level 4 in the empty category and no image.
#include "BeamformingFixtures.h"

#include "processing/gpu/Beamforming.h"

#include "support/LogCapture.h"
#include "support/PointScatterers.h"

#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace Velquari::US::GPU
{
	namespace
	{
		using Axis = ChannelDataLayout::Axis;

		/// A plane-wave request that beamforms, changed by one case.
		struct Request
		{
			// The acquisition is a plain member, so a case can edit its events' receive apertures
			// and mappings before run() builds the Beamforming from it.
			FrameAcquisition acquisition = Testing::planeWaveAcquisition();
			// The default layout must match the descriptor built in the constructor (channels by
			// width, samples by height, events by slices), because the unchanged request is
			// expected to beamform.
			ChannelDataLayout layout;
			// Only descriptors are stored; run() creates fresh images from them, so a case changes
			// a shape without touching pixel data.
			ImageDescriptor channelData;
			ImageDescriptor output;
			ImageDescriptor map;
			// When true, the output needs exactly 1 slice. When false, it needs one slice per
			// event, 3 here.
			bool coherentCompounding = true;

			Request()
			{
				const int events = int(acquisition.events().size());
				// The channel-data width is the channel count, its height the sample count and its
				// slices the event count. The cases read 16 channels and 3 events from this.
				channelData = ImageDescriptor(PixelType::Float, Testing::channelCount(acquisition),
				                              Testing::sampleCount(acquisition), events, 1);
				// The output is 12 x 20 pixels with one slice and one float channel. The map below
				// has the same size, with 2 channels for x and y.
				output = ImageDescriptor(PixelType::Float, 12, 20, 1, 1);
				map = ImageDescriptor(PixelType::Float, 12, 20, 1, 2);
			}

			// Returns an empty pointer when the request is refused. The Beamforming is built here,
			// so edits a case made to the acquisition reach its checks.
			std::shared_ptr<SharedImage> run() const
			{
				const Beamforming beamforming(acquisition);
				// The fixture geometry's own prescan descriptor is replaced by the request's
				// output descriptor, so the output checks see the shape the case set.
				auto geometry = Testing::outputGeometry(PixelType::Float, 1, 1, 2, 1);
				geometry->setImgDescPrescan(output);
				// Every pixel 10 mm below the array centre, where every element has recorded samples.
				auto positions = MemImage::create(map);
				// Positions are written only into a 2-channel float map. For the one-channel or
				// int16 map cases, writing index 2 * i + 1 would run past the buffer or use the
				// wrong type.
				if (map.pixelType == PixelType::Float && map.channels == 2)
					for (std::size_t i = 0; i < map.pixelCount(); ++i)
						static_cast<TypedImage<float>&>(*positions).pointer()[2 * i + 1] = 10;
				return beamforming.beamform(SharedImage(MemImage::create(channelData)), layout, *geometry,
				                            SharedImage(std::move(positions)), 1, 1, BeamformerType::UnweightedDas,
				                            coherentCompounding);
			}
		};

		// A case has a name for failure output, a change applied to a default Request, and the
		// exact text the refusal must log.
		struct Case
		{
			const char* name;
			std::function<void(Request&)> change;
			std::string message;
		};

		// Each case changes as little as needed so that exactly one check fires, which the test
		// enforces with log.count() == 1. For example, width 15 leaves channels 0 to 14, but the
		// mapping still uses channel 15.
		std::vector<Case> cases()
		{
			return {
			    {"slow-time extent above the event count", [](Request& r) { r.channelData.slices = 4; },
			     "Cannot beamform: the channel data holds 4 events along its slow-time axis, but the acquisition has 3 "
			     "events."},
			    {"slow-time extent below the event count", [](Request& r) { r.channelData.slices = 2; },
			     "Cannot beamform: the channel data holds 2 events along its slow-time axis, but the acquisition has 3 "
			     "events."},
			    {"events on another axis than the layout says",
			     [](Request& r) { r.layout = ChannelDataLayout(Axis::SlowTime, Axis::FastTime, Axis::Channels); },
			     "Cannot beamform: the channel data holds 16 events along its slow-time axis, but the acquisition has 3 "
			     "events."},
			    {"layout without a channel axis",
			     [](Request& r) { r.layout = ChannelDataLayout(Axis::FastTime, Axis::FastTime, Axis::SlowTime); },
			     "Cannot beamform: the channel-data layout must put channels, fast time and slow time on three "
			     "different image axes."},
			    {"fewer channels than mapped", [](Request& r) { r.channelData.width = 15; },
			     "Cannot beamform: the acquisition maps elements to channel 15, but the channel data holds 15 channels."},
			    {"mapping to a channel beyond the data",
			     [](Request& r) { r.acquisition.events()[1].receive.elementToChannelMapping[3] = 40; },
			     "Cannot beamform: the acquisition maps elements to channel 40, but the channel data holds 16 channels."},
			    {"mapping shorter than the receive aperture",
			     [](Request& r) { r.acquisition.events()[2].receive.elementToChannelMapping.resize(10); },
			     "Cannot beamform: event 2 maps 10 elements to channels, but its receive aperture has 16 elements."},
			    {"negative channel", [](Request& r) { r.acquisition.events()[0].receive.elementToChannelMapping[5] = -2; },
			     "Cannot beamform: event 0 maps element 5 to channel -2; channels are numbered from 0."},
			    {"receive aperture beyond the last element",
			     [](Request& r) {
				     // Raising apertureLast to 16 makes the aperture 17 elements long. The extra
				     // mapping entry keeps the mapping-length check quiet, so the transducer-range
				     // check is the one that fires.
				     auto& rx = r.acquisition.events()[1].receive;
				     rx.apertureLast = 16;
				     rx.elementToChannelMapping.push_back(0);
			     },
			     "Cannot beamform: event 1 receives on elements 0 to 16, but the transducer has elements 0 to 15."},
			    {"receive aperture before the first element",
			     [](Request& r) {
				     // Moving apertureFirst to -1 lengthens the aperture by one. Inserting a
				     // mapping entry at the front keeps the mapping length equal to the aperture
				     // size.
				     auto& rx = r.acquisition.events()[0].receive;
				     rx.apertureFirst = -1;
				     rx.elementToChannelMapping.insert(rx.elementToChannelMapping.begin(), 0);
			     },
			     "Cannot beamform: event 0 receives on elements -1 to 15, but the transducer has elements 0 to 15."},
			    {"output of another pixel type", [](Request& r) { r.output.pixelType = PixelType::Int16; },
			     "Cannot beamform: the output must have the input's pixel type 5126 with 1 channels, got pixel type 5122 "
			     "with 1 channels."},
			    {"output of other channels", [](Request& r) { r.output.channels = 2; },
			     "Cannot beamform: the output must have the input's pixel type 5126 with 1 channels, got pixel type 5126 "
			     "with 2 channels."},
			    {"output height 1",
			     [](Request& r) {
				     // The map height changes with the output height so the map-size check does
				     // not fire before the output-size check.
				     r.output.height = 1;
				     r.map.height = 1;
			     },
			     "Cannot beamform: the output needs at least 1 x 2 x 1 pixels, got 12 x 1 x 1."},
			    {"output width 0",
			     [](Request& r) {
				     r.output.width = 0;
				     r.map.width = 0;
			     },
			     "Cannot beamform: the output needs at least 1 x 2 x 1 pixels, got 0 x 20 x 1."},
			    {"one slice per event, but not as many slices",
			     [](Request& r) {
				     // Per-event output with 3 events needs 3 slices, so 2 slices is refused.
				     r.coherentCompounding = false;
				     r.output.slices = 2;
			     },
			     "Cannot beamform: one output slice per event needs 3 output slices (the event count), got 2."},
			    {"compounded, but several slices", [](Request& r) { r.output.slices = 3; },
			     "Cannot beamform: one output column per event and compounded events need 1 output slice, got 3."},
			    {"map of one channel", [](Request& r) { r.map.channels = 1; },
			     "Cannot beamform: the sampling-position map must hold 2 float channels (x and y in mm), got pixel type "
			     "5126 with 1 channels."},
			    {"map of int16", [](Request& r) { r.map.pixelType = PixelType::Int16; },
			     "Cannot beamform: the sampling-position map must hold 2 float channels (x and y in mm), got pixel type "
			     "5122 with 2 channels."},
			    {"map narrower than the output", [](Request& r) { r.map.width = 11; },
			     "Cannot beamform: the sampling-position map has 11 x 20 pixels, but the output has 12 x 20."},
			    {"map higher than the output", [](Request& r) { r.map.height = 21; },
			     "Cannot beamform: the sampling-position map has 12 x 21 pixels, but the output has 12 x 20."},
			    {"map slices neither 1 nor the event count", [](Request& r) { r.map.slices = 2; },
			     "Cannot beamform: the sampling-position map must have 1 slice or one per event (3), got 2."},
			};
		}

		// This baseline shows that each refusal below comes from its one change and not from the
		// default request.
		TEST(BeamformingRefusalTest, theUnchangedRequestBeamforms)
		{
			const Velquari::Testing::LogCapture log;
			EXPECT_TRUE(Request().run());
			EXPECT_EQ(log.count(3), 0);
		}

		// Each case starts from a fresh Request. The LogCapture is created after the change, so it
		// holds only what run() logs.
		TEST(BeamformingRefusalTest, refusesWhatWouldReachOutsideItsBuffers)
		{
			for (const Case& c : cases())
			{
				Request request;
				c.change(request);
				const Velquari::Testing::LogCapture log;
				EXPECT_FALSE(request.run()) << c.name;
				EXPECT_TRUE(log.contains(4, "", c.message)) << c.name;
				EXPECT_EQ(log.count(), 1) << c.name;
			}
		}

		// Focused data with 8 events needs an output width of exactly 8. Widths 7 and 9 must be
		// refused with the event count in the message.
		TEST(BeamformingRefusalTest, focusedDataNeedsOneOutputColumnPerEvent)
		{
			const FrameAcquisition acquisition = Testing::focusedLinearAcquisition();
			const Beamforming beamforming(acquisition);
			ASSERT_TRUE(beamforming.focused());
			const ImageDescriptor data(PixelType::Int16, Testing::channelCount(acquisition),
			                           Testing::sampleCount(acquisition), 8, 1);
			for (int width : {7, 8, 9})
			{
				const auto geometry = Testing::outputGeometry(PixelType::Int16, 1, width, 10, 1);
				const Velquari::Testing::LogCapture log;
				const auto result = beamforming.beamform(SharedImage(MemImage::create(data)), ChannelDataLayout(), *geometry,
				                                         SharedImage(Testing::samplingMap(width, 10, 1, -2, 2, 1, 10)), 1,
				                                         1, BeamformerType::UnweightedDas, false);
				EXPECT_EQ(bool(result), width == 8) << width;
				if (width != 8)
				{
					EXPECT_TRUE(log.contains(4, "",
					                         "Cannot beamform: one output column per event needs an output width of 8 "
					                         "(the event count), got " +
					                             std::to_string(width) + "."))
					    << width;
				}
			}
		}

		// An aperture from 0 to -1 holds zero elements, and the mapping is cleared to match that
		// length. Output is per event, so each event's result lands in its own slice.
		TEST(BeamformingRefusalTest, anEmptyReceiveApertureIsNoFaultButGivesNoValue)
		{
			Request request;
			auto& rx = request.acquisition.events()[1].receive;
			rx.apertureFirst = 0;
			rx.apertureLast = -1;
			rx.elementToChannelMapping.clear();
			request.coherentCompounding = false;
			request.output.slices = 3;
			const Velquari::Testing::LogCapture log;
			const auto result = request.run();
			ASSERT_TRUE(result);
			EXPECT_EQ(log.count(3), 0);
			// The data is zero: events 0 and 2 give 0, the event without aperture NaN.
			const std::vector<float> samples = Testing::samplesOf(*result);
			// One slice holds 12 x 20 = 240 pixels. Index slice * k + 5 * 12 + 6 is pixel (6, 5)
			// of slice k.
			const std::size_t slice = 12 * 20;
			EXPECT_EQ(samples[slice * 0 + 5 * 12 + 6], 0.0f);
			EXPECT_TRUE(std::isnan(samples[slice * 1 + 5 * 12 + 6]));
			EXPECT_EQ(samples[slice * 2 + 5 * 12 + 6], 0.0f);
		}
	}
}
