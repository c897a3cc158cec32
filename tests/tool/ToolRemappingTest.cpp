#include "ToolFixture.h"

#include <velquari/Lib/MemImage.h>

#include <cstdint>
#include <vector>

namespace Velquari::Tool::Testing
{
	namespace
	{
		double sampleAt(const MemImage& image, int x, int y, int z)
		{
			const ImageDescriptor& d = image.descriptor();
			const std::size_t i = d.index(x, y, z);
			if (d.pixelType == PixelType::Int16)
				return static_cast<const std::int16_t*>(image.data())[i];
			return static_cast<const float*>(image.data())[i];
		}

		/// Counts the samples of `result` that differ from the brute-force remapping of `input`
		/// (both [channels][samples][events]): element apertureFirst + m of event e goes to channel
		/// (apertureFirst + m) mod n, taking the samples of the channel `acquisition` records it
		/// on; channels no element reaches are 0.
		int remappingMismatches(const US::FrameAcquisition& acquisition, const MemImage& input, const MemImage& result)
		{
			const ImageDescriptor& d = input.descriptor();
			const int n = acquisition.events()[0].receive.apertureLast - acquisition.events()[0].receive.apertureFirst + 1;
			int mismatches = 0;
			for (int e = 0; e < d.slices; ++e)
			{
				const auto& rx = acquisition.events()[std::size_t(e)].receive;
				std::vector<int> sourceOf(std::size_t(d.width), -1);
				for (int element = rx.apertureFirst; element <= rx.apertureLast; ++element)
					sourceOf[std::size_t(element % n)] = rx.elementToChannelMapping[std::size_t(element - rx.apertureFirst)];
				for (int s = 0; s < d.height; ++s)
					for (int c = 0; c < d.width; ++c)
					{
						const int source = sourceOf[std::size_t(c)];
						const double expected = source < 0 ? 0 : sampleAt(input, source, s, e);
						if (sampleAt(result, c, s, e) != expected && ++mismatches <= 5)
							ADD_FAILURE() << "channel " << c << " sample " << s << " event " << e;
					}
			}
			return mismatches;
		}
	}

	// Channel data as files keep it (the acquisition and the layout on the set) is remapped by
	// "run": as the example writes it (each element already on channel element mod n), and
	// recorded on the channel of its position in the aperture, which the remapping rotates.
	TEST_F(ToolTest, RunRemapsTheChannelsOfAFilesChannelDataIntoApertureOrder)
	{
		const struct
		{
			const char* mode;
			const char* type;
			bool recordedByAperturePosition;
		} cases[] = {{"focused", "int16", false},
		             {"focused", "float", true},
		             {"plane", "float", false},
		             {"focused", "int16", true}};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(std::string(c.mode) + ", " + c.type + (c.recordedByAperturePosition ? ", by position" : ""));
			std::string input = scratch.file("example.qxf");
			std::vector<std::string> example{"--output", input, "--mode", c.mode, "--type", c.type};
			if (std::string(c.mode) == "plane")
				example.insert(example.end(), {"--events", "3"});
			const RunResult made = run(EXAMPLE_DATA, example, scratch);
			ASSERT_EQ(made.exitCode, 0) << made.err;
			auto channels = readImageSet(input);
			ASSERT_TRUE(channels);
			ASSERT_EQ(channels->size(), 1);
			ASSERT_TRUE(channels->components(0).empty());
			auto* acquisition = channels->components().findComponent<US::FrameAcquisition>();
			ASSERT_TRUE(acquisition);
			if (c.recordedByAperturePosition)
			{
				for (US::PulseEchoEvent& event : acquisition->events())
					for (std::size_t m = 0; m < event.receive.elementToChannelMapping.size(); ++m)
						event.receive.elementToChannelMapping[m] = std::int32_t(m);
				input = writeSet(*channels, "by-position.qxf");
			}

			const std::string output = scratch.file("remapped.qxf");
			const RunResult r = velquari({"run", "ChannelDataRemapping", "--input", input, "--output", output});
			ASSERT_EQ(r.exitCode, 0) << r.err;
			EXPECT_EQ(r.out, "wrote " + output + "\n");

			const auto result = readImageSet(output);
			ASSERT_TRUE(result);
			EXPECT_EQ(result->modality(), 4);
			ASSERT_EQ(result->size(), 1);
			const MemImage& in = channels->get(0)->mem();
			const MemImage& out = result->get(0)->mem();
			ASSERT_EQ(out.descriptor().pixelType, in.descriptor().pixelType);
			ASSERT_EQ(out.descriptor().dimensions(), in.descriptor().dimensions());
			EXPECT_EQ(remappingMismatches(*acquisition, in, out), 0);

			// The frame carries what describes it now: the aperture-ordered acquisition and the
			// standard layout.
			const DataComponentList& components = result->get(0)->components();
			const auto* remapped = components.findComponent<US::FrameAcquisition>();
			ASSERT_TRUE(remapped);
			ASSERT_EQ(remapped->events().size(), acquisition->events().size());
			for (const US::PulseEchoEvent& event : remapped->events())
			{
				const int n = event.receive.apertureLast - event.receive.apertureFirst + 1;
				std::vector<std::int32_t> expected;
				for (int element = event.receive.apertureFirst; element <= event.receive.apertureLast; ++element)
					expected.push_back(element % n);
				EXPECT_EQ(event.receive.elementToChannelMapping, expected);
			}
			const auto* layout = components.findComponent<US::ChannelDataLayout>();
			ASSERT_TRUE(layout);
			EXPECT_EQ(*layout, US::ChannelDataLayout());
		}
	}
}
